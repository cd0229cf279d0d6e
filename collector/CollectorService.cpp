#include "CollectorService.h"

#include "Common.h"
#include "Config.h"
#include "Firewall.h"
#include "ForwardSettings.h"
#include "SystemError.h"

#include <cstdio>
#include <thread>

namespace tessel {

namespace {

std::string DurationText(std::chrono::milliseconds Time) {
    const auto ms = Time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

TTesselServerSvc::TTesselServerSvc(TEventLog& EventLog, const TClock& Clock,
                                   std::filesystem::path StoreFolder)
    : TService(EventLog), FClock(&Clock), FTesselServer(Clock),
      FStore(StoreFolder.empty() ? LogStoreFolder() : std::move(StoreFolder), Clock, EventLog) {
    FName = kServiceName;
    FDisplayName = kServiceDisplayName;
    FTesselServer.SetOnDatagram([this](std::string_view Datagram, const TPeer& From) {
        TesselServerDataAvailable(Datagram, From);
    });
}

TTesselServerSvc::~TTesselServerSvc() {
    FTesselServer.Close();
    FTcpListener.Close();
    FTlsListener.Close();
    StopForwarding();
    CloseLogFile();
}

void TTesselServerSvc::ServiceStart(bool& Started) {
    Started = true;
    LogInfo("TTesselServerSvc.ServiceStart");
    // All that can fail at start happens here, while the start is pending: the service
    // manager then reports the start as failed instead of a service that stops at once.
    try {
        GetPortNumber();
        OpenLogFile();
        StartForwarding();
        StartListening();
    } catch (...) {
        StopListening();
        StopForwarding();
        CloseLogFile();
        throw;
    }
}

// A stop stores what has arrived and says what was lost before its own entry, the last of
// the run; the run sequence's StopListening then finds nothing left to do.
void TTesselServerSvc::ServiceStop(bool& Stopped) {
    Stopped = true;
    StopListening();
    LogInfo("TTesselServerSvc.ServiceStop");
}

void TTesselServerSvc::ServiceShutdown() {
    StopListening();
    LogInfo("TTesselServerSvc.ServiceShutdown");
}

void TTesselServerSvc::ServiceReload() {
    LogInfo("TTesselServerSvc.ServiceReload");
    std::lock_guard lock(FStoreMutex);
    FStore.Close();
    try {
        FStore.Open();
    } catch (const std::exception& e) {
        // The next datagram tries again and counts as lost if it cannot be written.
        LogMessage(TEventType::etError, e.what());
    }
}

void TTesselServerSvc::ServiceExecute() {
    try {
        auto nextHousekeeping = FClock->Ticks() + HousekeepingInterval;
        while (!Terminated()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ProcessRequests();
            if (FClock->Ticks() >= nextHousekeeping) {
                Housekeeping();
                nextHousekeeping = FClock->Ticks() + HousekeepingInterval;
            }
        }
    } catch (const std::exception& e) {
        LogMessage(TEventType::etError, e.what());
        SetExitCode(1);
    }
    StopListening();
    StopForwarding();
    CloseLogFile();
}

namespace {

// A port setting's number: blanks around it are dropped; anything that is no port number
// 1..65535 (a typo such as "1,514" included) is an error, never a default.
int PortValue(const std::string& Text, const char* Name) {
    const int port = StrToIntDef(TrimBlanks(Text), 0);
    if (port < 1 || port > 65535)
        throw EConfigError("Invalid value \"" + EscapeControlBytes(Text) + "\" for '" + Name +
                           "': not a port number 1..65535");
    return port;
}

} // namespace

void TTesselServerSvc::GetPortNumber() {
    FPortNumber = 514;
    if (const std::optional<std::string> text = ReadPortValue()) {
        FPortNumber = PortValue(*text, "Port");
        char entry[96];
        std::snprintf(entry, sizeof entry,
                      "TTesselServerSvc.GetPortNumber: Server listening port set to %d",
                      FPortNumber);
        LogInfo(entry);
    }
    // TCP is off unless asked for; text that is no port number is an error, not a default.
    FTcpPortNumber = 0;
    if (const std::optional<std::string> text = ReadTcpPortValue()) {
        FTcpPortNumber = PortValue(*text, "TcpPort");
        LogInfo("TTesselServerSvc.GetPortNumber: TCP listening port set to " +
                std::to_string(FTcpPortNumber));
    }
    // The caps on connections, for TCP and TLS alike: a number that is written must be one.
    for (const auto& [name, cap] :
         {std::pair{"TcpMaxConnections", &FTcpLimits.MaxConnections},
          std::pair{"TcpMaxConnectionsPerHost", &FTcpLimits.MaxConnectionsPerHost}}) {
        const std::optional<std::string> text = ReadConnectionCapValue(name);
        if (!text) continue;
        const int n = StrToIntDef(*text, 0);
        if (n < 1 || n > MaxConnectionCap)
            throw EConfigError("Invalid value \"" + *text + "\" for '" + name +
                               "': not a number 1.." + std::to_string(MaxConnectionCap));
        *cap = static_cast<std::size_t>(n);
    }
    // TLS, likewise off unless asked for, and never without its certificate and key.
    FTlsPortNumber = 0;
    FTlsSettings = {};
    const TTlsConfig tls = ReadTlsValues();
    if (!tls.Port) {
        if (tls.Certificate || tls.Key || tls.ClientCA)
            LogInfo("TTesselServerSvc.GetPortNumber: TLS files are set but 'TlsPort' is not: no "
                    "reception over TLS");
        return;
    }
    const int port = PortValue(*tls.Port, "TlsPort");
    if (port == FTcpPortNumber)
        throw EConfigError("'TlsPort' and 'TcpPort' are the same port " + std::to_string(port) +
                           ": TLS needs a port of its own");
    for (const auto& [value, name] :
         {std::pair{&tls.Certificate, "'TlsCertificate'"}, std::pair{&tls.Key, "'TlsKey'"}})
        if (!*value)
            throw EConfigError(std::string("'TlsPort' is set but ") + name +
                               " is not: TLS needs the server's certificate (TlsCertificate) "
                               "and its private key (TlsKey)");
    FTlsPortNumber = port;
    FTlsSettings = {*tls.Certificate, *tls.Key, tls.ClientCA.value_or("")};
    LogInfo("TTesselServerSvc.GetPortNumber: TLS listening port set to " +
            std::to_string(FTlsPortNumber) + ", certificate \"" + FTlsSettings.CertificateFile +
            "\"" +
            (FTlsSettings.ClientCAFile.empty()
                 ? std::string(", no client certificates asked for")
                 : ", client certificates checked against \"" + FTlsSettings.ClientCAFile + "\""));
}

std::optional<std::string> TTesselServerSvc::ReadPortValue() {
    return ReadPortSetting();
}

std::optional<std::string> TTesselServerSvc::ReadTcpPortValue() {
    return ReadTcpPortSetting();
}

std::optional<std::string> TTesselServerSvc::ReadConnectionCapValue(const char* Name) {
    return ReadConnectionCapSetting(Name);
}

TTlsConfig TTesselServerSvc::ReadTlsValues() {
    return ReadTlsSettings();
}

void TTesselServerSvc::StartListening() {
    if (!ServiceFirewallRuleExists()) AddServiceFirewallRule();
    FTesselServer.SetPort(std::to_string(FPortNumber));
    FTesselServer.Listen();
    // A host without IPv6 is served on IPv4; said once, at the start.
    const std::string why = FTesselServer.IPv6Unavailable();
    if (!why.empty())
        LogInfo("TTesselServerSvc.StartListening: IPv6 is not available, listening on IPv4 only: " +
                why);
    TTcpLimits limits = FTcpLimits;
    limits.MaxMessage = TTesselServer::ReceiveBufferSize;
    const auto onMessage = [this](std::string_view Message, std::size_t, const TPeer& From) {
        TcpMessageAvailable(Message, From);
    };
    if (FTcpPortNumber != 0)
        FTcpListener.Listen(FTesselServer.Addr(), std::to_string(FTcpPortNumber), limits,
                            onMessage);
    if (FTlsPortNumber != 0)
        FTlsListener.Listen(FTesselServer.Addr(), std::to_string(FTlsPortNumber), limits, onMessage,
                            FTlsSettings);
}

void TTesselServerSvc::StopListening() {
    // The datagrams already queued, and the messages received whole, are written before the
    // sockets close; what the last reports have not said yet is said now.
    FTesselServer.DrainAndClose(FStopDrainTime);
    FTcpListener.Close();
    FTlsListener.Close();
    for (TStreamReports* reports : {&FTcpReports, &FTlsReports})
        for (TLossReport* r :
             {&reports->Cut, &reports->Refused, &reports->NoDescriptor, &reports->BadFrame,
              &reports->Incomplete, &reports->SlowMessage, &reports->TlsFailed})
            r->Said = false;
    for (TLossReport* r : {&FQueueDropReport, &FOversizeReport, &FUnreadReport})
        r->Said = false;
    ReportUdpLosses();
    ReportTcpLosses();
    std::lock_guard lock(FStoreMutex);
    FStore.FlushLossReport();
}

bool TTesselServerSvc::ServiceFirewallRuleExists() {
    return FirewallRuleExists(DisplayName() + " (x64)", EventLog());
}

void TTesselServerSvc::AddServiceFirewallRule() {
    AddFirewallRule(DisplayName() + " (x64)", EventLog());
}

void TTesselServerSvc::OpenLogFile() {
    std::lock_guard lock(FStoreMutex);
    FStore.Open();
}

void TTesselServerSvc::CloseLogFile() noexcept {
    std::lock_guard lock(FStoreMutex);
    FStore.Close();
}

void TTesselServerSvc::TesselServerDataAvailable(std::string_view Datagram, const TPeer& From) {
    Deliver(Datagram, From);
}

void TTesselServerSvc::TcpMessageAvailable(std::string_view Message, const TPeer& From) {
    Deliver(Message, From);
}

void TTesselServerSvc::Deliver(std::string_view Message, const TPeer& From) {
    std::lock_guard lock(FStoreMutex);
    FStore.Write(Message);
    if (FForwarder)
        FForwarder->Put(Message, From,
                        std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

TForwardConfig TTesselServerSvc::ReadForwardValues() {
    return ReadForwardSettings();
}

void TTesselServerSvc::StartForwarding() {
    FForwardSettings = MakeForwardSettings(ReadForwardValues());
    if (!FForwardSettings) return;
    const TForwardPaths paths = TForwardPaths::Under(FStore.FilePath(1).parent_path());
    auto forwarder = std::make_unique<TForwarder>(*FForwardSettings, paths);
    forwarder->Start();
    const TForwardCounts counts = forwarder->Counts();
    LogInfo("TTesselServerSvc.StartForwarding: forwarding to " + FForwardSettings->Url +
            ", table " + FForwardSettings->Table + ", as collector \"" +
            FForwardSettings->Collector + "\", spool \"" + PathText(paths.SpoolFolder) + "\" (" +
            std::to_string(counts.Waiting) + " messages waiting)");
    std::lock_guard lock(FStoreMutex);
    FForwarder = std::move(forwarder);
}

void TTesselServerSvc::StopForwarding() noexcept {
    std::unique_ptr<TForwarder> forwarder;
    {
        std::lock_guard lock(FStoreMutex);
        forwarder = std::move(FForwarder);
    }
    if (!forwarder) return;
    forwarder->Stop();
    forwarder->Report(EventLog(), ReportInterval, true);
}

bool TTesselServerSvc::LossReportDue(TLossReport& Report, std::uint64_t Count) {
    if (Count <= Report.Reported) return false;
    const auto now = FClock->Ticks();
    if (Report.Said && now - Report.LastEntry < ReportInterval) return false;
    Report.Said = true;
    Report.LastEntry = now;
    return true;
}

void TTesselServerSvc::Housekeeping() {
    {
        std::lock_guard lock(FStoreMutex);
        FStore.CheckFile();
    }
    ReportUdpLosses();
    ReportTcpLosses();
    if (FForwarder) FForwarder->Report(EventLog(), ReportInterval);
}

void TTesselServerSvc::ReportUdpLosses() {
    const TUdpLosses losses = FTesselServer.Losses();
    if (LossReportDue(FQueueDropReport, losses.QueueDrops)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.QueueDrops - FQueueDropReport.Reported) +
                       " datagrams were dropped by the system's receive queue since the last "
                       "report (the collector did not keep up with the senders)");
        FQueueDropReport.Reported = losses.QueueDrops;
    }
    if (LossReportDue(FOversizeReport, losses.Oversize)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.Oversize - FOversizeReport.Reported) + " datagrams over " +
                       std::to_string(TTesselServer::ReceiveBufferSize) +
                       " bytes were dropped since the last report; the largest had " +
                       std::to_string(losses.LargestOversize) + " bytes");
        FOversizeReport.Reported = losses.Oversize;
    }
    if (LossReportDue(FUnreadReport, losses.Unread)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.Unread - FUnreadReport.Reported) +
                       " datagrams were still queued when the stop's time to store them ran out "
                       "and were dropped");
        FUnreadReport.Reported = losses.Unread;
    }
}

