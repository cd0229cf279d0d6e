#include "MessageRows.h"

#include "DateFormat.h"
#include "QuickFilter.h"
#include "TesselData.h"
#include "TextPack.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace tessel {

using namespace rows_detail;

namespace {

// Texts go into chunks of this size, so growing never copies the texts already held.
constexpr std::size_t kChunkSize = std::size_t{1} << 22;

// Large chunks are taken in huge pages where the system offers them: filling a million
// rows then costs a few hundred page faults instead of tens of thousands.
constexpr std::size_t kHugePage = std::size_t{1} << 21;

int Sign(int Value) noexcept {
    return (Value > 0) - (Value < 0);
}

int CompareText(std::string_view A, std::string_view B) noexcept {
    // By character codes: UTF-8 bytes compared unsigned keep the code point order.
    return Sign(A.compare(B));
}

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

// Where each column's text is, per kind of row: the kept text in that place, or made from
// the index (kMade), or empty (kEmpty).
constexpr int kMade = -1;
constexpr int kEmpty = -2;
constexpr int kSlots[4][ColumnCount] = {
    // Time, Hostname, Message, Severity, Facility, Msg ID, Struct Data, PID, Process
    {0, 1, 2, 3, 4, 5, 6, 7, 8},                                         // rkTexts
    {kMade, 0, 1, kMade, kMade, 2, 3, kMade, 4},                         // rkDecoded
    {0, 1, 2, kMade, kMade, 3, 4, kMade, 5},                             // rkTimeText
    {kEmpty, kEmpty, 0, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty}, // rkError
};
constexpr std::uint32_t kKeptCells[4] = {9, 5, 6, 1};

std::string_view SeverityText(int Severity) noexcept {
    return Severity >= 0 && Severity < static_cast<int>(SeverityNames.size())
               ? SeverityNames[static_cast<std::size_t>(Severity)]
               : std::string_view();
}

std::string_view FacilityText(int Facility) noexcept {
    return Facility >= 0 && Facility < static_cast<int>(FacilityNames.size())
               ? FacilityNames[static_cast<std::size_t>(Facility)]
               : std::string_view();
}

// The PID cell: the number when it is 1 or more, else empty.
std::string_view PidText(std::int32_t Pid, char (&Out)[16]) noexcept {
    if (Pid < 1) return {};
    return {Out, static_cast<std::size_t>(std::to_chars(Out, Out + sizeof Out, Pid).ptr - Out)};
}

// The Time cell of a time value, in the user's locale; in ISO form should the platform not
// format it.
std::string_view TimeText(std::int64_t Time, std::string& Out) {
    Out.clear();
    if (Time == NoTimeValue) return {};
    const TLocalDateTime when = DateTimeOfValue(Time);
    if (!AppendDateTimeText(Out, when)) {
        char text[40];
        const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", when.Year,
                                    when.Month, when.Day, when.Hour, when.Minute, when.Second);
        Out.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return Out;
}

// The nine cells of a decoded row of the given kind (Time only with TimeBuffer).
std::array<std::string_view, ColumnCount> DecodedCells(const TDecodedRow& Row, TRowKind Kind,
                                                       char (&Pid)[16], std::string* TimeBuffer) {
    std::array<std::string_view, ColumnCount> cells{};
    if (Kind == rkError) {
        cells[colMessage] = Row.Message;
        return cells;
    }
    if (Row.Time == NoTimeValue)
        cells[colTime] = Row.TimeText;
    else if (TimeBuffer)
        cells[colTime] = TimeText(Row.Time, *TimeBuffer);
    cells[colHostname] = Row.HostName;
    cells[colMessage] = Row.Message;
    cells[colSeverity] = SeverityText(Row.Severity);
    cells[colFacility] = FacilityText(Row.Facility);
    cells[colMsgID] = Row.MsgID;
    cells[colStructData] = Row.StructData;
    cells[colPID] = PidText(Row.PID, Pid);
    cells[colProcess] = Row.Process;
    return cells;
}

// Whether the filter lets the row through; Time is made only for a filter that reads it.
bool PassesFilter(const TQuickFilter* Filter, const TDecodedRow& Row, TRowKind Kind) {
    if (!Filter) return true;
    char pid[16];
    std::string time;
    return Filter->Matches(DecodedCells(Row, Kind, pid, Filter->Reads(colTime) ? &time : nullptr));
}

std::uint64_t PlaceBits(std::uint64_t Place) noexcept {
    return Place < PlaceLimit - 1 ? Place : PlaceLimit - 1;
}

std::uint64_t CodeBits(int Severity, int Facility, TRowKind Kind) noexcept {
    const std::uint64_t severity = Severity >= 0 && Severity <= 7 ? Severity : 15;
    const std::uint64_t facility =
        Facility >= 0 && Facility < static_cast<int>(FacilityNames.size()) ? Facility : 31;
    return severity << 48 | facility << 52 | std::uint64_t{Kind} << 57;
}

// The kind a decoded row is kept as: its texts that can be made again are not kept, unless
// the index has no room for what they are made from.
TRowKind KindOf(const TDecodedRow& Row) noexcept {
    if (Row.PID > kPidLimit) return rkTexts;
    if (Row.Time == NoTimeValue) return rkTimeText;
    if (Row.Time < -kTimeBias || Row.Time >= kTimeBias - 1) return rkTexts;
    return rkDecoded;
}

// Keeps a decoded row's texts (those its kind keeps) in Open, and gives its index.
TRowIndex KeepDecoded(const TDecodedRow& Row, TRowKind Kind, TTexts& Open) {
    Open.BeginRow();
    TRowIndex index;
    index.Word1 = PlaceBits(Row.Place) | CodeBits(Row.Severity, Row.Facility, Kind);
    if (Kind == rkTexts) {
        char pid[16];
        std::string time;
        for (std::string_view cell : DecodedCells(Row, Kind, pid, &time))
            Open.Append(cell);
        index.Word0 = static_cast<std::uint64_t>(Row.Time);
        return index;
    }
    if (Kind == rkTimeText) Open.Append(Row.TimeText);
    Open.Append(Row.HostName);
    Open.Append(Row.Message);
    Open.Append(Row.MsgID);
    Open.Append(Row.StructData);
    Open.Append(Row.Process);
    const std::uint64_t time =
        Row.Time == NoTimeValue ? kNoTime40 : static_cast<std::uint64_t>(Row.Time + kTimeBias);
    index.Word0 = time | static_cast<std::uint64_t>(std::max(Row.PID, 0)) << 40;
    return index;
}

TRowIndex KeepError(std::string_view Message, std::uint64_t Place, TTexts& Open) {
    Open.BeginRow();
    Open.Append(Message);
    TRowIndex index;
    index.Word0 = kNoTime40;
    index.Word1 = PlaceBits(Place) | CodeBits(NoSeverity, -1, rkError);
    return index;
}

// Packs the rows of Open into Out: the cell lengths as varints, then the texts. Gives the
// block with its offset in Out and no first row.
TPackedBlock PackTexts(const TTexts& Open, std::string& Scratch, std::string& Out) {
    Scratch.clear();
    const std::size_t cells = Open.Starts.size() - 1;
    for (std::size_t c = 0; c < cells; ++c)
        PutLength(Scratch, Open.Starts[c + 1] - Open.Starts[c]);
    const auto lengthsSize = static_cast<std::uint32_t>(Scratch.size());
    Scratch += Open.Buffer;
    const std::size_t start = Out.size();
    PackText(Scratch, Out);
    return {start, static_cast<std::uint32_t>(Out.size() - start),
            static_cast<std::uint32_t>(Scratch.size()), lengthsSize, 0};
}

} // namespace

