// The rows of the message list: nine UTF-8 cell texts per row, a sortable time value, the
// severity and the line's place per row, the per-column sort state and the quick filter.
// Built for an owner-data (virtual) list: the window asks Count() and Cell() when it draws,
// and those address the rows the quick filter lets through.
//
// Memory: a row's index takes 16 bytes; its texts are packed (TextPack.h) with those of the
// rows beside it, kBlockRows rows to a block, and a few blocks are kept unpacked for the
// cells asked for. Log texts repeat, so the rows hold a fraction of the file's size.
//
// Text: every cell is UTF-8. A Cell() view is for use at once: it stays valid until the rows
// change or cells of a few other blocks have been asked for.
#pragma once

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

class TMessageRows {
public:
    TMessageRows();
    ~TMessageRows();
    TMessageRows(const TMessageRows&) = delete;
    TMessageRows& operator=(const TMessageRows&) = delete;

    // Shown rows (those the quick filter lets through) in display order, after any sort;
    // appended rows go to the end. Row arguments below are display rows.
    std::size_t Count() const noexcept { return Shown().size(); }
    // Every row held, shown or not.
    std::size_t TotalCount() const noexcept { return FOrder.size(); }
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

    // Appends one row; Cells are the nine texts in column order. It is shown when it
    // passes the quick filter.
    void Add(const std::array<std::string_view, ColumnCount>& Cells, std::int64_t TimeValue,
             int RowSeverity = NoSeverity, std::uint64_t RowPlace = NoPlace);
    // Removes every row; the quick filter and the directions stay. The rows that come next are
    // in the order they are added, so no column counts as sorted (SortColumn() is -1).
    void Clear() noexcept;

    // Sets the quick filter's text (see TQuickFilter) and chooses the shown rows again from
    // the rows held, in the present order. Returns the display row where the row shown at
    // Follow is now, or SIZE_MAX when it is no longer shown (or Follow was no row).
    std::size_t SetFilter(std::string_view Text, std::size_t Follow = SIZE_MAX);
    const std::string& FilterText() const noexcept;
    const TQuickFilter& Filter() const noexcept { return *FFilter; }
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

    // Bytes held by the rows (texts, indexes, order), for measurements.
    std::size_t MemoryUsed() const noexcept;

    // Sort direction per column: 0 never sorted, +1 the first click's order (descending),
    // -1 the opposite. Never reset while the rows live, Clear() included.
    int Tag(int Column) const noexcept { return FTags[Column]; }
    // The column the rows were last sorted by (its arrow is shown), or -1.
    int SortColumn() const noexcept { return FSortColumn; }
    // Sorts all rows by Column in the direction it has now (for rows read again); nothing when
    // the column was never sorted. Keeps the selection as lvTesselColumnClick does.
    std::size_t SortAgain(int Column, std::size_t Follow = SIZE_MAX);

    // Header click: flips the column's direction (0 becomes +1) and sorts all rows by it.
    // Returns the display row where the row shown at Follow is now (Follow itself when it is
    // no row), so the list can keep the same message selected.
    std::size_t lvTesselColumnClick(int Column, std::size_t Follow = SIZE_MAX);

    // The list's comparison of display rows First and Second for Column with direction
    // Direction: negative puts First before Second. Text columns compare Second's text with
    // First's by character codes; Time compares the time values (rows without one compare
    // below every dated row, and among themselves by text).
    int lvTesselCompare(std::size_t First, std::size_t Second, int Column,
                        int Direction) const noexcept;

private:
    // 16 bytes.
    struct TRowIndex {
        std::int64_t Time;
        std::uint32_t PlaceLow;  // the place's low 32 bits
        std::uint16_t PlaceHigh; // and its bits 32..47; all ones: NoPlace
        std::int8_t Severity;    // or NoSeverity
        bool Passes;             // passes the quick filter (kept while one is set)
    };
    // Rows whose texts are packed together; the last block fills up unpacked.
    static constexpr std::uint32_t kBlockRows = 128;
    // The texts of one block's rows, unpacked: all cells one after another from TextAt in
    // Buffer, and where each begins (ColumnCount per row, then the end).
    struct TTexts {
        std::string Buffer;
        std::size_t TextAt = 0;
        std::vector<std::uint32_t> Starts;
        void Clear() noexcept;
        std::string_view Cell(std::uint32_t Row, int Column) const noexcept {
            const std::size_t at =
                std::size_t{Row} * ColumnCount + static_cast<std::size_t>(Column);
            return {Buffer.data() + TextAt + Starts[at], Starts[at + 1] - Starts[at]};
        }
    };
    struct TPackedBlock {
        std::uint64_t Start; // chunk << 32 | offset of the packed bytes
        std::uint32_t PackedSize;
        std::uint32_t Size; // unpacked: the cell lengths, then the texts
        std::uint32_t LengthsSize;
    };
    struct TCacheSlot {
        std::size_t Block = SIZE_MAX;
        std::uint64_t LastUse = 0;
        TTexts Texts;
    };
    static constexpr std::size_t kCacheSlots = 8;

    // The filter narrows the rows shown.
    bool FilterActive() const noexcept { return FFilterActive && !FHighlightOnly; }
    const std::vector<std::uint32_t>& Shown() const noexcept {
        return FilterActive() ? FShown : FOrder;
    }
    void RebuildShown();
    std::string_view StoredCell(std::uint32_t Stored, int Column) const noexcept;
    const TTexts& BlockTexts(std::size_t Block) const noexcept;
    void PackOpenBlock();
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
    TTexts FOpen; // the rows after the packed blocks
    mutable std::array<TCacheSlot, kCacheSlots> FCache;
    mutable std::uint64_t FCacheUses = 0;
    std::string FPackBuffer; // reused by PackOpenBlock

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
    std::vector<std::uint32_t> FOrder; // all rows in display order -> storage index
    std::array<int, ColumnCount> FTags{};
    int FSortColumn = -1;
    std::unique_ptr<TQuickFilter> FFilter;
    bool FFilterActive = false; // FFilter holds at least one word
    bool FHighlightOnly = false;
    std::vector<std::uint32_t> FShown; // while FilterActive(): FOrder's rows that pass
    std::size_t FTotalErrors = 0;
    std::size_t FShownErrors = 0;
};

} // namespace tessel
