#include "CollectorService.h"

#include "Common.h"
#include "Config.h"
#include "Firewall.h"

#include <cstdio>
#include <thread>

namespace tessel {

TTesselServerSvc::TTesselServerSvc(TEventLog& EventLog, const TClock& Clock,
                                   std::filesystem::path StoreFolder)
    : TService(EventLog), FClock(&Clock), FTesselServer(Clock),
      FStore(StoreFolder.empty() ? LogStoreFolder() : std::move(StoreFolder), Clock, EventLog) {
    FName = kServiceName;
    FDisplayName = kServiceDisplayName;
    FTesselServer.SetOnDatagram([this](std::string_view Datagram, const TUdpSender& From) {
        TesselServerDataAvailable(Datagram, From);
    });
}

TTesselServerSvc::~TTesselServerSvc() {
    FTesselServer.Close();
    FTcpListener.Close();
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
        StartListening();
    } catch (...) {
        StopListening();
        CloseLogFile();
        throw;
    }
}

void TTesselServerSvc::ServiceStop(bool& Stopped) {
    Stopped = true;
    LogInfo("TTesselServerSvc.ServiceStop");
}

void TTesselServerSvc::ServiceShutdown() {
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
    CloseLogFile();
}

void TTesselServerSvc::GetPortNumber() {
    FPortNumber = 514;
    if (const std::optional<std::string> text = ReadPortValue()) {
        const int port = StrToIntDef(*text, 514);
        if (port < 1 || port > 65535)
            throw EConfigError("Invalid value \"" + *text +
                               "\" for 'Port': not a port number 1..65535");
        FPortNumber = port;
        char entry[96];
        std::snprintf(entry, sizeof entry,
                      "TTesselServerSvc.GetPortNumber: Server listening port set to %d",
                      FPortNumber);
        LogInfo(entry);
    }
    // TCP is off unless asked for; text that is no port number is an error, not a default.
    FTcpPortNumber = 0;
    if (const std::optional<std::string> text = ReadTcpPortValue()) {
        const int port = StrToIntDef(*text, 0);
        if (port < 1 || port > 65535)
            throw EConfigError("Invalid value \"" + *text +
                               "\" for 'TcpPort': not a port number 1..65535");
        FTcpPortNumber = port;
        LogInfo("TTesselServerSvc.GetPortNumber: TCP listening port set to " +
                std::to_string(FTcpPortNumber));
    }
}

std::optional<std::string> TTesselServerSvc::ReadPortValue() {
    return ReadPortSetting();
}

std::optional<std::string> TTesselServerSvc::ReadTcpPortValue() {
    return ReadTcpPortSetting();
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
    if (FTcpPortNumber != 0) {
        TTcpLimits limits = FTcpLimits;
        limits.MaxMessage = TTesselServer::ReceiveBufferSize;
        FTcpListener.Listen(FTesselServer.Addr(), std::to_string(FTcpPortNumber), limits,
                            [this](std::string_view Message, std::size_t, const TUdpSender& From) {
                                TcpMessageAvailable(Message, From);
                            });
    }
}

void TTesselServerSvc::StopListening() {
    FTesselServer.Close();
    // Messages received whole are written before the connections close; what the last report
    // has not said yet is said now.
    FTcpListener.Close();
    for (TLossReport* r :
         {&FTcpCutReport, &FTcpRefusedReport, &FTcpBadFrameReport, &FTcpIncompleteReport})
        r->Said = false;
    ReportTcpLosses();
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

void TTesselServerSvc::TesselServerDataAvailable(std::string_view Datagram, const TUdpSender&) {
    std::lock_guard lock(FStoreMutex);
    FStore.Write(Datagram);
}

void TTesselServerSvc::TcpMessageAvailable(std::string_view Message, const TUdpSender&) {
    std::lock_guard lock(FStoreMutex);
    FStore.Write(Message);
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
    ReportTcpLosses();
}

void TTesselServerSvc::ReportTcpLosses() {
    if (FTcpPortNumber == 0) return;
    const TTcpLosses tcp = FTcpListener.Losses();
    if (LossReportDue(FTcpCutReport, tcp.Cut)) {
        LogMessage(TEventType::etError,
                   std::to_string(tcp.Cut - FTcpCutReport.Reported) + " TCP messages over " +
                       std::to_string(TTesselServer::ReceiveBufferSize) +
                       " bytes were stored cut at that length since the last report; the "
                       "largest had " +
                       std::to_string(tcp.LargestCut) + " bytes");
        FTcpCutReport.Reported = tcp.Cut;
    }
    if (LossReportDue(FTcpRefusedReport, tcp.Refused)) {
        LogMessage(TEventType::etError,
                   std::to_string(tcp.Refused - FTcpRefusedReport.Reported) +
                       " TCP connections were closed at once since the last report: " +
                       std::to_string(FTcpLimits.MaxConnections) + " connections were open");
        FTcpRefusedReport.Reported = tcp.Refused;
    }
    if (LossReportDue(FTcpBadFrameReport, tcp.BadFrames)) {
        LogMessage(TEventType::etError,
                   std::to_string(tcp.BadFrames - FTcpBadFrameReport.Reported) +
                       " TCP connections were closed for a bad frame since the last report; "
                       "the last: " +
                       tcp.LastBadFrame);
        FTcpBadFrameReport.Reported = tcp.BadFrames;
    }
    if (LossReportDue(FTcpIncompleteReport, tcp.Incomplete)) {
        LogMessage(TEventType::etError,
                   std::to_string(tcp.Incomplete - FTcpIncompleteReport.Reported) +
                       " TCP messages were lost unfinished when their connection closed since "
                       "the last report");
        FTcpIncompleteReport.Reported = tcp.Incomplete;
    }
}

} // namespace tessel