// --- the parts ----------------------------------------------------------------------------

void TTexts::Clear() noexcept {
    Buffer.clear();
    TextAt = 0;
    Starts.assign(1, 0);
    RowStarts.clear();
}

void TTexts::Append(std::string_view Text) {
    // A block's texts stay below 2 GiB: lines are far shorter than that.
    const std::size_t n = std::min<std::size_t>(Text.size(), 0x7FFFFFFFu - Buffer.size());
    Buffer.append(Text.data(), n);
    Starts.push_back(static_cast<std::uint32_t>(Buffer.size()));
}

// --- a batch ------------------------------------------------------------------------------

TRowBatch::TRowBatch() {
    FOpen.Clear();
}
TRowBatch::~TRowBatch() = default;
TRowBatch::TRowBatch(TRowBatch&&) noexcept = default;
TRowBatch& TRowBatch::operator=(TRowBatch&&) noexcept = default;

void TRowBatch::AddDecoded(const TDecodedRow& Row, const TQuickFilter* Filter) {
    const TRowKind kind = KindOf(Row);
    TRowIndex index = KeepDecoded(Row, kind, FOpen);
    index.SetPasses(PassesFilter(Filter, Row, kind));
    FIndex.push_back(index);
    if (FOpen.Rows() == kBlockRows) PackOpen();
}

