/*
 * Runs ClickHouse asks on a worker thread of its own. Ask queues a job under FLock and signals
 * FWakeWorker; Run takes one job at a time, hands it to TWorker, and then stores the answer for
 * TakeAnswers and calls Wake. TWorker keeps across jobs the HTTP connection (kept only once SELECT
 * version() has passed), the line decoder, and the map from collector name to number. It is given
 * new settings whenever Configure has raised the settings version. A newer rows or counts ask sets
 * FAbort, which is passed to the HTTP target, and the answer of a job given up this way is
 * dropped.
 */
#include "CentralSource.h"

#include "HttpPost.h"
#include "LineDecoder.h"

#include <charconv>
#include <exception>
#include <unordered_map>
#include <utility>

namespace tessel {

namespace {

// Collector numbers 0..254 fit above the sequence number; CollectorIndex hands out 255 once 255
// names are stored, and PlaceOf turns that into NoPlace.
constexpr unsigned kMaxCollectors = 255;
// The largest 40-bit value; PlaceOf accepts only sequence numbers below it.
constexpr std::uint64_t kSeqLimit = (std::uint64_t{1} << 40) - 1;

// True only when all of Text is one number that fits T: "12" passes, while "12a", "", overflow, or
// a '-' for an unsigned T fail.
template <class T> bool ParseNumber(std::string_view Text, T& Value) {
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return ec == std::errc() && end == Text.data() + Text.size();
}

// ClickHouse's error code at the start of a reply ("Code: 193, e.displayText() = ..."), or 0.
int ErrorCode(std::string_view Body) {
    // The code is taken only near the start of the reply (offset at most 16), so "Code: " inside a
    // later message is ignored; digits that do not parse leave 0.
    const std::size_t at = Body.find("Code: ");
    if (at == std::string_view::npos || at > 16) return 0;
    int code = 0;
    const char* first = Body.data() + at + 6;
    std::from_chars(first, Body.data() + Body.size(), code);
    return code;
}

// The status text of a reply other than 200.
std::string ReplyError(const THttpReply& Reply) {
    // Both the HTTP status and ClickHouse's code pick the prefix: login refusal first, then too
    // old, else the generic one. An empty reply text falls back to the status, e.g. "HTTP status
    // 502".
    const int code = ErrorCode(Reply.Body);
    std::string text = ClickHouseReplyText(Reply.Body);
    if (text.empty()) text = "HTTP status " + std::to_string(Reply.Status);
    // Unknown user, wrong password, no such user or password, authentication failed.
    if (Reply.Status == 401 || Reply.Status == 403 || code == 192 || code == 193 || code == 194 ||
        code == 516)
        return std::string(CentralLoginRefusedPrefix) + text;
    // Unknown function, or a statement this server cannot read.
    if (code == 46 || code == 62) return std::string(CentralTooOldPrefix) + text;
    return std::string(CentralErrorPrefix) + text;
}

// Whether "major.minor..." is at least 18.16.
bool VersionRecent(std::string_view Version) {
    const std::size_t dot = Version.find('.');
    int major = 0, minor = 0;
    if (dot == std::string_view::npos || !ParseNumber(Version.substr(0, dot), major)) return false;
    std::string_view rest = Version.substr(dot + 1);
    rest = rest.substr(0, rest.find('.'));
    if (!ParseNumber(rest, minor)) return false;
    return major > 18 || (major == 18 && minor >= 16);
}

// Strips every trailing LF and CR, since a one-value reply such as the version ends with a line
// break.
std::string TrimLine(std::string Text) {
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
        Text.pop_back();
    return Text;
}

} // namespace

void CentralRangeBounds(const TCentralRange& Range, std::int64_t Now,
                        std::optional<std::int64_t>& From, std::optional<std::int64_t>& To) {
    // Both bounds are cleared first, so a "last" span leaves To open towards now: csLastHour at
    // Now 10000 gives From 6400 and no To. csBetween copies the user's From and To as given.
    From.reset();
    To.reset();
    switch (Range.Span) {
    case TCentralSpan::csLast15Minutes:
        From = Now - 15 * 60;
        break;
    case TCentralSpan::csLastHour:
        From = Now - 3600;
        break;
    case TCentralSpan::csLastDay:
        From = Now - 86400;
        break;
    case TCentralSpan::csLast7Days:
        From = Now - 7 * 86400;
        break;
    case TCentralSpan::csBetween:
        From = Range.From;
        To = Range.To;
        break;
    }
}

TCentralSource::TCentralSource(const TClock& Clock, std::function<void()> Wake)
    : FClock(Clock), FWake(std::move(Wake)), FThread([this] { Run(); }) {}

// FAbort is set as well, so the ask under way is given up; the notify wakes a worker idle in wait,
// and join blocks until Run has returned.
TCentralSource::~TCentralSource() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
        FAbort = true;
    }
    FWakeWorker.notify_one();
    FThread.join();
}

