// The rows of the message list: nine UTF-8 cell texts per row, a sortable time value, the
// severity and the line's place per row, the per-column sort state and the quick filter.
// Built for an owner-data (virtual) list: the window asks Count() and Cell() when it draws,
// and those address the rows the quick filter lets through.
//
// Memory: a row's index takes 16 bytes and holds what a decoded row's Time, Severity,
// Facility and PID cells are made from, so those texts are made when asked for, not kept.
// The other texts are packed (TextPack.h) with those of the rows beside it, up to kBlockRows
// rows to a block, and a few blocks are kept unpacked for the cells asked for. Log texts
// repeat, so the rows hold a fraction of the file's size. Until a sort the display order is
// the storage order and takes no memory.
//
// Rows can be built apart, on another thread, in a TRowBatch and appended whole.
//
// Text: every cell is UTF-8. A Cell() view is for use at once: it stays valid until the rows
// change, cells of a few other blocks have been asked for, or kMadeCells more made (Time,
// PID) cells have been asked for.
#pragma once

#include "Timeline.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

inline constexpr int ColumnCount = 9;

enum TColumn : int {
    colTime,
    colHostname,
    colMessage,
    colSeverity,
    colFacility,
    colMsgID,
    colStructData,
    colPID,
    colProcess,
};

struct TColumnInfo {
    std::string_view Caption;
    int Width; // pixels at 96 dpi
};

inline constexpr std::array<TColumnInfo, ColumnCount> Columns = {{
    {"Time", 120},
    {"Hostname", 80},
    {"Message", 200},
    {"Severity", 100},
    {"Facility", 80},
    {"Msg ID", 50},
    {"Struct Data", 150},
    {"PID", 50},
    {"Process", 150},
}};

// Time value of a row whose Time cell holds no date-time (error rows, invalid dates).
inline constexpr std::int64_t NoTimeValue = INT64_MIN;

// Severity of a row that has none: a line that could not be decoded (error row).
inline constexpr int NoSeverity = -1;
// Place of a row that was not read from a file (see TMessageRows::Place); places are kept
// in 48 bits, and one at or above PlaceLimit is kept as NoPlace.
inline constexpr std::uint64_t NoPlace = UINT64_MAX;
inline constexpr std::uint64_t PlaceLimit = std::uint64_t{1} << 48;

// Rows at this severity or worse (lower) count as errors in the status bar.
inline constexpr int ErrorSeverity = 3;

// How a row is tinted in the list, by its severity.
enum class TRowTint { rtNone, rtRed, rtAmber, rtGrey };

constexpr TRowTint RowTintOf(int Severity) noexcept {
    if (Severity >= 0 && Severity <= ErrorSeverity) return TRowTint::rtRed; // Emergency..Error
    if (Severity == 4) return TRowTint::rtAmber;                            // Warning
    if (Severity == 7) return TRowTint::rtGrey;                             // Debug
    return TRowTint::rtNone;
}

class TQuickFilter;

// What a decoded line gives its row.
struct TDecodedRow {
    std::int64_t Time = NoTimeValue; // a valid date-time's value, or NoTimeValue
    std::string_view TimeText;       // shown when Time is NoTimeValue (the message's own)
    int Severity = NoSeverity;       // 0..7
    int Facility = -1;               // 0..23; any other: an empty cell
    std::int32_t PID = 0;            // shown when 1 or more
    std::string_view HostName, Message, MsgID, StructData, Process;
    std::uint64_t Place = NoPlace;
};

namespace rows_detail {

// A row's index, 16 bytes. Word 0: for a row whose texts are all kept (rkTexts), its time
// value; else the time value + 2^39 in bits 0..39 (all ones: NoTimeValue) and the PID in bits
// 40..63 (0: an empty cell). Word 1: the place in bits 0..47 (all ones: NoPlace), severity
// in 48..51 (15: none), facility in 52..56 (31: none), the kind in 57..58, the quick filter's
// mark in 59; bits 60..63 are free.
enum TRowKind : unsigned {
    rkTexts,    // all nine texts kept, as given to Add
    rkDecoded,  // Hostname, Message, Msg ID, Struct Data, Process kept; the rest made
    rkTimeText, // as rkDecoded, and the Time text kept before them (a date that does not exist)
    rkError,    // the Message text kept; every other cell empty
};
inline constexpr std::int64_t kTimeBias = std::int64_t{1} << 39;
inline constexpr std::uint64_t kNoTime40 = (std::uint64_t{1} << 40) - 1;
inline constexpr std::int32_t kPidLimit = (1 << 24) - 1; // PIDs below it are kept in the index
inline constexpr int kPassesBit = 59;
// Rows whose texts are packed together (at most: a block appended from a batch, or packed
// before one, may hold fewer).
inline constexpr std::uint32_t kBlockRows = 128;

struct TRowIndex {
    std::uint64_t Word0 = 0;
    std::uint64_t Word1 = 0;

