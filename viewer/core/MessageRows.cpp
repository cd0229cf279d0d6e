#include "MessageRows.h"

#include "QuickFilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <numeric>

namespace tessel {

namespace {

// Texts go into chunks of this size, so growing never copies the texts already held.
constexpr std::size_t kChunkSize = std::size_t{1} << 22;

// Large chunks are taken in huge pages where the system offers them: filling a million
// rows then costs a few hundred page faults instead of tens of thousands.
constexpr std::size_t kHugePage = std::size_t{1} << 21;

} // namespace

void TMessageRows::TFree::operator()(char* Chunk) const noexcept {
    std::free(Chunk);
}

TMessageRows::TChunk TMessageRows::NewChunk(std::size_t Size) {
    void* chunk = nullptr;
#ifdef _WIN32
    chunk = std::malloc(Size);
#else
    const std::size_t rounded = (Size + kHugePage - 1) / kHugePage * kHugePage;
    if (posix_memalign(&chunk, kHugePage, rounded) != 0) chunk = nullptr;
#ifdef MADV_HUGEPAGE
    if (chunk) madvise(chunk, rounded, MADV_HUGEPAGE);
#endif
#endif
    if (!chunk) throw std::bad_alloc();
    return TChunk(static_cast<char*>(chunk));
}

namespace {

int Sign(int Value) noexcept {
    return (Value > 0) - (Value < 0);
}

int CompareText(std::string_view A, std::string_view B) noexcept {
    // By character codes: UTF-8 bytes compared unsigned keep the code point order.
    return Sign(A.compare(B));
}

} // namespace

TMessageRows::TMessageRows() : FFilter(std::make_unique<TQuickFilter>()) {}
TMessageRows::~TMessageRows() = default;

const char* TMessageRows::RowText(const TRowIndex& Row) const noexcept {
    return FChunks[Row.Start >> 32].get() + (Row.Start & 0xFFFFFFFFu);
}

std::string_view TMessageRows::StoredCell(std::uint32_t Stored, int Column) const noexcept {
    const TRowIndex& row = RowAt(Stored);
    if (row.End[ColumnCount - 1] != kLongRow) {
        const std::uint32_t begin = Column == 0 ? 0 : row.End[Column - 1];
        return {RowText(row) + begin, row.End[Column] - begin};
    }
    const auto& ends = FLongEnds[row.End[0] | static_cast<std::uint32_t>(row.End[1]) << 16];
    const std::uint32_t begin = Column == 0 ? 0 : ends[Column - 1];
    return {RowText(row) + begin, ends[Column] - begin};
}

std::string_view TMessageRows::Cell(std::size_t Row, int Column) const noexcept {
    const auto& shown = Shown();
    if (Row >= shown.size() || Column < 0 || Column >= ColumnCount) return {};
    return StoredCell(shown[Row], Column);
}

std::int64_t TMessageRows::TimeValue(std::size_t Row) const noexcept {
    const auto& shown = Shown();
    if (Row >= shown.size()) return NoTimeValue;
    return RowAt(shown[Row]).Time;
}

int TMessageRows::Severity(std::size_t Row) const noexcept {
    const auto& shown = Shown();
    if (Row >= shown.size()) return NoSeverity;
    return RowAt(shown[Row]).Severity;
}

std::uint64_t TMessageRows::Place(std::size_t Row) const noexcept {
    const auto& shown = Shown();
    if (Row >= shown.size()) return NoPlace;
    return RowAt(shown[Row]).Place;
}

const std::string& TMessageRows::FilterText() const noexcept {
    return FFilter->Text();
}

bool TMessageRows::StoredPasses(std::uint32_t Stored) const noexcept {
    std::array<std::string_view, ColumnCount> cells;
    for (int c = 0; c < ColumnCount; ++c)
        cells[c] = StoredCell(Stored, c);
    return FFilter->Matches(cells);
}

// FShown and FShownErrors from FOrder and the rows' Passes marks.
void TMessageRows::RebuildShown() {
    FShown.clear();
    FShownErrors = 0;
    if (!FFilterActive) {
        FShown.shrink_to_fit();
        return;
    }
    for (std::uint32_t stored : FOrder) {
        const TRowIndex& row = RowAt(stored);
        if (!row.Passes) continue;
        FShown.push_back(stored);
        if (row.Severity >= 0 && row.Severity <= ErrorSeverity) ++FShownErrors;
    }
}

std::size_t TMessageRows::SetFilter(std::string_view Text, std::size_t Follow) {
    const auto& before = Shown();
    const bool follow = Follow < before.size();
    const std::uint32_t followed = follow ? before[Follow] : 0;
    FFilter->SetText(Text);
    FFilterActive = !FFilter->Empty();
    if (FFilterActive) {
        for (std::uint32_t stored = 0; stored < FRowCount; ++stored)
            RowAt(stored).Passes = StoredPasses(stored);
    }
    RebuildShown();
    if (!follow) return SIZE_MAX;
    const auto& shown = Shown();
    const auto at = std::find(shown.begin(), shown.end(), followed);
    return at == shown.end() ? SIZE_MAX : static_cast<std::size_t>(at - shown.begin());
}

void TMessageRows::Add(const std::array<std::string_view, ColumnCount>& Cells,
                       std::int64_t TimeValue, int RowSeverity, std::uint64_t RowPlace) {
    std::size_t total = 0;
    for (const auto& cell : Cells)
        total += cell.size();
    if (total > 0xFFFFFFFFu) total = 0xFFFFFFFFu; // never reached: lines are far shorter

    if (FChunks.empty() || FChunkUsed + total > FChunkSizes.back()) {
        const std::size_t size = std::max(kChunkSize, total);
        FChunks.push_back(NewChunk(size));
        FChunkSizes.push_back(size);
        FChunkUsed = 0;
    }
    TRowIndex row;
    row.Start = (static_cast<std::uint64_t>(FChunks.size() - 1) << 32) | FChunkUsed;
    row.Time = TimeValue;
    row.Place = RowPlace;
    row.Severity =
        static_cast<std::int8_t>(RowSeverity >= 0 && RowSeverity <= 7 ? RowSeverity : NoSeverity);
    row.Passes = !FFilterActive || FFilter->Matches(Cells);
    char* out = FChunks.back().get() + FChunkUsed;
    std::array<std::uint32_t, ColumnCount> ends;
    std::uint32_t end = 0;
    for (int c = 0; c < ColumnCount; ++c) {
        const std::size_t n = std::min<std::size_t>(Cells[c].size(), total - end);
        if (n) std::memcpy(out + end, Cells[c].data(), n);
        end += static_cast<std::uint32_t>(n);
        ends[c] = end;
    }
    FChunkUsed += end;
    if (end < kLongRow) {
        for (int c = 0; c < ColumnCount; ++c)
            row.End[c] = static_cast<std::uint16_t>(ends[c]);
    } else {
        const auto index = static_cast<std::uint32_t>(FLongEnds.size());
        FLongEnds.push_back(ends);
        row.End = {};
        row.End[0] = static_cast<std::uint16_t>(index & 0xFFFF);
        row.End[1] = static_cast<std::uint16_t>(index >> 16);
        row.End[ColumnCount - 1] = kLongRow;
    }
    // Row indexes live in fixed blocks: growing never copies or doubles them.
    if (FRowCount == FRowBlocks.size() * kRowsPerBlock)
        FRowBlocks.push_back(NewChunk(kRowsPerBlock * sizeof(TRowIndex)));
    FOrder.push_back(static_cast<std::uint32_t>(FRowCount));
    const bool error = row.Severity >= 0 && row.Severity <= ErrorSeverity;
    if (error) ++FTotalErrors;
    if (FFilterActive && row.Passes) {
        FShown.push_back(static_cast<std::uint32_t>(FRowCount));
        if (error) ++FShownErrors;
    }
    std::memcpy(FRowBlocks.back().get() + (FRowCount % kRowsPerBlock) * sizeof(TRowIndex), &row,
                sizeof row);
    ++FRowCount;
}

void TMessageRows::Clear() noexcept {
    FChunks.clear();
    FChunkSizes.clear();
    FChunkUsed = 0;
    FRowBlocks.clear();
    FRowCount = 0;
    FLongEnds.clear();
    FLongEnds.shrink_to_fit();
    FOrder.clear();
    FOrder.shrink_to_fit();
    FShown.clear();
    FShown.shrink_to_fit();
    FTotalErrors = 0;
    FShownErrors = 0;
    FSortColumn = -1;
}

std::size_t TMessageRows::MemoryUsed() const noexcept {
    std::size_t bytes = 0;
    for (std::size_t size : FChunkSizes)
        bytes += size;
    return bytes + FRowBlocks.size() * kRowsPerBlock * sizeof(TRowIndex) +
           FRowBlocks.capacity() * sizeof(void*) + FLongEnds.capacity() * sizeof(FLongEnds[0]) +
           (FOrder.capacity() + FShown.capacity()) * sizeof(std::uint32_t) +
           FChunks.capacity() * sizeof(void*) + FChunkSizes.capacity() * sizeof(std::size_t);
}

// Ascending order of stored rows A and B by Column (the comparison's own order, before the
// direction and the second-row-first rule are applied).
int TMessageRows::CompareStored(std::uint32_t A, std::uint32_t B, int Column) const noexcept {
    if (Column == colTime) {
        const std::int64_t ta = RowAt(A).Time;
        const std::int64_t tb = RowAt(B).Time;
        // Undated rows (error rows, impossible dates) stay below every dated row, ordered by
        // their texts among themselves; an empty text (error row) is below any other text,
        // so error rows come last in the first click's order, as a text comparison puts them.
        if (ta != NoTimeValue && tb != NoTimeValue) return (ta > tb) - (ta < tb);
        if (ta != NoTimeValue) return 1;
        if (tb != NoTimeValue) return -1;
    }
    return CompareText(StoredCell(A, Column), StoredCell(B, Column));
}

int TMessageRows::lvTesselCompare(std::size_t First, std::size_t Second, int Column,
                                  int Direction) const noexcept {
    // The second row's value is compared with the first's, so direction +1 is descending.
    const auto& shown = Shown();
    return Direction * CompareStored(shown[Second], shown[First], Column);
}

std::size_t TMessageRows::lvTesselColumnClick(int Column, std::size_t Follow) {
    if (Column < 0 || Column >= ColumnCount) return Follow;
    int& tag = FTags[Column];
    tag = -tag;
    if (tag == 0) tag = 1;
    return SortBy(Column, Follow);
}

std::size_t TMessageRows::SortAgain(int Column, std::size_t Follow) {
    if (Column < 0 || Column >= ColumnCount || FTags[Column] == 0) return Follow;
    return SortBy(Column, Follow);
}

std::size_t TMessageRows::SortBy(int Column, std::size_t Follow) {
    const int direction = FTags[Column];
    FSortColumn = Column;
    const bool follow = Follow < Shown().size();
    const std::uint32_t followed = follow ? Shown()[Follow] : 0;
    // A stable sort keeps equal rows in their present order; the keys are strict weak
    // orders, so the sort is safe for any content.
    if (Column == colTime)
        SortByTime(direction);
    else
        SortByText(FOrder, Column, direction);
    // The shown rows take the new order from the marks the filter left (no matching again).
    RebuildShown();
    if (!follow) return Follow;
    const auto& shown = Shown();
    return static_cast<std::size_t>(std::find(shown.begin(), shown.end(), followed) -
                                    shown.begin());
}

// Stable sort of stored rows by the text of Column, in the order of the comparison with
// Direction. Each row's first eight bytes and its length (up to 9) are read once into a key,
// so most comparisons touch no text; only texts longer than eight bytes with equal first
// bytes are compared whole.
void TMessageRows::SortByText(std::vector<std::uint32_t>& Stored, int Column, int Direction) const {
    struct TKey {
        std::uint64_t Prefix;
        std::uint32_t Length;
        std::uint32_t Stored;
    };
    std::vector<TKey> keys(Stored.size());
    for (std::uint32_t seq = 0; seq < Stored.size(); ++seq) {
        const std::string_view text = StoredCell(Stored[seq], Column);
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i)
            prefix = prefix << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
        keys[seq] = {prefix, static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 9)),
                     Stored[seq]};
    }
    std::stable_sort(
        keys.begin(), keys.end(), [this, Column, Direction](const TKey& a, const TKey& b) {
            int order = a.Prefix != b.Prefix ? (a.Prefix < b.Prefix ? -1 : 1)
                                             : (a.Length <= 8 && b.Length <= 8
                                                    ? (a.Length > b.Length) - (a.Length < b.Length)
                                                    : CompareText(StoredCell(a.Stored, Column),
                                                                  StoredCell(b.Stored, Column)));
            // Direction +1 (the first click) puts greater texts first.
            return order * -Direction < 0;
        });
    for (std::size_t i = 0; i < keys.size(); ++i)
        Stored[i] = keys[i].Stored;
}