void TRowBatch::AddError(std::string_view Message, std::uint64_t Place,
                         const TQuickFilter* Filter) {
    TRowIndex index = KeepError(Message, Place, FOpen);
    if (Filter) {
        std::array<std::string_view, ColumnCount> cells{};
        cells[colMessage] = Message;
        index.SetPasses(Filter->Matches(cells));
    } else {
        index.SetPasses(true);
    }
    FIndex.push_back(index);
    if (FOpen.Rows() == kBlockRows) PackOpen();
}

void TRowBatch::PackOpen() {
    TPackedBlock block = PackTexts(FOpen, FScratch, FPacked);
    block.FirstRow = FOpenFirst;
    FBlocks.push_back(block);
    FOpenFirst = static_cast<std::uint32_t>(FIndex.size());
    FOpen.Clear();
}

void TRowBatch::Finish() {
    if (FOpen.Rows() > 0) PackOpen();
}

void TRowBatch::Clear() noexcept {
    FIndex.clear();
    FOpen.Clear();
    FOpenFirst = 0;
    FPacked.clear();
    FBlocks.clear();
}

// --- the rows -----------------------------------------------------------------------------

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

TMessageRows::TMessageRows() : FFilter(std::make_unique<TQuickFilter>()) {
    FOpen.Clear();
}
TMessageRows::~TMessageRows() = default;

// Keeps a packed block's bytes in the chunks.
void TMessageRows::KeepPacked(const char* Packed, TPackedBlock Block) {
    if (FChunks.empty() || FChunkUsed + Block.PackedSize > FChunkSizes.back()) {
        const std::size_t size = std::max<std::size_t>(kChunkSize, Block.PackedSize);
        FChunks.push_back(NewChunk(size));
        FChunkSizes.push_back(size);
        FChunkUsed = 0;
    }
    std::memcpy(FChunks.back().get() + FChunkUsed, Packed, Block.PackedSize);
    Block.Start = (static_cast<std::uint64_t>(FChunks.size() - 1) << 32) | FChunkUsed;
    FChunkUsed += Block.PackedSize;
    FBlocks.push_back(Block);
}

// The open block is packed once it holds kBlockRows rows (or before a batch is appended).
void TMessageRows::PackOpenBlock() {
    FPackOut.clear();
    TPackedBlock block = PackTexts(FOpen, FPackBuffer, FPackOut);
    block.FirstRow = FOpenFirst;
    KeepPacked(FPackOut.data(), block);
    FOpenFirst = static_cast<std::uint32_t>(FRowCount);
    FOpen.Clear();
}