    TRowKind Kind() const noexcept { return static_cast<TRowKind>(Word1 >> 57 & 3); }
    std::int64_t Time() const noexcept {
        if (Kind() == rkTexts) return static_cast<std::int64_t>(Word0);
        const std::uint64_t time = Word0 & kNoTime40;
        return time == kNoTime40 ? NoTimeValue : static_cast<std::int64_t>(time) - kTimeBias;
    }
    std::int32_t Pid() const noexcept {
        return Kind() == rkTexts ? 0 : static_cast<std::int32_t>(Word0 >> 40);
    }
    int Severity() const noexcept {
        const int severity = static_cast<int>(Word1 >> 48 & 15);
        return severity == 15 ? NoSeverity : severity;
    }
    int Facility() const noexcept { return static_cast<int>(Word1 >> 52 & 31); }
    std::uint64_t Place() const noexcept {
        const std::uint64_t place = Word1 & (PlaceLimit - 1);
        return place == PlaceLimit - 1 ? NoPlace : place;
    }
    bool Passes() const noexcept { return Word1 >> kPassesBit & 1; }
    void SetPasses(bool Passes) noexcept {
        Word1 = (Word1 & ~(std::uint64_t{1} << kPassesBit)) | static_cast<std::uint64_t>(Passes)
                                                                  << kPassesBit;
    }
    bool IsError() const noexcept {
        const int severity = Severity();
        return severity >= 0 && severity <= ErrorSeverity;
    }
};
static_assert(sizeof(TRowIndex) == 16);

// The kept texts of some rows, unpacked: all cells one after another from TextAt in Buffer,
// where each begins (then the end), and each row's first cell among them.
struct TTexts {
    std::string Buffer;
    std::size_t TextAt = 0;
    std::vector<std::uint32_t> Starts = {0};
    std::vector<std::uint32_t> RowStarts;
    void Clear() noexcept;
    std::uint32_t Rows() const noexcept { return static_cast<std::uint32_t>(RowStarts.size()); }
    // Kept cell Slot of row Row.
    std::string_view Cell(std::uint32_t Row, unsigned Slot) const noexcept {
        const std::size_t at = std::size_t{RowStarts[Row]} + Slot;
        return {Buffer.data() + TextAt + Starts[at], Starts[at + 1] - Starts[at]};
    }
    void Append(std::string_view Text);
    void BeginRow() { RowStarts.push_back(static_cast<std::uint32_t>(Starts.size() - 1)); }
};

struct TPackedBlock {
    std::uint64_t Start; // chunk << 32 | offset of the packed bytes (in a batch: the offset)
    std::uint32_t PackedSize;
    std::uint32_t Size; // unpacked: the cell lengths, then the texts
    std::uint32_t LengthsSize;
    std::uint32_t FirstRow; // the block's first row (in a batch: counted from the batch's)
};

} // namespace rows_detail

// Rows decoded apart from the list (on another thread, say), then appended to it whole by
// TMessageRows::Append. Each row is marked by the quick filter given to Add.
class TRowBatch {
public:
    TRowBatch();
    ~TRowBatch();
    TRowBatch(TRowBatch&&) noexcept;
    TRowBatch& operator=(TRowBatch&&) noexcept;

    // Filter: the list's quick filter (TMessageRows::Filter()) or nullptr (every row passes).
    void AddDecoded(const TDecodedRow& Row, const TQuickFilter* Filter);
    void AddError(std::string_view Message, std::uint64_t Place, const TQuickFilter* Filter);
    std::size_t Count() const noexcept { return FIndex.size(); }
    // Packs the last rows; the batch is then ready to append (Append does it otherwise).
    void Finish();
    void Clear() noexcept;

private:
    friend class TMessageRows;
    void PackOpen();
    std::vector<rows_detail::TRowIndex> FIndex;
    rows_detail::TTexts FOpen; // the rows after the packed blocks
    std::uint32_t FOpenFirst = 0;
    std::string FPacked;
    std::vector<rows_detail::TPackedBlock> FBlocks;
    std::string FScratch;
};

class TMessageRows {
public:
    TMessageRows();
    ~TMessageRows();
    TMessageRows(const TMessageRows&) = delete;
    TMessageRows& operator=(const TMessageRows&) = delete;

    // Made cells (Time, PID) asked for after a view of one before it stays valid.
    static constexpr std::size_t kMadeCells = 16;

