// TTesselServerSvc, the collector service. It owns the receivers (UDP, and TCP and TLS when
// set), reads its settings once at the start, hands every received message to its outputs
// (Outputs.h: the daily log store, then the forwarder when ForwardUrl is set), reports every
// kind of loss through one reporter (LossReporter.h) and runs the service's lifecycle:
// settings, store, forwarder and sockets are set up while the start is still pending, so a
// start that cannot listen fails as a start.
//
// Threads: the object and its receiver are created on the thread that pumps messages (the
// data events run there); ServiceStart, ServiceExecute, ServiceStop, ServiceShutdown and
// ServiceReload run on the service thread. The outputs are guarded by a lock that the data
// handlers and the service thread all take, so the file is never closed under a write.
//
// Text: UTF-8; datagrams are bytes.
#pragma once

#include "Clock.h"
#include "Config.h"
#include "Forwarder.h"
#include "LogStore.h"
#include "LossReporter.h"
#include "Outputs.h"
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

// The collector's settings, read once at the start and checked.
struct TCollectorSettings {
    int Port = 514;
    int TcpPort = 0; // 0: no TCP reception
    // For TCP and TLS alike; the caps come from the settings, the rest are defaults.
    TTcpLimits TcpLimits;
    int TlsPort = 0; // 0: no TLS reception
    TTlsSettings Tls;
    std::optional<TForwardSettings> Forward; // nothing: no forwarding
};

class TTesselServerSvc : public TService {
public:
    // StoreFolder: where the weekday files go; empty means the common application-data
    // folder's Corvane\Tessel\ (tests pass their own folder).
    explicit TTesselServerSvc(TEventLog& EventLog, const TClock& Clock = SystemClock(),
                              std::filesystem::path StoreFolder = {});
    ~TTesselServerSvc() override;

    TTesselServer& TesselServer() noexcept { return FTesselServer; }
    const TCollectorSettings& Settings() const noexcept { return FSettings; }
    int PortNumber() const noexcept { return FSettings.Port; }
    // The TCP receiver (TcpListener.h), listening only when TcpPort is set.
    TTcpListener& TcpListener() noexcept { return FTcpListener; }
    // 0: no TCP reception.
    int TcpPortNumber() const noexcept { return FSettings.TcpPort; }
    // The limits the next StartListening gives the TCP and TLS receivers; the message limit
    // is always that of a datagram.
    TTcpLimits& TcpLimits() noexcept { return FSettings.TcpLimits; }
    // How long a stop goes on storing the datagrams already queued (what is left then is
    // counted and reported as lost).
    std::chrono::milliseconds& StopDrainTime() noexcept { return FStopDrainTime; }
    // The TLS receiver (RFC 5425), listening only when TlsPort is set.
    TTcpListener& TlsListener() noexcept { return FTlsListener; }
    // 0: no TLS reception.
    int TlsPortNumber() const noexcept { return FSettings.TlsPort; }

    // Reads every setting (ReadConfig) into Settings(): the ports, the connection caps, the
    // TLS files' names, the forwarding settings (the password from its file); raises
    // EConfigError (Config.h) for a setting that cannot be used (also a TlsPort without a
    // certificate or key).
    void ReadSettings();
    void LogInfo(const std::string& Text) { LogMessage(TEventType::etInformation, Text); }
    void StartListening();
    // Stores what has been received (the queued datagrams for StopDrainTime at most, the whole
    // messages of the TCP and TLS connections), closes the receivers, then reports every loss
    // not yet reported, of every kind, whatever the report interval.
    void StopListening();

    // The daily log store.
    void OpenLogFile();
    void CloseLogFile() noexcept;

    // Every received message: a datagram, or a message framed on a TCP or TLS connection (cut
    // to TTesselServer::ReceiveBufferSize when longer). It goes to the outputs, the store
    // writing it as one line.
    void Deliver(std::string_view Message, const TPeer& From);

    // Once a second from the service thread: the file check, and the reports of datagrams the
    // receiver lost and of the TCP and TLS connections' troubles (cut messages, refused
    // connections, bad frames, frames left incomplete, failed TLS handshakes): at most one entry
    // per kind and ReportInterval; then the forwarder's.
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
    // The settings' texts as configured (Config.h); tests put their own in.
    virtual TCollectorConfig ReadConfig();

    void ServiceStart(bool& Started) override;
    void ServiceExecute() override;
    void ServiceStop(bool& Stopped) override;
    void ServiceShutdown() override;
    void ServiceReload() override;

private:
    void ReportLosses();
    void ReportStreamLosses(const char* Kind, const TTcpListener& Listener);

    const TClock* FClock;
    TCollectorSettings FSettings;
    TTesselServer FTesselServer;
    TTcpListener FTcpListener;
    TTcpListener FTlsListener;

    // The outputs and what they write to, under one lock: the daily store first, then (when
    // set) the forwarder's spool, so both see the same order.
    std::mutex FOutputsMutex;
    TOutputs FOutputs;
    TDailyLogStore FStore;
    std::unique_ptr<TForwarder> FForwarder;
    void StartForwarding();
    void StopForwarding() noexcept;

    std::chrono::milliseconds FStopDrainTime{1000};

    TLossReporter FLosses;
};

} // namespace tessel
