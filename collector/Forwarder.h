// The forwarder: every message the collector receives is appended to the spool (Spool.h) by the
// receive path, and a thread of its own sends the spooled messages in batches to ClickHouse's
// HTTP interface (HttpPost.h), decoded into rows (ClickHouseRows.h). A batch is acknowledged in
// the spool only when the server answers 200, after it has committed the rows; every other
// outcome sends the same rows again after a pause that grows from RetryMin to RetryMax (with
// jitter), for as long as it takes. So every spooled message arrives at least once; the
// rows' (collector, seq) lets the table fold the repeats.
//
// A reply that blames the rows' data (IsRowDataError) splits the batch in halves until the
// rows at fault are found: the others are inserted, each bad row is written with the reply to
// the rejected file and counted.
//
// Visible state: Counts(), the rate-limited entries of Report(), and a small status file
// rewritten once a second.
//
// Threads: Put from the receive path (never waits for the network); Start, Stop, Report and
// Counts from the service's thread.
//
// Text: messages are bytes; settings, files' texts and entries are UTF-8.
#pragma once

#include "ClickHouseRows.h"
#include "EventLog.h"
#include "HttpPost.h"
#include "Outputs.h"
#include "Spool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessel {

struct TForwardSettings {
    std::string Url;      // empty: no forwarding
    std::string User;     // ClickHouse user; empty: the server's default
    std::string Password; // read from the password file, never from the settings
    std::string Table = "tessel_log";
    std::string Collector; // every row's collector; the host name when not set
    std::size_t BatchRows = 10000;
    std::size_t BatchBytes = 4 << 20;
    std::chrono::milliseconds BatchDelay{1000}; // after a batch's first row
    std::uint64_t SpoolBytes = 1ULL << 30;
    std::chrono::milliseconds RetryMin{1000};
    std::chrono::milliseconds RetryMax{60000};
    std::chrono::milliseconds ConnectTimeout{10000};
    std::chrono::milliseconds ReplyTimeout{60000};
};

struct TForwardCounts {
    std::uint64_t Spooled = 0;      // written to the spool since the start
    std::uint64_t NotSpooled = 0;   // refused by the spool's size limit since the start
    std::uint64_t Sent = 0;         // rows posted, repeats included
    std::uint64_t Acknowledged = 0; // rows the server took (200) since the start
    std::uint64_t Retried = 0;      // rows posted again after a failed try
    std::uint64_t Rejected = 0;     // rows written to the rejected file since the start
    std::uint64_t Waiting = 0;      // spooled, not yet acknowledged
    std::uint64_t SpoolBytes = 0;
    std::uint64_t TornBytes = 0; // cut from the spool's tail at the start
    std::int64_t LagUs = 0;      // newest received minus newest acknowledged
    std::string LastError;       // empty while the last try went through
    std::chrono::steady_clock::time_point FailingSince{}; // of the current run of failures
};

// The forwarder's files under the store folder.
struct TForwardPaths {
    std::filesystem::path SpoolFolder;
    std::filesystem::path RejectedFile;
    std::filesystem::path StatusFile;
    static TForwardPaths Under(const std::filesystem::path& StoreFolder);
};

// The collector's second output (Outputs.h), beside the daily store.
class TForwarder final : public TOutput {
public:
    TForwarder(TForwardSettings Settings, TForwardPaths Paths);
    ~TForwarder();
    TForwarder(const TForwarder&) = delete;
    TForwarder& operator=(const TForwarder&) = delete;

    // Opens the spool and starts the thread. Raises EFileError (spool) or EHttpError (URL).
    void Start();
    // Writes out what the spool holds in memory and ends the thread; an insert under way is
    // abandoned (its rows stay in the spool for the next start).
    void Stop() noexcept;

    // One received message; never waits for the network. ReceivedUs: microseconds since
    // 1970-01-01 UTC.
    void Put(std::string_view Message, const TPeer& From, std::int64_t ReceivedUs);
    void Put(const TReceived& Message) override {
        Put(Message.Message, Message.From, Message.ReceivedUs);
    }

    TForwardCounts Counts() const;
    const TForwardSettings& Settings() const noexcept { return FSettings; }

    // The entries due: at once when forwarding starts to fail or works again, then at most one
    // per kind and Interval while it goes on (failing, rows rejected, messages not spooled, a
    // torn spool tail). Force says what is unsaid at once (at stop).
    void Report(TEventLog& EventLog, std::chrono::seconds Interval, bool Force = false);

    // "forwarding: lag 2 s", "forwarding: no answer from <url> for 5 min, 1.2M waiting".
    static std::string StatusLine(const TForwardSettings& Settings, const TForwardCounts& Counts,
                                  std::chrono::steady_clock::time_point Now);

private:
    void Run();
    bool SendBatch(std::vector<TSpoolRecord>& Batch);
    // Posts Batch[First, Last); true when the rows are in (or set aside as rejected).
    bool Insert(const std::vector<TSpoolRecord>& Batch, std::size_t First, std::size_t Last,
                bool Repeat);
    void Reject(const TSpoolRecord& Record, const std::string& Reply);
    void WaitFor(std::chrono::milliseconds Time);
    void WriteStatus();

    TForwardSettings FSettings;
    TForwardPaths FPaths;
    std::unique_ptr<TSpool> FSpool;
    std::unique_ptr<THttpPost> FHttp;
    std::unique_ptr<TClickHouseRows> FRows;
    std::string FQuery;
    std::string FBody;

    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::mutex FWakeMutex;
    std::condition_variable FWake;

    mutable std::mutex FMutex; // the counts below
    std::uint64_t FSent = 0, FAcknowledged = 0, FRetried = 0, FRejected = 0;
    std::int64_t FAckedReceivedUs = 0;
    std::string FLastError;
    std::string FLastRejectReply;
    std::chrono::steady_clock::time_point FFailingSince{};

    // What the entries have said (service thread only).
    struct TReported {
        bool Failing = false;
        std::chrono::steady_clock::time_point FailEntry{};
        std::uint64_t Rejected = 0, NotSpooled = 0;
        std::chrono::steady_clock::time_point RejectEntry{}, NotSpooledEntry{};
        bool RejectSaid = false, NotSpooledSaid = false, TornSaid = false;
    } FReported;
    std::chrono::steady_clock::time_point FLastStatus{};
};

} // namespace tessel