    // Shown rows (those the quick filter lets through) in display order, after any sort;
    // appended rows go to the end. Row arguments below are display rows.
    std::size_t Count() const noexcept { return FilterActive() ? FShown.size() : FRowCount; }
    // Every row held, shown or not.
    std::size_t TotalCount() const noexcept { return FRowCount; }
    // Shown rows at ErrorSeverity or worse.
    std::size_t ErrorCount() const noexcept { return FilterActive() ? FShownErrors : FTotalErrors; }
    std::string_view Cell(std::size_t Row, int Column) const noexcept;
    // Seconds since 1970-01-01 of the row's Time cell (sender's clock), or NoTimeValue.
    std::int64_t TimeValue(std::size_t Row) const noexcept;
    // 0 (Emergency) .. 7 (Debug), or NoSeverity.
    int Severity(std::size_t Row) const noexcept;
    TRowTint Tint(std::size_t Row) const noexcept { return RowTintOf(Severity(Row)); }
    // Where the row's line was read, as the owner gave it to Add, or NoPlace.
    std::uint64_t Place(std::size_t Row) const noexcept;

    // Appends one row; Cells are the nine texts in column order, kept as given. It is shown
    // when it passes the quick filter.
    void Add(const std::array<std::string_view, ColumnCount>& Cells, std::int64_t TimeValue,
             int RowSeverity = NoSeverity, std::uint64_t RowPlace = NoPlace);
    // Appends the row of a decoded line: Time (the date and time in the user's locale, the
    // date alone at midnight; Row.TimeText when there is no time value), Hostname, Message,
    // the names of Severity and Facility, Msg ID, Struct Data, PID (empty below 1), Process.
    void AddDecoded(const TDecodedRow& Row);
    // Appends an error row: Message alone, no time value, no severity.
    void AddError(std::string_view Message, std::uint64_t RowPlace = NoPlace);
    // Appends the batch's rows after those held, in its order; the batch is left empty.
    void Append(TRowBatch& Batch);
    // Removes every row; the quick filter and the directions stay. The rows that come next are
    // in the order they are added, so no column counts as sorted (SortColumn() is -1).
    void Clear() noexcept;

    // Sets the quick filter's text (see TQuickFilter) and chooses the shown rows again from
    // the rows held, in the present order. Returns the display row where the row shown at
    // Follow is now, or SIZE_MAX when it is no longer shown (or Follow was no row).
    std::size_t SetFilter(std::string_view Text, std::size_t Follow = SIZE_MAX);
    const std::string& FilterText() const noexcept;
    const TQuickFilter& Filter() const noexcept { return *FFilter; }
    // The quick filter rows are marked by, for a TRowBatch built for these rows; nullptr while
    // it holds no words (every row passes).
    const TQuickFilter* MarkingFilter() const noexcept {
        return FFilterActive ? FFilter.get() : nullptr;
    }
    // Highlight, don't filter: every row is shown and the filter only marks the rows it lets
    // through (Marked). Returns where the row shown at Follow is now, as SetFilter does.
    std::size_t SetHighlightOnly(bool On, std::size_t Follow = SIZE_MAX);
    bool HighlightOnly() const noexcept { return FHighlightOnly; }
    // The filter holds text and lets the shown row through (in either mode).
    bool Marked(std::size_t Row) const noexcept;
    // The shown row with the smallest time value at or after Time (the first of them read,
    // when several have it), whatever the order shown; SIZE_MAX when there is none.
    std::size_t FirstAtOrAfter(std::int64_t Time) const noexcept;
    // The largest time value among the shown rows, or NoTimeValue.
    std::int64_t NewestTime() const noexcept;
    // The shown rows per minute and severity, kept up to date as rows are added, cleared or
    // filtered (rows without a time value or a severity are not counted).
    const TTimelineCounter& TimelineCounts() const noexcept {
        return FilterActive() ? FShownTimeline : FAllTimeline;
    }

    // Bytes held by the rows (texts, indexes, order), for measurements.
    std::size_t MemoryUsed() const noexcept;

    // Sort direction per column: 0 never sorted, +1 the first click's order (descending),
    // -1 the opposite. Never reset while the rows live, Clear() included.
    int Tag(int Column) const noexcept { return FTags[Column]; }
    // The column the rows were last sorted by (its arrow is shown), or -1.
    int SortColumn() const noexcept { return FSortColumn; }
    // Sorts all rows by Column in the direction it has now (for rows read again); nothing when
    // the column was never sorted. Keeps the selection as SortByColumn does.
    std::size_t SortAgain(int Column, std::size_t Follow = SIZE_MAX);

    // Header click: flips the column's direction (0 becomes +1) and sorts all rows by it.
    // Returns the display row where the row shown at Follow is now (Follow itself when it is
    // no row), so the list can keep the same message selected.
    std::size_t SortByColumn(int Column, std::size_t Follow = SIZE_MAX);

    // The list's comparison of display rows First and Second for Column with direction
    // Direction: negative puts First before Second. Text columns compare Second's text with
    // First's by character codes; Time compares the time values (rows without one compare
    // below every dated row, and among themselves by text).
    int lvTesselCompare(std::size_t First, std::size_t Second, int Column,
                        int Direction) const noexcept;

private:
    using TRowIndex = rows_detail::TRowIndex;
    using TTexts = rows_detail::TTexts;
    using TPackedBlock = rows_detail::TPackedBlock;

