// TViewerCore: everything the viewer's main window does that is not drawing. It shows the
// rows of a source (the file tail reader: today's log file followed, or another weekday's
// file), with the severity range, the quick filter, sorting, export, details and copy, deletes
// the stored logs and tracks the collector's status. A window (Win32 or Qt) owns one core,
// calls the operations below for its events and draws what the core holds; it plugs its
// effects in through IViewerUi. The core calls the window before and after a source reads,
// never while it reads.
//
// Text: UTF-8 std::string / std::string_view throughout; paths are std::filesystem::path.
// Threading: every call comes from one thread (the window's). The tail reader shares a large
// read with a helper thread of its own and returns when its rows are appended.
#pragma once

#include "CentralSource.h"
#include "Clock.h"
#include "Common.h"
#include "FileAccess.h"
#include "LineDecoder.h"
#include "MessageRows.h"
#include "ServerStatus.h"
#include "TailReader.h"
#include "Timeline.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

// The viewer's title, and the maker's lines of its About dialog (one wording for both
// windows; the notice's year range ends with the current year).
inline constexpr std::string_view ViewerTitle = "Corvane Tessel Viewer";
inline constexpr std::string_view MakerNoticeStart = "Copyright \u00A9 2020-";
inline constexpr std::string_view MakerName = "Corvane";
inline constexpr std::string_view MakerSiteUrl = "https://www.corvane.example/tessel";
inline constexpr std::string_view MakerSiteText = "www.corvane.example";
inline constexpr std::string_view MakerRightsText = "All rights reserved.";

// The message texts the viewer shows, exactly as shown (and ErrorOpeningFileFormat, of the
// tail reader).
inline constexpr std::string_view MinLevelErrorText =
    "Minimum severity level cannot be greater than the maximum severity level!";
inline constexpr std::string_view MaxLevelErrorText =
    "Maximum severity level cannot be less than the minimum severity level!";
inline constexpr std::string_view ExportDoneText = "Log has been exported";
inline constexpr std::string_view ExportErrorPrefix = "Error during export: ";
inline constexpr std::string_view DeleteConfirmText =
    "Are you sure you want to delete previous Tessel files?";
inline constexpr std::string_view DeleteDoneText = "Logs have been deleted!";
// "Delete older logs..." when no weekday file but today's is there.
inline constexpr std::string_view NoOlderLogsText = "There are no older logs to delete.";
// Heads the list of the logs that stayed, one file error per line.
inline constexpr std::string_view DeleteIncompleteText = "These logs could not be deleted:";

// Go to a time (Ctrl+G).
inline constexpr std::string_view GoToTimeCaption = "Go to time";
inline constexpr std::string_view GoToTimePrompt =
    "First message at or after (14:05, 14:05:30 or 2024-03-06 14:05):";
inline constexpr std::string_view GoToTimeFormatText =
    "Enter a time of day (14:05 or 14:05:30), or a date and time (2024-03-06 14:05).";
inline constexpr std::string_view GoToTimeNoRowText = "No message at or after that time.";

// The day selector's entry for today's file, followed as it grows.
inline constexpr std::string_view TodayText = "Today";
// The day selector's entry for the central store (TViewerCore::CentralDay), when one is set.
inline constexpr std::string_view CentralStoreText = "Central store";
// The details view's fields of a central row, after the nine cells; the text they show
// until the store answers.
inline constexpr std::string_view CollectorCaption = "Collector";
inline constexpr std::string_view SenderCaption = "Sender";
inline constexpr std::string_view ReceivedCaption = "Received";
inline constexpr std::string_view DetailsAskedText = "(asking the central store...)";
// The details view's last field: the line as it stands in the file.
inline constexpr std::string_view StoredLineCaption = "Stored line";
inline constexpr std::string_view NoStoredLineText = "(the file no longer holds this line)";

