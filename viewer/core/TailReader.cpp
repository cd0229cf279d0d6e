#include "TailReader.h"

#include "Common.h"
#include "LineDecoder.h"
#include "LineSplitter.h"
#include "Utf8.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tessel {

namespace {

// A last-write time that no file carries: nothing read since the last reset.
constexpr TFileTime kNoLogModTime = INT64_MIN;

// The fetch reads in blocks of this size.
constexpr std::size_t kReadBlock = 64 * 1024;

// A row's place: the number of its file in FPlaceFiles above the line's offset in it, in
// the 48 bits a row keeps (TMessageRows::Place).
constexpr std::size_t kMaxPlaceFiles = 255;
constexpr int kPlaceFileShift = 40;
constexpr std::uint64_t kPlaceOffsetMask = (std::uint64_t{1} << kPlaceFileShift) - 1;

// How many bytes before the read offset tell whether a file was written anew in place.
constexpr std::int64_t kLogTailBytes = 256;

std::string PathToUtf8(const std::filesystem::path& Path) {
    const std::u8string text = Path.u8string();
    return std::string(text.begin(), text.end());
}

std::string FormatOpenError(const std::filesystem::path& Path, std::string_view Message) {
    // "Error opening Tessel file (%s): %s"
    std::string text(ErrorOpeningFileFormat.substr(0, ErrorOpeningFileFormat.find("%s")));
    text += PathToUtf8(Path);
    text += "): ";
    text += Message;
    return text;
}

} // namespace

// The helper thread of a shared read: runs one job at a time for the reading thread.
class TTailReader::TLoadHelper {
public:
    explicit TLoadHelper(const TClock& Clock) : Decoder(Clock), FThread([this] { Run(); }) {}
    ~TLoadHelper() {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStop = true;
        }
        FWake.notify_one();
        FThread.join();
    }
    TLoadHelper(const TLoadHelper&) = delete;
    TLoadHelper& operator=(const TLoadHelper&) = delete;

    void Start(std::function<void()> Job) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FJob = std::move(Job);
            FBusy = true;
        }
        FWake.notify_one();
    }
    // Waits for the job to end; what it raised is raised here.
    void Wait() {
        std::unique_lock<std::mutex> lock(FLock);
        FDone.wait(lock, [this] { return !FBusy; });
        if (FError) std::rethrow_exception(std::exchange(FError, nullptr));
    }

    TLineDecoder Decoder; // used by the jobs alone

private:
    void Run() {
        std::unique_lock<std::mutex> lock(FLock);
        for (;;) {
            FWake.wait(lock, [this] { return FStop || FBusy; });
            if (FStop) return;
            std::function<void()> job = std::move(FJob);
            lock.unlock();
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            FError = error;
            FBusy = false;
            FDone.notify_one();
        }
    }

    std::mutex FLock;
    std::condition_variable FWake, FDone;
    std::function<void()> FJob;
    bool FBusy = false, FStop = false;
    std::exception_ptr FError;
    std::thread FThread; // last: it starts once the rest is made
};

TTailReader::TTailReader(TTailReaderOptions Options)
    : FClock(Options.Clock ? Options.Clock : &SystemClock()),
      FStoreFolder(Options.StoreFolder.empty() ? LogStoreFolder() : Options.StoreFolder),
      FSliceTime(Options.SliceTime), FLoadPiece(std::max<std::size_t>(Options.LoadPiece, 1)),
      FDecoder(std::make_unique<TLineDecoder>(*FClock)), FLastLogModTime(kNoLogModTime) {}

TTailReader::~TTailReader() = default;

// --- today's file -------------------------------------------------------------------------

bool TTailReader::IsCurrentDayOfWeek(int& Today) const {
    Today = DayOfWeek(FClock->Now());
    return Today == FCurrDayOfWeek;
}

std::filesystem::path TTailReader::TodayLogPath() const {
    return FStoreFolder / LogFileName(FCurrDayOfWeek);
}

std::filesystem::path TTailReader::DayPath(int Day) const {
    return Day != 0 ? FStoreFolder / LogFileName(Day) : TodayLogPath();
}

