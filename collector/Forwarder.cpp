/*
 * Forwards spooled messages to ClickHouse over HTTP. Put appends to the spool from the receive
 * path. Start builds the spool, poster, row encoder and query, then starts Run. Run gathers spool
 * records into a batch, sends it when it is full or old enough, and on failure resends the same
 * rows after a growing pause. Insert posts rows and splits the batch when the server blames the
 * data. The counters and last error are shared under FMutex with Counts, which WriteStatus and
 * Report read from other threads.
 */
#include "Forwarder.h"

#include "LogStore.h"
#include "SystemError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

using namespace std::chrono_literals;

namespace tessel {

namespace {

// Gives the first line of a reply with trailing CR and spaces cut, at most 300 bytes, for one-line
// error texts.
std::string FirstLine(std::string_view Text) {
    Text = Text.substr(0, Text.find('\n'));
    while (!Text.empty() && (Text.back() == '\r' || Text.back() == ' '))
        Text.remove_suffix(1);
    return std::string(Text.substr(0, 300));
}

// Short counts for the status line: 950 stays "950", 1234 gives "1.2k", 2500000 gives "2.5M".
std::string Amount(std::uint64_t N) {
    char buf[32];
    if (N < 1000) return std::to_string(N);
    if (N < 1'000'000)
        std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(N) / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(N) / 1e6);
    return buf;
}

// Whole units, truncated: 90 gives "90 s", 7199 gives "119 min", 7200 gives "2 h".
std::string Duration(std::chrono::seconds S) {
    const auto s = S.count();
    if (s < 120) return std::to_string(s) + " s";
    if (s < 2 * 3600) return std::to_string(s / 60) + " min";
    return std::to_string(s / 3600) + " h";
}

} // namespace

// Puts all three under StoreFolder/Forward: the spool folder, rejected.txt and status.txt.
TForwardPaths TForwardPaths::Under(const std::filesystem::path& StoreFolder) {
    const std::filesystem::path base = StoreFolder / "Forward";
    return {base / "spool", base / "rejected.txt", base / "status.txt"};
}

TForwarder::TForwarder(TForwardSettings Settings, TForwardPaths Paths)
    : FSettings(std::move(Settings)), FPaths(std::move(Paths)) {}

TForwarder::~TForwarder() {
    Stop();
}

// Refuses a table name before anything is opened. Each member built here is used by Run, so the
// thread is started last.
void TForwarder::Start() {
    if (!IsPlainTableName(FSettings.Table))
        throw EHttpError("\"" + FSettings.Table + "\" is not a plain table name");
    FSpool = std::make_unique<TSpool>(TSpool::TOptions{FPaths.SpoolFolder, FSettings.SpoolBytes});
    THttpTarget target{FSettings.Url, FSettings.User, FSettings.Password};
    target.ConnectTimeout = FSettings.ConnectTimeout;
    target.ReplyTimeout = FSettings.ReplyTimeout;
    // Gives the poster the stop flag, so that Stop can abandon an insert under way.
    target.Abort = &FStop;
    FHttp = CreateHttpPost(target);
    FRows = std::make_unique<TClickHouseRows>(FSettings.Collector);
    FQuery = InsertQueryString(FSettings.Table);
    // Cleared before the thread starts, because Run loops only while the flag is false.
    FStop = false;
    FThread = std::thread([this] { Run(); });
}

// Sets the flag under FWakeMutex, so a WaitFor that has just checked its predicate cannot miss the
// notify. The final flush and status write come after the join, when no thread uses the spool. A
// forwarder that was never started is left untouched. Status errors are swallowed to keep
// noexcept.
void TForwarder::Stop() noexcept {
    if (FThread.joinable()) {
        {
            std::lock_guard lock(FWakeMutex);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    if (FSpool) {
        FSpool->Flush();
        try {
            WriteStatus();
        } catch (...) {
        }
    }
}

// Touches only the spool, never the network; the thread picks the record up through Read.
void TForwarder::Put(std::string_view Message, const TPeer& From, std::int64_t ReceivedUs) {
    FSpool->Append(Message, From, ReceivedUs);
}

// Sleeps in steps of at most 10 ms and flushes between them, returning early once stopped: Time =
// 25 ms gives waits of 10, 10 and 5 ms.
void TForwarder::WaitFor(std::chrono::milliseconds Time) {
    // The spool's records in memory are written out every 10 ms meanwhile, so a quiet
    // collector's messages do not wait in memory for a long pause to end.
    const auto end = std::chrono::steady_clock::now() + Time;
    for (;;) {
        FSpool->Flush();
        const auto now = std::chrono::steady_clock::now();
        if (FStop || now >= end) return;
        std::unique_lock lock(FWakeMutex);
        FWake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - now, 10ms),
                       [this] { return FStop.load(); });
    }
}

