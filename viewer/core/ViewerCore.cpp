/*
 * Runs the viewer's logic behind the window interface FUi. It decides which source is shown:
 * today's file, another weekday's file read once in slices, or a central store asked through
 * FCentral. It keeps the rows in FRows and whether the view follows the newest row, and it handles
 * the quick filter, searching, details, copying, export and deleting old files. Tick is the pump:
 * it refreshes the service status, then takes central answers or reads the next slice of a weekday
 * file, or re-reads today's file when FReader reports a change. FSelectedDay chooses the source (0
 * today, 1 to 7 a weekday, CentralDay the store), while FFollowing and FNewRows track the list's
 * end.
 */
#include "ViewerCore.h"

#include "Common.h"
#include "DateFormat.h"
#include "Exceptions.h"
#include "QuickFilter.h"
#include "Utf8.h"
#include "WinServices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace tessel {

namespace {

// Copies the path's UTF-8 form byte for byte from char8_t into a plain string for message text.
std::string PathToUtf8(const std::filesystem::path& Path) {
    const std::u8string text = Path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

// Empty options fall back to the system clock, the default store folder and the service query; the
// reader gets the resolved clock and folder, the slice time and the load piece.
TViewerCore::TViewerCore(IViewerUi& Ui, TViewerCoreOptions Options)
    : FUi(Ui), FClock(Options.Clock ? Options.Clock : &SystemClock()),
      FStoreFolder(Options.StoreFolder.empty() ? LogStoreFolder() : Options.StoreFolder),
      FServiceQuery(Options.ServiceQuery ? std::move(Options.ServiceQuery)
                                         : TServiceQuery(QueryServiceRunning)),
      FReader({FClock, FStoreFolder, Options.SliceTime, Options.LoadPiece}) {}

TViewerCore::~TViewerCore() = default;

// --- the tick -----------------------------------------------------------------------------

void TViewerCore::Tick() {
    // While a large file is read a slice a tick, the service is asked once a second, not
    // at every slice (a query costs milliseconds on some systems).
    const auto now = std::chrono::steady_clock::now();
    if (!FMoreToRead || now - FLastStatusQuery >= std::chrono::seconds(1)) {
        FLastStatusQuery = now;
        bool running = false;
        // found tells whether the service is known at all and running whether it runs; both go to
        // ServerStatusFromQuery.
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
    if (CentralShown()) {
        TakeCentralAnswers();
        // Live mode asks for rows after the last one only when no rows ask is outstanding and
        // CentralLiveInterval ticks have passed since the last ask.
        if (FCentralLive && FCentralRowsAsk == 0 &&
            FClock->Ticks() - FCentralAsked >= CentralLiveInterval)
            AskCentralRows(false);
        return;
    }
    // LeaveMissingDay runs only while a weekday is shown. When that file is gone it switches to
    // today's source and returns true, so this same tick goes on to read today's file.
    if (FSelectedDay != 0 && !LeaveMissingDay()) {
        // Another day's file is read once, not followed.
        if (FMoreToRead) ReadDaySlice();
        return;
    }
    // For today's file FMoreToRead is cleared here and then set by the fetch; between ticks it
    // only slows the service query above.
    FMoreToRead = false;
    std::string openError;
    // The file is closed on success and on an exception alike, and an open error is shown only
    // after closing.
    try {
        if (FReader.LogFileChanged(&openError)) FetchFromFile();
    } catch (...) {
        FReader.CloseLogFile();
        throw;
    }
    FReader.CloseLogFile();
    if (!openError.empty())
        FUi.ShowMessage(openError, TMsgDlgType::mtError, TMsgDlgButtons::mbCancel);
}

// --- the file source ----------------------------------------------------------------------

void TViewerCore::FetchFromFile() {
    // The error is held in an exception_ptr until the end, so the busy and update brackets close
    // and the state is updated before it is rethrown.
    FUi.BeginBusy();
    FUi.BeginUpdate();
    const int selected = FUi.SelectedIndex();
    const std::size_t rowsBefore = FRows.TotalCount();
    const std::size_t shownBefore = FRows.Count();
    // As long as the window has not reported scrolling, following is judged by whether the last
    // row is visible before the fetch.
    if (!FScrollReported) FFollowing = FUi.LastRowVisible();
    const bool atEnd = FFollowing;
    TFetchResult fetched;
    std::exception_ptr error;
    try {
        fetched = FReader.FetchLog({FRows, FMinLevel, FMaxLevel});
    } catch (...) {
        error = std::current_exception();
    }
    // An invalid range turns every decoded line away: counted, so the user learns of them.
    if (!FApplyEnabled) FSkippedLines += fetched.TurnedAway;
    FMoreToRead = fetched.More;
    int reselect = -1;
    // A pending reselect is looked for only among the rows appended by this fetch, from
    // shownBefore on. It is dropped once its line has been read, even when the range or filter
    // hides it. NoPlace means the line was not read yet, so later slices try again.
    if (FReselect && !error) {
        const std::uint64_t place = FReader.PlaceIfRead(*FReselect);
        if (place != NoPlace) {
            // Its line was read: its row, if the range and the quick filter show it.
            for (std::size_t row = shownBefore; row < FRows.Count(); ++row) {
                if (FRows.Place(row) == place) {
                    reselect = static_cast<int>(row);
                    break;
                }
            }
            FReselect.reset();
        }
    }
    // Rows the quick filter hides still change the counts in the status bar.
    if (FRows.TotalCount() != rowsBefore) FUi.RowsChanged();
    if (reselect >= 0) {
        // The row selected before Apply, read again: selected and in view.
        FUi.SetSelectedIndex(reselect);
        FUi.ShowRow(reselect);
        FFollowing = static_cast<std::size_t>(reselect) + 1 == FRows.Count();
    } else {
        // The index selected before the fetch is set again.
        FUi.SetSelectedIndex(selected);
        if (FRows.Count() > shownBefore) {
            // New rows scroll into view while following; otherwise they are counted for the status
            // bar, and only for today's file when the fetch reports news.
            if (atEnd)
                FUi.ScrollToEnd();
            else if (fetched.News && FSelectedDay == 0)
                FNewRows += FRows.Count() - shownBefore;
        }
    }
    FUi.EndBusy();
    FUi.EndUpdate();
    if (error) std::rethrow_exception(error);
}

// --- rows and filter ----------------------------------------------------------------------

void TViewerCore::AddLogLine(std::string_view Line) {
    // The decoder is made on first use, with the core's clock.
    if (!FDecoder) FDecoder = std::make_unique<TLineDecoder>(*FClock);
    TRowsSink sink{FRows};
    // An invalid range turns every decoded line away: counted, so the user learns of them.
    if (!FDecoder->Decode(Line, NoPlace, FMinLevel, FMaxLevel, sink) && !FApplyEnabled)
        ++FSkippedLines;
}

// Every row gone, and what referred to them; the file is read again from its start.
void TViewerCore::ClearRows() noexcept {
    FReader.Restart();
    FRows.Clear();
    FNewRows = 0;
    FSkippedLines = 0;
    FReselect.reset();
}

void TViewerCore::ResetLog() {
    // The selected message is selected again when it is read again (if the range keeps it):
    // its file and its line's offset in it.
    const int selected = FUi.SelectedIndex();
    std::optional<TLinePlace> reselect;
    // The place is taken before any clearing below drops the rows it comes from; the central
    // branch does not use it, because its fresh ask replaces the rows.
    if (selected >= 0) reselect = FReader.LineOf(FRows.Place(static_cast<std::size_t>(selected)));
    if (CentralShown()) {
        AskCentralRows(true);
        return;
    }
    // Read again in file order: no column counts as sorted.
    if (FSelectedDay != 0) {
        ReadDay(false, std::move(reselect));
        return;
    }
    ClearRows();
    // Set after ClearRows, which resets FReselect.
    FReselect = std::move(reselect);
    FUi.RowsChanged();
}

void TViewerCore::QuickFilterChange(std::string_view Text) {
    const int selected = FUi.SelectedIndex();
    // A returned row below Count is the selected message's new place; any other value leaves no
    // selection.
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
        // With nothing selected, a following view stays at the end.
        if (FFollowing) FUi.ScrollToEnd();
    }
    // The server chooses the rows of the central store: asked again with the new words.
    if (CentralShown() && !FRows.HighlightOnly()) AskCentralRows(true);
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
    // Asked again either way, because CentralFilterNow sends the filter words only when not in
    // highlight-only mode.
    if (CentralShown()) AskCentralRows(true);
}

void TViewerCore::SelectAndShow(std::size_t Row) {
    FUi.SetSelectedIndex(static_cast<int>(Row));
    FUi.ShowRow(static_cast<int>(Row));
    // Selecting the last row means following again, and any other row stops it.
    FFollowing = Row + 1 == FRows.Count();
}

template <class F> bool TViewerCore::FindNext(bool Backward, F&& Wanted) {
    const std::size_t count = FRows.Count();
    if (count == 0) return false;
    const int selected = FUi.SelectedIndex();
    // from is false with no selection or with an index past the end; the search then starts at one
    // end.
    const bool from = selected >= 0 && static_cast<std::size_t>(selected) < count;
    if (Backward) {
        // row-- > 0 tests before it decrements: from row 2 of 5 the loop sees 1 and then 0, and
        // with no selection it starts at the last row. Neither direction wraps around.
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
        // A negative severity never counts; 0 through ErrorSeverity do.
        return severity >= 0 && severity <= ErrorSeverity;
    });
}

std::vector<std::pair<std::size_t, std::size_t>> TViewerCore::HighlightRanges(std::size_t Row,
                                                                              int Column) const {
    // No ranges without a filter, or for a row past the shown ones.
    if (FRows.Filter().Empty() || Row >= FRows.Count()) return {};
    return FRows.Filter().MatchRanges(FRows.Cell(Row, Column), Column);
}

namespace {

// Digits at At, up to MaxDigits of them (at least one); false when there are none.
bool ReadNumber(std::string_view Text, std::size_t& At, int MaxDigits, int& Value) {
    // Reads at most MaxDigits digits and accepts no sign or spaces: with 2, "123" gives 12 and
    // leaves At on the 3.
    const std::size_t begin = At;
    Value = 0;
    while (At < Text.size() && At - begin < static_cast<std::size_t>(MaxDigits) &&
           Text[At] >= '0' && Text[At] <= '9')
        Value = Value * 10 + (Text[At++] - '0');
    return At > begin;
}

bool ReadTimeOfDay(std::string_view Text, std::size_t& At, TLocalDateTime& When) {
    int hour = 0, minute = 0, second = 0;
    // Hour and minute are required with a colon between them, and seconds are optional with 0 as
    // default. Ranges are checked later by IsValidDateTime in ParseGoToTime.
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
    // Only spaces are trimmed, at both ends.
    while (!Text.empty() && Text.front() == ' ')
        Text.remove_prefix(1);
    while (!Text.empty() && Text.back() == ' ')
        Text.remove_suffix(1);
    When = Reference;
    std::size_t at = 0;
    // Any '-' in the text selects the full form: year-month-day, then a space or 'T', then a time.
    // Without a '-' only the time is read, and the date stays Reference's.
    if (Text.find('-') != std::string_view::npos) {
        int year = 0, month = 0, day = 0;
        if (!ReadNumber(Text, at, 4, year) || at >= Text.size() || Text[at++] != '-' ||
            !ReadNumber(Text, at, 2, month) || at >= Text.size() || Text[at++] != '-' ||
            !ReadNumber(Text, at, 2, day) || at >= Text.size() ||
            (Text[at] != ' ' && Text[at] != 'T'))
            return false;
        // Several spaces or T's between date and time are accepted.
        while (at < Text.size() && (Text[at] == ' ' || Text[at] == 'T'))
            ++at;
        When.Year = year;
        When.Month = month;
        When.Day = day;
    }
    // The whole trimmed text must be used up, so trailing words fail the parse.
    return ReadTimeOfDay(Text, at, When) && at == Text.size() && IsValidDateTime(When);
}

bool TViewerCore::GoToTime(std::string_view Text) {
    // A time of day alone is on the date of the newest row shown (today's, for today's file).
    TLocalDateTime reference = FClock->Now();
    const std::int64_t newest = FRows.NewestTime();
    if (newest != NoTimeValue) {
        // Floor division, so times before the epoch fall on the right day: -1 gives day -1, not 0.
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
    // SIZE_MAX means no shown row is that late.
    const std::size_t row = FRows.FirstAtOrAfter(DateTimeValue(when));
    if (row == SIZE_MAX) {
        FUi.ShowMessage(GoToTimeNoRowText, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK);
        return false;
    }
    SelectAndShow(row);
    return true;
}

bool TViewerCore::ShowTimeSpan(std::int64_t From, std::int64_t To) {
    if (CentralShown()) {
        // Row time values back to receive times.
        TCentralRange range;
        range.Span = TCentralSpan::csBetween;
        range.From = LocalToUnixSeconds(DateTimeOfValue(From));
        range.To = LocalToUnixSeconds(DateTimeOfValue(To));
        SetCentralRange(range);
        // Always true for the store: the span is asked for, not searched among the shown rows.
        return true;
    }
    // Locally only From matters: the first shown row at or after it is selected, and To is not
    // used.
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

bool TViewerCore::SetMinLevel(int Index) {
    // The level is clamped to 0..7 and stored even when the range becomes invalid. Apply stays
    // disabled until min is at most max, and decoded lines are counted as skipped meanwhile.
    FMinLevel = std::clamp(Index, 0, 7);
    FApplyEnabled = FMinLevel <= FMaxLevel;
    if (!FApplyEnabled)
        FUi.ShowMessage(MinLevelErrorText, TMsgDlgType::mtError, TMsgDlgButtons::mbOK);
    return FApplyEnabled;
}

bool TViewerCore::SetMaxLevel(int Index) {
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
    // Once the window reports scrolling, fetches stop checking LastRowVisible to decide following.
    FScrollReported = true;
    if (AtEnd == FFollowing) return;
    FFollowing = AtEnd;
    // Only reaching the end touches the status bar, where the new-rows note is cleared.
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
    // Today's entry comes first, labelled TodayText, whether or not its file exists.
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
            // Only regular files whose stamp can be read are offered.
            if (GetPathIdentity(path, identity) != TPathKind::pkFile || !GetFileStamp(path, stamp))
                continue;
        } catch (const std::exception&) {
            continue; // a file that cannot even be looked at is not offered
        }
        found.push_back({day, stamp.ModTime});
    }
    // Newest modification first; stable_sort keeps weekday order among equal times.
    std::stable_sort(found.begin(), found.end(),
                     [](const TFound& A, const TFound& B) { return A.ModTime > B.ModTime; });
    for (const TFound& file : found) {
        // Day 1 is Monday at index 0 of kWeekdayNames, and the date is added only when it can be
        // formatted.
        std::string label(kWeekdayNames[static_cast<std::size_t>(file.Day - 1)]);
        std::string date;
        if (FormatShortDate(date, FileTimeToLocal(file.ModTime))) {
            label += ' ';
            label += date;
        }
        days.push_back({file.Day, std::move(label)});
    }
    // The central store is offered last, and only when it is configured.
    if (FCentralSettings.Configured()) days.push_back({CentralDay, std::string(CentralStoreText)});
    return days;
}

void TViewerCore::SelectDay(int Day) {
    // An unconfigured central store, a day outside 1..7 and today's own weekday all fall back to
    // 0, today's file.
    if (Day == CentralDay && !FCentralSettings.Configured()) Day = 0;
    if (Day != CentralDay && (Day < 1 || Day > 7 || Day == DayOfWeek(FClock->Now()))) Day = 0;
    FSelectedDay = Day;
    // Answers still under way are for the source left.
    FCentralRowsAsk = FCentralCountsAsk = 0;
    // The timeline, cut note and error of the source left are dropped as well.
    FCentralTimeline = {};
    FCentralCut = false;
    FCentralError.clear();
    if (Day == CentralDay) {
        // No slicing continues for a weekday file, and the rows wait for the store's answer.
        FMoreToRead = false;
        ClearRows();
        FUi.RowsChanged();
        AskCentralRows(true);
        return;
    }
    if (Day == 0) {
        // Today's file from its start, by the next tick, in file order.
        FMoreToRead = false;
        ClearRows();
        FUi.RowsChanged();
        return;
    }
    // A weekday's file is read from its start, keeping the current sort column.
    ReadDay(true);
}

// The shown day's file is gone: back to today's, rows cleared. True when it was gone.
bool TViewerCore::LeaveMissingDay() {
    if (FSelectedDay == 0 || CentralShown()) return false;
    TFileIdentity identity;
    try {
        if (GetPathIdentity(FStoreFolder / LogFileName(FSelectedDay), identity) ==
            TPathKind::pkFile)
            return false;
    } catch (const std::exception&) {
        return false; // cannot tell: the rows stay
    }
    // SelectDay(0) clears the rows, and DayChanged lets the window update its choice of day.
    SelectDay(0);
    FUi.DayChanged();
    return true;
}

// Reads the selected weekday's file whole into fresh rows, a slice a tick.
void TViewerCore::ReadDay(bool KeepSort, std::optional<TLinePlace> Reselect) {
    // The sort column is read before ClearRows empties FRows; -1 keeps the rows in file order.
    FDaySortColumn = KeepSort ? FRows.SortColumn() : -1;
    ClearRows();
    FReader.StartDay(FSelectedDay);
    // Set after ClearRows, which resets FReselect.
    FReselect = std::move(Reselect);
    FUi.RowsChanged();
    // The first slice is read at once, and Tick reads the rest while FMoreToRead holds.
    ReadDaySlice();
}

void TViewerCore::ReadDaySlice() {
    FMoreToRead = false;
    bool replaced = false;
    std::string openError;
    // On an open failure the error is shown and slicing stops, since FMoreToRead is already false.
    if (!FReader.OpenDay({FRows, FMinLevel, FMaxLevel}, replaced, &openError)) {
        FUi.ShowMessage(openError, TMsgDlgType::mtError, TMsgDlgButtons::mbCancel);
        return;
    }
    if (replaced) FUi.RowsChanged();
    try {
        FetchFromFile();
    } catch (...) {
        // A failing slice ends the reading, and the file is closed before the exception is
        // rethrown.
        FMoreToRead = false;
        FReader.CloseLogFile();
        throw;
    }
    FReader.CloseLogFile();
    // The remembered sort is applied once, after the last slice, and the selected message stays
    // selected.
    if (FMoreToRead || FDaySortColumn < 0) return;
    const int selected = FUi.SelectedIndex();
    const std::size_t row = FRows.SortAgain(
        FDaySortColumn, selected >= 0 ? static_cast<std::size_t>(selected) : SIZE_MAX);
    FDaySortColumn = -1;
    FUi.RowsChanged();
    if (selected >= 0 && row < FRows.Count()) FUi.SetSelectedIndex(static_cast<int>(row));
}

// --- a message whole ----------------------------------------------------------------------

std::vector<TViewerCore::TDetailField> TViewerCore::Details(std::size_t Row) {
    std::vector<TDetailField> fields;
    if (Row >= FRows.Count()) return fields;
    // Every column's caption and cell come first, then the fields of the source.
    for (int column = 0; column < ColumnCount; ++column)
        fields.push_back({Columns[column].Caption, std::string(FRows.Cell(Row, column))});
    if (CentralShown()) {
        // CollectorOf and SeqOf split a central row's place. NoPlace or a collector with no name
        // leaves only a note.
        const std::uint64_t place = FRows.Place(Row);
        const std::string collector =
            place == NoPlace ? std::string()
                             : FCentral->CollectorName(TCentralSource::CollectorOf(place));
        if (collector.empty()) {
            fields.push_back({StoredLineCaption, std::string(NoStoredLineText)});
            return fields;
        }
        const std::uint64_t seq = TCentralSource::SeqOf(place);
        fields.push_back({CollectorCaption, collector});
        // One ask per selected message: later calls for the same collector and sequence only read
        // FDetailsExtra, which TakeCentralAnswers fills.
        if (FDetailsCollector != collector || FDetailsSeq != seq) {
            FDetailsCollector = collector;
            FDetailsSeq = seq;
            FDetailsAnswered = false;
            TCentralAsk ask;
            ask.Kind = TCentralAsk::akDetails;
            ask.Collector = collector;
            ask.Seq = seq;
            FCentral->Ask(std::move(ask));
        }
        if (FDetailsAnswered) {
            fields.insert(fields.end(), FDetailsExtra.begin(), FDetailsExtra.end());
        } else {
            // Until the answer comes, each of these fields shows DetailsAskedText.
            for (std::string_view caption : {SenderCaption, ReceivedCaption, StoredLineCaption})
                fields.push_back({caption, std::string(DetailsAskedText)});
        }
        return fields;
    }
    // An empty stored line reads as NoStoredLineText.
    std::string line = FReader.StoredLine(FRows.Place(Row));
    if (line.empty()) line = NoStoredLineText;
    fields.push_back({StoredLineCaption, std::move(line)});
    return fields;
}

std::string TViewerCore::CopyText(const std::vector<std::size_t>& Rows,
                                  std::string_view LineEnd) const {
    std::string text;
    for (std::size_t row : Rows) {
        // Rows past the shown ones are skipped. Columns are separated by tabs, and tabs, CR and LF
        // inside cells become spaces, so each row stays one line.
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

void TViewerCore::SortByColumn(int Column) {
    // The selected message stays selected, wherever the sort puts it.
    const int selected = FUi.SelectedIndex();
    const std::size_t row =
        FRows.SortByColumn(Column, selected >= 0 ? static_cast<std::size_t>(selected) : SIZE_MAX);
    FUi.RowsChanged();
    if (selected >= 0 && row < FRows.Count()) FUi.SetSelectedIndex(static_cast<int>(row));
}

// --- export and delete --------------------------------------------------------------------

namespace {

void WriteExportTo(TFileWriter& Writer, const TMessageRows& Rows) {
    // A UTF-8 byte order mark comes first, then the header and the rows, each ended by CRLF.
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
        // Written in pieces of about 64 KiB, so the whole export never sits in one string.
        if (out.size() >= 64 * 1024) {
            Writer.Write(out);
            out.clear();
        }
    }
    Writer.Write(out);
}

} // namespace

void AppendExportField(std::string& Out, std::string_view Cell) {
    // A cell starting with =, + or @ gets a leading apostrophe so that spreadsheets show it as
    // text. A leading '-' gets one too, unless it stands alone or a space or digit follows, so
    // "-5" and "- note" stay as they are.
    bool formula = false;
    if (!Cell.empty()) {
        const char first = Cell.front();
        formula = first == '=' || first == '+' || first == '@' ||
                  (first == '-' && Cell.size() > 1 && Cell[1] != ' ' &&
                   !(Cell[1] >= '0' && Cell[1] <= '9'));
    }
    // A comma, quote, CR or LF makes the cell quoted, with its quotes doubled, and the apostrophe
    // goes inside the quotes: =a,b becomes "'=a,b".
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
    // Close is called explicitly after the writing, and an exception from either step passes to
    // the caller.
    TFileWriter writer(Path);
    WriteExportTo(writer, FRows);
    writer.Close();
}

void TViewerCore::ExportRows(const std::filesystem::path& Path) {
    FUi.BeginBusy();
    std::string error;
    try {
        TFileWriter writer(Path);
        WriteExportTo(writer, FRows);
        // The writing and Close both run inside the try, so a std::exception from either reaches
        // the error message; an empty what() reads "Unknown error".
        FUi.ShowMessage(ExportDoneText, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK);
        writer.Close();
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "Unknown error";
    }
    // EndBusy runs before any error message is shown.
    FUi.EndBusy();
    if (!error.empty()) {
        FUi.ShowMessage(std::string(ExportErrorPrefix) + error, TMsgDlgType::mtError,
                        TMsgDlgButtons::mbOK);
    }
}

std::vector<std::filesystem::path> TViewerCore::OlderLogFiles() const {
    const int today = DayOfWeek(FClock->Now());
    std::vector<std::filesystem::path> files;
    // Weekdays 1..7 other than today's; a path that is known not to be a regular file is left out.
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

void TViewerCore::DeleteOlderLogs() {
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
    // Afterwards LeaveMissingDay returns to today's file if the shown weekday file was deleted.
    std::vector<TUndeletedFile> stayed = DeleteLogFiles(files);
    LeaveMissingDay();
    if (stayed.empty()) {
        FUi.ShowMessage(DeleteDoneText, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK);
        return;
    }
    // The files that stayed are listed in path order, at most DeleteReportLines of them, followed
    // by a count of the rest.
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

// --- the central store --------------------------------------------------------------------

namespace {

// Seconds since 1970-01-01 UTC as a local date-time.
TLocalDateTime UnixToLocal(std::int64_t Seconds) {
    // The seconds are shifted and scaled into the file-time scale that FileTimeToLocal takes.
    return FileTimeToLocal((Seconds + 11644473600LL) * 10000000LL);
}

std::string ReceivedText(std::int64_t Seconds, std::uint32_t Micro) {
    const TLocalDateTime when = UnixToLocal(Seconds);
    char text[48];
    // Seconds followed by six-digit microseconds.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06u", when.Year, when.Month,
                  when.Day, when.Hour, when.Minute, when.Second, static_cast<unsigned>(Micro));
    return text;
}

} // namespace

void TViewerCore::SetCentralSettings(const TCentralSettings& Settings) {
    FCentralSettings = Settings;
    // The central source is made once, on the first configuration, with the core's clock and
    // FWake.
    if (!FCentral) FCentral = std::make_unique<TCentralSource>(*FClock, FWake);
    FCentral->Configure(Settings);
    // Clearing the details key makes the next Details call ask again under the new settings.
    FDetailsCollector.clear();
    if (!CentralShown()) return;
    // A store that is shown but no longer configured sends the view back to today's file.
    if (!Settings.Configured()) {
        SelectDay(0);
        FUi.DayChanged();
        return;
    }
    AskCentralRows(true);
}

void TViewerCore::SetCentralRange(const TCentralRange& Range) {
    FCentralRange = Range;
    if (CentralShown()) AskCentralRows(true);
}

void TViewerCore::SetCentralLive(bool On) {
    FCentralLive = On;
    // Turning live on starts following; turning it off leaves following as it was.
    FFollowing = FFollowing || On;
}

bool TViewerCore::CentralBusy() const {
    return FCentral && FCentral->Busy();
}

bool TViewerCore::CentralMore() {
    // More is possible only while the store is shown, its last answer was cut and no rows ask is
    // outstanding; the next page starts after FCentralLast.
    if (!CentralShown() || !FCentralCut || FCentralRowsAsk != 0) return false;
    AskCentralRows(false);
    return true;
}

TCentralFilter TViewerCore::CentralFilterNow() const {
    TCentralFilter filter;
    // Highlight, don't filter: every row of the range, the filter marks them here.
    if (!FRows.HighlightOnly()) filter.QuickFilter = FRows.FilterText();
    filter.MinLevel = FMinLevel;
    filter.MaxLevel = FMaxLevel;
    // A relative range is turned into fixed From and To at the present moment.
    CentralRangeBounds(FCentralRange, FClock->UnixSeconds(), filter.From, filter.To);
    return filter;
}

void TViewerCore::AskCentralRows(bool Fresh) {
    if (!FCentral || !FCentralSettings.Configured()) return;
    if (Fresh) {
        // The bounds of a relative range are fixed here: More and Live go on from them.
        FCentralFilter = CentralFilterNow();
        // A fresh ask starts over: there is no continuation point, and its answer replaces the
        // rows.
        FCentralLast.reset();
        FCentralReplace = true;
        FCentralCut = false;
    }
    TCentralAsk ask;
    ask.Kind = TCentralAsk::akRows;
    ask.Filter = FCentralFilter;
    ask.After = FCentralLast;
    // At least one row per ask, even with a RowLimit of 0.
    ask.Limit = std::max<std::size_t>(FCentralSettings.RowLimit, 1);
    // Whenever the quick filter has text, it also goes along as a marking filter, unless the
    // parsed filter is empty.
    if (!FRows.FilterText().empty()) {
        auto marking = std::make_shared<TQuickFilter>();
        marking->SetText(FRows.FilterText());
        if (!marking->Empty()) ask.Marking = std::move(marking);
    }
    FCentralError.clear();
    // The tick of this ask times the next live ask in Tick.
    FCentralAsked = FClock->Ticks();
    FCentralRowsAsk = FCentral->Ask(std::move(ask));
    // Counts are asked with fresh asks only; when live rows arrive, TakeCentralRows asks for them.
    if (Fresh) AskCentralTimeline();
}

void TViewerCore::AskCentralTimeline() {
    if (!FCentral || !CentralShown()) return;
    TCentralAsk ask;
    ask.Kind = TCentralAsk::akCounts;
    ask.Filter = FCentralFilter;
    // The span runs from From to To, or to now when To is open, and is 0 without a From. Spans
    // over a day get hour bins, all others minute bins.
    const std::int64_t span =
        ask.Filter.From
            ? (ask.Filter.To ? *ask.Filter.To : FClock->UnixSeconds()) - *ask.Filter.From
            : 0;
    ask.BinSeconds = span > 86400 ? 3600 : 60;
    FCentralCountsAsk = FCentral->Ask(std::move(ask));
}

void TViewerCore::TakeCentralAnswers() {
    if (!FCentral) return;
    std::vector<TCentralAnswer> answers = FCentral->TakeAnswers();
    for (TCentralAnswer& answer : answers) {
        switch (answer.Kind) {
        case TCentralAsk::akRows:
            // Answers to asks that were replaced, or dropped by SelectDay, no longer match their
            // id and are ignored.
            if (answer.Id == FCentralRowsAsk) TakeCentralRows(answer);
            break;
        case TCentralAsk::akCounts:
            if (answer.Id != FCentralCountsAsk) break;
            FCentralCountsAsk = 0;
            if (!answer.Error.empty()) {
                FCentralError = std::move(answer.Error);
                break;
            }
            // Into row time values, as the rows' Time column and the local timeline have them.
            FCentralTimeline = {};
            FCentralTimeline.BinSeconds = answer.Timeline.BinSeconds;
            // Each bin start goes from Unix seconds to a local row value, and Add keeps the bins
            // ordered and adds starts that meet into one bin. Only non-zero counts are added, so
            // an empty bin leaves no entry.
            for (const TTimelineBin& bin : answer.Timeline.Bins)
                for (int severity = 0; severity < SeverityCount; ++severity)
                    if (bin.Counts[severity] != 0)
                        FCentralTimeline.Add(DateTimeValue(UnixToLocal(bin.Start)), severity,
                                             bin.Counts[severity]);
            FUi.RowsChanged();
            break;
        case TCentralAsk::akDetails:
            // Only the answer for the message currently asked about is kept.
            if (answer.Collector != FDetailsCollector || answer.Seq != FDetailsSeq) break;
            FDetailsAnswered = true;
            FDetailsExtra.clear();
            if (!answer.Error.empty()) {
                // On an error the sender and received fields are blank, and the stored-line field
                // carries the error text.
                for (std::string_view caption : {SenderCaption, ReceivedCaption})
                    FDetailsExtra.push_back({caption, ""});
                FDetailsExtra.push_back({StoredLineCaption, answer.Error});
            } else {
                FDetailsExtra.push_back({SenderCaption, answer.Sender});
                FDetailsExtra.push_back(
                    {ReceivedCaption, ReceivedText(answer.Received, answer.ReceivedUs)});
                std::string line;
                // The line from the store passes through AppendSanitizedUtf8 before it is shown.
                AppendSanitizedUtf8(line, answer.Line);
                FDetailsExtra.push_back({StoredLineCaption, std::move(line)});
            }
            FUi.DetailsChanged();
            break;
        }
    }
    // Any answer, kept or ignored, updates the status bar.
    if (!answers.empty()) FUi.StatusChanged();
}

void TViewerCore::TakeCentralRows(TCentralAnswer& Answer) {
    FCentralRowsAsk = 0;
    FCentralTook = Answer.Took;
    if (!Answer.Error.empty()) {
        // The rows shown stay; the status bar says why no more came.
        FCentralError = std::move(Answer.Error);
        return;
    }
    FUi.BeginUpdate();
    int selected = FUi.SelectedIndex();
    if (!FScrollReported) FFollowing = FUi.LastRowVisible();
    // The first rows answer after a fresh ask uses up the replace flag.
    const bool replace = std::exchange(FCentralReplace, false);
    if (replace) {
        FRows.Clear();
        FNewRows = 0;
        // The old selection index means nothing among the new rows.
        selected = -1;
    }
    const std::size_t shownBefore = FRows.Count();
    const std::size_t totalBefore = FRows.TotalCount();
    FRows.Append(Answer.Rows);
    // The continuation point moves only when the answer names a last row, so an empty live answer
    // keeps its place.
    if (Answer.Last) FCentralLast = std::move(Answer.Last);
    // Live asks that find nothing new keep the note of a cut answer.
    if (Answer.Cut || replace || FRows.Count() > shownBefore) FCentralCut = Answer.Cut;
    FUi.RowsChanged();
    FUi.SetSelectedIndex(selected);
    // Rows that came live change the counts too.
    if (!replace && FRows.TotalCount() > totalBefore && FCentralLive && FCentralCountsAsk == 0)
        AskCentralTimeline();
    // New rows scroll into view while following; otherwise rows added live are counted, but never
    // the rows of a replacing answer.
    if (FRows.Count() > shownBefore) {
        if (FFollowing)
            FUi.ScrollToEnd();
        else if (!replace)
            FNewRows += FRows.Count() - shownBefore;
    }
    FUi.EndUpdate();
}

std::string TViewerCore::CentralStatusText() const {
    if (!CentralShown()) return {};
    // An error comes before the asking note, which live mode does not show; the row-limit note
    // comes last.
    if (!FCentralError.empty()) return FCentralError;
    if (FCentralRowsAsk != 0 && !FCentralLive) return std::string(CentralAskingText);
    if (FCentralCut)
        return "Row limit of " + std::to_string(FCentralSettings.RowLimit) +
               " reached: More shows the next rows";
    return {};
}

} // namespace tessel