std::size_t TMessageRows::BlockOf(std::uint32_t Stored) const noexcept {
    if (Stored >= FOpenFirst) return FBlocks.size();
    auto holds = [&](std::size_t Block) {
        return Block < FBlocks.size() && FBlocks[Block].FirstRow <= Stored &&
               Stored < BlockFirst(Block + 1);
    };
    if (holds(FLastBlock)) return FLastBlock;
    // Most blocks are full: the block it would be in then, else a search.
    std::size_t block = Stored / kBlockRows;
    if (!holds(block)) {
        const auto after = std::upper_bound(
            FBlocks.begin(), FBlocks.end(), Stored,
            [](std::uint32_t Row, const TPackedBlock& Block) { return Row < Block.FirstRow; });
        block = static_cast<std::size_t>(after - FBlocks.begin()) - 1;
    }
    FLastBlock = block;
    return block;
}

// The texts of a block: the open one as it is, a packed one from the cache (unpacked into
// the slot used longest ago when it is not there).
const TTexts& TMessageRows::BlockTexts(std::size_t Block) const noexcept {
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
    texts.RowStarts.clear();
    texts.TextAt = packed.LengthsSize;
    const char* from = FChunks[packed.Start >> 32].get() + (packed.Start & 0xFFFFFFFFu);
    bool sound = UnpackText({from, packed.PackedSize}, texts.Buffer.data(), packed.Size);
    // Cell ends from the lengths, row by row as each row's kind keeps them; the texts follow.
    texts.Starts.push_back(0);
    const char* at = texts.Buffer.data();
    const char* const lengthsEnd = at + packed.LengthsSize;
    const std::uint32_t textSize = packed.Size - packed.LengthsSize;
    const std::uint32_t first = packed.FirstRow, end = BlockFirst(Block + 1);
    for (std::uint32_t stored = first; stored < end; ++stored) {
        texts.RowStarts.push_back(static_cast<std::uint32_t>(texts.Starts.size() - 1));
        const std::uint32_t cells = kKeptCells[RowAt(stored).Kind()];
        for (std::uint32_t c = 0; c < cells; ++c) {
            std::uint32_t length = 0;
            if (sound) sound = GetLength(at, lengthsEnd, length);
            if (sound) sound = length <= textSize - texts.Starts.back();
            texts.Starts.push_back(sound ? texts.Starts.back() + length : texts.Starts.back());
        }
    }
    // Damaged texts (never expected) show as empty cells rather than as other rows' texts.
    if (!sound) std::fill(texts.Starts.begin(), texts.Starts.end(), 0u);
    slot->Block = Block;
    return texts;
}

// A cell of a stored row: its kept text, or made from its index.
std::string_view TMessageRows::StoredCell(std::uint32_t Stored, int Column) const noexcept {
    const TRowIndex& row = RowAt(Stored);
    const int slot = kSlots[row.Kind()][Column];
    if (slot >= 0) {
        const std::size_t block = BlockOf(Stored);
        return BlockTexts(block).Cell(Stored - BlockFirst(block), static_cast<unsigned>(slot));
    }
    if (slot == kEmpty) return {};
    switch (Column) {
    case colSeverity:
        return SeverityText(row.Severity());
    case colFacility:
        return FacilityText(row.Facility());
    default:
        break;
    }
    std::string& made = FMade.Texts[FMade.Next];
    FMade.Next = (FMade.Next + 1) % FMade.Texts.size();
    try {
        if (Column == colTime) return TimeText(row.Time(), made);
        char pid[16];
        made = PidText(row.Pid(), pid);
        return made;
    } catch (...) {
        return {}; // no memory for a few bytes: an empty cell
    }
}

