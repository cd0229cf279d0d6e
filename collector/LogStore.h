// The daily log store: one file per ISO weekday, Tessel.<d>.log in one folder, one line per
// message. A weekday's file is appended to when it was last written today and started afresh
// (with a UTF-8 byte-order mark) otherwise; every decision takes the date from one reading of
// the clock.
//
// The store never raises from Write: a message that cannot be written is counted as lost,
// the failure is reported (at once, then at most once per ReportInterval while it goes on,
// each entry saying how many messages were lost since the last one) and the next message
// tries today's file again; the first message written after an outage says how many were
// lost in it.
//
// Not thread-safe: the owner serialises the calls.
//
// Text: messages are bytes; the lines are UTF-8; event texts are UTF-8.
#pragma once

#include "Clock.h"
#include "EventLog.h"
#include "LogFile.h"
#include "Outputs.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessel {

// The line a message is stored as, without its line end: one trailing NUL, then one trailing
// LF (or CR LF) is dropped; every other byte below 0x20 except TAB becomes '#' and three octal
// digits
// ("#015", "#012", "#000"), so no message can make a line of its own; valid UTF-8 passes
// unchanged and each ill-formed subpart becomes U+FFFD. Appended to Out.
void AppendStoredLine(std::string& Out, std::string_view Message);

// The collector's first output (Outputs.h).
class TDailyLogStore final : public TOutput {
public:
    // Folder: where the weekday files go (created when missing). Clock: the date of every
    // decision and the ticks of the report interval. EventLog: the failure reports.
    TDailyLogStore(std::filesystem::path Folder, const TClock& Clock, TEventLog& EventLog);
    ~TDailyLogStore();
    TDailyLogStore(const TDailyLogStore&) = delete;
    TDailyLogStore& operator=(const TDailyLogStore&) = delete;

    // Opens today's file by the rule above. Raises EFileError; then no file is open.
    void Open();
    // Says first whether the file was cut short (CheckFile).
    void Close() noexcept;
    bool IsOpen() const noexcept { return FFile != nullptr; }

    // Writes Message as one line ended by CR LF, with one system call, switching to the
    // file of a new weekday first. Never raises.
    void Write(std::string_view Message);
    void Put(const TReceived& Message) override { Write(Message.Message); }
    bool NeedsReceiveTime() const noexcept override { return false; }

    // The file check, for at least once a second. When the open file is no longer the one at
    // its path (deleted, or moved away), today's file is opened again by the rule and one
    // error entry says so; the lines of a deleted file written since the last check are
    // written again into the new file, a moved file keeps its own. When another program has
    // cut the file short (logrotate's copytruncate), one error entry says so; the lines
    // written since went to its new end, and so do the next.
    void CheckFile();

    // ISO weekday of the open file, -1 before the first open.
    int CurrDayOfWeek() const noexcept { return FCurrDayOfWeek; }
    std::filesystem::path FilePath(int DayOfWeek) const;
    // Messages lost to write failures, in all.
    std::uint64_t LostMessages() const noexcept { return FLostTotal; }
    // Says now what the report interval has held back: the messages lost since the last entry,
    // if any (a stop must leave no loss unsaid).
    void FlushLossReport();

    static constexpr std::chrono::seconds ReportInterval{60};

private:
    void OpenAt(const TLocalDateTime& Now);
    void Lose(const std::string& Why);
    void CheckCut() noexcept;

    std::filesystem::path FFolder;
    const TClock* FClock;
    TEventLog* FEventLog;

    void SetDayBounds(const TLocalDateTime& Now);

    std::unique_ptr<TLogFileStream> FFile;
    int FCurrDayOfWeek = -1;
    // The local day of the last date reading, as Unix seconds [start, end): a write inside
    // it needs no new reading of the date.
    std::int64_t FDayStart = 0;
    std::int64_t FDayEnd = 0;
    std::int64_t FCheckedUpTo = 0; // file position at the last removed-file check
    std::string FLine;             // one line's bytes, reused

    // The failure state: lost since the outage began, since the last report, and in all.
    bool FFailing = false;
    std::uint64_t FLostInOutage = 0;
    std::uint64_t FLostSinceReport = 0;
    std::uint64_t FLostTotal = 0;
    std::string FLastFailure; // the text of the last failure
    std::chrono::steady_clock::time_point FLastReport{};
};

} // namespace tessel