void TTesselServerSvc::ReportTcpLosses() {
    if (FTcpPortNumber != 0) ReportStreamLosses("TCP", FTcpListener, FTcpReports);
    if (FTlsPortNumber != 0) ReportStreamLosses("TLS", FTlsListener, FTlsReports);
}

void TTesselServerSvc::ReportStreamLosses(const char* Kind, const TTcpListener& Listener,
                                          TStreamReports& Reports) {
    const TTcpLosses losses = Listener.Losses();
    const std::string kind = Kind;
    if (LossReportDue(Reports.Cut, losses.Cut)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.Cut - Reports.Cut.Reported) + " " + kind +
                       " messages over " + std::to_string(TTesselServer::ReceiveBufferSize) +
                       " bytes were stored cut at that length since the last report; the "
                       "largest had " +
                       std::to_string(losses.LargestCut) + " bytes");
        Reports.Cut.Reported = losses.Cut;
    }
    if (LossReportDue(Reports.Refused, losses.Refused)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.Refused - Reports.Refused.Reported) + " " + kind +
                       " connections were closed at once since the last report: at most " +
                       std::to_string(FTcpLimits.MaxConnections) + " connections, " +
                       std::to_string(FTcpLimits.MaxConnectionsPerHost) +
                       " from one address; the most were from " + losses.BusiestAddress + " (" +
                       std::to_string(losses.BusiestCount) + ")");
        Reports.Refused.Reported = losses.Refused;
    }
    if (LossReportDue(Reports.NoDescriptor, losses.NoDescriptor)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.NoDescriptor - Reports.NoDescriptor.Reported) + " " +
                       kind +
                       " connections were closed at once since the last report: the collector "
                       "had no file descriptor left (its limit of open files)");
        Reports.NoDescriptor.Reported = losses.NoDescriptor;
    }
    if (LossReportDue(Reports.BadFrame, losses.BadFrames)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.BadFrames - Reports.BadFrame.Reported) + " " + kind +
                       " connections were closed for a bad frame since the last report; "
                       "the last: " +
                       losses.LastBadFrame);
        Reports.BadFrame.Reported = losses.BadFrames;
    }
    if (LossReportDue(Reports.Incomplete, losses.Incomplete)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.Incomplete - Reports.Incomplete.Reported) + " " + kind +
                       " messages were lost unfinished when their connection closed since "
                       "the last report");
        Reports.Incomplete.Reported = losses.Incomplete;
    }
    if (LossReportDue(Reports.SlowMessage, losses.SlowMessages)) {
        LogMessage(
            TEventType::etError,
            std::to_string(losses.SlowMessages - Reports.SlowMessage.Reported) + " " + kind +
                " connections were closed since the last report because a message "
                "was not complete within " +
                DurationText(FTcpLimits.MessageTimeout) +
                " of its first byte (the message is lost); the last: " + losses.LastSlowMessage);
        Reports.SlowMessage.Reported = losses.SlowMessages;
    }
    if (LossReportDue(Reports.TlsFailed, losses.TlsFailed)) {
        LogMessage(TEventType::etError,
                   std::to_string(losses.TlsFailed - Reports.TlsFailed.Reported) +
                       " TLS connections were closed for a failed handshake or a TLS error "
                       "since the last report; the last: " +
                       losses.LastTlsFailure);
        Reports.TlsFailed.Reported = losses.TlsFailed;
    }
}

} // namespace tessel