// Only raises the version; the worker copies the new settings when it next takes a job, so a job
// already running finishes with the old ones.
void TCentralSource::Configure(const TCentralSettings& Settings) {
    std::lock_guard<std::mutex> lock(FLock);
    FSettings = Settings;
    ++FSettingsVersion;
}

std::uint64_t TCentralSource::Ask(TCentralAsk Ask) {
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        id = FNextId++;
        // Details asks are never replaced, so several may wait at once. A rows or counts ask
        // removes every queued ask of its kind and, if that kind is running, sets FAbort so that
        // Run drops its answer.
        if (Ask.Kind != TCentralAsk::akDetails) {
            std::erase_if(FQueue, [&](const TQueued& Q) { return Q.Ask.Kind == Ask.Kind; });
            if (FRunning && FRunningKind == Ask.Kind) FAbort = true;
        }
        FQueue.push_back({std::move(Ask), id});
    }
    FWakeWorker.notify_one();
    return id;
}

// Hands over every waiting answer and leaves the list empty, so each answer is taken once.
std::vector<TCentralAnswer> TCentralSource::TakeAnswers() {
    std::lock_guard<std::mutex> lock(FLock);
    return std::exchange(FAnswers, {});
}

bool TCentralSource::Busy() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRunning || !FQueue.empty();
}

// Collector 2 with sequence 5 gives 2 * 2^40 + 5 = 2199023255557; CollectorOf and SeqOf split it
// back.
std::uint64_t TCentralSource::PlaceOf(unsigned Collector, std::uint64_t Seq) noexcept {
    if (Collector >= kMaxCollectors || Seq >= kSeqLimit) return NoPlace;
    return std::uint64_t{Collector} << 40 | Seq;
}

// Locked because the worker appends to FCollectors; an index not yet handed out gives "".
std::string TCentralSource::CollectorName(unsigned Index) const {
    std::lock_guard<std::mutex> lock(FLock);
    return Index < FCollectors.size() ? FCollectors[Index] : std::string();
}

// What the worker thread keeps between asks: the connection, the decoder, the collectors.
class TCentralSource::TWorker {
public:
    TWorker(TCentralSource& Source) : FSource(Source), FDecoder(Source.FClock) {}

    // Dropping the connection makes the next Answer reconnect and check the version with the new
    // URL and login.
    void Use(const TCentralSettings& Settings) {
        FSettings = Settings;
        FHttp.reset();
    }