void TTailReader::ForgetLogFile() noexcept {
    FLastLogModTime = kNoLogModTime;
    FLastLogSize = 0;
    FLastLogTail.clear();
}

void TTailReader::Restart() noexcept {
    ForgetLogFile();
    FPlaceFiles.clear();
    FLastFile = NoPlace;
    FLoading = false;
}

bool TTailReader::LogFileChanged(std::string* OpenError) {
    FReadingDay = 0;
    int today = 0;
    if (!IsCurrentDayOfWeek(today)) {
        // A new weekday: follow its file from the start; the rows stay.
        FCurrDayOfWeek = today;
        ForgetLogFile();
    }
    const std::filesystem::path path = TodayLogPath();
    TFileIdentity identity;
    const TPathKind kind = GetPathIdentity(path, identity);
    TFileStamp stamp;
    if (kind != TPathKind::pkFile || !GetFileStamp(path, stamp)) {
        // Gone (deleted, or about to be replaced), or a folder in its place: whatever file
        // comes next under this name is a new one and is read from its start.
        ForgetLogFile();
        return false;
    }
    // A file left from the same weekday of an earlier week waits until it is written today.
    if (!SameDate(FileTimeToLocal(stamp.ModTime), FClock->Now())) return false;
    // Another file under the name (renamed over the last one): read from its start.
    if (identity != FLastLogIdentity) ForgetLogFile();
    if (stamp.ModTime == FLastLogModTime || stamp.Size == FLastLogSize) return false;

    std::int64_t size = 0;
    bool sameFile = false;
    try {
        FLogStream = std::make_unique<TLogStream>(path);
        size = FLogStream->Size();
        // The file opened may already be another one than the file tested.
        const TFileIdentity opened = FLogStream->Identity();
        sameFile = opened == FLastLogIdentity && FLastLogSize <= size && LogTailUnchanged();
        FLastLogIdentity = opened;
    } catch (const std::exception& e) {
        CloseLogFile();
        if (OpenError) *OpenError = FormatOpenError(path, e.what());
        return false;
    }
    if (!sameFile) {
        // Replaced, shorter than at the last read, or written anew in place: read it all.
        FReadFrom = 0;
        FReadLength = size;
    } else {
        FReadFrom = FLastLogSize;
        FReadLength = size - FLastLogSize;
    }
    FLastLogModTime = stamp.ModTime;
    FLastLogSize = size;
    return true;
}

bool TTailReader::LogTailUnchanged() {
    // The bytes before the last offset read are the same as when they were read: a file cut
    // and written again in place (same identity, longer) shows other bytes there.
    if (FLastLogTail.empty()) return true;
    const auto length = static_cast<std::int64_t>(FLastLogTail.size());
    if (length > FLastLogSize) return false;
    std::string now(FLastLogTail.size(), '\0');
    FLogStream->Seek(FLastLogSize - length);
    std::size_t got = 0;
    while (got < now.size()) {
        const std::size_t n = FLogStream->Read(now.data() + got, now.size() - got);
        if (n == 0) break;
        got += n;
    }
    return got == now.size() && now == FLastLogTail;
}

void TTailReader::KeepLogTail(std::int64_t End) {
    // The last bytes before End, for LogTailUnchanged at the next change.
    const std::int64_t length = std::min<std::int64_t>(End, kLogTailBytes);
    FLastLogTail.assign(static_cast<std::size_t>(length), '\0');
    if (length == 0) return;
    FLogStream->Seek(End - length);
    std::size_t got = 0;
    while (got < FLastLogTail.size()) {
        const std::size_t n =
            FLogStream->Read(FLastLogTail.data() + got, FLastLogTail.size() - got);
        if (n == 0) break;
        got += n;
    }
    if (got != FLastLogTail.size()) FLastLogTail.clear();
}

// --- another weekday's file ---------------------------------------------------------------

void TTailReader::StartDay(int Day) noexcept {
    Restart();
    FDay = Day;
    FLastLogIdentity = {};
}

