// TCentralSource: the viewer's second source, the messages every collector forwards into
// ClickHouse (the table of packaging/clickhouse-schema.sql), asked over the HTTP interface
// (HttpPost.h: libcurl on Linux, WinHTTP on Windows). It runs the asks on a worker thread of
// its own, one at a time, so the window's thread never waits for the network; each answer
// waits until the window's thread takes it (TakeAnswers), and the source calls Wake (from the
// worker) so the window can take it at once.
//
// Rows are built on the worker from the stored line with the viewer's own decoder
// (LineDecoder.h), so a central row looks exactly like one read from a file. A central row's
// place holds its collector (a number, CollectorName) and sequence number, so the row costs
// no memory more than a file's row; the details of a row (sender, receive time, the stored
// line) are asked for when they are shown.
//
// Text: URLs, names, SQL and rows are UTF-8. The password is held in memory only, sent as
// HTTP basic authorization, and never shown, logged or written anywhere.
#pragma once

#include "CentralQuery.h"
#include "Clock.h"
#include "MessageRows.h"
#include "QuickFilter.h"
#include "Timeline.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessel {

struct TCentralSettings {
    std::string Url;      // http://host:8123/ or https://...; ?database=name picks the database
    std::string User;     // a read-only user; empty: the server's default user
    std::string Password; // from the platform's credential store, by the window layer
    std::string Table = "tessel_log";
    std::size_t RowLimit = 100000; // rows one answer holds at most; More asks for the next ones
    std::chrono::milliseconds ConnectTimeout{5000};
    std::chrono::milliseconds ReplyTimeout{60000};
    bool Configured() const noexcept { return !Url.empty(); }
};

// The receive times a search covers.
enum class TCentralSpan { csLast15Minutes, csLastHour, csLastDay, csLast7Days, csBetween };
struct TCentralRange {
    TCentralSpan Span = TCentralSpan::csLastHour;
    std::int64_t From = 0, To = 0; // csBetween: [From, To), seconds since 1970-01-01 UTC
};
// The range's bounds at Now (seconds since 1970-01-01 UTC): the last ones end at no bound.
void CentralRangeBounds(const TCentralRange& Range, std::int64_t Now,
                        std::optional<std::int64_t>& From, std::optional<std::int64_t>& To);

// Status texts of the central source, as shown.
inline constexpr std::string_view CentralAskingText = "Asking the central store...";
inline constexpr std::string_view CentralNoAnswerPrefix = "No answer from the central store: ";
inline constexpr std::string_view CentralLoginRefusedPrefix =
    "The central store refused the login: ";
inline constexpr std::string_view CentralTooOldPrefix =
    "The central store's server is too old (ClickHouse 18.16 or later is needed): ";
inline constexpr std::string_view CentralErrorPrefix = "The central store answered: ";
inline constexpr std::string_view CentralBadTableText =
    "The central store's table name may hold only letters, digits, '_' and one '.'";

struct TCentralAsk {
    enum TKind { akRows, akCounts, akDetails };
    TKind Kind = akRows;
    TCentralFilter Filter;
    // akRows: the rows after this key, at most Limit of them (the answer says when there
    // were more); rows are marked by Marking (nullptr: every row passes).
    std::optional<TCentralKey> After;
    std::size_t Limit = 100000;
    std::shared_ptr<const TQuickFilter> Marking;
    // akRows: the stored lines are handed back as they are (Lines), not decoded into rows.
    bool KeepLines = false;
    // akCounts: bins of this many seconds (60 or 3600).
    int BinSeconds = 60;
    // akDetails: the row.
    std::string Collector;
    std::uint64_t Seq = 0;
};

struct TCentralAnswer {
    TCentralAsk::TKind Kind = TCentralAsk::akRows;
    std::uint64_t Id = 0;
    std::string Error; // the status text of a failure; empty when it was answered
    // akRows
    TRowBatch Rows;
    bool Cut = false;                 // the limit cut the answer: More gives the next rows
    std::optional<TCentralKey> Last;  // the key of the last row answered
    std::chrono::milliseconds Took{}; // from the ask to the last row decoded
    std::vector<std::string> Lines;   // with KeepLines
    // akCounts: the bins' starts in seconds since 1970-01-01 UTC (receive time); lines that
    // could not be decoded count as the severity the store gave them
    TTimeline Timeline;
    // akDetails
    std::string Collector;
    std::uint64_t Seq = 0;
    std::string Sender; // address, then ":" and the port
    std::int64_t Received = 0;
    std::uint32_t ReceivedUs = 0;
    std::string Line;
};

class TCentralSource {
public:
    // Wake is called on the worker thread when an answer waits; it must only signal the
    // window's thread (post a message), never call back into the core.
    explicit TCentralSource(const TClock& Clock, std::function<void()> Wake = {});
    ~TCentralSource();
    TCentralSource(const TCentralSource&) = delete;
    TCentralSource& operator=(const TCentralSource&) = delete;

    // The store to ask; the asks after this go to it, over a new connection.
    void Configure(const TCentralSettings& Settings);

    // Queues an ask and returns its number. A waiting ask of the same kind (rows, counts)
    // is replaced, and one of that kind under way is given up: only the newest matters.
    std::uint64_t Ask(TCentralAsk Ask);
    // The answers that came since the last call, in the order they came.
    std::vector<TCentralAnswer> TakeAnswers();
    // An ask is waiting or under way.
    bool Busy() const;

    // A central row's place (TMessageRows::Place): the collector's number above the sequence
    // number; NoPlace when they do not fit (more than 254 collectors, or a number of 2^40).
    static std::uint64_t PlaceOf(unsigned Collector, std::uint64_t Seq) noexcept;
    static unsigned CollectorOf(std::uint64_t Place) noexcept { return unsigned(Place >> 40); }
    static std::uint64_t SeqOf(std::uint64_t Place) noexcept {
        return Place & ((std::uint64_t{1} << 40) - 1);
    }
    // The name of collector number Index (of a place), or "".
    std::string CollectorName(unsigned Index) const;

private:
    struct TQueued {
        TCentralAsk Ask;
        std::uint64_t Id;
    };
    class TWorker;
    void Run();

    const TClock& FClock;
    std::function<void()> FWake;
    mutable std::mutex FLock;
    std::condition_variable FWakeWorker;
    std::deque<TQueued> FQueue;
    std::vector<TCentralAnswer> FAnswers;
    TCentralSettings FSettings;
    std::uint64_t FSettingsVersion = 0;
    std::uint64_t FNextId = 1;
    bool FRunning = false; // an ask is under way
    TCentralAsk::TKind FRunningKind = TCentralAsk::akRows;
    bool FStop = false;
    std::atomic<bool> FAbort{false}; // gives the ask under way up
    std::vector<std::string> FCollectors;
    std::thread FThread; // last: it starts once the rest is made
};

} // namespace tessel
