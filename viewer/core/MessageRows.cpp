#include "MessageRows.h"

#include "QuickFilter.h"
#include "TextPack.h"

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

void TMessageRows::TTexts::Clear() noexcept {
    Buffer.clear();
    TextAt = 0;
    Starts.clear();
}

namespace {

void PutLength(std::string& Out, std::uint32_t Length) {
    while (Length >= 0x80) {
        Out += static_cast<char>(Length | 0x80);
        Length >>= 7;
    }
    Out += static_cast<char>(Length);
}

bool GetLength(const char*& At, const char* End, std::uint32_t& Length) noexcept {
    Length = 0;
    for (int shift = 0; At < End && shift < 35; shift += 7) {
        const auto byte = static_cast<unsigned char>(*At++);
        Length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

} // namespace

// The open block is packed once it holds kBlockRows rows: the cell lengths as varints, then
// the texts, packed together into the chunks.
void TMessageRows::PackOpenBlock() {
    std::string& raw = FPackBuffer;
    raw.clear();
    const std::size_t cells = FOpen.Starts.size() - 1;
    for (std::size_t c = 0; c < cells; ++c)
        PutLength(raw, FOpen.Starts[c + 1] - FOpen.Starts[c]);
    const auto lengthsSize = static_cast<std::uint32_t>(raw.size());
    raw += FOpen.Buffer;
    std::string packed;
    packed.reserve(raw.size() / 2);
    PackText(raw, packed);
    if (FChunks.empty() || FChunkUsed + packed.size() > FChunkSizes.back()) {
        const std::size_t size = std::max(kChunkSize, packed.size());
        FChunks.push_back(NewChunk(size));
        FChunkSizes.push_back(size);
        FChunkUsed = 0;
    }
    std::memcpy(FChunks.back().get() + FChunkUsed, packed.data(), packed.size());
    FBlocks.push_back({(static_cast<std::uint64_t>(FChunks.size() - 1) << 32) | FChunkUsed,
                       static_cast<std::uint32_t>(packed.size()),
                       static_cast<std::uint32_t>(raw.size()), lengthsSize});
    FChunkUsed += packed.size();
    FOpen.Clear();
    FOpen.Starts.push_back(0);
}

// The texts of a block: the open one as it is, a packed one from the cache (unpacked into
// the slot used longest ago when it is not there).
const TMessageRows::TTexts& TMessageRows::BlockTexts(std::size_t Block) const noexcept {
    if (Block >= FBlocks.size()) return FOpen;
    TCacheSlot* slot = &FCache[0];
    for (TCacheSlot& candidate : FCache) {
        if (candidate.Block == Block) {
            candidate.LastUse = ++FCacheUses;
            return candidate.Texts;
        }
        if (candidate.LastUse < slot->LastUse) slot = &candidate;
    }
    const TPackedBlock& packed = FBlocks[Block];
    slot->Block = SIZE_MAX;
    slot->LastUse = ++FCacheUses;
    TTexts& texts = slot->Texts;
    // The slot's buffers keep their room from block to block: unpacking allocates nothing.
    texts.Buffer.resize(packed.Size);
    texts.Starts.clear();
    texts.TextAt = packed.LengthsSize;
    const char* from = FChunks[packed.Start >> 32].get() + (packed.Start & 0xFFFFFFFFu);
    bool sound = UnpackText({from, packed.PackedSize}, texts.Buffer.data(), packed.Size);
    // Cell ends from the lengths; the texts follow them.
    texts.Starts.push_back(0);
    const char* at = texts.Buffer.data();
    const char* const lengthsEnd = at + packed.LengthsSize;
    const std::uint32_t textSize = packed.Size - packed.LengthsSize;
    while (sound && at < lengthsEnd) {
        std::uint32_t length = 0;
        sound = GetLength(at, lengthsEnd, length) && length <= textSize - texts.Starts.back();
        if (sound) texts.Starts.push_back(texts.Starts.back() + length);
    }
    if (!sound) {
        // Never expected (the bytes are our own): the block's cells show empty.
        texts.Clear();
        texts.Starts.assign(std::size_t{kBlockRows} * ColumnCount + 1, 0);
    }
    slot->Block = Block;
    return texts;
}

std::string_view TMessageRows::StoredCell(std::uint32_t Stored, int Column) const noexcept {
    return BlockTexts(Stored / kBlockRows).Cell(Stored % kBlockRows, Column);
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
    const TRowIndex& row = RowAt(shown[Row]);
    const std::uint64_t place = std::uint64_t{row.PlaceHigh} << 32 | row.PlaceLow;
    return place == PlaceLimit - 1 ? NoPlace : place;
}

const std::string& TMessageRows::FilterText() const noexcept {
    return FFilter->Text();
}

// FShown and FShownErrors from FOrder and the rows' Passes marks.
void TMessageRows::RebuildShown() {
    FShown.clear();
    FShownErrors = 0;
    if (!FilterActive()) {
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
        // A block at a time, in storage order: each packed block is unpacked once.
        std::array<std::string_view, ColumnCount> cells;
        for (std::uint32_t first = 0; first < FRowCount; first += kBlockRows) {
            const TTexts& texts = BlockTexts(first / kBlockRows);
            const std::uint32_t end =
                std::min<std::uint32_t>(first + kBlockRows, static_cast<std::uint32_t>(FRowCount));
            for (std::uint32_t stored = first; stored < end; ++stored) {
                for (int c = 0; c < ColumnCount; ++c)
                    cells[c] = texts.Cell(stored - first, c);
                RowAt(stored).Passes = FFilter->Matches(cells);
            }
        }
    }
    RebuildShown();
    if (!follow) return SIZE_MAX;
    const auto& shown = Shown();
    const auto at = std::find(shown.begin(), shown.end(), followed);
    return at == shown.end() ? SIZE_MAX : static_cast<std::size_t>(at - shown.begin());
}

std::size_t TMessageRows::SetHighlightOnly(bool On, std::size_t Follow) {
    const auto& before = Shown();
    const bool follow = Follow < before.size();
    const std::uint32_t followed = follow ? before[Follow] : 0;
    FHighlightOnly = On;
    RebuildShown();
    if (!follow) return SIZE_MAX;
    const auto& shown = Shown();
    const auto at = std::find(shown.begin(), shown.end(), followed);
    return at == shown.end() ? SIZE_MAX : static_cast<std::size_t>(at - shown.begin());
}

bool TMessageRows::Marked(std::size_t Row) const noexcept {
    const auto& shown = Shown();
    return FFilterActive && Row < shown.size() && RowAt(shown[Row]).Passes;
}

std::size_t TMessageRows::FirstAtOrAfter(std::int64_t Time) const noexcept {
    const auto& shown = Shown();
    std::size_t best = SIZE_MAX;
    std::int64_t bestTime = 0;
    std::uint32_t bestStored = 0;
    for (std::size_t row = 0; row < shown.size(); ++row) {
        const std::uint32_t stored = shown[row];
        const std::int64_t time = RowAt(stored).Time;
        if (time == NoTimeValue || time < Time) continue;
        if (best == SIZE_MAX || time < bestTime || (time == bestTime && stored < bestStored)) {
            best = row;
            bestTime = time;
            bestStored = stored;
        }
    }
    return best;
}

std::int64_t TMessageRows::NewestTime() const noexcept {
    std::int64_t newest = NoTimeValue;
    for (std::uint32_t stored : Shown())
        newest = std::max(newest, RowAt(stored).Time);
    return newest;
}

void TMessageRows::Add(const std::array<std::string_view, ColumnCount>& Cells,
                       std::int64_t TimeValue, int RowSeverity, std::uint64_t RowPlace) {
    if (FOpen.Starts.empty()) FOpen.Starts.push_back(0);
    for (const auto& cell : Cells) {
        // A block's texts stay below 4 GiB: lines are far shorter than that.
        const std::size_t n = std::min<std::size_t>(cell.size(), 0x7FFFFFFFu - FOpen.Buffer.size());
        FOpen.Buffer.append(cell.data(), n);
        FOpen.Starts.push_back(static_cast<std::uint32_t>(FOpen.Buffer.size()));
    }
    TRowIndex row{};
    row.Time = TimeValue;
    const std::uint64_t place = RowPlace < PlaceLimit - 1 ? RowPlace : PlaceLimit - 1;
    row.PlaceLow = static_cast<std::uint32_t>(place);
    row.PlaceHigh = static_cast<std::uint16_t>(place >> 32);
    row.Severity =
        static_cast<std::int8_t>(RowSeverity >= 0 && RowSeverity <= 7 ? RowSeverity : NoSeverity);
    row.Passes = !FFilterActive || FFilter->Matches(Cells);
    // Row indexes live in fixed blocks: growing never copies or doubles them.
    if (FRowCount == FRowBlocks.size() * kRowsPerBlock)
        FRowBlocks.push_back(NewChunk(kRowsPerBlock * sizeof(TRowIndex)));
    FOrder.push_back(static_cast<std::uint32_t>(FRowCount));
    const bool error = row.Severity >= 0 && row.Severity <= ErrorSeverity;
    if (error) ++FTotalErrors;
    if (FilterActive() && row.Passes) {
        FShown.push_back(static_cast<std::uint32_t>(FRowCount));
        if (error) ++FShownErrors;
    }
    std::memcpy(FRowBlocks.back().get() + (FRowCount % kRowsPerBlock) * sizeof(TRowIndex), &row,
                sizeof row);
    ++FRowCount;
    if (FRowCount % kBlockRows == 0) PackOpenBlock();
}

void TMessageRows::Clear() noexcept {
    FChunks.clear();
    FChunkSizes.clear();
    FChunkUsed = 0;
    FRowBlocks.clear();
    FRowCount = 0;
    FBlocks.clear();
    FBlocks.shrink_to_fit();
    FOpen = {};
    for (TCacheSlot& slot : FCache)
        slot = {};
    FPackBuffer = {};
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
    for (const TCacheSlot& slot : FCache)
        bytes +=
            slot.Texts.Buffer.capacity() + slot.Texts.Starts.capacity() * sizeof(std::uint32_t);
    return bytes + FRowBlocks.size() * kRowsPerBlock * sizeof(TRowIndex) +
           FRowBlocks.capacity() * sizeof(void*) + FBlocks.capacity() * sizeof(TPackedBlock) +
           FOpen.Buffer.capacity() + FOpen.Starts.capacity() * sizeof(std::uint32_t) +
           FPackBuffer.capacity() +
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
// Direction. Each row's first eight bytes and its length (up to 9) make a key, so most
// comparisons touch no text; texts longer than eight bytes are copied out once, in storage
// order (each packed block unpacked once), for the comparisons whose keys agree.
void TMessageRows::SortByText(std::vector<std::uint32_t>& Stored, int Column, int Direction) const {
    struct TKey {
        std::uint64_t Prefix;
        std::uint32_t Length;
        std::uint32_t Stored;
        std::uint64_t TextAt; // in the copied texts, when Length is 9
        std::uint64_t TextLength;
    };
    std::vector<TKey> keys(Stored.size());
    // Where each stored row sits in Stored, to visit them in storage order.
    std::vector<std::uint32_t> seqOf(FRowCount, UINT32_MAX);
    for (std::uint32_t seq = 0; seq < Stored.size(); ++seq)
        seqOf[Stored[seq]] = seq;
    std::string texts;
    for (std::uint32_t stored = 0; stored < FRowCount; ++stored) {
        const std::uint32_t seq = seqOf[stored];
        if (seq == UINT32_MAX) continue;
        const std::string_view text =
            BlockTexts(stored / kBlockRows).Cell(stored % kBlockRows, Column);
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i)
            prefix = prefix << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
        TKey& key = keys[seq];
        key = {prefix, static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 9)), stored,
               texts.size(), text.size()};
        if (text.size() > 8) texts += text;
    }
    seqOf = {};
    std::stable_sort(keys.begin(), keys.end(), [&texts, Direction](const TKey& a, const TKey& b) {
        // Equal first eight bytes: a text of eight bytes or fewer is the start of the
        // other, so the shorter comes first.
        int order = a.Prefix != b.Prefix ? (a.Prefix < b.Prefix ? -1 : 1)
                    : (a.Length <= 8 || b.Length <= 8)
                        ? (a.Length > b.Length) - (a.Length < b.Length)
                        : CompareText({texts.data() + a.TextAt, a.TextLength},
                                      {texts.data() + b.TextAt, b.TextLength});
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
    // A day's log comes in time order, so the rows are mostly in one order or the other
    // already: those take one pass (equal times keep their present order), the rest a sort.
    auto inOrder = [&](int Order) {
        for (std::size_t i = 1; i < dated.size(); ++i)
            if ((dated[i].Time > dated[i - 1].Time   ? 1
                 : dated[i].Time < dated[i - 1].Time ? -1
                                                     : 0) == -Order)
                return false;
        return true;
    };
    const int wanted = Direction > 0 ? -1 : 1; // newest first, or oldest first
    if (inOrder(wanted)) {
        // Already so.
    } else if (inOrder(-wanted)) {
        // The reverse, run by run of equal times, each run kept in its order.
        std::vector<TKey> reversed;
        reversed.reserve(dated.size());
        for (std::size_t end = dated.size(); end > 0;) {
            std::size_t begin = end - 1;
            while (begin > 0 && dated[begin - 1].Time == dated[end - 1].Time)
                --begin;
            reversed.insert(reversed.end(), dated.begin() + static_cast<std::ptrdiff_t>(begin),
                            dated.begin() + static_cast<std::ptrdiff_t>(end));
            end = begin;
        }
        dated.swap(reversed);
    } else {
        // Times within 136 years of each other (any real log): a radix sort, two passes of
        // 16 bits over the distance from the oldest (or newest) time, stable as it goes in
        // the present order. Wider apart: a comparison sort.
        const auto [low, high] =
            std::minmax_element(dated.begin(), dated.end(),
                                [](const TKey& a, const TKey& b) { return a.Time < b.Time; });
        const std::int64_t oldest = low->Time, newest = high->Time;
        const auto range = static_cast<std::uint64_t>(newest) - static_cast<std::uint64_t>(oldest);
        if (range <= UINT32_MAX) {
            auto digitOf = [&](const TKey& Key, int Shift) {
                const std::uint64_t distance = Direction > 0
                                                   ? static_cast<std::uint64_t>(newest - Key.Time)
                                                   : static_cast<std::uint64_t>(Key.Time - oldest);
                return static_cast<std::size_t>((distance >> Shift) & 0xFFFF);
            };
            std::vector<TKey> moved(dated.size());
            for (int shift = 0; shift < 32 && (range >> shift) != 0; shift += 16) {
                std::vector<std::uint32_t> starts(0x10001, 0);
                for (const TKey& key : dated)
                    ++starts[digitOf(key, shift) + 1];
                for (std::size_t d = 1; d < starts.size(); ++d)
                    starts[d] += starts[d - 1];
                for (const TKey& key : dated)
                    moved[starts[digitOf(key, shift)]++] = key;
                dated.swap(moved);
            }
        } else if (Direction > 0) {
            std::sort(dated.begin(), dated.end(), [](const TKey& a, const TKey& b) {
                return a.Time != b.Time ? a.Time > b.Time : a.Seq < b.Seq;
            });
        } else {
            std::sort(dated.begin(), dated.end(), [](const TKey& a, const TKey& b) {
                return a.Time != b.Time ? a.Time < b.Time : a.Seq < b.Seq;
            });
        }
    }
    SortByText(undated, colTime, Direction);
    auto out = FOrder.begin();
    if (Direction < 0) out = std::copy(undated.begin(), undated.end(), out);
    for (const TKey& key : dated)
        *out++ = key.Stored;
    if (Direction > 0) std::copy(undated.begin(), undated.end(), out);
}

} // namespace tessel