// The batch and its byte total live across iterations. repeat marks a batch whose send failed,
// which must go again unchanged.
void TForwarder::Run() {
    std::vector<TSpoolRecord> batch;
    std::size_t batchBytes = 0;
    auto firstRow = std::chrono::steady_clock::now();
    std::chrono::milliseconds backoff{0};
    std::mt19937 random(std::random_device{}());
    bool repeat = false;
    while (!FStop) {
        const auto now = std::chrono::steady_clock::now();
        // Writes the status at most once a second. FLastStatus starts at the clock's epoch, so the
        // first pass writes it at once.
        if (now - FLastStatus >= std::chrono::seconds(1)) {
            FLastStatus = now;
            try {
                WriteStatus();
            } catch (...) {
                // The status file is for the viewers only; forwarding goes on without it.
            }
        }
        FSpool->Flush();
        // While repeating, no rows are added, so the same rows go again. Otherwise the read asks
        // only for the room left in rows and bytes.
        if (!repeat && batch.size() < FSettings.BatchRows && batchBytes < FSettings.BatchBytes) {
            const std::size_t before = batch.size();
            try {
                FSpool->Read(batch, FSettings.BatchRows - batch.size(),
                             FSettings.BatchBytes - batchBytes);
            } catch (const std::exception& e) {
                std::lock_guard lock(FMutex);
                FLastError = e.what();
                if (FFailingSince == std::chrono::steady_clock::time_point{}) FFailingSince = now;
            }
            for (std::size_t i = before; i < batch.size(); ++i)
                batchBytes += batch[i].Message.size();
            // BatchDelay counts from the moment an empty batch got its first rows.
            if (before == 0 && !batch.empty()) firstRow = now;
        }
        if (batch.empty()) {
            WaitFor(std::chrono::milliseconds(10));
            continue;
        }
        const bool full = batch.size() >= FSettings.BatchRows || batchBytes >= FSettings.BatchBytes;
        // A batch goes when it is full, when it is a repeat, or once BatchDelay has passed since
        // its first row. With the defaults, rows read at t = 0 go at about t = 1000 ms, unless
        // 10000 rows or 4 MiB come first.
        if (!full && !repeat && now - firstRow < FSettings.BatchDelay) {
            WaitFor(std::chrono::milliseconds(10));
            continue;
        }
        if (SendBatch(batch)) {
            batch.clear();
            batchBytes = 0;
            backoff = std::chrono::milliseconds(0);
            repeat = false;
            continue;
        }
        // The same rows again after a pause: 1 s, 2 s, 4 s ... 60 s, each between half and
        // the whole of its step, so that collectors cut off together do not come back together.
        repeat = true;
        // The first failure waits RetryMin and each further one doubles it up to RetryMax: 1000,
        // 2000, 4000 … 32000, then 60000 ms. The draw below picks from half a step to the whole
        // step, so a 4000 ms step waits 2000 to 4000 ms.
        backoff =
            backoff.count() == 0 ? FSettings.RetryMin : std::min(FSettings.RetryMax, backoff * 2);
        std::uniform_int_distribution<long long> jitter(backoff.count() / 2, backoff.count());
        WaitFor(std::chrono::milliseconds(jitter(random)));
    }
}

// Run calls this only with a nonempty batch, so back() is the batch's highest seq, and
// acknowledging it releases the whole batch in the spool.
bool TForwarder::SendBatch(std::vector<TSpoolRecord>& Batch) {
    bool repeat;
    {
        std::lock_guard lock(FMutex);
        // Rows count as retried whenever FLastError still holds an earlier failure.
        repeat = !FLastError.empty();
    }
    if (!Insert(Batch, 0, Batch.size(), repeat)) return false;
    try {
        FSpool->Acknowledge(Batch.back().Seq);
    } catch (const std::exception& e) {
        // The rows are in; sent again after a restart they fold into the same rows.
        std::lock_guard lock(FMutex);
        FLastError = e.what();
        return true;
    }
    std::lock_guard lock(FMutex);
    // The receive time of the newest acknowledged row is the base of LagUs in Counts.
    FAckedReceivedUs = Batch.back().ReceivedUs;
    FLastError.clear();
    FFailingSince = {};
    return true;
}