bool TTailReader::OpenDay(TRowTarget Target, bool& Replaced, std::string* OpenError) {
    Replaced = false;
    FReadingDay = FDay;
    const std::filesystem::path path = DayPath(FDay);
    try {
        FLogStream = std::make_unique<TLogStream>(path);
        const TFileIdentity identity = FLogStream->Identity();
        if (FLastLogSize > 0 && identity != FLastLogIdentity) {
            // Replaced while it was being read: read the new one from its start.
            Target.Rows.Clear();
            FPlaceFiles.clear();
            FLastLogSize = 0;
            FLoading = false;
            Replaced = true;
        }
        FLastLogIdentity = identity;
        FReadFrom = FLastLogSize;
        FReadLength = std::max<std::int64_t>(FLogStream->Size() - FReadFrom, 0);
    } catch (const std::exception& e) {
        CloseLogFile();
        if (OpenError) *OpenError = FormatOpenError(path, e.what());
        return false;
    }
    return true;
}

// --- decoding -----------------------------------------------------------------------------

std::uint64_t TTailReader::PlaceOf(std::uint64_t File, std::int64_t Offset) const noexcept {
    const auto offset = static_cast<std::uint64_t>(Offset);
    return File == NoPlace || offset > kPlaceOffsetMask ? NoPlace
                                                        : File << kPlaceFileShift | offset;
}

// Decodes the lines of Data, which holds whole lines (and, with Part.Last, the file's last
// line, ended or not). Many bytes are cut into pieces at line ends that the calling thread
// and the helper take in turn; each piece's rows go into a batch of its own, and the batches
// are appended in file order. Returns the count of lines the range turned away.
std::size_t TTailReader::DecodeLines(TRowTarget& Target, std::string_view Data,
                                     const TReadPart& Part) {
    if (Data.size() <= FLoadPiece) {
        TRowsSink sink{Target.Rows};
        return DecodePiece(*FDecoder, Target, Data, Part, sink);
    }
    std::vector<TReadPart> parts;
    std::vector<std::string_view> pieces;
    for (std::size_t begin = 0; begin < Data.size();) {
        std::size_t end = Data.size();
        if (Data.size() - begin > FLoadPiece) {
            const std::size_t lineEnd = Data.find_first_of("\r\n", begin + FLoadPiece - 1);
            if (lineEnd != std::string_view::npos) {
                end = lineEnd + 1;
                if (Data[lineEnd] == '\r' && end < Data.size() && Data[end] == '\n') ++end;
            }
        }
        parts.push_back({Part.Offset + static_cast<std::int64_t>(begin), Part.File,
                         Part.FileStart && begin == 0, Part.Last && end == Data.size()});
        pieces.push_back(Data.substr(begin, end - begin));
        begin = end;
    }
    if (FBatches.size() < pieces.size()) FBatches.resize(pieces.size());
    std::vector<std::size_t> turnedAway(pieces.size());
    if (!FHelper) FHelper = std::make_unique<TLoadHelper>(*FClock);
    std::atomic<std::size_t> next{0};
    const TQuickFilter* filter = Target.Rows.MarkingFilter();
    auto work = [&](TLineDecoder& Decoder) {
        for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
            TBatchSink sink{FBatches[i], filter};
            turnedAway[i] = DecodePiece(Decoder, Target, pieces[i], parts[i], sink);
            FBatches[i].Finish();
        }
    };
    FHelper->Start([&] { work(FHelper->Decoder); });
    std::exception_ptr error;
    try {
        work(*FDecoder);
    } catch (...) {
        error = std::current_exception();
        next = pieces.size(); // the helper takes no more
    }
    try {
        FHelper->Wait();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    if (error) {
        for (TRowBatch& batch : FBatches)
            batch.Clear();
        std::rethrow_exception(error);
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Target.Rows.Append(FBatches[i]);
        total += turnedAway[i];
    }
    return total;
}