    void Answer(const TCentralAsk& Ask, TCentralAnswer& Out) {
        const auto start = std::chrono::steady_clock::now();
        try {
            // Checked before connecting, since the table name goes into the SQL without quotes.
            if (!IsCentralTableName(FSettings.Table)) {
                Out.Error = CentralBadTableText;
                return;
            }
            if (!Connect(Out)) return;
            switch (Ask.Kind) {
            case TCentralAsk::akRows:
                Rows(Ask, Out);
                break;
            case TCentralAsk::akCounts:
                Counts(Ask, Out);
                break;
            case TCentralAsk::akDetails:
                Details(Ask, Out);
                break;
            }
        } catch (const EHttpError& e) {
            FHttp.reset();
            Out.Error = std::string(CentralNoAnswerPrefix) + e.what();
        } catch (const std::exception& e) {
            FHttp.reset();
            Out.Error = std::string(CentralErrorPrefix) + e.what();
        }
        Out.Took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

private:
    // A connection whose server was found recent enough; false with the error set.
    bool Connect(TCentralAnswer& Out) {
        // A kept connection is reused with no new version check.
        if (FHttp) return true;
        THttpTarget target{FSettings.Url,          FSettings.User,
                           FSettings.Password,     FSettings.ConnectTimeout,
                           FSettings.ReplyTimeout, &FSource.FAbort};
        auto http = CreateHttpPost(target);
        const THttpReply reply = http->Post({}, "SELECT version()");
        if (reply.Status != 200) {
            Out.Error = ReplyError(reply);
            return false;
        }
        const std::string version = TrimLine(reply.Body);
        if (!VersionRecent(version)) {
            Out.Error = std::string(CentralTooOldPrefix) + "version " + version;
            return false;
        }
        // Kept only after the version check has passed, so a server that refused or was too old is
        // tried again on the next ask.
        FHttp = std::move(http);
        return true;
    }

    // On a status other than 200 the reply becomes Out.Error and Body is left as it was.
    bool Query(const std::string& Sql, std::string& Body, TCentralAnswer& Out) {
        THttpReply reply = FHttp->Post({}, Sql);
        if (reply.Status != 200) {
            Out.Error = ReplyError(reply);
            return false;
        }
        Body = std::move(reply.Body);
        return true;
    }

    // The worker's own map answers known names without locking. A new name is appended to
    // FCollectors under FLock so that CollectorName sees it. Once 255 names are stored, every
    // further name gets kMaxCollectors and is not stored, so each call for it locks again.
    unsigned CollectorIndex(const std::string& Name) {
        const auto found = FIndex.find(Name);
        if (found != FIndex.end()) return found->second;
        std::lock_guard<std::mutex> lock(FSource.FLock);
        const auto index = static_cast<unsigned>(FSource.FCollectors.size());
        if (index >= kMaxCollectors) return kMaxCollectors;
        FSource.FCollectors.push_back(Name);
        FIndex.emplace(Name, index);
        return index;
    }

    void Rows(const TCentralAsk& Ask, TCentralAnswer& Out) {
        std::string body;
        // One row more than Limit is asked for, so the presence of an extra row tells that more
        // exist without a second query.
        if (!Query(CentralRowsSql(FSettings.Table, Ask.Filter, Ask.After, Ask.Limit + 1), body,
                   Out))
            return;
        TBatchSink sink{Out.Rows, Ask.Marking.get()};
        std::optional<TCentralKey> last = Ask.After;
        std::size_t count = 0;
        std::vector<std::string> fields;
        TCentralKey key;
        for (std::size_t at = 0; at < body.size();) {
            std::size_t end = body.find('\n', at);
            if (end == std::string::npos) end = body.size();
            const std::string_view line(body.data() + at, end - at);
            at = end + 1;
            // Skips empty lines, such as the one after the final LF.
            if (line.empty()) continue;
            // Reached only when a row beyond Limit exists; that row is not decoded, and Last stays
            // on the row before it, so the next page starts there.
            if (count == Ask.Limit) {
                Out.Cut = true;
                break;
            }
            SplitTabSeparated(line, fields);
            // fields 0..3 form the key and field 4 is the stored line; any other shape fails the
            // whole answer.
            if (fields.size() != CentralRowColumns || !ParseNumber(fields[0], key.Received) ||
                !ParseNumber(fields[1], key.ReceivedUs) || !ParseNumber(fields[3], key.Seq)) {
                Out.Error = std::string(CentralErrorPrefix) + "an answer of an unknown shape";
                return;
            }
            key.Collector = fields[2];
            ++count;
            // A row sent twice (a retry after a lost reply) comes twice until the table
            // merges: in key order the copies stand together.
            if (last && *last == key) continue;
            // last moves before an empty line is skipped, so Out.Last follows the latest key even
            // for a row that shows nothing.
            last = key;
            std::string& stored = fields[4];
            if (stored.empty()) continue;
            // With KeepLines no collector number is handed out and the decoder does not run.
            if (Ask.KeepLines) {
                Out.Lines.push_back(std::move(stored));
                continue;
            }
            // A collector beyond the limit gives NoPlace, but its row is still decoded.
            const std::uint64_t place = PlaceOf(CollectorIndex(key.Collector), key.Seq);
            // The decoder applies the severity range and writes to sink, built over Out.Rows and
            // the marking filter.
            FDecoder.Decode(stored, place, Ask.Filter.MinLevel, Ask.Filter.MaxLevel, sink);
        }
        // Runs after a full pass and after a break for Cut, but not after a malformed line.
        Out.Rows.Finish();
        Out.Last = std::move(last);
    }

    void Counts(const TCentralAsk& Ask, TCentralAnswer& Out) {
        std::string body;
        if (!Query(CentralCountsSql(FSettings.Table, Ask.Filter, Ask.BinSeconds), body, Out))
            return;
        // Any BinSeconds of 3600 or more is taken as hourly bins; anything less is taken as
        // minutes.
        Out.Timeline.BinSeconds = Ask.BinSeconds >= 3600 ? HourSeconds : MinuteSeconds;
        std::vector<std::string> fields;
        for (std::size_t at = 0; at < body.size();) {
            std::size_t end = body.find('\n', at);
            if (end == std::string::npos) end = body.size();
            const std::string_view line(body.data() + at, end - at);
            at = end + 1;
            if (line.empty()) continue;
            SplitTabSeparated(line, fields);
            std::int64_t start = 0;
            unsigned severity = 0;
            std::uint32_t count = 0;
            // Each line holds bin start, severity and count; a severity above 7 or a count beyond
            // 32 bits fails the answer.
            if (fields.size() != 3 || !ParseNumber(fields[0], start) ||
                !ParseNumber(fields[1], severity) || !ParseNumber(fields[2], count) ||
                severity > 7) {
                Out.Error = std::string(CentralErrorPrefix) + "an answer of an unknown shape";
                return;
            }
            Out.Timeline.Add(start, static_cast<int>(severity), count);
        }
    }

    void Details(const TCentralAsk& Ask, TCentralAnswer& Out) {
        // Copied before the query, so a failed answer still names the row it was for.
        Out.Collector = Ask.Collector;
        Out.Seq = Ask.Seq;
        std::string body;
        if (!Query(CentralDetailsSql(FSettings.Table, Ask.Collector, Ask.Seq), body, Out)) return;
        std::vector<std::string> fields;
        // The reply is one row, and its LF is trimmed; an empty reply cannot hold five fields, so
        // it reads as "no such row".
        SplitTabSeparated(TrimLine(body), fields);
        std::uint16_t port = 0;
        if (fields.size() != 5 || !ParseNumber(fields[1], port) ||
            !ParseNumber(fields[2], Out.Received) || !ParseNumber(fields[3], Out.ReceivedUs)) {
            Out.Error = std::string(CentralErrorPrefix) + "no such row";
            return;
        }
        const bool v6 = fields[0].find(':') != std::string::npos;
        Out.Sender = (v6 ? "[" + fields[0] + "]" : fields[0]) + ":" + std::to_string(port);
        Out.Line = std::move(fields[4]);
    }

    TCentralSource& FSource;
    TCentralSettings FSettings;
    // Null until Connect succeeds, and again after new settings or any thrown error.
    std::unique_ptr<THttpPost> FHttp;
    TLineDecoder FDecoder;
    // The worker's own copy of the names in FCollectors, so lookups need no lock.
    std::unordered_map<std::string, unsigned> FIndex;
};

void TCentralSource::Run() {
    TWorker worker(*this);
    // Starts equal to FSettingsVersion, so the worker takes settings only after the first
    // Configure.
    std::uint64_t version = 0;
    for (;;) {
        TQueued job;
        {
            std::unique_lock<std::mutex> lock(FLock);
            // FStop is tested before the queue, so asks still queued at destruction are never run.
            FWakeWorker.wait(lock, [this] { return FStop || !FQueue.empty(); });
            if (FStop) return;
            job = std::move(FQueue.front());
            FQueue.pop_front();
            FRunning = true;
            FRunningKind = job.Ask.Kind;
            // Cleared for each new job, so an abort meant for the job before does not carry over.
            FAbort = false;
            // Settings are copied under the lock; the job then runs without it, so Ask,
            // TakeAnswers and Busy are not held up by the network.
            if (version != FSettingsVersion) {
                version = FSettingsVersion;
                worker.Use(FSettings);
            }
        }
        TCentralAnswer answer;
        answer.Kind = job.Ask.Kind;
        answer.Id = job.Id;
        worker.Answer(job.Ask, answer);
        bool deliver = false;
        {
            std::lock_guard<std::mutex> lock(FLock);
            FRunning = false;
            // Given up for a newer ask of its kind: nobody waits for it.
            deliver = !FAbort;
            if (deliver) FAnswers.push_back(std::move(answer));
        }
        // Wake is called after the lock is released, so a handler that takes FLock cannot deadlock
        // the worker.
        if (deliver && FWake) FWake();
    }
}

} // namespace tessel
