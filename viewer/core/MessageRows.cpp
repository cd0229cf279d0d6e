#include "MessageRows.h"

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

TMessageRows::TMessageRows() = default;
TMessageRows::~TMessageRows() = default;

const char* TMessageRows::RowText(const TRowIndex& Row) const noexcept {
    return FChunks[Row.Start >> 32].get() + (Row.Start & 0xFFFFFFFFu);
}

std::string_view TMessageRows::StoredCell(std::uint32_t Stored, int Column) const noexcept {
    const TRowIndex& row = RowAt(Stored);
    const std::uint32_t begin = Column == 0 ? 0 : row.End[Column - 1];
    return {RowText(row) + begin, row.End[Column] - begin};
}

std::string_view TMessageRows::Cell(std::size_t Row, int Column) const noexcept {
    if (Row >= FOrder.size() || Column < 0 || Column >= ColumnCount) return {};
    return StoredCell(FOrder[Row], Column);
}

std::int64_t TMessageRows::TimeValue(std::size_t Row) const noexcept {
    if (Row >= FOrder.size()) return NoTimeValue;
    return RowAt(FOrder[Row]).Time;
}

void TMessageRows::Add(const std::array<std::string_view, ColumnCount>& Cells,
                       std::int64_t TimeValue) {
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
    char* out = FChunks.back().get() + FChunkUsed;
    std::uint32_t end = 0;
    for (int c = 0; c < ColumnCount; ++c) {
        const std::size_t n = std::min<std::size_t>(Cells[c].size(), total - end);
        if (n) std::memcpy(out + end, Cells[c].data(), n);
        end += static_cast<std::uint32_t>(n);
        row.End[c] = end;
    }
    FChunkUsed += end;
    // Row indexes live in fixed blocks: growing never copies or doubles them.
    if (FRowCount == FRowBlocks.size() * kRowsPerBlock)
        FRowBlocks.push_back(NewChunk(kRowsPerBlock * sizeof(TRowIndex)));
    FOrder.push_back(static_cast<std::uint32_t>(FRowCount));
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
    FOrder.clear();
    FOrder.shrink_to_fit();
}

std::size_t TMessageRows::MemoryUsed() const noexcept {
    std::size_t bytes = 0;
    for (std::size_t size : FChunkSizes)
        bytes += size;
    return bytes + FRowBlocks.size() * kRowsPerBlock * sizeof(TRowIndex) +
           FRowBlocks.capacity() * sizeof(void*) + FOrder.capacity() * sizeof(std::uint32_t) +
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
    return Direction * CompareStored(FOrder[Second], FOrder[First], Column);
}

void TMessageRows::lvTesselColumnClick(int Column) {
    if (Column < 0 || Column >= ColumnCount) return;
    int& tag = FTags[Column];
    tag = -tag;
    if (tag == 0) tag = 1;
    const int direction = tag;
    // A stable sort keeps equal rows in their present order; the keys are strict weak
    // orders, so the sort is safe for any content.
    if (Column == colTime) {
        SortByTime(direction);
        return;
    }
    std::stable_sort(
        FOrder.begin(), FOrder.end(), [this, direction, Column](std::uint32_t a, std::uint32_t b) {
            return direction * CompareText(StoredCell(b, Column), StoredCell(a, Column)) < 0;
        });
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
    std::stable_sort(
        undated.begin(), undated.end(), [this, Direction](std::uint32_t a, std::uint32_t b) {
            return Direction * CompareText(StoredCell(b, colTime), StoredCell(a, colTime)) < 0;
        });
    auto out = FOrder.begin();
    if (Direction < 0) out = std::copy(undated.begin(), undated.end(), out);
    for (const TKey& key : dated)
        *out++ = key.Stored;
    if (Direction > 0) std::copy(undated.begin(), undated.end(), out);
}

} // namespace tessel