// The nine cells of stored row Stored of a block whose texts are Texts: made ones into Pid,
// and Time into TimeBuffer, when given.
void TMessageRows::FillCells(std::uint32_t Stored, const TTexts& Texts, std::uint32_t Row,
                             std::array<std::string_view, ColumnCount>& Cells, char (&Pid)[16],
                             std::string* TimeBuffer) const {
    const TRowIndex& row = RowAt(Stored);
    const int* slots = kSlots[row.Kind()];
    for (int c = 0; c < ColumnCount; ++c) {
        const int slot = slots[c];
        if (slot >= 0)
            Cells[c] = Texts.Cell(Row, static_cast<unsigned>(slot));
        else
            Cells[c] = {};
    }
    if (slots[colSeverity] == kMade) {
        Cells[colSeverity] = SeverityText(row.Severity());
        Cells[colFacility] = FacilityText(row.Facility());
        Cells[colPID] = PidText(row.Pid(), Pid);
        if (slots[colTime] == kMade && TimeBuffer)
            Cells[colTime] = TimeText(row.Time(), *TimeBuffer);
    }
}

std::string_view TMessageRows::Cell(std::size_t Row, int Column) const noexcept {
    if (Row >= Count() || Column < 0 || Column >= ColumnCount) return {};
    return StoredCell(StoredAt(Row), Column);
}

std::int64_t TMessageRows::TimeValue(std::size_t Row) const noexcept {
    if (Row >= Count()) return NoTimeValue;
    return RowAt(StoredAt(Row)).Time();
}

int TMessageRows::Severity(std::size_t Row) const noexcept {
    if (Row >= Count()) return NoSeverity;
    return RowAt(StoredAt(Row)).Severity();
}

std::uint64_t TMessageRows::Place(std::size_t Row) const noexcept {
    if (Row >= Count()) return NoPlace;
    return RowAt(StoredAt(Row)).Place();
}

const std::string& TMessageRows::FilterText() const noexcept {
    return FFilter->Text();
}

std::size_t TMessageRows::DisplayRowOf(std::uint32_t Stored) const noexcept {
    if (FilterActive()) {
        const auto at = std::find(FShown.begin(), FShown.end(), Stored);
        return at == FShown.end() ? SIZE_MAX : static_cast<std::size_t>(at - FShown.begin());
    }
    if (Stored >= FRowCount) return SIZE_MAX;
    if (FOrder.empty()) return Stored;
    return static_cast<std::size_t>(std::find(FOrder.begin(), FOrder.end(), Stored) -
                                    FOrder.begin());
}

// FShown and FShownErrors from the display order and the rows' marks.
void TMessageRows::RebuildShown() {
    FShown.clear();
    FShownErrors = 0;
    FShownTimeline.Clear();
    if (!FilterActive()) {
        FShown.shrink_to_fit();
        return;
    }
    for (std::size_t seq = 0; seq < FRowCount; ++seq) {
        const std::uint32_t stored = FOrder.empty() ? static_cast<std::uint32_t>(seq) : FOrder[seq];
        const TRowIndex& row = RowAt(stored);
        if (!row.Passes()) continue;
        FShown.push_back(stored);
        if (row.IsError()) ++FShownErrors;
        FShownTimeline.Add(row.Time(), row.Severity());
    }
}

// The display order made explicit, for a sort.
void TMessageRows::MakeOrder() {
    if (!FOrder.empty() || FRowCount == 0) return;
    FOrder.resize(FRowCount);
    std::iota(FOrder.begin(), FOrder.end(), 0u);
}