// Builds the body for Batch[First, Last) in the reused FBody and counts the rows as sent before
// posting. On a data error, one row is rejected; more rows are split in halves, each posted as not
// repeated. Example: 6 rows, the fifth bad: [0,3) and [3,6); [3,6) fails and splits into [3,4) and
// [4,6); [4,6) splits into [4,5), rejected, and [5,6).
bool TForwarder::Insert(const std::vector<TSpoolRecord>& Batch, std::size_t First, std::size_t Last,
                        bool Repeat) {
    FBody.clear();
    for (std::size_t i = First; i < Last; ++i)
        FRows->Append(FBody, Batch[i]);
    const std::uint64_t rows = Last - First;
    {
        std::lock_guard lock(FMutex);
        FSent += rows;
        if (Repeat) FRetried += rows;
    }
    std::string error;
    try {
        const THttpReply reply = FHttp->Post(FQuery, FBody);
        if (reply.Status == 200) {
            std::lock_guard lock(FMutex);
            FAcknowledged += rows;
            return true;
        }
        if (IsRowDataError(ClickHouseErrorCode(reply.Body))) {
            if (rows == 1) {
                Reject(Batch[First], reply.Body);
                return true;
            }
            const std::size_t middle = First + rows / 2;
            // && stops at the first half that fails. Run then resends the whole batch, so halves
            // already inserted are posted again.
            return Insert(Batch, First, middle, false) && Insert(Batch, middle, Last, false);
        }
        error = FSettings.Url + " answered " + std::to_string(reply.Status) + ": " +
                FirstLine(reply.Body);
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::lock_guard lock(FMutex);
    FLastError = error;
    // FailingSince is set only at the first failure of a run; SendBatch clears it on success.
    if (FFailingSince == std::chrono::steady_clock::time_point{})
        FFailingSince = std::chrono::steady_clock::now();
    return false;
}

// The rejected row is counted and not sent again even when this append fails. The failure then
// shows in FLastError, using EIO when errno is 0.
void TForwarder::Reject(const TSpoolRecord& Record, const std::string& Reply) {
    // One line per row: seq, receive time (microseconds), sender, the stored line, the
    // server's reply; TabSeparated-escaped like the insert.
    std::string line = std::to_string(Record.Seq) + '\t' + std::to_string(Record.ReceivedUs) +
                       '\t' + SenderAddressText(Record.From) + '\t';
    std::string stored;
    AppendStoredLine(stored, Record.Message);
    AppendTabSeparated(line, stored);
    line += '\t';
    AppendTabSeparated(line, Reply);
    line += '\n';
    std::error_code ec;
    // The folder may not exist yet; an error here shows up as the stream's failure below.
    std::filesystem::create_directories(FPaths.RejectedFile.parent_path(), ec);
    std::ofstream out(FPaths.RejectedFile, std::ios::binary | std::ios::app);
    out << line;
    out.flush();
    std::lock_guard lock(FMutex);
    ++FRejected;
    FLastRejectReply = FirstLine(Reply);
    if (!out)
        FLastError = FileErrorText("Cannot write the rejected rows to", FPaths.RejectedFile,
                                   static_cast<unsigned long>(errno ? errno : EIO));
}

// Before Start, all counts are zero. The spool's counts are taken before FMutex is locked.
TForwardCounts TForwarder::Counts() const {
    TForwardCounts c;
    if (!FSpool) return c;
    const TSpoolCounts s = FSpool->Counts();
    c.Spooled = s.Spooled;
    c.NotSpooled = s.NotSpooled;
    c.SpoolBytes = s.Bytes;
    c.TornBytes = s.TornBytes;
    // Clamped, so an acknowledgement past LastSeq gives 0 rather than wrapping.
    c.Waiting = s.LastSeq - std::min(s.LastSeq, s.Acknowledged);
    std::lock_guard lock(FMutex);
    c.Sent = FSent;
    c.Acknowledged = FAcknowledged;
    c.Retried = FRetried;
    c.Rejected = FRejected;
    // With no forwarding error, the spool's own write error is shown instead.
    c.LastError = FLastError.empty() ? FSpool->LastWriteError() : FLastError;
    c.FailingSince = FFailingSince;
    // Lag needs something waiting and both times known: newest received at 10.0 s and newest
    // acknowledged at 7.5 s give 2500000 µs.
    if (c.Waiting > 0 && s.LastReceivedUs > 0 && FAckedReceivedUs > 0)
        c.LagUs = std::max<std::int64_t>(0, s.LastReceivedUs - FAckedReceivedUs);
    return c;
}

std::string TForwarder::StatusLine(const TForwardSettings& Settings, const TForwardCounts& Counts,
                                   std::chrono::steady_clock::time_point Now) {
    if (Counts.LastError.empty())
        return "forwarding: lag " + std::to_string((Counts.LagUs + 500'000) / 1'000'000) + " s";
    const auto failing =
        std::chrono::duration_cast<std::chrono::seconds>(Now - Counts.FailingSince);
    // The wording is chosen from the error text's prefix.
    const bool noAnswer = Counts.LastError.starts_with("No answer from ");
    return std::string("forwarding: ") + (noAnswer ? "no answer from " : "failing at ") +
           Settings.Url + " for " + Duration(failing) + ", " + Amount(Counts.Waiting) + " waiting";
}

// Writes key=value lines, replacing line ends inside values with spaces so each key keeps one
// line. The text goes to a ".new" file that is then renamed over the status file, so a reader sees
// either the old file or the new one whole.
void TForwarder::WriteStatus() {
    const TForwardCounts c = Counts();
    const auto now = std::chrono::steady_clock::now();
    std::string text;
    const auto line = [&](const char* Key, const std::string& Value) {
        text += Key;
        text += '=';
        for (const char ch : Value)
            text += (ch == '\n' || ch == '\r') ? ' ' : ch;
        text += '\n';
    };
    // When it was written: the viewers show a file that is not rewritten any more as nothing.
    line("time", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()));
    line("status", StatusLine(FSettings, c, now));
    line("url", FSettings.Url);
    line("collector", FSettings.Collector);
    line("state", c.LastError.empty() ? "ok" : "failing");
    line("spooled", std::to_string(c.Spooled));
    line("sent", std::to_string(c.Sent));
    line("acknowledged", std::to_string(c.Acknowledged));
    line("retried", std::to_string(c.Retried));
    line("rejected", std::to_string(c.Rejected));
    line("not_spooled", std::to_string(c.NotSpooled));
    line("waiting", std::to_string(c.Waiting));
    line("spool_bytes", std::to_string(c.SpoolBytes));
    line("lag_ms", std::to_string(c.LagUs / 1000));
    line("last_error", c.LastError);
    const std::filesystem::path temp = FPaths.StatusFile.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Checked before the stream closes; on failure the old status file stays as it was.
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(temp, FPaths.StatusFile, ec);
    // If the rename fails, the old file is removed and the rename tried once more. A further error
    // is dropped.
    if (ec) {
        std::filesystem::remove(FPaths.StatusFile, ec);
        std::filesystem::rename(temp, FPaths.StatusFile, ec);
    }
}

// Runs on the service thread only and compares each count with what FReported says was last
// reported. The torn tail is reported once. A failure is reported when it starts, then once per
// Interval or on Force, and recovery once.
void TForwarder::Report(TEventLog& EventLog, std::chrono::seconds Interval, bool Force) {
    if (!FSpool) return;
    const TForwardCounts c = Counts();
    const auto now = std::chrono::steady_clock::now();
    TReported& r = FReported;
    if (!r.TornSaid && c.TornBytes > 0) {
        r.TornSaid = true;
        EventLog.Write(TEventType::etError,
                       "The forwarding spool ended in a torn record (the collector or the "
                       "machine stopped in the middle of a write): " +
                           std::to_string(c.TornBytes) +
                           " bytes were cut; the messages in them are in the weekday file only");
    }
    if (!c.LastError.empty()) {
        if (!r.Failing || Force || now - r.FailEntry >= Interval) {
            EventLog.Write(TEventType::etError,
                           "Forwarding to " + FSettings.Url + " fails: " + c.LastError + "; " +
                               std::to_string(c.Waiting) + " messages wait in the spool (" +
                               std::to_string(c.SpoolBytes) + " bytes)");
            r.Failing = true;
            r.FailEntry = now;
        }
    } else if (r.Failing) {
        r.Failing = false;
        EventLog.Write(TEventType::etInformation, "Forwarding to " + FSettings.Url +
                                                      " works again; " + std::to_string(c.Waiting) +
                                                      " messages wait in the spool");
    }
    // Reports only growth: 5 rejected at the last entry and 12 now give "7 messages".
    if (c.Rejected > r.Rejected && (!r.RejectSaid || Force || now - r.RejectEntry >= Interval)) {
        std::string reply;
        {
            std::lock_guard lock(FMutex);
            // The reply is shared with the forwarding thread, so it is copied under FMutex.
            reply = FLastRejectReply;
        }
        EventLog.Write(TEventType::etError,
                       std::to_string(c.Rejected - r.Rejected) +
                           " messages were rejected by ClickHouse since the last report and "
                           "written to \"" +
                           PathText(FPaths.RejectedFile) + "\"; the last reply: " + reply);
        r.Rejected = c.Rejected;
        r.RejectSaid = true;
        r.RejectEntry = now;
    }
    // Same pattern for messages the spool refused at its size limit.
    if (c.NotSpooled > r.NotSpooled &&
        (!r.NotSpooledSaid || Force || now - r.NotSpooledEntry >= Interval)) {
        EventLog.Write(TEventType::etError,
                       std::to_string(c.NotSpooled - r.NotSpooled) +
                           " messages were not spooled for forwarding since the last report: the "
                           "spool holds its limit of " +
                           std::to_string(FSettings.SpoolBytes) +
                           " bytes; they are in the weekday file only");
        r.NotSpooled = c.NotSpooled;
        r.NotSpooledSaid = true;
        r.NotSpooledEntry = now;
    }
}

} // namespace tessel