// Items of the minimum and maximum severity lists; the index is the severity's ordinal.
inline constexpr std::array<std::string_view, 8> SeverityLevelItems = {
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Informational", "Debug"};

// Header line and save dialog settings of the export: a comma-separated file, offered as
// ExportFileNameText in the user's Documents folder.
inline constexpr std::string_view ExportHeader =
    "Time,Hostname,Message,Severity,Facility,Msg ID,Struct Data,PID,Process";
inline constexpr std::string_view ExportDefaultExt = "csv";
inline constexpr std::string_view ExportFileNameText = "Tessel.csv";

// Appends one cell to an export line. A cell holding a comma, a double quote, CR or LF is
// quoted (RFC 4180, quotes doubled); a cell that a spreadsheet would run as a formula
// (leading '=', '+', '@', or '-' before anything but a digit or a space) gets a leading
// apostrophe. Any other cell goes out byte for byte.
void AppendExportField(std::string& Out, std::string_view Cell);
inline constexpr std::string_view ExportFilter = "CSV files|*.csv|Text files|*.txt|All Files|*.*";

enum class TMsgDlgType { mtInformation, mtError, mtConfirmation };
enum class TMsgDlgButtons { mbOK, mbCancel, mbYesNo };
enum class TModalResult { mrOk, mrCancel, mrYes, mrNo };

// What the core needs from the window.
class IViewerUi {
public:
    virtual ~IViewerUi() = default;
    // A modal message dialog; returns the button pressed (closing it counts as Cancel/No).
    virtual TModalResult ShowMessage(std::string_view Text, TMsgDlgType Type,
                                     TMsgDlgButtons Buttons) = 0;
    // Hourglass cursor on, and back to the default.
    virtual void BeginBusy() = 0;
    virtual void EndBusy() = 0;
    // Drawing of the list suspended and resumed.
    virtual void BeginUpdate() = 0;
    virtual void EndUpdate() = 0;
    // The list's selected row, -1 for none.
    virtual int SelectedIndex() = 0;
    virtual void SetSelectedIndex(int Index) = 0;
    // Rows were added, removed or reordered: the list must take the new Count() and redraw.
    virtual void RowsChanged() = 0;
    // FServerStatus was set by a tick: repaint the status panel now.
    virtual void StatusChanged() = 0;
    // Whether the list shows its last row now (an empty list does): rows added then keep it
    // scrolled to the end.
    virtual bool LastRowVisible() { return true; }
    // Scroll the list so that its last row is visible.
    virtual void ScrollToEnd() {}
    // Scroll the list so that this row is visible (the selection is not changed).
    virtual void ShowRow(int /*Index*/) {}
    // The core chose another day to show by itself (SelectedDay() changed, for instance
    // back to today when the day's file was deleted): the day selector must show it.
    virtual void DayChanged() {}
    // What Details() gives has changed (the central store answered for a row shown): a
    // details view that is open asks again.
    virtual void DetailsChanged() {}
};

// The service-state query (QueryServiceRunning by default; tests put in their own).
using TServiceQuery = std::function<bool(std::string_view Name, bool& Running)>;

struct TViewerCoreOptions {
    const TClock* Clock = nullptr;     // nullptr: SystemClock()
    std::filesystem::path StoreFolder; // empty: LogStoreFolder()
    TServiceQuery ServiceQuery;        // empty: QueryServiceRunning
    // How long one tick may read before it leaves the rest to the next ticks (each reads at
    // least one block, and on to the end of a line), so the window keeps answering while a
    // large file loads.
    std::chrono::milliseconds SliceTime{40};
    // Bytes of whole lines a thread decodes at a time when a read is shared between two
    // threads; a read of no more than this is decoded by the window's thread alone.
    std::size_t LoadPiece = 256 * 1024;
};

class TViewerCore {
public:
    static constexpr int DeleteReportLines = 10;

    // Nothing read yet, the status tssInit. The window starts its 250 ms timer itself.
    explicit TViewerCore(IViewerUi& Ui, TViewerCoreOptions Options = {});
    ~TViewerCore();
    TViewerCore(const TViewerCore&) = delete;
    TViewerCore& operator=(const TViewerCore&) = delete;

    // --- the tick ---------------------------------------------------------------------
    // One tick of the window's timer (switched off around it; the window re-enables it
    // also when this raises): status query (on Linux, with no unit, a collector holding
    // today's file under its lock counts as running, and once seen, as not running when it
    // stops), StatusChanged(), then the source reads what is new: today's file when it
    // changed (an open error is shown), or the next slice of another day's file. Errors
    // that the reader does not handle itself (file attributes or reading failing) escape as
    // std::exception for the window's default error report.
    void Tick();

    // --- the file source --------------------------------------------------------------
    // The last tick stopped reading when its time was up: the window ticks again at once.
    bool MoreToRead() const noexcept { return FMoreToRead; }
    const TTailReader& TailReader() const noexcept { return FReader; }

    // --- the central store ------------------------------------------------------------
    // The day selector's item that shows the central store (SelectDay(CentralDay)): rows
    // of the range set (CentralRange), with the severity range and the quick filter asked
    // of the server, at most the settings' RowLimit at a time (CentralMore for the next).
    // Its answers arrive at later ticks; what is under way or went wrong is in
    // CentralStatusText(), never in a dialog.
    static constexpr int CentralDay = 8;
    bool CentralShown() const noexcept { return FSelectedDay == CentralDay; }
    // The store to ask (the window keeps the password in the platform's store and gives
    // it here). With no URL, the day selector offers no central entry.
    void SetCentralSettings(const TCentralSettings& Settings);
    // Wake is called on another thread when the central store answered: the window's thread
    // should Tick() soon (post a message to it; never call the core from there). Without
    // it the next timer tick takes the answer. Set it before the first settings.
    void SetCentralWake(std::function<void()> Wake) { FWake = std::move(Wake); }
    const TCentralSettings& CentralSettings() const noexcept { return FCentralSettings; }
    // The receive times shown; asked again at once when the central store is shown.
    void SetCentralRange(const TCentralRange& Range);
    const TCentralRange& CentralRange() const noexcept { return FCentralRange; }
    // Live: every CentralLiveInterval the rows after the last one seen are asked for and
    // appended, and followed as today's file is.
    static constexpr std::chrono::seconds CentralLiveInterval{2};
    void SetCentralLive(bool On);
    bool CentralLive() const noexcept { return FCentralLive; }
    // The row limit cut the last answer: More asks for the rows after the last one.
    bool CentralCut() const noexcept { return FCentralCut; }
    bool CentralMore();
    // An ask is under way or waiting.
    bool CentralBusy() const;
    // The status bar's text of the central source: asking, the limit reached, an error
    // (no answer, the login refused, a server too old), or "".
    std::string CentralStatusText() const;
    // While the central store is shown, Timeline() holds its counts per minute (per hour
    // for ranges longer than a day) and severity, by receive time, over the range shown with
    // the quick filter and the severity range; they are asked with the rows (and again when
    // live rows come), and the window is told by RowsChanged() when they arrive.
    // How long the last rows answer took, from the ask to its last row decoded (for
    // measurements).
    std::chrono::milliseconds CentralAnswerTime() const noexcept { return FCentralTook; }

    // --- rows and filter --------------------------------------------------------------
    // Decodes one line (UTF-8 bytes, never empty) and appends at most one row.
    void AddLogLine(std::string_view Line);
    // Apply: the rows are read again with the range chosen (the selected message selected
    // again when its line is read again).
    void ApplyRange() { ResetLog(); }
    void ResetLog();
    // The minimum (maximum) severity chosen; each validates the range, shows its error text
    // when it is invalid, and returns whether Apply is enabled.
    bool SetMinLevel(int Index);
    bool SetMaxLevel(int Index);
    // Decoded lines the range turned away while it was invalid, since the last Apply (or the
    // last read from the start): they are shown once Apply reads the file again.
    std::size_t SkippedLineCount() const noexcept { return FSkippedLines; }
    // Status text of that count: "" when there are none, else "<n> new lines not shown:
    // press Apply" ("1 new line ...").
    std::string SkippedLinesText() const;
    int MinLevel() const noexcept { return FMinLevel; }
    int MaxLevel() const noexcept { return FMaxLevel; }
    bool ApplyEnabled() const noexcept { return FApplyEnabled; }

    const TMessageRows& Rows() const noexcept { return FRows; }

    // --- quick filter -----------------------------------------------------------------
    // The search box's text changed: the rows held are narrowed (or widened) at once, the
    // file is not read again. The selected message stays selected while it is shown, and is
    // scrolled into view (ShowRow), which stops following unless it is the last row; with no
    // selection a following list stays at its end.
    void QuickFilterChange(std::string_view Text);
    // Highlight, don't filter: the full list stays shown and the quick filter marks the rows
    // it lets through (TMessageRows::Marked) and the matches in their cells; the selected
    // message stays selected and in view.
    void HighlightOnlyChange(bool On);
    bool HighlightOnly() const noexcept { return FRows.HighlightOnly(); }
    // F3 / Shift+F3 (Enter in the search box): selects the next (previous) shown row after
    // (before) the selected one, from the top (bottom) when none is selected, that the quick
    // filter lets through, and scrolls it into view. False, with nothing changed, when there
    // is none or the filter is empty.
    bool FindNextMatch(bool Backward);
    // F8 / Shift+F8: the same for the next (previous) row of Error or worse.
    bool FindNextError(bool Backward);
    // Where the quick filter's words, phrases and expressions match in a shown cell, for
    // highlighting: [begin, end) byte ranges of the cell's UTF-8 text.
    std::vector<std::pair<std::size_t, std::size_t>> HighlightRanges(std::size_t Row,
                                                                     int Column) const;

    // --- go to a time (Ctrl+G) -----------------------------------------------------------
    // Selects, and scrolls into view, the shown row with the earliest time at or after the
    // one given, in time order whatever the sort: "14:05", "14:05:30" (on the date of the
    // newest row shown), or a date and time "2024-03-06 14:05[:30]" (also with a 'T').
    // A text of no such form shows GoToTimeFormatText; no row at or after it shows
    // GoToTimeNoRowText. Returns whether a row was selected.
    bool GoToTime(std::string_view Text);
    // The time a go-to text stands for, with Reference's date for a time of day alone.
    static bool ParseGoToTime(std::string_view Text, const TLocalDateTime& Reference,
                              TLocalDateTime& When);

    // --- the timeline ---------------------------------------------------------------------
    // The shown rows per minute and severity, for the timeline above the list; for the
    // central store, the store's counts (see AskCentralTimeline). Times are row time values.
    TTimeline Timeline() const {
        return CentralShown() ? FCentralTimeline : FRows.TimelineCounts().Timeline(MinuteSeconds);
    }
    // A bar of the timeline chosen (click, Enter): selects, and scrolls into view, the shown
    // row with the earliest time at or after From, as GoToTime does, but silently. To is the
    // bar's end. Returns whether a row was selected. For the central store, [From, To)
    // becomes the range shown (asked for at once), and it returns true.
    bool ShowTimeSpan(std::int64_t From, std::int64_t To);

    // Status panel 1: "shown / total" and the shown rows at Error or worse.
    std::string RowCountsText() const;

    // --- follow -----------------------------------------------------------------------
    // While following, rows added keep the list scrolled to the end. Following stops only
    // when the user scrolls away from the end (ListScrolled), not by a selection or a
    // resize; then the view stays and the rows of today's file that arrived (and are shown)
    // are counted until the user scrolls back to the end, the last row is visible again at
    // a tick, or FollowEnd. Rows of another day are never counted as new. A window that
    // never calls ListScrolled is asked LastRowVisible() at each read instead.
    std::size_t NewRowCount() const noexcept { return FNewRows; }
    bool Following() const noexcept { return FFollowing; }
    // The user scrolled the list (wheel, scroll bar, keys); AtEnd: the last row is visible.
    // Not for scrolling the window does itself or that a resize causes.
    void ListScrolled(bool AtEnd);
    // Status text of that count: "" while following, else "<n> new rows (End)".
    std::string NewRowsText() const;
    // End pressed, or the new-rows text clicked: scroll to the end and follow again.
    void FollowEnd();

    // --- the week -----------------------------------------------------------------------
    struct TDayFile {
        int Day; // ISO weekday of the file
        std::string Label;
    };
    // The day selector's items: today's file first, always, as "Today"; then the other
    // weekday files that exist, the newest last write first, as "<weekday> <its date>".
    std::vector<TDayFile> DayFiles() const;
    // Shows the file of another weekday: read once, whole, with the same decoding, severity
    // range, quick filter and sort; it is not followed. Today's weekday goes back to today's
    // file, read from its start at the next tick and followed.
    void SelectDay(int Day);
    // The weekday shown, or 0 for today's file. When the shown day's file is gone (deleted
    // by "Delete older logs..." or by anyone), the core goes back to today's file with its
    // rows cleared and calls DayChanged().
    int SelectedDay() const noexcept { return FSelectedDay; }

    // --- a message whole ----------------------------------------------------------------
    struct TDetailField {
        std::string_view Name;
        std::string Value;
    };
    // The nine cells of a shown row under their column captions, in column order, then
    // StoredLineCaption with the line as it stands in the file (made valid UTF-8), or
    // NoStoredLineText when the file no longer holds it. A central row has the collector,
    // the sender's address and the receive time before its stored line; those are asked of
    // the store the first time (DetailsAskedText until it answers, then DetailsChanged()).
    std::vector<TDetailField> Details(std::size_t Row);
    // Shown rows as tab-separated text: a line per row, its nine cells in column order (a
    // tab, CR or LF inside a cell becomes a space), each line ended by LineEnd.
    std::string CopyText(const std::vector<std::size_t>& Rows,
                         std::string_view LineEnd = "\n") const;

    // --- sorting ----------------------------------------------------------------------
    // Header click: flips the column's direction and sorts the rows; the selected message
    // stays selected.
    void SortByColumn(int Column);

    // --- export and delete ------------------------------------------------------------
    // Writes the shown rows to Path (the save dialog's answer; the window handles cancel)
    // and says done, or shows the error.
    void ExportRows(const std::filesystem::path& Path);
    // Writes the export file; raises EFileError on failure (the file stays as far as it got).
    void WriteExport(const std::filesystem::path& Path) const;
    // The store's weekday files other than today's that are there (Tessel.1.log ..
    // Tessel.7.log), in weekday order: what "Delete older logs..." deletes.
    std::vector<std::filesystem::path> OlderLogFiles() const;
    // Asks, listing OlderLogFiles() below DeleteConfirmText (one path a line, after an empty
    // line), deletes exactly those, and reports: done, or (as an error) the files that stayed
    // with the system's reason, at most DeleteReportLines of them and then their count. With
    // no such file it says NoOlderLogsText and asks nothing. Other files of the folder, and
    // today's file, are never touched.
    void DeleteOlderLogs();
    const std::filesystem::path& StoreFolder() const noexcept { return FStoreFolder; }

    // --- status -----------------------------------------------------------------------
    TServerStatus ServerStatus() const noexcept { return FServerStatus; }

private:
    void ClearRows() noexcept;
    void SelectAndShow(std::size_t Row);
    template <class F> bool FindNext(bool Backward, F&& Wanted);
    void ReadDay(bool KeepSort, std::optional<TLinePlace> Reselect = std::nullopt);
    bool LeaveMissingDay();
    void ReadDaySlice();
    // The tail reader's fetch, with the window's state taken before and set after it.
    void FetchFromFile();
    // Asks for rows: afresh (they replace the rows when they come) or after the last one.
    void AskCentralRows(bool Fresh);
    void TakeCentralAnswers();
    void TakeCentralRows(TCentralAnswer& Answer);
    void AskCentralTimeline();
    TCentralFilter CentralFilterNow() const;

    IViewerUi& FUi;
    const TClock* FClock;
    std::filesystem::path FStoreFolder;
    TServiceQuery FServiceQuery;
    TMessageRows FRows;
    TTailReader FReader;
    std::unique_ptr<TLineDecoder> FDecoder; // AddLogLine's, made at its first line
    TServerStatus FServerStatus = tssInit;
    bool FSawForegroundCollector = false; // Linux: a collector without the unit was seen

    bool FMoreToRead = false;
    std::chrono::steady_clock::time_point FLastStatusQuery{};
    int FDaySortColumn = -1; // sorts the other day's rows once they are all read
    std::size_t FNewRows = 0;
    bool FFollowing = true;
    bool FScrollReported = false; // the window calls ListScrolled
    std::size_t FSkippedLines = 0;
    // The row that was selected when Apply cleared the rows: selected again when its line is
    // read again.
    std::optional<TLinePlace> FReselect;
    int FSelectedDay = 0;

    int FMinLevel = 0;
    int FMaxLevel = 7;
    bool FApplyEnabled = true;

    std::function<void()> FWake;
    TCentralSettings FCentralSettings;
    std::unique_ptr<TCentralSource> FCentral; // made when settings are first given
    TCentralRange FCentralRange;
    bool FCentralLive = false;
    TCentralFilter FCentralFilter;     // of the last fresh ask: More and Live go on with it
    std::uint64_t FCentralRowsAsk = 0; // the rows ask awaited (0: none)
    bool FCentralReplace = false;      // its rows replace those shown
    std::optional<TCentralKey> FCentralLast;
    bool FCentralCut = false;
    std::string FCentralError;
    std::chrono::steady_clock::time_point FCentralAsked{};
    std::chrono::milliseconds FCentralTook{};
    std::uint64_t FCentralCountsAsk = 0;
    TTimeline FCentralTimeline;
    // The details of the central row shown last: asked for, then answered.
    std::string FDetailsCollector;
    std::uint64_t FDetailsSeq = 0;
    bool FDetailsAnswered = false;
    std::vector<TDetailField> FDetailsExtra;
};

} // namespace tessel
