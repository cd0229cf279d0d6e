#include "ViewerCore.h"

#include "Common.h"
#include "DateFormat.h"
#include "Exceptions.h"
#include "LineSplitter.h"
#include "QuickFilter.h"
#include "Utf8.h"
#include "WinServices.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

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

TViewerCore::TViewerCore(IViewerUi& Ui, TViewerCoreOptions Options)
    : FUi(Ui), FClock(Options.Clock ? Options.Clock : &SystemClock()),
      FStoreFolder(Options.StoreFolder.empty() ? LogStoreFolder() : Options.StoreFolder),
      FServiceQuery(Options.ServiceQuery ? std::move(Options.ServiceQuery)
                                         : TServiceQuery(QueryServiceRunning)),
      FTesselParser(*FClock), FLastLogModTime(kNoLogModTime), FSliceTime(Options.SliceTime) {}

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
        if (!found && IsLockedByWriter(FStoreFolder / LogFileName(DayOfWeek(FClock->Now()))))
            found = running = true;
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
    TLineSplitter splitter(MaxLineBytes);
    if (FReadFrom == 0) FInCutLine = false;
    if (FInCutLine) splitter.ContinueCutLine();
    FLastLogSize = FReadFrom;
    const auto deadline = std::chrono::steady_clock::now() + FSliceTime;
    bool stopped = false;
    auto finish = [&] {
        FLastLogSize = FReadFrom + splitter.Consumed(); // end of the last line handed on
        FInCutLine = splitter.InsideCutLine();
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
        FLinePlace = NoPlace;
        FUi.EndBusy();
        FUi.EndUpdate();
    };
    auto add = [&](std::string_view Line) {
        const auto offset = static_cast<std::uint64_t>(FReadFrom + splitter.LineStart());
        FLinePlace = file == NoPlace || offset > kPlaceOffsetMask
                         ? NoPlace
                         : file << kPlaceFileShift | offset;
        const std::size_t shown = FRows.Count();
        if (splitter.LineCut())
            AddCutLine(Line);
        else
            AddLogLine(Line);
        if (reselectAt != NoPlace && offset == reselectAt) {
            if (FRows.Count() > shown) reselect = static_cast<int>(FRows.Count() - 1);
            reselectAt = NoPlace;
            FReselect.reset();
        }
    };
    try {
        if (FLogStream && FReadLength > 0) {
            FLogStream->Seek(FReadFrom);
            std::vector<char> block(kReadBlock);
            std::int64_t left = FReadLength;
            while (left > 0) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::int64_t>(left, kReadBlock));
                const std::size_t got = FLogStream->Read(block.data(), want);
                if (got == 0) break; // the file got shorter while we read
                left -= static_cast<std::int64_t>(got);
                splitter.Feed(std::string_view(block.data(), got), add);
                // The next slice starts again at the first byte of a line cut off here, and
                // reads at least a block: a slice never stops inside a line of a block or
                // more, so that every slice gets on (up to a cut at MaxLineBytes).
                if (left > 0 && splitter.PartLineSize() < kReadBlock &&
                    std::chrono::steady_clock::now() >= deadline) {
                    stopped = true;
                    break;
                }
            }
            if (FReadWhole && !stopped) splitter.Finish(add);
        }
        if (FLogStream) KeepLogTail(FReadFrom + splitter.Consumed());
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
    // The line is read as UTF-8 text: invalid bytes become U+FFFD once, here, so every text
    // the record takes from it (a suffix or a token) is valid UTF-8 as well.
    if (!IsValidUtf8(Line)) {
        FCleanLine.clear();
        AppendSanitizedUtf8(FCleanLine, Line);
        Line = FCleanLine;
    }
    // A line the parser rejects comes back as a status and its error text, not as an
    // exception: a log full of rejected lines costs little more than one of decoded lines.
    std::string error;
    TParseStatus status = TParseStatus::psOk;
    try {
        status = FTesselParser.TryParseRawMessage(Line, FData, error);
    } catch (const std::exception& e) {
        AddErrorRow(e.what());
        return;
    } catch (...) {
        AddErrorRow("Unknown error");
        return;
    }
    if (status != TParseStatus::psOk) {
        AddErrorRow(error); // the whole text: the line it quotes may hold NUL bytes
        return;
    }
    const int severity = FData.Severity;
    if (severity < FMinLevel || severity > FMaxLevel) {
        // An invalid range turns every decoded line away: counted, so the user learns of them.
        if (!FApplyEnabled) ++FSkippedLines;
        return;
    }
    AddDecodedRow();
}

void TViewerCore::AddCutLine(std::string_view Start) {
    // Cut at a character's start, so that the quoted part is whole characters.
    std::size_t length = std::min(Start.size(), CutLineShownBytes);
    while (length > 0 && length < Start.size() &&
           (static_cast<unsigned char>(Start[length]) & 0xC0) == 0x80)
        --length;
    std::string text(CutLineText);
    text += '"';
    AppendSanitizedUtf8(text, Start.substr(0, length));
    text += "...\"";
    AddErrorRow(text);
}

void TViewerCore::AddErrorRow(std::string_view Message) {
    std::array<std::string_view, ColumnCount> cells{};
    cells[colMessage] = Message;
    FRows.Add(cells, NoTimeValue, NoSeverity, FLinePlace);
}

void TViewerCore::AddDecodedRow() {
    // Time: the sender's clock as written, milliseconds and zone left out. A date or time
    // that does not exist (31 February, month 13, second 60) keeps the message's own
    // timestamp text and no time value.
    const TLocalDateTime when{FData.Year,   FData.Month,  FData.Day, FData.Hour,
                              FData.Minute, FData.Second, 0};
    FTimeText.clear();
    std::int64_t timeValue = NoTimeValue;
    if (AppendDateTimeText(FTimeText, when))
        timeValue = DateTimeValue(when);
    else
        FTimeText = FData.TimeString;

    // Message: leading dashes and then leading blanks removed (the line was made valid
    // UTF-8 in AddLogLine).
    std::string_view message = FData.Text;
    while (!message.empty() && message.front() == '-')
        message.remove_prefix(1);
    while (!message.empty() && static_cast<unsigned char>(message.front()) <= 32)
        message.remove_prefix(1);

    char pid[16];
    std::size_t pidLength = 0;
    if (FData.PID >= 1)
        pidLength =
            static_cast<std::size_t>(std::to_chars(pid, pid + sizeof pid, FData.PID).ptr - pid);

    std::array<std::string_view, ColumnCount> cells;
    cells[colTime] = FTimeText;
    cells[colHostname] = FData.HostName;
    cells[colMessage] = message;
    cells[colSeverity] =
        FData.Severity < SeverityNames.size() ? SeverityNames[FData.Severity] : std::string_view();
    cells[colFacility] =
        FData.Facility < FacilityNames.size() ? FacilityNames[FData.Facility] : std::string_view();
    cells[colMsgID] = FData.MsgID;
    cells[colStructData] = FData.StructData;
    cells[colPID] = std::string_view(pid, pidLength);
    cells[colProcess] = FData.Process;
    FRows.Add(cells, timeValue, FData.Severity, FLinePlace);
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
