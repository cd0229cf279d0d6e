/*
 * Runs the collector service. The service thread reads the port, opens today's weekday log file
 * and starts the receiver, then calls ProcessRequests between 50 ms sleeps until terminated.
 * Meanwhile the data handler appends each message the receiver reports as one CR LF line. The
 * handler and the open and close calls share the stream, the current weekday, the reused line
 * buffer and the failure-report state under FFileMutex, and the *Locked helpers expect the caller
 * to hold it. A weekday change or an earlier failure makes the next message close and reopen the
 * file.
 */
#include "WinService.h"

#include "Common.h"
#include "Config.h"
#include "Firewall.h"
#include "Utf8.h"

#include <cstdio>
#include <thread>

namespace tessel {

namespace {
// The UTF-8 byte order mark, written only when a log file is opened at position 0.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}

TTesselServerSvc::TTesselServerSvc(TEventLog& EventLog, const TClock& Clock,
                                   std::filesystem::path StoreFolder)
    : TService(EventLog), FClock(&Clock), FStoreFolder(std::move(StoreFolder)) {
    FName = kServiceName;
    FDisplayName = kServiceDisplayName;
    // -1 matches no ISO weekday (1..7), so the first weekday check fails and the first open picks
    // today's file.
    FCurrDayOfWeek = -1;
    // The lambda captures this; the destructor closes the receiver before it releases the log
    // file.
    FTesselServer.SetOnDataAvailable([this](TTesselServer& Sender, std::string_view SrcIP,
                                            std::string_view SrcPort, std::string_view RawMessage) {
        TesselServerDataAvailable(Sender, SrcIP, SrcPort, RawMessage);
    });
}

TTesselServerSvc::~TTesselServerSvc() {
    FTesselServer.Close();
    CloseLogFile();
}

// Start and stop only report success and log. The work is done in ServiceExecute.
void TTesselServerSvc::ServiceStart(bool& Started) {
    Started = true;
    LogInfo("TTesselServerSvc.ServiceStart");
}

void TTesselServerSvc::ServiceStop(bool& Stopped) {
    Stopped = true;
    LogInfo("TTesselServerSvc.ServiceStop");
}

void TTesselServerSvc::ServiceShutdown() {
    LogInfo("TTesselServerSvc.ServiceShutdown");
}

// The service thread's whole run. Any exception from setup or the loop is logged as an error and
// sets exit code 1, and on that path StopListening and CloseLogFile are left to the destructor.
void TTesselServerSvc::ServiceExecute() {
    try {
        GetPortNumber();
        OpenLogFile();
        StartListening();
        while (!Terminated()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ProcessRequests();
        }
        StopListening();
        CloseLogFile();
    } catch (const std::exception& e) {
        LogMessage(TEventType::etError, e.what());
        SetExitCode(1);
    }
}

// 514 stays when no Port setting exists. Text that is present but not numeric also falls back to
// 514 through StrToIntDef, and the port is logged whenever a setting was read, even after a
// fallback.
void TTesselServerSvc::GetPortNumber() {
    FPortNumber = 514;
    if (const std::optional<std::string> text = ReadPortValue()) {
        FPortNumber = StrToIntDef(*text, 514);
        // 96 bytes hold the 61-character fixed text plus any int.
        char entry[96];
        std::snprintf(entry, sizeof entry,
                      "TTesselServerSvc.GetPortNumber: Server listening port set to %d",
                      FPortNumber);
        LogInfo(entry);
    }
}

std::optional<std::string> TTesselServerSvc::ReadPortValue() {
    return ReadPortSetting();
}

// The firewall rule, named by the display name plus " (x64)", is checked and added before the
// receiver binds. The port is passed to the receiver as text.
void TTesselServerSvc::StartListening() {
    if (!ServiceFirewallRuleExists()) AddServiceFirewallRule();
    FTesselServer.SetPort(std::to_string(FPortNumber));
    FTesselServer.Listen();
}

void TTesselServerSvc::StopListening() {
    FTesselServer.Close();
}

bool TTesselServerSvc::ServiceFirewallRuleExists() {
    return FirewallRuleExists(DisplayName() + " (x64)", EventLog());
}

void TTesselServerSvc::AddServiceFirewallRule() {
    AddFirewallRule(DisplayName() + " (x64)", EventLog());
}

// Stores today's ISO weekday (1..7) from the injected clock in Today and reports whether the open
// file belongs to that day. The method is const, so callers update FCurrDayOfWeek themselves.
bool TTesselServerSvc::IsCurrentDayOfWeek(int& Today) const {
    Today = DayOfWeek(FClock->Now());
    return FCurrDayOfWeek == Today;
}

void TTesselServerSvc::OpenLogFile() {
    std::lock_guard lock(FFileMutex);
    OpenLogFileLocked();
}

// The caller holds FFileMutex. Example: on a Wednesday the weekday is 3, so the path is
// <folder>/Tessel.3.log. A file there last written the Wednesday before fails SameDate, is deleted
// and is recreated.
void TTesselServerSvc::OpenLogFileLocked() {
    int today;
    if (!IsCurrentDayOfWeek(today)) FCurrDayOfWeek = today;

    // An empty store folder falls back to the shared application-data folder.
    const std::filesystem::path folder = FStoreFolder.empty() ? LogStoreFolder() : FStoreFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec); // a failure shows when the file is made
    const std::filesystem::path path = folder / LogFileName(FCurrDayOfWeek);