std::size_t TMessageRows::SetFilter(std::string_view Text, std::size_t Follow) {
    const bool follow = Follow < Count();
    const std::uint32_t followed = follow ? StoredAt(Follow) : 0;
    FFilter->SetText(Text);
    FFilterActive = !FFilter->Empty();
    if (FFilterActive) {
        // A block at a time, in storage order: each packed block is unpacked once.
        std::array<std::string_view, ColumnCount> cells;
        char pid[16];
        std::string time;
        std::string* timeBuffer = FFilter->Reads(colTime) ? &time : nullptr;
        for (std::size_t block = 0; block <= FBlocks.size(); ++block) {
            const TTexts& texts = BlockTexts(block);
            const std::uint32_t first = BlockFirst(block);
            const std::uint32_t end = block < FBlocks.size()
                                          ? BlockFirst(block + 1)
                                          : static_cast<std::uint32_t>(FRowCount);
            for (std::uint32_t stored = first; stored < end; ++stored) {
                FillCells(stored, texts, stored - first, cells, pid, timeBuffer);
                RowAt(stored).SetPasses(FFilter->Matches(cells));
            }
        }
    }
    RebuildShown();
    if (!follow) return SIZE_MAX;
    return DisplayRowOf(followed);
}

void TMessageRows::AppendIndex(TRowIndex Row) {
    // Row indexes live in fixed blocks: growing never copies or doubles them.
    if (FRowCount == FRowBlocks.size() * kRowsPerBlock)
        FRowBlocks.push_back(NewChunk(kRowsPerBlock * sizeof(TRowIndex)));
    const auto stored = static_cast<std::uint32_t>(FRowCount);
    if (!FOrder.empty()) FOrder.push_back(stored);
    const bool error = Row.IsError();
    if (error) ++FTotalErrors;
    FAllTimeline.Add(Row.Time(), Row.Severity());
    if (FilterActive() && Row.Passes()) {
        FShown.push_back(stored);
        if (error) ++FShownErrors;
        FShownTimeline.Add(Row.Time(), Row.Severity());
    }
    std::memcpy(FRowBlocks.back().get() + (FRowCount % kRowsPerBlock) * sizeof(TRowIndex), &Row,
                sizeof Row);
    ++FRowCount;
}

std::size_t TMessageRows::SetHighlightOnly(bool On, std::size_t Follow) {
    const bool follow = Follow < Count();
    const std::uint32_t followed = follow ? StoredAt(Follow) : 0;
    FHighlightOnly = On;
    RebuildShown();
    if (!follow) return SIZE_MAX;
    return DisplayRowOf(followed);
}

bool TMessageRows::Marked(std::size_t Row) const noexcept {
    return FFilterActive && Row < Count() && RowAt(StoredAt(Row)).Passes();
}