    static constexpr std::uint32_t kBlockRows = rows_detail::kBlockRows;
    struct TCacheSlot {
        std::size_t Block = SIZE_MAX;
        std::uint64_t LastUse = 0;
        TTexts Texts;
    };
    static constexpr std::size_t kCacheSlots = 8;
    // Buffers for made cells, used in turn.
    struct TMadeCells {
        std::array<std::string, kMadeCells> Texts;
        std::size_t Next = 0;
    };

    // The filter narrows the rows shown.
    bool FilterActive() const noexcept { return FFilterActive && !FHighlightOnly; }
    // The stored row shown at display row Row (< Count()).
    std::uint32_t StoredAt(std::size_t Row) const noexcept {
        if (FilterActive()) return FShown[Row];
        return FOrder.empty() ? static_cast<std::uint32_t>(Row) : FOrder[Row];
    }
    // The display row of stored row Stored, or SIZE_MAX when it is not shown.
    std::size_t DisplayRowOf(std::uint32_t Stored) const noexcept;
    void RebuildShown();
    void MakeOrder();
    std::string_view StoredCell(std::uint32_t Stored, int Column) const noexcept;
    void FillCells(std::uint32_t Stored, const TTexts& Texts, std::uint32_t Row,
                   std::array<std::string_view, ColumnCount>& Cells, char (&Pid)[16],
                   std::string* TimeBuffer) const;
    // The block holding stored row Stored (FBlocks.size(): the open one).
    std::size_t BlockOf(std::uint32_t Stored) const noexcept;
    std::uint32_t BlockFirst(std::size_t Block) const noexcept {
        return Block < FBlocks.size() ? FBlocks[Block].FirstRow : FOpenFirst;
    }
    const TTexts& BlockTexts(std::size_t Block) const noexcept;
    void PackOpenBlock();
    void KeepPacked(const char* Packed, TPackedBlock Block);
    void AppendIndex(TRowIndex Row);
    int CompareStored(std::uint32_t A, std::uint32_t B, int Column) const noexcept;
    void SortByTime(int Direction);
    std::size_t SortBy(int Column, std::size_t Follow);
    void SortByText(std::vector<std::uint32_t>& Stored, int Column, int Direction) const;

    struct TFree {
        void operator()(char* Chunk) const noexcept;
    };
    using TChunk = std::unique_ptr<char[], TFree>;
    static TChunk NewChunk(std::size_t Size);

    // Packed blocks, in chunks of kChunkSize (or one block's size, when larger).
    std::vector<TChunk> FChunks;
    std::vector<std::size_t> FChunkSizes;
    std::size_t FChunkUsed = 0;
    std::vector<TPackedBlock> FBlocks;
    TTexts FOpen; // the rows from FOpenFirst on, after the packed blocks
    std::uint32_t FOpenFirst = 0;
    mutable std::array<TCacheSlot, kCacheSlots> FCache;
    mutable std::uint64_t FCacheUses = 0;
    mutable std::size_t FLastBlock = 0; // the block BlockOf found last
    mutable TMadeCells FMade;
    std::string FPackBuffer, FPackOut; // reused by PackOpenBlock

    // A block of row indexes fills 4 MiB (two huge pages).
    static constexpr std::size_t kRowsPerBlock = (std::size_t{1} << 22) / sizeof(TRowIndex);
    const TRowIndex& RowAt(std::uint32_t Stored) const noexcept {
        return reinterpret_cast<const TRowIndex*>(
            FRowBlocks[Stored / kRowsPerBlock].get())[Stored % kRowsPerBlock];
    }
    TRowIndex& RowAt(std::uint32_t Stored) noexcept {
        return reinterpret_cast<TRowIndex*>(
            FRowBlocks[Stored / kRowsPerBlock].get())[Stored % kRowsPerBlock];
    }
    std::vector<TChunk> FRowBlocks; // row indexes in storage order
    std::size_t FRowCount = 0;
    // All rows in display order -> storage index; empty while that is the storage order.
    std::vector<std::uint32_t> FOrder;
    std::array<int, ColumnCount> FTags{};
    int FSortColumn = -1;
    std::unique_ptr<TQuickFilter> FFilter;
    bool FFilterActive = false; // FFilter holds at least one word
    bool FHighlightOnly = false;
    std::vector<std::uint32_t> FShown; // while FilterActive(): FOrder's rows that pass
    std::size_t FTotalErrors = 0;
    std::size_t FShownErrors = 0;
    TTimelineCounter FAllTimeline;
    TTimelineCounter FShownTimeline; // while FilterActive()
};

} // namespace tessel
