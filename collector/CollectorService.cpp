/*
 * Runs the collector service: it reads and checks the settings, opens the daily store, starts the
 * forwarder and then the UDP, TCP and TLS receivers, in that order, and undoes them in reverse
 * when the start fails or the service ends. Each received message goes through Deliver to the
 * outputs under FOutputsMutex, the store first and then the forwarder, and the same lock guards
 * every open, close, reload and removal of an output. The service thread's loop wakes every 50 ms,
 * handles requests and once per HousekeepingInterval checks the file and reports losses. The
 * losses of every receiver pass through one reporter, which puts out at most one entry per kind
 * and interval except at a stop.
 */
#include "CollectorService.h"

#include "Common.h"
#include "Config.h"
#include "Firewall.h"
#include "ForwardSettings.h"
#include "SystemError.h"

#include <cstdio>
#include <thread>
#include <tuple>

namespace tessel {

namespace {

// E.g. 2000 ms gives "2 s" and 1500 ms gives "1500 ms".
std::string DurationText(std::chrono::milliseconds Time) {
    const auto ms = Time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

TTesselServerSvc::TTesselServerSvc(TEventLog& EventLog, const TClock& Clock,
                                   std::filesystem::path StoreFolder)
    : TService(EventLog), FClock(&Clock), FTesselServer(Clock),
      FStore(StoreFolder.empty() ? LogStoreFolder() : std::move(StoreFolder), Clock, EventLog),
      FLosses(EventLog, Clock, ReportInterval) {
    FName = kServiceName;
    FDisplayName = kServiceDisplayName;
    // Added first, so the store is the first output, before any forwarder added later.
    FOutputs.Add(FStore);
    // Each UDP datagram goes the same way as a framed stream message.
    FTesselServer.SetOnDatagram(
        [this](std::string_view Datagram, const TPeer& From) { Deliver(Datagram, From); });
}

TTesselServerSvc::~TTesselServerSvc() {
    // Receivers close before the forwarder and store are taken down, so no datagram arrives at an
    // output that is going away.
    FTesselServer.Close();
    FTcpListener.Close();
    FTlsListener.Close();
    StopForwarding();
    CloseLogFile();
}

void TTesselServerSvc::ServiceStart(bool& Started) {
    // Set before anything can fail; a failure is signalled by the exception rethrown below.
    Started = true;
    LogInfo("TTesselServerSvc.ServiceStart");
    // All that can fail at start happens here, while the start is pending: the service
    // manager then reports the start as failed instead of a service that stops at once.
    try {
        ReadSettings();
        OpenLogFile();
        StartForwarding();
        StartListening();
    } catch (...) {
        // Undoes in reverse order whatever of the four steps had been done.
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
    // The lock keeps Deliver from writing while the file is closed and opened again.
    std::lock_guard lock(FOutputsMutex);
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
        // Ticks-based deadline; it is reset after each run, so slow housekeeping pushes the next
        // one back instead of running it twice.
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
    // Reached on Terminated or on an error, so the receivers, forwarder and store are shut down on
    // both paths.
    StopListening();
    StopForwarding();
    CloseLogFile();
}

namespace {

// A port setting's number: blanks around it are dropped; anything that is no port number
// 1..65535 (a typo such as "1,514" included) is an error, never a default.
int PortValue(const std::string& Text, const char* Name) {
    // A text that does not read as a number gives 0, which the range check rejects.
    const int port = StrToIntDef(TrimBlanks(Text), 0);
    if (port < 1 || port > 65535)
        throw EConfigError("Invalid value \"" + EscapeControlBytes(Text) + "\" for '" + Name +
                           "': not a port number 1..65535");
    return port;
}

} // namespace

void TTesselServerSvc::ReadSettings() {
    const TCollectorConfig config = ReadConfig();
    // The limits' other fields keep what they were given; only the caps are settings.
    TCollectorSettings s;
    // Settings are built in a local copy and assigned only at the end, so an EConfigError leaves
    // FSettings as it was.
    s.TcpLimits = FSettings.TcpLimits;
    // When no Port is configured, s.Port keeps its default of 514.
    if (config.Port) {
        s.Port = PortValue(*config.Port, "Port");
        char entry[96];
        std::snprintf(entry, sizeof entry,
                      "TTesselServerSvc.GetPortNumber: Server listening port set to %d", s.Port);
        LogInfo(entry);
    }
    // TCP is off unless asked for; text that is no port number is an error, not a default.
    if (config.TcpPort) {
        s.TcpPort = PortValue(*config.TcpPort, "TcpPort");
        LogInfo("TTesselServerSvc.GetPortNumber: TCP listening port set to " +
                std::to_string(s.TcpPort));
    }
    // The caps on connections, for TCP and TLS alike: a number that is written must be one.
    for (const auto& [name, text, cap] :
         {std::tuple{"TcpMaxConnections", &config.TcpMaxConnections, &s.TcpLimits.MaxConnections},
          std::tuple{"TcpMaxConnectionsPerHost", &config.TcpMaxConnectionsPerHost,
                     &s.TcpLimits.MaxConnectionsPerHost}}) {
        if (!*text) continue;
        // E.g. "0", "-3" or "abc" all give a value below 1 and throw.
        const int n = StrToIntDef(**text, 0);
        if (n < 1 || n > MaxConnectionCap)
            throw EConfigError("Invalid value \"" + **text + "\" for '" + name +
                               "': not a number 1.." + std::to_string(MaxConnectionCap));
        *cap = static_cast<std::size_t>(n);
    }
    // TLS, likewise off unless asked for, and never without its certificate and key.
    const TTlsConfig& tls = config.Tls;
    if (!tls.Port) {
        if (tls.Certificate || tls.Key || tls.ClientCA)
            LogInfo("TTesselServerSvc.GetPortNumber: TLS files are set but 'TlsPort' is not: no "
                    "reception over TLS");
    } else {
        const int port = PortValue(*tls.Port, "TlsPort");
        // PortValue never returns 0, so this only fires when TCP is on and uses the same port.
        if (port == s.TcpPort)
            throw EConfigError("'TlsPort' and 'TcpPort' are the same port " + std::to_string(port) +
                               ": TLS needs a port of its own");
        // Without a separate key setting, a certificate alone is enough.
        if (!kTlsKeySetting && !tls.Certificate)
            throw EConfigError("'TlsPort' is set but 'TlsCertificate' is not: TLS needs the "
                               "server's certificate (the thumbprint of a certificate in "
                               "LocalMachine\\My or the absolute path of a PFX file)");
        // With a separate key setting, both the certificate and the key must be present.
        for (const auto& [value, name] :
             {std::pair{&tls.Certificate, "'TlsCertificate'"}, std::pair{&tls.Key, "'TlsKey'"}})
            if (kTlsKeySetting && !*value)
                throw EConfigError(std::string("'TlsPort' is set but ") + name +
                                   " is not: TLS needs the server's certificate "
                                   "(TlsCertificate) and its private key (TlsKey)");
        s.TlsPort = port;
        // The certificate is present here on both paths checked above; key and client CA may be
        // empty.
        s.Tls = {*tls.Certificate, tls.Key.value_or(""), tls.ClientCA.value_or("")};
        LogInfo("TTesselServerSvc.GetPortNumber: TLS listening port set to " +
                std::to_string(s.TlsPort) + ", certificate \"" + s.Tls.CertificateFile + "\"" +
                (s.Tls.ClientCAFile.empty()
                     ? std::string(", no client certificates asked for")
                     : ", client certificates checked against \"" + s.Tls.ClientCAFile + "\""));
    }
    s.Forward = MakeForwardSettings(config.Forward);
    FSettings = std::move(s);
}

TCollectorConfig TTesselServerSvc::ReadConfig() {
    return ReadCollectorConfig();
}

void TTesselServerSvc::StartListening() {
    // The rule is added before listening and only when it is missing.
    if (!ServiceFirewallRuleExists()) AddServiceFirewallRule();
    FTesselServer.SetPort(std::to_string(FSettings.Port));
    FTesselServer.Listen();
    // A host without IPv6 is served on IPv4; said once, at the start.
    const std::string why = FTesselServer.IPv6Unavailable();
    if (!why.empty())
        LogInfo("TTesselServerSvc.StartListening: IPv6 is not available, listening on IPv4 only: " +
                why);
    TTcpLimits limits = FSettings.TcpLimits;
    // Stream messages are limited to the datagram buffer size, so TCP and TLS messages are cut at
    // the same length as UDP.
    limits.MaxMessage = TTesselServer::ReceiveBufferSize;
    const auto onMessage = [this](std::string_view Message, std::size_t, const TPeer& From) {
        Deliver(Message, From);
    };
    // TCP and TLS bind the same address as the UDP receiver, each only when its port is non-zero.
    if (FSettings.TcpPort != 0)
        FTcpListener.Listen(FTesselServer.Addr(), std::to_string(FSettings.TcpPort), limits,
                            onMessage);
    if (FSettings.TlsPort != 0)
        FTlsListener.Listen(FTesselServer.Addr(), std::to_string(FSettings.TlsPort), limits,
                            onMessage, FSettings.Tls);
}

void TTesselServerSvc::StopListening() {
    // The datagrams already queued, and the messages received whole, are written before the
    // sockets close; what the last reports have not said yet is said now.
    FTesselServer.DrainAndClose(FStopDrainTime);
    FTcpListener.Close();
    FTlsListener.Close();
    // Makes every pending loss due, so ReportLosses writes it regardless of ReportInterval.
    FLosses.MakeAllDue();
    ReportLosses();
    std::lock_guard lock(FOutputsMutex);
    // Under the lock because the store is shared with Deliver.
    FStore.FlushLossReport();
}

bool TTesselServerSvc::ServiceFirewallRuleExists() {
    return FirewallRuleExists(DisplayName() + " (x64)", EventLog());
}

void TTesselServerSvc::AddServiceFirewallRule() {
    AddFirewallRule(DisplayName() + " (x64)", EventLog());
}

void TTesselServerSvc::OpenLogFile() {
    std::lock_guard lock(FOutputsMutex);
    FStore.Open();
}

void TTesselServerSvc::CloseLogFile() noexcept {
    std::lock_guard lock(FOutputsMutex);
    FStore.Close();
}

void TTesselServerSvc::Deliver(std::string_view Message, const TPeer& From) {
    std::lock_guard lock(FOutputsMutex);
    // Taken under the lock, so the outputs see the receive times in order; the store alone
    // needs none.
    const std::int64_t receivedUs = FOutputs.NeedsReceiveTime()
                                        ? std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()
                                        : 0;
    FOutputs.Put({Message, From, receivedUs});
}

void TTesselServerSvc::StartForwarding() {
    // No forwarding settings, no forwarder.
    if (!FSettings.Forward) return;
    const TForwardSettings& settings = *FSettings.Forward;
    // The spool lives under the folder of the store's files.
    const TForwardPaths paths = TForwardPaths::Under(FStore.FilePath(1).parent_path());
    // Built and started outside the lock, so a slow start does not hold up Deliver; if Start
    // throws, the forwarder is freed and was never added.
    auto forwarder = std::make_unique<TForwarder>(settings, paths);
    forwarder->Start();
    const TForwardCounts counts = forwarder->Counts();
    LogInfo("TTesselServerSvc.StartForwarding: forwarding to " + settings.Url + ", table " +
            settings.Table + ", as collector \"" + settings.Collector + "\", spool \"" +
            PathText(paths.SpoolFolder) + "\" (" + std::to_string(counts.Waiting) +
            " messages waiting)");
    std::lock_guard lock(FOutputsMutex);
    FForwarder = std::move(forwarder);
    FOutputs.Add(*FForwarder);
}

void TTesselServerSvc::StopForwarding() noexcept {
    // The forwarder is taken out of the outputs under the lock, then stopped outside it, so
    // Deliver keeps running while it stops.
    std::unique_ptr<TForwarder> forwarder;
    {
        std::lock_guard lock(FOutputsMutex);
        if (FForwarder) FOutputs.Remove(*FForwarder);
        forwarder = std::move(FForwarder);
    }
    if (!forwarder) return;
    forwarder->Stop();
    // The final report, written whatever the interval.
    forwarder->Report(EventLog(), ReportInterval, true);
}

void TTesselServerSvc::Housekeeping() {
    {
        std::lock_guard lock(FOutputsMutex);
        // Under the lock because the check may reopen the file Deliver writes to.
        FStore.CheckFile();
    }
    ReportLosses();
    if (FForwarder) FForwarder->Report(EventLog(), ReportInterval);
}

void TTesselServerSvc::ReportLosses() {
    const TUdpLosses udp = FTesselServer.Losses();
    // Each kind has its own key, so each gets its own interval; the lambdas build the text only
    // from the count they are given.
    FLosses.Report("UDP queue drops", udp.QueueDrops, [&](std::uint64_t N) {
        return std::to_string(N) +
               " datagrams were dropped by the system's receive queue since the last report (the "
               "collector did not keep up with the senders)";
    });
    FLosses.Report("UDP oversize", udp.Oversize, [&](std::uint64_t N) {
        return std::to_string(N) + " datagrams over " +
               std::to_string(TTesselServer::ReceiveBufferSize) +
               " bytes were dropped since the last report; the largest had " +
               std::to_string(udp.LargestOversize) + " bytes";
    });
    FLosses.Report("UDP unread", udp.Unread, [&](std::uint64_t N) {
        return std::to_string(N) +
               " datagrams were still queued when the stop's time to store them ran out and were "
               "dropped";
    });
    // Stream losses are reported only for receivers that were configured.
    if (FSettings.TcpPort != 0) ReportStreamLosses("TCP", FTcpListener);
    if (FSettings.TlsPort != 0) ReportStreamLosses("TLS", FTlsListener);
}

void TTesselServerSvc::ReportStreamLosses(const char* Kind, const TTcpListener& Listener) {
    const TTcpLosses losses = Listener.Losses();
    // The kind prefixes each key, so "TCP cut" and "TLS cut" are counted and timed apart.
    const std::string kind = Kind;
    const TTcpLimits& limits = FSettings.TcpLimits;
    FLosses.Report(kind + " cut", losses.Cut, [&](std::uint64_t N) {
        return std::to_string(N) + " " + kind + " messages over " +
               std::to_string(TTesselServer::ReceiveBufferSize) +
               " bytes were stored cut at that length since the last report; the largest had " +
               std::to_string(losses.LargestCut) + " bytes";
    });
    FLosses.Report(kind + " refused", losses.Refused, [&](std::uint64_t N) {
        return std::to_string(N) + " " + kind +
               " connections were closed at once since the last report: at most " +
               std::to_string(limits.MaxConnections) + " connections, " +
               std::to_string(limits.MaxConnectionsPerHost) +
               " from one address; the most were from " + losses.BusiestAddress + " (" +
               std::to_string(losses.BusiestCount) + ")";
    });
    FLosses.Report(kind + " no descriptor", losses.NoDescriptor, [&](std::uint64_t N) {
        return std::to_string(N) + " " + kind +
               " connections were closed at once since the last report: the collector had no "
               "file descriptor left (its limit of open files)";
    });
    FLosses.Report(kind + " bad frame", losses.BadFrames, [&](std::uint64_t N) {
        return std::to_string(N) + " " + kind +
               " connections were closed for a bad frame since the last report; the last: " +
               losses.LastBadFrame;
    });
    FLosses.Report(kind + " incomplete", losses.Incomplete, [&](std::uint64_t N) {
        return std::to_string(N) + " " + kind +
               " messages were lost unfinished when their connection closed since the last "
               "report";
    });
    FLosses.Report(kind + " slow message", losses.SlowMessages, [&](std::uint64_t N) {
        return std::to_string(N) + " " + kind +
               " connections were closed since the last report because a message was not "
               "complete within " +
               DurationText(limits.MessageTimeout) +
               " of its first byte (the message is lost); the last: " + losses.LastSlowMessage;
    });
    FLosses.Report(kind + " TLS failed", losses.TlsFailed, [&](std::uint64_t N) {
        return std::to_string(N) +
               " TLS connections were closed for a failed handshake or a TLS error since the last "
               "report; the last: " +
               losses.LastTlsFailure;
    });
}

} // namespace tessel
