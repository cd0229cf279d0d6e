#include "ViewerCore.h"

#include "Common.h"
#include "DateFormat.h"
#include "Exceptions.h"
#include "LineSplitter.h"
#include "QuickFilter.h"
#include "Utf8.h"
#include "WinServices.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessel {

namespace {

// Hands rows to a batch marked by the list's quick filter.
struct TBatchSink {
    TRowBatch& Batch;
    const TQuickFilter* Filter;
    void AddDecoded(const TDecodedRow& Row) { Batch.AddDecoded(Row, Filter); }
    void AddError(std::string_view Message, std::uint64_t Place) {
        Batch.AddError(Message, Place, Filter);
    }
};

// Hands rows to the list itself.
struct TRowsSink {
    TMessageRows& Rows;
    void AddDecoded(const TDecodedRow& Row) { Rows.AddDecoded(Row); }
    void AddError(std::string_view Message, std::uint64_t Place) { Rows.AddError(Message, Place); }
};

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

TViewerCore::TViewerCore(IViewerUi& Ui, TViewerCoreOptions Options)
    : FUi(Ui), FClock(Options.Clock ? Options.Clock : &SystemClock()),
      FStoreFolder(Options.StoreFolder.empty() ? LogStoreFolder() : Options.StoreFolder),
      FServiceQuery(Options.ServiceQuery ? std::move(Options.ServiceQuery)
                                         : TServiceQuery(QueryServiceRunning)),
      FDecoder(std::make_unique<TLineDecoder>(*FClock)),
      FLoadPiece(std::max<std::size_t>(Options.LoadPiece, 1)), FLastLogModTime(kNoLogModTime),
      FSliceTime(Options.SliceTime) {}

TViewerCore::~TViewerCore() = default;

// --- the tick -----------------------------------------------------------------------------

void TViewerCore::tmrFetchLogTimer() {
    // While a large file is read a slice a tick, the service is asked once a second, not
    // at every slice (a query costs milliseconds on some systems).
    const auto now = std::chrono::steady_clock::now();
    if (!FMoreToRead || now - FLastStatusQuery >= std::chrono::seconds(1)) {
        FLastStatusQuery = now;
        bool running = false;
        bool found = FServiceQuery(TesselServiceName, running);
#ifndef _WIN32
        // No unit, but a collector in the foreground (-CONSOLE) holds today's file: it runs.
        if (!found && IsLockedByWriter(FStoreFolder / LogFileName(DayOfWeek(FClock->Now())))) {
            found = running = true;
            FSawForegroundCollector = true;
        } else if (!found && FSawForegroundCollector) {
            found = true; // it ran here and stopped: not running, rather than not installed
        }
#endif
        FServerStatus = ServerStatusFromQuery(found, running);
    }
    // The last row in view again (the list got taller, or shorter): following again.
    if (!FFollowing && FUi.LastRowVisible()) {
        FFollowing = true;
        FNewRows = 0;
    }
    FUi.StatusChanged();
    if (FSelectedDay != 0 && !LeaveMissingDay()) {
        // Another day's file is read once, not followed.
        if (FMoreToRead) ReadDaySlice();
        return;
    }
    FMoreToRead = false;
    try {
        if (LogFileChanged()) FetchLog();
    } catch (...) {
        CloseLogFile();
        throw;
    }
    CloseLogFile();
}

// --- tail reader --------------------------------------------------------------------------

bool TViewerCore::IsCurrentDayOfWeek(int& Today) const {
    Today = DayOfWeek(FClock->Now());
    return Today == FCurrDayOfWeek;
}

std::filesystem::path TViewerCore::TodayLogPath() const {
    return FStoreFolder / LogFileName(FCurrDayOfWeek);
}

void TViewerCore::ForgetLogFile() noexcept {
    FLastLogModTime = kNoLogModTime;
    FLastLogSize = 0;
    FLastLogTail.clear();
}

bool TViewerCore::LogFileChanged() {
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
        FUi.ShowMessage(FormatOpenError(path, e.what()), TMsgDlgType::mtError,
                        TMsgDlgButtons::mbCancel);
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

bool TViewerCore::LogTailUnchanged() {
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

void TViewerCore::KeepLogTail(std::int64_t End) {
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

// --- decoding -----------------------------------------------------------------------------

// What one thread decodes lines with.
struct TViewerCore::TLineDecoder {
    explicit TLineDecoder(const TClock& Clock) : Parser(Clock) {}

    // Decodes one line (not empty) into a row of Sink (AddDecoded(const TDecodedRow&),
    // AddError(Message, Place)), unless its severity lies outside MinLevel..MaxLevel: then
    // it returns false.
    template <class TSink>
    bool Decode(std::string_view Line, std::uint64_t Place, int MinLevel, int MaxLevel,
                TSink& Sink) {
        // The line is read as UTF-8 text: invalid bytes become U+FFFD once, here, so every
        // text the record takes from it (a suffix or a token) is valid UTF-8 as well.
        if (!IsValidUtf8(Line)) {
            CleanLine.clear();
            AppendSanitizedUtf8(CleanLine, Line);
            Line = CleanLine;
        }
        // A line the parser rejects comes back as a status and its error text, not as an
        // exception: a log full of rejected lines costs little more than one of decoded lines.
        TParseStatus status = TParseStatus::psOk;
        try {
            status = Parser.TryParseRawMessage(Line, Data, Error);
        } catch (const std::exception& e) {
            Sink.AddError(e.what(), Place);
            return true;
        } catch (...) {
            Sink.AddError("Unknown error", Place);
            return true;
        }
        if (status != TParseStatus::psOk) {
            Sink.AddError(Error, Place); // the whole text: the line it quotes may hold NUL bytes
            return true;
        }
        const int severity = Data.Severity;
        if (severity < MinLevel || severity > MaxLevel) return false;

        TDecodedRow row;
        // Time: the sender's clock as written, milliseconds and zone left out; its text is
        // made from the value when shown. A date or time that does not exist (31 February,
        // month 13, second 60), or that the platform cannot show, keeps the message's own
        // timestamp text and no time value.
        const TLocalDateTime when{Data.Year,   Data.Month,  Data.Day, Data.Hour,
                                  Data.Minute, Data.Second, 0};
        if (CanFormatDateTime(when))
            row.Time = DateTimeValue(when);
        else
            row.TimeText = Data.TimeString;
        // Message: leading dashes and then leading blanks removed.
        std::string_view message = Data.Text;
        while (!message.empty() && message.front() == '-')
            message.remove_prefix(1);
        while (!message.empty() && static_cast<unsigned char>(message.front()) <= 32)
            message.remove_prefix(1);
        row.Severity = Data.Severity;
        row.Facility = Data.Facility;
        row.PID = Data.PID;
        row.HostName = Data.HostName;
        row.Message = message;
        row.MsgID = Data.MsgID;
        row.StructData = Data.StructData;
        row.Process = Data.Process;
        row.Place = Place;
        Sink.AddDecoded(row);
        return true;
    }

    // The error row of a line longer than MaxLineBytes, from its first bytes.
    template <class TSink> void CutLine(std::string_view Start, std::uint64_t Place, TSink& Sink) {
        // Cut at a character's start, so that the quoted part is whole characters.
        std::size_t length = std::min(Start.size(), CutLineShownBytes);
        while (length > 0 && length < Start.size() &&
               (static_cast<unsigned char>(Start[length]) & 0xC0) == 0x80)
            --length;
        Error.assign(CutLineText);
        Error += '"';
        AppendSanitizedUtf8(Error, Start.substr(0, length));
        Error += "...\"";
        Sink.AddError(Error, Place);
    }

    TTesselParser Parser;
    TTesselData Data;
    std::string CleanLine; // the current line with invalid UTF-8 replaced
    std::string Error;
};

// The helper thread of a shared read: runs one job at a time for the window's thread.
class TViewerCore::TLoadHelper {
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

std::uint64_t TViewerCore::PlaceOf(std::uint64_t File, std::int64_t Offset) const noexcept {
    const auto offset = static_cast<std::uint64_t>(Offset);
    return File == NoPlace || offset > kPlaceOffsetMask ? NoPlace
                                                        : File << kPlaceFileShift | offset;
}

// Decodes the lines of Data, which holds whole lines (and, with Part.Last, the file's last
// line, ended or not). Many bytes are cut into pieces at line ends that the window's thread
// and the helper take in turn; each piece's rows go into a batch of its own, and the batches
// are appended in file order.
void TViewerCore::DecodeLines(std::string_view Data, const TReadPart& Part) {
    if (Data.size() <= FLoadPiece) {
        TRowsSink sink{FRows};
        const std::size_t turnedAway = DecodePiece(*FDecoder, Data, Part, sink);
        if (!FApplyEnabled) FSkippedLines += turnedAway;
        return;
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
    auto work = [&](TLineDecoder& Decoder) {
        for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
            TBatchSink sink{FBatches[i], FRows.MarkingFilter()};
            turnedAway[i] = DecodePiece(Decoder, pieces[i], parts[i], sink);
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
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        FRows.Append(FBatches[i]);
        if (!FApplyEnabled) FSkippedLines += turnedAway[i];
    }
}

// Decodes one piece of whole lines into Sink; safe on either thread with a sink of its own
// (it reads the range and the quick filter, which stay as they are while a fetch runs).
// Returns the count of lines the range turned away.
template <class TSink>
std::size_t TViewerCore::DecodePiece(TLineDecoder& Decoder, std::string_view Data,
                                     const TReadPart& Part, TSink& Sink) const {
    TLineSplitter splitter(MaxLineBytes);
    if (!Part.FileStart) splitter.ContinueFile();
    std::size_t turnedAway = 0;
    auto decode = [&](std::string_view Line) {
        const std::uint64_t place = PlaceOf(Part.File, Part.Offset + splitter.LineStart());
        if (splitter.LineCut())
            Decoder.CutLine(Line, place, Sink);
        else if (!Decoder.Decode(Line, place, FMinLevel, FMaxLevel, Sink))
            ++turnedAway;
    };
    splitter.Feed(Data, decode);
    if (Part.Last) splitter.Finish(decode);
    return turnedAway;
}

// --- the fetch ---------------------------------------------------------------------------

void TViewerCore::FetchLog() {
    FUi.BeginBusy();
    FUi.BeginUpdate();
    const int selected = FUi.SelectedIndex();
    const std::size_t rowsBefore = FRows.TotalCount();
    const std::size_t shownBefore = FRows.Count();
    if (!FScrollReported) FFollowing = FUi.LastRowVisible();
    const bool atEnd = FFollowing;
    // Rows of a file read from its start are the file's, not news; so are another day's.
    const bool countNew = FReadFrom > 0 && !FLoading && FSelectedDay == 0;
    if (FReadFrom == 0) FLoading = true;
    const std::uint64_t file = PlaceFileNumber();
    int reselect = -1;
    // The offset of the line to select again, when it is in this file.
    std::uint64_t reselectAt = NoPlace;
    if (FReselect && file != NoPlace && FPlaceFiles[file].Path == FReselect->File.Path &&
        FPlaceFiles[file].Identity == FReselect->File.Identity)
        reselectAt = FReselect->Offset;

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
        if (reselectAt != NoPlace && static_cast<std::uint64_t>(FReadFrom + done) > reselectAt) {
            // Its line was read: its row, if the range and the quick filter show it.
            const std::uint64_t place = PlaceOf(file, static_cast<std::int64_t>(reselectAt));
            for (std::size_t row = shownBefore; row < FRows.Count(); ++row) {
                if (FRows.Place(row) == place) {
                    reselect = static_cast<int>(row);
                    break;
                }
            }
            FReselect.reset();
        }
        // Rows the quick filter hides still change the counts in the status bar.
        if (FRows.TotalCount() != rowsBefore) FUi.RowsChanged();
        if (reselect >= 0) {
            // The row selected before Apply, read again: selected and in view.
            FUi.SetSelectedIndex(reselect);
            FUi.ShowRow(reselect);
            FFollowing = static_cast<std::size_t>(reselect) + 1 == FRows.Count();
        } else {
            FUi.SetSelectedIndex(selected);
            if (FRows.Count() > shownBefore) {
                if (atEnd)
                    FUi.ScrollToEnd();
                else if (countNew)
                    FNewRows += FRows.Count() - shownBefore;
            }
        }
        FUi.EndBusy();
        FUi.EndUpdate();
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
                        DecodeLines(std::string_view(buffer.data(), end + 1),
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
                        TRowsSink sink{FRows};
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
            if (FReadWhole && !stopped) {
                // The day is over: a last line without its break is shown too.
                if (!buffer.empty()) {
                    DecodeLines(buffer, {FReadFrom + done, file, done == 0, true});
                    done += static_cast<std::int64_t>(buffer.size());
                }
                skipping = false;
            }
            buffer.clear();
            if (buffer.capacity() > 2 * decodeSize) buffer.shrink_to_fit();
        }
        if (FLogStream) KeepLogTail(FReadFrom + done);
        // Time is up: the rest waits for the next ticks, which find the file changed and go
        // on from the end of the last line handed on.
        FMoreToRead = stopped;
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
}

void TViewerCore::CloseLogFile() noexcept {
    FLogStream.reset();
}

// --- rows and filter ----------------------------------------------------------------------

void TViewerCore::AddLogLine(std::string_view Line) {
    TRowsSink sink{FRows};
    // An invalid range turns every decoded line away: counted, so the user learns of them.
    if (!FDecoder->Decode(Line, NoPlace, FMinLevel, FMaxLevel, sink) && !FApplyEnabled)
        ++FSkippedLines;
}

// Every row gone, and what referred to them; the file is read again from its start.
void TViewerCore::ClearRows() noexcept {
    ForgetLogFile();
    FRows.Clear();
    FPlaceFiles.clear();
    FNewRows = 0;
    FSkippedLines = 0;
    FReselect.reset();
    FLoading = false;
}

void TViewerCore::ResetLog() {
    // The selected message is selected again when it is read again (if the range keeps it):
    // its file and its line's offset in it.
    const int selected = FUi.SelectedIndex();
    const std::uint64_t place =
        selected >= 0 ? FRows.Place(static_cast<std::size_t>(selected)) : NoPlace;
    std::optional<TReselect> reselect;
    if (place != NoPlace && (place >> kPlaceFileShift) < FPlaceFiles.size())
        reselect = TReselect{FPlaceFiles[place >> kPlaceFileShift], place & kPlaceOffsetMask};
    // Read again in file order: no column counts as sorted.
    if (FSelectedDay != 0) {
        ReadDay(false, std::move(reselect));
        return;
    }
    ClearRows();
    FReselect = std::move(reselect);
    FUi.RowsChanged();
}

void TViewerCore::QuickFilterChange(std::string_view Text) {
    const int selected = FUi.SelectedIndex();
    const std::size_t row =
        FRows.SetFilter(Text, selected >= 0 ? static_cast<std::size_t>(selected) : SIZE_MAX);
    FNewRows = 0;
    FUi.RowsChanged();
    if (row < FRows.Count()) {
        // Found, now seen in its context: the view stays with it.
        FUi.SetSelectedIndex(static_cast<int>(row));
        FUi.ShowRow(static_cast<int>(row));
        FFollowing = row + 1 == FRows.Count();
    } else {
        FUi.SetSelectedIndex(-1);
        if (FFollowing) FUi.ScrollToEnd();
    }
}

void TViewerCore::HighlightOnlyChange(bool On) {
    const int selected = FUi.SelectedIndex();
    const std::size_t row =
        FRows.SetHighlightOnly(On, selected >= 0 ? static_cast<std::size_t>(selected) : SIZE_MAX);
    FNewRows = 0;
    FUi.RowsChanged();
    if (row < FRows.Count()) {
        SelectAndShow(row);
    } else {
        FUi.SetSelectedIndex(-1);
        if (FFollowing) FUi.ScrollToEnd();
    }
}

void TViewerCore::SelectAndShow(std::size_t Row) {
    FUi.SetSelectedIndex(static_cast<int>(Row));
    FUi.ShowRow(static_cast<int>(Row));
    FFollowing = Row + 1 == FRows.Count();
}

template <class F> bool TViewerCore::FindNext(bool Backward, F&& Wanted) {
    const std::size_t count = FRows.Count();
    if (count == 0) return false;
    const int selected = FUi.SelectedIndex();
    const bool from = selected >= 0 && static_cast<std::size_t>(selected) < count;
    if (Backward) {
        for (std::size_t row = from ? static_cast<std::size_t>(selected) : count; row-- > 0;)
            if (Wanted(row)) {
                SelectAndShow(row);
                return true;
            }
    } else {
        for (std::size_t row = from ? static_cast<std::size_t>(selected) + 1 : 0; row < count;
             ++row)
            if (Wanted(row)) {
                SelectAndShow(row);
                return true;
            }
    }
    return false;
}

bool TViewerCore::FindNextMatch(bool Backward) {
    return FindNext(Backward, [this](std::size_t Row) { return FRows.Marked(Row); });
}

bool TViewerCore::FindNextError(bool Backward) {
    return FindNext(Backward, [this](std::size_t Row) {
        const int severity = FRows.Severity(Row);
        return severity >= 0 && severity <= ErrorSeverity;
    });
}

std::vector<std::pair<std::size_t, std::size_t>> TViewerCore::HighlightRanges(std::size_t Row,
                                                                              int Column) const {
    if (FRows.Filter().Empty() || Row >= FRows.Count()) return {};
    return FRows.Filter().MatchRanges(FRows.Cell(Row, Column), Column);
}

namespace {

// Digits at At, up to MaxDigits of them (at least one); false when there are none.
bool ReadNumber(std::string_view Text, std::size_t& At, int MaxDigits, int& Value) {
    const std::size_t begin = At;
    Value = 0;
    while (At < Text.size() && At - begin < static_cast<std::size_t>(MaxDigits) &&
           Text[At] >= '0' && Text[At] <= '9')
        Value = Value * 10 + (Text[At++] - '0');
    return At > begin;
}

bool ReadTimeOfDay(std::string_view Text, std::size_t& At, TLocalDateTime& When) {
    int hour = 0, minute = 0, second = 0;
    if (!ReadNumber(Text, At, 2, hour) || At >= Text.size() || Text[At] != ':') return false;
    ++At;
    if (!ReadNumber(Text, At, 2, minute)) return false;
    if (At < Text.size() && Text[At] == ':') {
        ++At;
        if (!ReadNumber(Text, At, 2, second)) return false;
    }
    When.Hour = hour;
    When.Minute = minute;
    When.Second = second;
    When.MilliSec = 0;
    return true;
}

} // namespace

bool TViewerCore::ParseGoToTime(std::string_view Text, const TLocalDateTime& Reference,
                                TLocalDateTime& When) {
    while (!Text.empty() && Text.front() == ' ')
        Text.remove_prefix(1);
    while (!Text.empty() && Text.back() == ' ')
        Text.remove_suffix(1);
    When = Reference;
    std::size_t at = 0;
    if (Text.find('-') != std::string_view::npos) {
        int year = 0, month = 0, day = 0;
        if (!ReadNumber(Text, at, 4, year) || at >= Text.size() || Text[at++] != '-' ||
            !ReadNumber(Text, at, 2, month) || at >= Text.size() || Text[at++] != '-' ||
            !ReadNumber(Text, at, 2, day) || at >= Text.size() ||
            (Text[at] != ' ' && Text[at] != 'T'))
            return false;
        while (at < Text.size() && (Text[at] == ' ' || Text[at] == 'T'))
            ++at;
        When.Year = year;
        When.Month = month;
        When.Day = day;
    }
    return ReadTimeOfDay(Text, at, When) && at == Text.size() && IsValidDateTime(When);
}

bool TViewerCore::GoToTime(std::string_view Text) {
    // A time of day alone is on the date of the newest row shown (today's, for today's file).
    TLocalDateTime reference = FClock->Now();
    const std::int64_t newest = FRows.NewestTime();
    if (newest != NoTimeValue) {
        const std::int64_t days = newest >= 0 ? newest / 86400 : (newest - 86399) / 86400;
        // Civil date of a day count (days since 1970-01-01).
        const std::int64_t z = days + 719468;
        const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const std::int64_t doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153;
        const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
        const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
        reference.Year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
        reference.Month = static_cast<int>(m);
        reference.Day = static_cast<int>(d);
    }
    TLocalDateTime when{};
    if (!ParseGoToTime(Text, reference, when)) {
        FUi.ShowMessage(GoToTimeFormatText, TMsgDlgType::mtError, TMsgDlgButtons::mbOK);
        return false;
    }
    const std::size_t row = FRows.FirstAtOrAfter(DateTimeValue(when));
    if (row == SIZE_MAX) {
        FUi.ShowMessage(GoToTimeNoRowText, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK);
        return false;
    }
    SelectAndShow(row);
    return true;
}

bool TViewerCore::ShowTimeSpan(std::int64_t From, std::int64_t /*To*/) {
    const std::size_t row = FRows.FirstAtOrAfter(From);
    if (row == SIZE_MAX) return false;
    SelectAndShow(row);
    return true;
}

std::string TViewerCore::SkippedLinesText() const {
    if (FSkippedLines == 0) return {};
    return std::to_string(FSkippedLines) + (FSkippedLines == 1
                                                ? " new line not shown: press Apply"
                                                : " new lines not shown: press Apply");
}

std::string TViewerCore::RowCountsText() const {
    std::string text = std::to_string(FRows.Count());
    text += " / ";
    text += std::to_string(FRows.TotalCount());
    text += ", errors: ";
    text += std::to_string(FRows.ErrorCount());
    return text;
}

bool TViewerCore::cmbMinLevelChange(int Index) {
    FMinLevel = std::clamp(Index, 0, 7);
    FApplyEnabled = FMinLevel <= FMaxLevel;
    if (!FApplyEnabled)
        FUi.ShowMessage(MinLevelErrorText, TMsgDlgType::mtError, TMsgDlgButtons::mbOK);
    return FApplyEnabled;
}

bool TViewerCore::cmbMaxLevelChange(int Index) {
    FMaxLevel = std::clamp(Index, 0, 7);
    FApplyEnabled = FMaxLevel >= FMinLevel;
    if (!FApplyEnabled)
        FUi.ShowMessage(MaxLevelErrorText, TMsgDlgType::mtError, TMsgDlgButtons::mbOK);
    return FApplyEnabled;
}

// --- follow -------------------------------------------------------------------------------

std::string TViewerCore::NewRowsText() const {
    if (FNewRows == 0) return {};
    return std::to_string(FNewRows) + (FNewRows == 1 ? " new row (End)" : " new rows (End)");
}

void TViewerCore::ListScrolled(bool AtEnd) {
    FScrollReported = true;
    if (AtEnd == FFollowing) return;
    FFollowing = AtEnd;
    if (AtEnd) {
        FNewRows = 0;
        FUi.StatusChanged();
    }
}

void TViewerCore::FollowEnd() {
    FFollowing = true;
    FNewRows = 0;
    FUi.ScrollToEnd();
    FUi.StatusChanged();
}

// --- the week -----------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

} // namespace

std::vector<TViewerCore::TDayFile> TViewerCore::DayFiles() const {
    const int today = DayOfWeek(FClock->Now());
    std::vector<TDayFile> days{{today, std::string(TodayText)}};
    struct TFound {
        int Day;
        TFileTime ModTime;
    };
    std::vector<TFound> found;
    for (int day = 1; day <= 7; ++day) {
        if (day == today) continue;
        const std::filesystem::path path = FStoreFolder / LogFileName(day);
        TFileIdentity identity;
        TFileStamp stamp;
        try {
            if (GetPathIdentity(path, identity) != TPathKind::pkFile || !GetFileStamp(path, stamp))
                continue;
        } catch (const std::exception&) {
            continue; // a file that cannot even be looked at is not offered
        }
        found.push_back({day, stamp.ModTime});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const TFound& A, const TFound& B) { return A.ModTime > B.ModTime; });
    for (const TFound& file : found) {
        std::string label(kWeekdayNames[static_cast<std::size_t>(file.Day - 1)]);
        std::string date;
        if (FormatShortDate(date, FileTimeToLocal(file.ModTime))) {
            label += ' ';
            label += date;
        }
        days.push_back({file.Day, std::move(label)});
    }
    return days;
}

void TViewerCore::SelectDay(int Day) {
    if (Day < 1 || Day > 7 || Day == DayOfWeek(FClock->Now())) Day = 0;
    FSelectedDay = Day;
    if (Day == 0) {
        // Today's file from its start, by the next tick, in file order.
        FMoreToRead = false;
        ClearRows();
        FUi.RowsChanged();
        return;
    }
    ReadDay(true);
}

// The shown day's file is gone: back to today's, rows cleared. True when it was gone.
bool TViewerCore::LeaveMissingDay() {
    if (FSelectedDay == 0) return false;
    TFileIdentity identity;
    try {
        if (GetPathIdentity(FStoreFolder / LogFileName(FSelectedDay), identity) ==
            TPathKind::pkFile)
            return false;
    } catch (const std::exception&) {
        return false; // cannot tell: the rows stay
    }
    SelectDay(0);
    FUi.DayChanged();
    return true;
}

// Reads the selected weekday's file whole into fresh rows, a slice a tick.
void TViewerCore::ReadDay(bool KeepSort, std::optional<TReselect> Reselect) {
    FDaySortColumn = KeepSort ? FRows.SortColumn() : -1;
    ClearRows();
    FReselect = std::move(Reselect);
    FLastLogIdentity = {};
    FUi.RowsChanged();
    ReadDaySlice();
}

void TViewerCore::ReadDaySlice() {
    FMoreToRead = false;
    const std::filesystem::path path = FStoreFolder / LogFileName(FSelectedDay);
    try {
        FLogStream = std::make_unique<TLogStream>(path);
        const TFileIdentity identity = FLogStream->Identity();
        if (FLastLogSize > 0 && identity != FLastLogIdentity) {
            // Replaced while it was being read: read the new one from its start.
            FRows.Clear();
            FPlaceFiles.clear();
            FLastLogSize = 0;
            FUi.RowsChanged();
        }
        FLastLogIdentity = identity;
        FReadFrom = FLastLogSize;
        FReadLength = std::max<std::int64_t>(FLogStream->Size() - FReadFrom, 0);
    } catch (const std::exception& e) {
        CloseLogFile();
        FUi.ShowMessage(FormatOpenError(path, e.what()), TMsgDlgType::mtError,
                        TMsgDlgButtons::mbCancel);
        return;
    }
    FReadWhole = true; // the day is over: a last line without its break is shown too
    try {
        FetchLog();
    } catch (...) {
        FReadWhole = false;
        FMoreToRead = false;
        CloseLogFile();
        throw;
    }
    FReadWhole = false;
    CloseLogFile();
    if (FMoreToRead || FDaySortColumn < 0) return;
    const int selected = FUi.SelectedIndex();
    const std::size_t row = FRows.SortAgain(
        FDaySortColumn, selected >= 0 ? static_cast<std::size_t>(selected) : SIZE_MAX);
    FDaySortColumn = -1;
    FUi.RowsChanged();
    if (selected >= 0 && row < FRows.Count()) FUi.SetSelectedIndex(static_cast<int>(row));
}

// --- a message whole ----------------------------------------------------------------------

// The number under which rows of the file being read keep their places (the file last
// opened by the change test or ReadDay), or NoPlace when no more files can be told apart.
std::uint64_t TViewerCore::PlaceFileNumber() {
    if (!FLogStream) return NoPlace;
    const std::filesystem::path path =
        FSelectedDay != 0 ? FStoreFolder / LogFileName(FSelectedDay) : TodayLogPath();
    if (FPlaceFiles.empty() || FPlaceFiles.back().Path != path ||
        FPlaceFiles.back().Identity != FLastLogIdentity) {
        if (FPlaceFiles.size() == kMaxPlaceFiles) return NoPlace;
        FPlaceFiles.push_back({path, FLastLogIdentity});
    }
    return FPlaceFiles.size() - 1;
}

std::string TViewerCore::StoredLine(std::uint64_t Place) const {
    const std::uint64_t file = Place >> kPlaceFileShift;
    if (Place == NoPlace || file >= FPlaceFiles.size()) return std::string(NoStoredLineText);
    std::string line;
    try {
        TLogStream stream(FPlaceFiles[file].Path);
        if (stream.Identity() != FPlaceFiles[file].Identity) return std::string(NoStoredLineText);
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
        return std::string(NoStoredLineText);
    }
    if (line.empty()) return std::string(NoStoredLineText);
    if (IsValidUtf8(line)) return line;
    std::string clean;
    AppendSanitizedUtf8(clean, line);
    return clean;
}

std::vector<TViewerCore::TDetailField> TViewerCore::Details(std::size_t Row) const {
    std::vector<TDetailField> fields;
    if (Row >= FRows.Count()) return fields;
    for (int column = 0; column < ColumnCount; ++column)
        fields.push_back({Columns[column].Caption, std::string(FRows.Cell(Row, column))});
    fields.push_back({StoredLineCaption, StoredLine(FRows.Place(Row))});
    return fields;
}

std::string TViewerCore::CopyText(const std::vector<std::size_t>& Rows,
                                  std::string_view LineEnd) const {
    std::string text;
    for (std::size_t row : Rows) {
        if (row >= FRows.Count()) continue;
        for (int column = 0; column < ColumnCount; ++column) {
            if (column) text += '\t';
            for (char c : FRows.Cell(row, column))
                text += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
        }
        text += LineEnd;
    }
    return text;
}

// --- sorting ------------------------------------------------------------------------------

void TViewerCore::lvTesselColumnClick(int Column) {
    // The selected message stays selected, wherever the sort puts it.
    const int selected = FUi.SelectedIndex();
    const std::size_t row = FRows.lvTesselColumnClick(
        Column, selected >= 0 ? static_cast<std::size_t>(selected) : SIZE_MAX);
    FUi.RowsChanged();
    if (selected >= 0 && row < FRows.Count()) FUi.SetSelectedIndex(static_cast<int>(row));
}

// --- export and delete --------------------------------------------------------------------

namespace {

void WriteExportTo(TFileWriter& Writer, const TMessageRows& Rows) {
    std::string out = "\xEF\xBB\xBF";
    out += ExportHeader;
    out += "\r\n";
    for (std::size_t row = 0; row < Rows.Count(); ++row) {
        AppendExportField(out, Rows.Cell(row, 0));
        for (int column = 1; column < ColumnCount; ++column) {
            out += ',';
            AppendExportField(out, Rows.Cell(row, column));
        }
        out += "\r\n";
        if (out.size() >= 64 * 1024) {
            Writer.Write(out);
            out.clear();
        }
    }
    Writer.Write(out);
}

} // namespace

void AppendExportField(std::string& Out, std::string_view Cell) {
    bool formula = false;
    if (!Cell.empty()) {
        const char first = Cell.front();
        formula = first == '=' || first == '+' || first == '@' ||
                  (first == '-' && Cell.size() > 1 && Cell[1] != ' ' &&
                   !(Cell[1] >= '0' && Cell[1] <= '9'));
    }
    const bool quote = Cell.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quote) Out += '"';
    if (formula) Out += '\'';
    if (!quote) {
        Out += Cell;
        return;
    }
    for (char c : Cell) {
        if (c == '"') Out += '"';
        Out += c;
    }
    Out += '"';
}

void TViewerCore::WriteExport(const std::filesystem::path& Path) const {
    TFileWriter writer(Path);
    WriteExportTo(writer, FRows);
    writer.Close();
}

void TViewerCore::mnExportLogClick(const std::filesystem::path& Path) {
    FUi.BeginBusy();
    std::string error;
    try {
        TFileWriter writer(Path);
        WriteExportTo(writer, FRows);
        FUi.ShowMessage(ExportDoneText, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK);
        writer.Close();
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "Unknown error";
    }
    FUi.EndBusy();
    if (!error.empty()) {
        FUi.ShowMessage(std::string(ExportErrorPrefix) + error, TMsgDlgType::mtError,
                        TMsgDlgButtons::mbOK);
    }
}

std::vector<std::filesystem::path> TViewerCore::OlderLogFiles() const {
    const int today = DayOfWeek(FClock->Now());
    std::vector<std::filesystem::path> files;
    for (int day = 1; day <= 7; ++day) {
        if (day == today) continue;
        std::filesystem::path path = FStoreFolder / LogFileName(day);
        TFileIdentity identity;
        try {
            if (GetPathIdentity(path, identity) != TPathKind::pkFile) continue;
        } catch (const std::exception&) {
            // Cannot even be looked at: offered all the same, so the report says why it stays.
        }
        files.push_back(std::move(path));
    }
    return files;
}

void TViewerCore::mnDeleteLogsClick() {
    // Only the store's own weekday files, and never today's, whether or not the collector
    // holds it: the files are listed in the question, and exactly those are deleted.
    const std::vector<std::filesystem::path> files = OlderLogFiles();
    if (files.empty()) {
        FUi.ShowMessage(NoOlderLogsText, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK);
        return;
    }
    std::string question(DeleteConfirmText);
    question += '\n';
    for (const std::filesystem::path& file : files) {
        question += '\n';
        question += PathToUtf8(file);
    }
    if (FUi.ShowMessage(question, TMsgDlgType::mtConfirmation, TMsgDlgButtons::mbYesNo) !=
        TModalResult::mrYes)
        return;
    std::vector<TUndeletedFile> stayed = DeleteLogFiles(files);
    LeaveMissingDay();
    if (stayed.empty()) {
        FUi.ShowMessage(DeleteDoneText, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK);
        return;
    }
    std::sort(stayed.begin(), stayed.end(),
              [](const TUndeletedFile& A, const TUndeletedFile& B) { return A.Path < B.Path; });
    std::string text(DeleteIncompleteText);
    const std::size_t listed = std::min<std::size_t>(stayed.size(), DeleteReportLines);
    for (std::size_t i = 0; i < listed; ++i) {
        text += '\n';
        text += FileErrorText(stayed[i].What, stayed[i].Path, stayed[i].Error);
    }
    if (stayed.size() > listed) text += "\nand " + std::to_string(stayed.size() - listed) + " more";
    FUi.ShowMessage(text, TMsgDlgType::mtError, TMsgDlgButtons::mbOK);
}

} // namespace tessel