// The Time order of CompareStored, taken apart for speed: dated rows by value in a flat
// array of keys, undated rows by text, each stable; then the two runs are joined.
void TMessageRows::SortByTime(int Direction) {
    struct TKey {
        std::int64_t Time;
        std::uint32_t Seq;
        std::uint32_t Stored;
    };
    std::vector<TKey> dated;
    std::vector<std::uint32_t> undated;
    dated.reserve(FOrder.size());
    for (std::uint32_t seq = 0; seq < FOrder.size(); ++seq) {
        const std::uint32_t stored = FOrder[seq];
        const std::int64_t time = RowAt(stored).Time;
        if (time == NoTimeValue)
            undated.push_back(stored);
        else
            dated.push_back({time, seq, stored});
    }
    if (Direction > 0)
        std::sort(dated.begin(), dated.end(), [](const TKey& a, const TKey& b) {
            return a.Time != b.Time ? a.Time > b.Time : a.Seq < b.Seq;
        });
    else
        std::sort(dated.begin(), dated.end(), [](const TKey& a, const TKey& b) {
            return a.Time != b.Time ? a.Time < b.Time : a.Seq < b.Seq;
        });
    SortByText(undated, colTime, Direction);
    auto out = FOrder.begin();
    if (Direction < 0) out = std::copy(undated.begin(), undated.end(), out);
    for (const TKey& key : dated)
        *out++ = key.Stored;
    if (Direction > 0) std::copy(undated.begin(), undated.end(), out);
}

} // namespace tessel
