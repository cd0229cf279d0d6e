// Unit WinService: TTesselServerSvc, the collector service. It owns the receiver component,
// reads its port from the configuration, keeps the daily log store (one file per ISO weekday,
// Tessel.<d>.log, one CR LF line per datagram) and runs the service's lifecycle.
//
// Threads: the object and its receiver are created on the thread that pumps messages (the
// data events run there); ServiceStart, ServiceExecute, ServiceStop and ServiceShutdown run on
// the service thread. The log file is guarded by a lock that the data handler and
// CloseLogFile both take, so the file is never closed under a write or a switch.
//
// Text: UTF-8; raw messages are bytes.
#pragma once

#include "Clock.h"
#include "LogFile.h"
#include "Service.h"
#include "TesselServer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

inline constexpr char kServiceName[] = "TesselServer";
inline constexpr char kServiceDisplayName[] = "Corvane Tessel Server";
inline constexpr char kServiceDescription[] = "A simple Tessel Server by Corvane (x64)";

class TTesselServerSvc : public TService {
public:
    // StoreFolder: where the weekday files go; empty means the common application-data
    // folder's Corvane\Tessel\ (tests pass their own folder).
    explicit TTesselServerSvc(TEventLog& EventLog, const TClock& Clock = SystemClock(),
                              std::filesystem::path StoreFolder = {});
    ~TTesselServerSvc() override;

    TTesselServer& TesselServer() noexcept { return FTesselServer; }
    int PortNumber() const noexcept { return FPortNumber; }

    void GetPortNumber();
    void LogInfo(const std::string& Text) { LogMessage(TEventType::etInformation, Text); }
    void StartListening();
    void StopListening();

    // The daily log store.
    bool IsCurrentDayOfWeek(int& Today) const;
    void OpenLogFile();
    void CloseLogFile() noexcept;

    // The data event's handler: the write step. Write and switch failures are reported (once,
    // then at most once a minute while they go on) and the next datagram tries today's file
    // again; listening goes on.
    void TesselServerDataAvailable(TTesselServer& Sender, std::string_view SrcIP,
                                   std::string_view SrcPort, std::string_view RawMessage);

    // The firewall rule for this program (platform layer); never raise.
    virtual bool ServiceFirewallRuleExists();
    virtual void AddServiceFirewallRule();

    // Installation extra: writes the service's Description; raises on a failing write.
    void ServiceAfterInstall();

    static constexpr std::chrono::seconds FailureReportInterval{60};

protected:
    // The configured Port text (Config.h); tests put their own in.
    virtual std::optional<std::string> ReadPortValue();

    void ServiceStart(bool& Started) override;
    void ServiceExecute() override;
    void ServiceStop(bool& Stopped) override;
    void ServiceShutdown() override;

private:
    void OpenLogFileLocked();
    void CloseLogFileLocked() noexcept;
    void ReportWriteFailure(const std::string& Text);

    const TClock* FClock;
    std::filesystem::path FStoreFolder;
    TTesselServer FTesselServer;

    int FPortNumber = 514;
    std::unique_ptr<TLogFileStream> FFileStream; // the open weekday file
    int FCurrDayOfWeek = -1;

    std::mutex FFileMutex; // FFileStream, FCurrDayOfWeek, FLine, the failure state
    std::string FLine;     // one line's bytes, reused
    bool FFailing = false;
    std::chrono::steady_clock::time_point FLastFailureReport{};
    unsigned FSuppressedFailures = 0;
};

} // namespace tessel
