// TTimelineControl: the strip above the message list that shows how many messages each span
// of time holds, stacked by severity, errors and worse at the foot in red and marked in a
// strip below the bars. An owner-painted window class in the system's colours, so a dark
// scheme reads too. A click, or Enter on the bar cursor (Left/Right/Home/End move it; Tab
// reaches the control), chooses a bar: the parent gets WM_COMMAND with TLN_CHOSEN and reads
// the span from Chosen(). The window's text says what the cursor's bar holds (for screen
// readers and other programs).
//
// Text: the core's texts are UTF-8, made UTF-16 for GDI.
#pragma once

#include "Timeline.h"

#include <windows.h>

#include <cstdint>
#include <utility>

namespace tessel::win32 {

inline constexpr wchar_t TimelineClass[] = L"TesselTimeline";

// Messages other programs may send the control (bar: an index from 0).
enum : UINT {
    TLM_GETBARCOUNT = WM_USER + 200,  // the number of bars
    TLM_GETBARSPAN = WM_USER + 201,   // wParam bar: MAKELRESULT(left, right) in client pixels
    TLM_GETBARSTART = WM_USER + 202,  // wParam bar: its start, a row time value
    TLM_GETBARTOTAL = WM_USER + 203,  // wParam bar: its messages
    TLM_GETBARERRORS = WM_USER + 204, // wParam bar: its messages of Error and worse
    TLM_GETCURSOR = WM_USER + 205,    // the cursor's bar, or -1
};
// Notification code of WM_COMMAND to the parent: a bar was chosen.
inline constexpr WORD TLN_CHOSEN = 1;

class TTimelineControl {
public:
    TTimelineControl() = default;
    TTimelineControl(const TTimelineControl&) = delete;
    TTimelineControl& operator=(const TTimelineControl&) = delete;

    static bool Register(HINSTANCE Instance);
    // A child of Parent with the given id, a tab stop; its font comes by WM_SETFONT.
    HWND Create(HWND Parent, int Id, HINSTANCE Instance);
    HWND Handle() const noexcept { return FHandle; }

    // The counts to draw over [From, To) (From == To: the busiest day, see LayOutTimeline).
    void SetTimeline(TTimeline Timeline, std::int64_t From = 0, std::int64_t To = 0);
    // The height the control wants for its font.
    int PreferredHeight() const;
    // The span of the bar chosen last.
    std::pair<std::int64_t, std::int64_t> Chosen() const noexcept { return FChosen; }

private:
    static LRESULT CALLBACK WndProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam);
    LRESULT HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam);
    RECT PlotRect() const;
    RECT BarRect(int Bar) const;
    int CursorBar() const noexcept;
    void LayOut();
    void Paint(HDC Dc);
    void MoveCursor(int Bar);
    void Choose(int Bar);
    void KeyDown(WPARAM Key);
    int LineHeight() const;

    HWND FHandle = nullptr;
    HFONT FFont = nullptr;
    TTimeline FTimeline;
    std::int64_t FFrom = 0, FTo = 0;
    TTimelineLayout FLayout;
    std::int64_t FCursorTime = INT64_MIN; // start of the cursor's bar; none yet
    std::pair<std::int64_t, std::int64_t> FChosen{0, 0};
};

} // namespace tessel::win32