// Decodes one piece of whole lines into Sink; safe on either thread with a sink of its own
// (it reads the range and the quick filter, which stay as they are while a fetch runs).
// Returns the count of lines the range turned away.
template <class TSink>
std::size_t TTailReader::DecodePiece(TLineDecoder& Decoder, const TRowTarget& Target,
                                     std::string_view Data, const TReadPart& Part,
                                     TSink& Sink) const {
    TLineSplitter splitter(MaxLineBytes);
    if (!Part.FileStart) splitter.ContinueFile();
    std::size_t turnedAway = 0;
    auto decode = [&](std::string_view Line) {
        const std::uint64_t place = PlaceOf(Part.File, Part.Offset + splitter.LineStart());
        if (splitter.LineCut())
            Decoder.CutLine(Line, place, Sink);
        else if (!Decoder.Decode(Line, place, Target.MinLevel, Target.MaxLevel, Sink))
            ++turnedAway;
    };
    splitter.Feed(Data, decode);
    if (Part.Last) splitter.Finish(decode);
    return turnedAway;
}

// --- the fetch ---------------------------------------------------------------------------

TFetchResult TTailReader::FetchLog(TRowTarget Target) {
    TFetchResult result;
    const std::size_t rowsBefore = Target.Rows.TotalCount();
    // Rows of a file read from its start are the file's, not news; so are another day's.
    result.News = FReadFrom > 0 && !FLoading && FReadingDay == 0;
    if (FReadFrom == 0) FLoading = true;
    const std::uint64_t file = PlaceFileNumber();
    // Another day is over: a last line without its break is shown too.
    const bool readWhole = FReadingDay != 0;

    // The fetch reads exactly the FReadLength bytes found by the change test. A last line
    // without its terminator at that bound is the collector in mid-write: it is not handed
    // on, and FLastLogSize is set back to its first byte so the next fetch reads it whole.
    std::int64_t done = 0; // bytes from FReadFrom of the lines handed on (or passed over)
    if (FReadFrom == 0) FInCutLine = false;
    bool skipping = FInCutLine; // passing over the rest of a line cut at MaxLineBytes
    FLastLogSize = FReadFrom;
    const auto deadline = std::chrono::steady_clock::now() + FSliceTime;
    bool stopped = false;
    auto finish = [&] {
        FLastLogSize = FReadFrom + done; // end of the last line handed on
        FInCutLine = skipping;
        FLastFile = file;
        FLastReadEnd = FReadFrom + done;
        result.RowsAdded = Target.Rows.TotalCount() - rowsBefore;
    };
    try {
        // The bytes read wait in FReadBuffer until their lines are whole. Whole lines are
        // decoded once four pieces' worth of bytes are in (by two threads, DecodeLines), or
        // when the time is up or everything is read; the rest waits for the next read.
        std::string& buffer = FReadBuffer;
        buffer.clear();
        const std::size_t decodeSize = std::max(kReadBlock, 4 * FLoadPiece);
        if (FLogStream && FReadLength > 0) {
            FLogStream->Seek(FReadFrom);
            std::int64_t left = FReadLength;
            while (left > 0) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::int64_t>(left, kReadBlock));
                const std::size_t kept = buffer.size();
                buffer.resize(kept + want);
                const std::size_t got = FLogStream->Read(buffer.data() + kept, want);
                buffer.resize(kept + got);
                if (got == 0) break; // the file got shorter while we read
                left -= static_cast<std::int64_t>(got);
                if (skipping) {
                    // The rest of a cut line: passed over, and consumed with it.
                    const std::size_t end = buffer.find_first_of("\r\n");
                    const std::size_t passed = end == std::string::npos ? buffer.size() : end + 1;
                    done += static_cast<std::int64_t>(passed);
                    buffer.erase(0, passed);
                    skipping = end == std::string::npos;
                }
                const bool due = left == 0 || std::chrono::steady_clock::now() >= deadline;
                if (due || buffer.size() >= decodeSize) {
                    const std::size_t end = buffer.find_last_of("\r\n");
                    if (end != std::string::npos) {
                        result.TurnedAway +=
                            DecodeLines(Target, std::string_view(buffer.data(), end + 1),
                                        {FReadFrom + done, file, done == 0, false});
                        done += static_cast<std::int64_t>(end + 1);
                        buffer.erase(0, end + 1);
                    }
                    if (buffer.size() > MaxLineBytes) {
                        // Over the limit before its end: shown cut now, the rest passed over.
                        std::string_view start(buffer);
                        std::int64_t at = FReadFrom + done;
                        if (done == 0 && start.substr(0, 3) == "\xEF\xBB\xBF") {
                            start.remove_prefix(3);
                            at += 3;
                        }
                        TRowsSink sink{Target.Rows};
                        FDecoder->CutLine(start, PlaceOf(file, at), sink);
                        done += static_cast<std::int64_t>(buffer.size());
                        buffer.clear();
                        skipping = true;
                    }
                }
                // The next slice starts again at the first byte of a line cut off here, and
                // reads at least a block: a slice never stops inside a line of a block or
                // more, so that every slice gets on (up to a cut at MaxLineBytes).
                if (left > 0 && due && buffer.size() < kReadBlock) {
                    stopped = true;
                    break;
                }
            }
            if (readWhole && !stopped) {
                if (!buffer.empty()) {
                    result.TurnedAway +=
                        DecodeLines(Target, buffer, {FReadFrom + done, file, done == 0, true});
                    done += static_cast<std::int64_t>(buffer.size());
                }
                skipping = false;
            }
            buffer.clear();
            if (buffer.capacity() > 2 * decodeSize) buffer.shrink_to_fit();
        }
        if (FLogStream) KeepLogTail(FReadFrom + done);
        // Time is up: the rest waits for the next fetches, which find the file changed and
        // go on from the end of the last line handed on.
        result.More = stopped;
        if (stopped)
            FLastLogModTime = kNoLogModTime;
        else
            FLoading = false;
    } catch (...) {
        FLastLogTail.clear();
        finish();
        throw;
    }
    finish();
    return result;
}