std::size_t TMessageRows::FirstAtOrAfter(std::int64_t Time) const noexcept {
    std::size_t best = SIZE_MAX;
    std::int64_t bestTime = 0;
    std::uint32_t bestStored = 0;
    const std::size_t count = Count();
    for (std::size_t row = 0; row < count; ++row) {
        const std::uint32_t stored = StoredAt(row);
        const std::int64_t time = RowAt(stored).Time();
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
    const std::size_t count = Count();
    for (std::size_t row = 0; row < count; ++row)
        newest = std::max(newest, RowAt(StoredAt(row)).Time());
    return newest;
}

void TMessageRows::Add(const std::array<std::string_view, ColumnCount>& Cells,
                       std::int64_t TimeValue, int RowSeverity, std::uint64_t RowPlace) {
    FOpen.BeginRow();
    for (const auto& cell : Cells)
        FOpen.Append(cell);
    TRowIndex row;
    row.Word0 = static_cast<std::uint64_t>(TimeValue);
    row.Word1 = PlaceBits(RowPlace) | CodeBits(RowSeverity, -1, rkTexts);
    row.SetPasses(!FFilterActive || FFilter->Matches(Cells));
    AppendIndex(row);
    if (FOpen.Rows() == kBlockRows) PackOpenBlock();
}

void TMessageRows::AddDecoded(const TDecodedRow& Row) {
    const TRowKind kind = KindOf(Row);
    TRowIndex index = KeepDecoded(Row, kind, FOpen);
    index.SetPasses(PassesFilter(MarkingFilter(), Row, kind));
    AppendIndex(index);
    if (FOpen.Rows() == kBlockRows) PackOpenBlock();
}

void TMessageRows::AddError(std::string_view Message, std::uint64_t RowPlace) {
    TRowIndex index = KeepError(Message, RowPlace, FOpen);
    std::array<std::string_view, ColumnCount> cells{};
    cells[colMessage] = Message;
    index.SetPasses(!FFilterActive || FFilter->Matches(cells));
    AppendIndex(index);
    if (FOpen.Rows() == kBlockRows) PackOpenBlock();
}

void TMessageRows::Append(TRowBatch& Batch) {
    if (Batch.Count() == 0) return;
    Batch.Finish();
    if (FOpen.Rows() > 0) PackOpenBlock();
    const auto base = static_cast<std::uint32_t>(FRowCount);
    for (TPackedBlock block : Batch.FBlocks) {
        const char* packed = Batch.FPacked.data() + block.Start;
        block.FirstRow += base;
        KeepPacked(packed, block);
    }
    for (const TRowIndex& row : Batch.FIndex)
        AppendIndex(row);
    FOpenFirst = static_cast<std::uint32_t>(FRowCount);
    Batch.Clear();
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
    FOpen.Clear();
    FOpenFirst = 0;
    FLastBlock = 0;
    for (TCacheSlot& slot : FCache)
        slot = {};
    FPackBuffer = {};
    FPackOut = {};
    FOrder.clear();
    FOrder.shrink_to_fit();
    FShown.clear();
    FShown.shrink_to_fit();
    FTotalErrors = 0;
    FShownErrors = 0;
    FAllTimeline.Clear();
    FShownTimeline.Clear();
    FSortColumn = -1;
}

std::size_t TMessageRows::MemoryUsed() const noexcept {
    auto textsBytes = [](const TTexts& Texts) {
        return Texts.Buffer.capacity() +
               (Texts.Starts.capacity() + Texts.RowStarts.capacity()) * sizeof(std::uint32_t);
    };
    std::size_t bytes = 0;
    for (std::size_t size : FChunkSizes)
        bytes += size;
    for (const TCacheSlot& slot : FCache)
        bytes += textsBytes(slot.Texts);
    for (const std::string& made : FMade.Texts)
        bytes += made.capacity();
    return bytes + FRowBlocks.size() * kRowsPerBlock * sizeof(TRowIndex) +
           FRowBlocks.capacity() * sizeof(void*) + FBlocks.capacity() * sizeof(TPackedBlock) +
           textsBytes(FOpen) + FPackBuffer.capacity() + FPackOut.capacity() +
           (FOrder.capacity() + FShown.capacity()) * sizeof(std::uint32_t) +
           FChunks.capacity() * sizeof(void*) + FChunkSizes.capacity() * sizeof(std::size_t);
}

// Ascending order of stored rows A and B by Column (the comparison's own order, before the
// direction and the second-row-first rule are applied).
int TMessageRows::CompareStored(std::uint32_t A, std::uint32_t B, int Column) const noexcept {
    if (Column == colTime) {
        const std::int64_t ta = RowAt(A).Time();
        const std::int64_t tb = RowAt(B).Time();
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
    return Direction * CompareStored(StoredAt(Second), StoredAt(First), Column);
}

std::size_t TMessageRows::SortByColumn(int Column, std::size_t Follow) {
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
    const bool follow = Follow < Count();
    const std::uint32_t followed = follow ? StoredAt(Follow) : 0;
    MakeOrder();
    // A stable sort keeps equal rows in their present order; the keys are strict weak
    // orders, so the sort is safe for any content.
    if (Column == colTime)
        SortByTime(direction);
    else
        SortByText(FOrder, Column, direction);
    // The shown rows take the new order from the marks the filter left (no matching again).
    RebuildShown();
    if (!follow) return Follow;
    const std::size_t row = DisplayRowOf(followed);
    return row == SIZE_MAX ? Count() : row;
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
        const std::string_view text = StoredCell(stored, Column);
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
        const std::int64_t time = RowAt(stored).Time();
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
