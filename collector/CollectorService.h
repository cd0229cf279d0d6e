// TTesselServerSvc, the collector service. It owns the receiver component, reads its port from
// the configuration, feeds every datagram to the daily log store (LogStore.h) and runs the
// service's lifecycle: configuration, store and socket are set up while the start is still
// pending, so a start that cannot listen fails as a start.
//
// Threads: the object and its receiver are created on the thread that pumps messages (the
// data events run there); ServiceStart, ServiceExecute, ServiceStop, ServiceShutdown and
// ServiceReload run on the service thread. The store is guarded by a lock that the data
// handler and the service thread both take, so the file is never closed under a write.
//
// Text: UTF-8; datagrams are bytes.
#pragma once

#include "Clock.h"
#include "Config.h"
#include "Forwarder.h"
#include "LogStore.h"
#include "Service.h"
#include "TcpListener.h"
#include "TesselServer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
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
    // The TCP receiver (TcpListener.h), listening only when TcpPort is set.
    TTcpListener& TcpListener() noexcept { return FTcpListener; }
    // 0: no TCP reception.
    int TcpPortNumber() const noexcept { return FTcpPortNumber; }
    // The limits the next StartListening gives the TCP and TLS receivers; the message limit
    // is always that of a datagram.
    TTcpLimits& TcpLimits() noexcept { return FTcpLimits; }
    // How long a stop goes on storing the datagrams already queued (what is left then is
    // counted and reported as lost).
    std::chrono::milliseconds& StopDrainTime() noexcept { return FStopDrainTime; }
    // The TLS receiver (RFC 5425), listening only when TlsPort is set.
    TTcpListener& TlsListener() noexcept { return FTlsListener; }
    // 0: no TLS reception.
    int TlsPortNumber() const noexcept { return FTlsPortNumber; }

    // Reads the ports and the TLS files' names; raises EConfigError (Config.h) for a setting
    // that cannot be used (also a TlsPort without a certificate or key).
    void GetPortNumber();
    void LogInfo(const std::string& Text) { LogMessage(TEventType::etInformation, Text); }
    void StartListening();
    // Stores what has been received (the queued datagrams for StopDrainTime at most, the whole
    // messages of the TCP and TLS connections), closes the receivers, then reports every loss
    // not yet reported, of every kind, whatever the report interval.
    void StopListening();

    // The daily log store.
    void OpenLogFile();
    void CloseLogFile() noexcept;

    // The receiver's datagrams: each is written to the store as one line.
    void TesselServerDataAvailable(std::string_view Datagram, const TPeer& From);
    // A message framed on a TCP connection (cut to TTesselServer::ReceiveBufferSize when
    // longer): stored by the same rule.
    void TcpMessageAvailable(std::string_view Message, const TPeer& From);

    // Once a second from the service thread: the file check, and the reports of datagrams the
    // receiver lost and of the TCP and TLS connections' troubles (cut messages, refused
    // connections, bad frames, frames left incomplete, failed TLS handshakes): at most one entry
    // per kind and ReportInterval.
    void Housekeeping();

    // The forwarder to ClickHouse, running only when ForwardUrl is set.
    TForwarder* Forwarder() noexcept { return FForwarder.get(); }

    // The firewall rule for this program (platform layer); never raise.
    virtual bool ServiceFirewallRuleExists();
    virtual void AddServiceFirewallRule();

    // Installation extra: writes the service's Description; raises on a failing write.
    void ServiceAfterInstall();

    static constexpr std::chrono::seconds ReportInterval = TDailyLogStore::ReportInterval;
    static constexpr std::chrono::seconds HousekeepingInterval{1};
    // The largest value of TcpMaxConnections and TcpMaxConnectionsPerHost.
    static constexpr int MaxConnectionCap = 1000000;

protected:
    // The configured Port text (Config.h); tests put their own in.
    virtual std::optional<std::string> ReadPortValue();
    // The configured TcpPort text; nothing: no TCP reception.
    virtual std::optional<std::string> ReadTcpPortValue();
    // The configured text of a connection cap (TcpMaxConnections, TcpMaxConnectionsPerHost);
    // nothing: the default.
    virtual std::optional<std::string> ReadConnectionCapValue(const char* Name);
    // The configured TLS settings' texts; no port: no TLS reception.
    virtual TTlsConfig ReadTlsValues();
    // The configured forwarding settings' texts; no URL: no forwarding.
    virtual TForwardConfig ReadForwardValues();

    void ServiceStart(bool& Started) override;
    void ServiceExecute() override;
    void ServiceStop(bool& Stopped) override;
    void ServiceShutdown() override;
    void ServiceReload() override;

private:
    // One kind of receive loss and what has been said of it.
    struct TLossReport {
        std::uint64_t Reported = 0;
        bool Said = false;
        std::chrono::steady_clock::time_point LastEntry{};
    };
    // The reports of one stream receiver (TCP or TLS).
    struct TStreamReports {
        TLossReport Cut, Refused, NoDescriptor, BadFrame, Incomplete, SlowMessage, TlsFailed;
    };
    bool LossReportDue(TLossReport& Report, std::uint64_t Count);
    void ReportUdpLosses();
    void ReportTcpLosses();
    void ReportStreamLosses(const char* Kind, const TTcpListener& Listener,
                            TStreamReports& Reports);

    const TClock* FClock;
    TTesselServer FTesselServer;
    int FPortNumber = 514;
    TTcpListener FTcpListener;
    int FTcpPortNumber = 0;
    TTcpLimits FTcpLimits;
    TTcpListener FTlsListener;
    int FTlsPortNumber = 0;
    TTlsSettings FTlsSettings;

    std::mutex FStoreMutex;
    TDailyLogStore FStore;

    std::chrono::milliseconds FStopDrainTime{1000};

    // Every received message goes to the outputs: the daily store first, then (when set) the
    // forwarder's spool, under the store's lock, so both see the same order.
    void Deliver(std::string_view Message, const TPeer& From);
    void StartForwarding();
    void StopForwarding() noexcept;
    std::optional<TForwardSettings> FForwardSettings;
    std::unique_ptr<TForwarder> FForwarder;

    TLossReport FQueueDropReport;
    TLossReport FOversizeReport;
    TLossReport FUnreadReport;
    TStreamReports FTcpReports;
    TStreamReports FTlsReports;
};

} // namespace tessel