void TTailReader::CloseLogFile() noexcept {
    FLogStream.reset();
}

// --- places -------------------------------------------------------------------------------

// The number under which rows of the file being read keep their places (the file last
// opened by the change test or OpenDay), or NoPlace when no more files can be told apart.
std::uint64_t TTailReader::PlaceFileNumber() {
    if (!FLogStream) return NoPlace;
    const std::filesystem::path path = DayPath(FReadingDay);
    if (FPlaceFiles.empty() || FPlaceFiles.back().Path != path ||
        FPlaceFiles.back().Identity != FLastLogIdentity) {
        if (FPlaceFiles.size() == kMaxPlaceFiles) return NoPlace;
        FPlaceFiles.push_back({path, FLastLogIdentity});
    }
    return FPlaceFiles.size() - 1;
}

std::optional<TLinePlace> TTailReader::LineOf(std::uint64_t Place) const {
    if (Place == NoPlace || (Place >> kPlaceFileShift) >= FPlaceFiles.size()) return std::nullopt;
    return TLinePlace{FPlaceFiles[Place >> kPlaceFileShift], Place & kPlaceOffsetMask};
}

std::uint64_t TTailReader::PlaceIfRead(const TLinePlace& Line) const noexcept {
    if (FLastFile == NoPlace || FLastFile >= FPlaceFiles.size() ||
        !(FPlaceFiles[FLastFile] == Line.File) ||
        static_cast<std::uint64_t>(FLastReadEnd) <= Line.Offset)
        return NoPlace;
    return PlaceOf(FLastFile, static_cast<std::int64_t>(Line.Offset));
}

std::string TTailReader::StoredLine(std::uint64_t Place) const {
    const std::uint64_t file = Place >> kPlaceFileShift;
    if (Place == NoPlace || file >= FPlaceFiles.size()) return {};
    std::string line;
    try {
        TLogStream stream(FPlaceFiles[file].Path);
        if (stream.Identity() != FPlaceFiles[file].Identity) return {};
        stream.Seek(static_cast<std::int64_t>(Place & kPlaceOffsetMask));
        char block[4096];
        bool ended = false;
        while (!ended) {
            const std::size_t got = stream.Read(block, sizeof block);
            if (got == 0) break;
            std::string_view data(block, got);
            const std::size_t end = data.find_first_of("\r\n");
            ended = end != std::string_view::npos;
            line.append(data.substr(0, end));
        }
    } catch (const std::exception&) {
        return {};
    }
    if (line.empty() || IsValidUtf8(line)) return line;
    std::string clean;
    AppendSanitizedUtf8(clean, line);
    return clean;
}

} // namespace tessel