    // Append to a file last written today; anything else is last week's (or from the
    // future) and starts afresh.
    TLogFileStream::TOpenMode mode = TLogFileStream::TOpenMode::omCreate;
    TFileStamp stamp;
    if (GetFileStamp(path, stamp)) {
        // The UTC last-write time is turned into local time, so a file written just before local
        // midnight counts as the day before.
        if (SameDate(FileTimeToLocal(stamp.ModTime), FClock->Now()))
            mode = TLogFileStream::TOpenMode::omAppend;
        else
            TLogFileStream::Delete(path);
    }
    // The constructor throws on failure. The old stream is already gone at that point, so a failed
    // open leaves no stream and the next message retries.
    auto stream = std::make_unique<TLogFileStream>(path, mode);
    // Position 0 means a new or empty file, so the mark is written once per file and never on
    // append.
    if (stream->Position() == 0) stream->Write(kByteOrderMark);
    FFileStream = std::move(stream);
}

void TTesselServerSvc::CloseLogFile() noexcept {
    std::lock_guard lock(FFileMutex);
    CloseLogFileLocked();
}

void TTesselServerSvc::CloseLogFileLocked() noexcept {
    FFileStream.reset();
}

// Holds the file lock for the whole write, so it never overlaps CloseLogFile. Source address and
// port are ignored; only the message bytes are stored.
void TTesselServerSvc::TesselServerDataAvailable(TTesselServer&, std::string_view, std::string_view,
                                                 std::string_view RawMessage) {
    std::lock_guard lock(FFileMutex);
    try {
        int today;
        // No open file after a failure: today's file is tried again.
        if (!IsCurrentDayOfWeek(today) || !FFileStream) {
            CloseLogFileLocked();
            OpenLogFileLocked();
        }
        // FLine is reused across calls, so its capacity carries over from message to message.
        AssignUtf8Text(FLine, RawMessage);
        FLine += "\r\n";
        FFileStream->Write(FLine); // the whole line in one write, through to the file
        // A successful write ends a failing run, so the next failure is reported at once.
        FFailing = false;
    } catch (const std::exception& e) {
        // Dropping the stream makes the next message reopen the file. No exception leaves the
        // handler, so listening goes on.
        CloseLogFileLocked();
        ReportWriteFailure(e.what());
    }
}

// Example with the 60 s interval: failures at 0 s, 10 s and 30 s give one entry at 0 s and count
// 2. A failure at 70 s logs its text plus " (2 more failures not reported)" and resets the count.
void TTesselServerSvc::ReportWriteFailure(const std::string& Text) {
    const auto now = std::chrono::steady_clock::now();
    // A fault that goes on (full disk under a flood) must not flood the event log too.
    if (FFailing && now - FLastFailureReport < FailureReportInterval) {
        ++FSuppressedFailures;
        return;
    }
    std::string entry = Text;
    if (FSuppressedFailures > 0)
        entry += " (" + std::to_string(FSuppressedFailures) + " more failures not reported)";
    LogMessage(TEventType::etError, entry);
    FFailing = true;
    FLastFailureReport = now;
    FSuppressedFailures = 0;
}

} // namespace tessel
