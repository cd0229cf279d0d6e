/*
 * Draws message counts over time as a bar chart in a custom child window. SetTimeline stores the
 * bins and the shown time span, and LayOut turns them into bars for the current plot width through
 * LayOutTimeline. WM_PAINT renders into an off-screen bitmap: stacked severity bands per bar, an
 * error strip beneath, the cursor bar and time labels. The cursor is kept as a time, FCursorTime,
 * not as a bar index, so it stays on the same moment after a relayout. Choosing a bar stores its
 * span in FChosen and sends WM_COMMAND with TLN_CHOSEN to the parent. The window text carries the
 * cursor bar's description, and TLM_ messages answer questions about the bars. Register must run
 * before Create.
 */
#include "TimelineControl.h"

#include "WinUtils.h"

#include <windowsx.h>

#include <algorithm>
#include <string>

namespace tessel::win32 {

namespace {

// Pixel sizes of the plot layout: the margin around the frame, the error strip's height and the
// gap above that strip.
constexpr int kMargin = 2;
constexpr int kStripHeight = 3; // the errors' marks under the bars
constexpr int kStripGap = 2;

TRgb RgbOf(COLORREF C) {
    return {GetRValue(C), GetGValue(C), GetBValue(C)};
}

COLORREF ColorOf(TRgb C) {
    return RGB(C.R, C.G, C.B);
}

// ExtTextOutW with ETO_OPAQUE and no text fills Area with the background colour without needing a
// brush; it leaves that colour set in Dc.
void Fill(HDC Dc, const RECT& Area, COLORREF Color) {
    SetBkColor(Dc, Color);
    ExtTextOutW(Dc, 0, 0, ETO_OPAQUE, &Area, nullptr, 0, nullptr);
}

// A one-pixel outline drawn just inside Area as four thin fills.
void Frame(HDC Dc, const RECT& Area, COLORREF Color) {
    Fill(Dc, {Area.left, Area.top, Area.right, Area.top + 1}, Color);
    Fill(Dc, {Area.left, Area.bottom - 1, Area.right, Area.bottom}, Color);
    Fill(Dc, {Area.left, Area.top, Area.left + 1, Area.bottom}, Color);
    Fill(Dc, {Area.right - 1, Area.top, Area.right, Area.bottom}, Color);
}

} // namespace

bool TTimelineControl::Register(HINSTANCE Instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = Instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_HAND);
    wc.hbrBackground = nullptr; // painted whole
    wc.lpszClassName = TimelineClass;
    // A second registration counts as success, so Register can be called more than once. With no
    // background brush, the class relies on WM_ERASEBKGND and WM_PAINT covering the whole client
    // area.
    return RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND TTimelineControl::Create(HWND Parent, int Id, HINSTANCE Instance) {
    // Passes this as the creation parameter; WndProc binds it to the window on WM_NCCREATE.
    return CreateWindowExW(
        0, TimelineClass, L"Timeline", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP, 0, 0,
        10, 10, Parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), Instance, this);
}

LRESULT CALLBACK TTimelineControl::WndProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
    // Messages that arrive before WM_NCCREATE find no object and go to DefWindowProcW.
    auto* self = reinterpret_cast<TTimelineControl*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
    if (Msg == WM_NCCREATE) {
        self = static_cast<TTimelineControl*>(
            reinterpret_cast<CREATESTRUCTW*>(LParam)->lpCreateParams);
        SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->FHandle = Window;
    }
    if (!self) return DefWindowProcW(Window, Msg, WParam, LParam);
    // Unbinding here leaves FHandle null, so later LayOut calls return early instead of using a
    // destroyed window.
    if (Msg == WM_NCDESTROY) {
        SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
        self->FHandle = nullptr;
        return DefWindowProcW(Window, Msg, WParam, LParam);
    }
    return self->HandleMessage(Msg, WParam, LParam);
}

int TTimelineControl::LineHeight() const {
    // Measures through a window DC on each call, using DEFAULT_GUI_FONT until WM_SETFONT supplies
    // a font.
    HDC dc = GetDC(FHandle);
    HGDIOBJ old = SelectObject(dc, FFont ? FFont : GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(FHandle, dc);
    return tm.tmHeight;
}

int TTimelineControl::PreferredHeight() const {
    const int line = LineHeight();
    // Four text lines of bar height, the strip with its gap, the margins top and bottom, and a
    // label line plus 2. With a 16-pixel line this gives 64 + 2 + 3 + 4 + 16 + 2 = 91.
    return 4 * line + kStripGap + kStripHeight + 2 * kMargin + line + 2;
}

RECT TTimelineControl::PlotRect() const {
    RECT r{};
    GetClientRect(FHandle, &r);
    // The bottom keeps room for the labels, the strip gap and the strip, and each side gives up
    // one extra pixel for the frame Paint draws around the plot. With a 300 x 91 client and a
    // 16-pixel line, this yields left 3, top 3, right 297 and bottom 91 - 2 - 18 - 2 - 3 = 66.
    const int labels = LineHeight() + 2;
    r.left += kMargin + 1;
    r.top += kMargin + 1;
    r.right -= kMargin + 1;
    r.bottom -= kMargin + labels + kStripGap + kStripHeight;
    // A window too small for the margins gets an empty plot rather than an inverted one.
    if (r.bottom < r.top) r.bottom = r.top;
    if (r.right < r.left) r.right = r.left;
    return r;
}

RECT TTimelineControl::BarRect(int Bar) const {
    // An index outside the layout gives an empty rectangle.
    if (Bar < 0 || static_cast<std::size_t>(Bar) >= FLayout.Bars.size()) return {};
    const RECT plot = PlotRect();
    const int width = plot.right - plot.left;
    // Both edges come from BarLeft, the next bar's left edge being this bar's right edge, so
    // neighbours meet without overlap; the max keeps every bar at least one pixel wide.
    const int left = plot.left + FLayout.BarLeft(static_cast<std::size_t>(Bar), width);
    const int right = plot.left + FLayout.BarLeft(static_cast<std::size_t>(Bar) + 1, width);
    return {left, plot.top, std::max(left + 1, right), plot.bottom};
}

int TTimelineControl::CursorBar() const noexcept {
    // INT64_MIN stands for "no cursor"; otherwise the stored time is mapped to whichever bar holds
    // it in the current layout.
    if (FCursorTime == INT64_MIN) return -1;
    return FLayout.BarOf(FCursorTime);
}

void TTimelineControl::SetTimeline(TTimeline Timeline, std::int64_t From, std::int64_t To) {
    FTimeline = std::move(Timeline);
    FFrom = From;
    FTo = To;
    LayOut();
    // Marks the window for a repaint without erasing it, since Paint covers the whole client area.
    if (FHandle) InvalidateRect(FHandle, nullptr, FALSE);
}

void TTimelineControl::LayOut() {
    if (!FHandle) return;
    const RECT plot = PlotRect();
    // The width passed to LayOutTimeline is at least 1, even for a collapsed plot.
    FLayout = LayOutTimeline(FTimeline, std::max<int>(1, plot.right - plot.left), FFrom, FTo);
    const int bar = CursorBar();
    // A new layout can put the cursor time into a different bar, so the window text is rebuilt
    // here.
    SetWindowTextW(FHandle,
                   bar >= 0 ? (L"Timeline: " + Utf8ToWide(TimelineBarText(FLayout, bar))).c_str()
                            : L"Timeline");
}

void TTimelineControl::Paint(HDC Dc) {
    RECT client{};
    GetClientRect(FHandle, &client);
    const bool highContrast = HighContrastOn();
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const COLORREF faceText = GetSysColor(COLOR_BTNTEXT);
    const COLORREF base = GetSysColor(COLOR_WINDOW);
    const COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
    // Focus changes the frame's colour, the cursor tint's strength and whether the cursor bar gets
    // an outline.
    const bool focused = GetFocus() == FHandle;
    Fill(Dc, client, face);
    const RECT plot = PlotRect();
    RECT frame{plot.left - 1, plot.top - 1, plot.right + 1,
               plot.bottom + kStripGap + kStripHeight + 1};
    Fill(Dc, frame, base);
    Frame(Dc, frame, focused ? highlight : BlendColor(text, base, 75));

    HGDIOBJ oldFont = SelectObject(Dc, FFont ? FFont : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(Dc, TRANSPARENT);
    // A Peak of zero means no bar has messages; returning here also keeps the division at the
    // scale below from dividing by zero.
    if (FLayout.Bars.empty() || FLayout.Peak == 0) {
        SetTextColor(Dc, BlendColor(text, base, 40));
        RECT r = plot;
        DrawTextW(Dc, L"No messages with a time", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        SelectObject(Dc, oldFont);
        return;
    }

    const int cursor = CursorBar();
    if (cursor >= 0) {
        // The chosen bar: a tint behind it and a mark along the top.
        const RECT column = BarRect(cursor);
        Fill(Dc, column, BlendColor(base, highlight, focused ? 35 : 25));
        Fill(Dc, {column.left, column.top, column.right, column.top + 2}, highlight);
    }

    // Bottom to top: errors and worse, warnings, notice and informational, debug.
    struct TBand {
        int First, Last;
        COLORREF Color;
    };
    auto color = [&](int Severity) {
        if (highContrast) return Severity <= 3 ? highlight : text;
        return ColorOf(TimelineColor(Severity, RgbOf(base), RgbOf(text), RgbOf(highlight)));
    };
    // Severities are grouped into four bands, each coloured by one of its severities. In high
    // contrast, only the error band uses the highlight colour.
    const TBand bands[] = {{0, 3, color(3)}, {4, 4, color(4)}, {5, 6, color(6)}, {7, 7, color(7)}};
    const int height = plot.bottom - plot.top;
    // Pixels per message: a plot 60 pixels high with a Peak of 120 gives 0.5.
    const double scale = static_cast<double>(height) / static_cast<double>(FLayout.Peak);
    const int stripTop = plot.bottom + kStripGap;
    for (std::size_t i = 0; i < FLayout.Bars.size(); ++i) {
        const TTimelineBin& bar = FLayout.Bars[i];
        RECT column = BarRect(static_cast<int>(i));
        // Only bars at least four pixels wide give up their right pixel for a gap; narrower bars
        // stay solid.
        if (column.right - column.left >= 4) --column.right; // a gap between bars
        if (bar.Errors() > 0)
            Fill(Dc, {column.left, stripTop, column.right, stripTop + kStripHeight},
                 bands[0].Color);
        if (bar.Total() == 0) continue;
        std::uint64_t below = 0;
        int top = plot.bottom;
        // below is the running count of this band and the ones under it, and y is that total's
        // rounded height. Each band therefore starts where the last ended. With scale 0.5 and a
        // bottom of 66, 10 errors end at 61, and 1 warning more ends at 66 - 6 = 60.
        for (const TBand& band : bands) {
            std::uint64_t count = 0;
            for (int severity = band.First; severity <= band.Last; ++severity)
                count += bar.Counts[static_cast<std::size_t>(severity)];
            if (count == 0) continue;
            below += count;
            int y = plot.bottom - static_cast<int>(static_cast<double>(below) * scale + 0.5);
            // A band whose count rounds to no height is still given one pixel. With scale 0.1, a
            // single message yields y = 66, which is moved to 65; the clamp below then keeps such
            // forced pixels inside the plot.
            if (y >= top) y = top - 1; // every band with messages shows
            y = std::max<int>(y, plot.top);
            if (y < top) Fill(Dc, {column.left, y, column.right, top}, band.Color);
            top = y;
        }
    }
    if (cursor >= 0 && focused) Frame(Dc, BarRect(cursor), highlight);

    // Time labels under the strip, at whole steps.
    const bool days = FLayout.To - FLayout.From > 2 * DaySeconds;
    SIZE sample{};
    GetTextExtentPoint32W(Dc, days ? L"00-00" : L"00:00", 5, &sample);
    const int plotWidth = plot.right - plot.left;
    const int labelWidth = sample.cx + MulDiv(16, sample.cy, 16);
    const std::int64_t step = TimelineLabelStep(FLayout, plotWidth, labelWidth);
    if (step > 0) {
        SetTextColor(Dc, faceText);
        const int labelTop = stripTop + kStripHeight + 2;
        const double perSecond =
            static_cast<double>(plotWidth) / static_cast<double>(FLayout.To - FLayout.From);
        // From + step - 1 rounded down to a whole step is the first whole step not before From.
        // Labels stop at the first one that would run past the client's right edge.
        for (std::int64_t at = FloorTo(FLayout.From + step - 1, step); at < FLayout.To;
             at += step) {
            // The x position is proportional to time: with 600 pixels over 86400 seconds, a label
            // 43200 seconds after From lands 300 pixels into the plot.
            const int x =
                plot.left + static_cast<int>(static_cast<double>(at - FLayout.From) * perSecond);
            const std::wstring label = Utf8ToWide(TimelineLabel(FLayout, at, step));
            SIZE size{};
            GetTextExtentPoint32W(Dc, label.c_str(), static_cast<int>(label.size()), &size);
            if (x + size.cx > client.right) break;
            // A two-pixel tick above each label marks its exact position.
            Fill(Dc, {x, labelTop - 2, x + 1, labelTop}, faceText);
            TextOutW(Dc, x, labelTop, label.c_str(), static_cast<int>(label.size()));
        }
    }
    SelectObject(Dc, oldFont);
}

void TTimelineControl::MoveCursor(int Bar) {
    if (FLayout.Bars.empty()) return;
    // Clamping makes Left on the first bar and Right on the last stay put. The cursor is stored as
    // the bar's start time.
    Bar = std::clamp(Bar, 0, static_cast<int>(FLayout.Bars.size()) - 1);
    FCursorTime = FLayout.Bars[static_cast<std::size_t>(Bar)].Start;
    SetWindowTextW(FHandle, (L"Timeline: " + Utf8ToWide(TimelineBarText(FLayout, Bar))).c_str());
    InvalidateRect(FHandle, nullptr, FALSE);
}

void TTimelineControl::Choose(int Bar) {
    if (Bar < 0 || static_cast<std::size_t>(Bar) >= FLayout.Bars.size()) return;
    const std::int64_t from = FLayout.Bars[static_cast<std::size_t>(Bar)].Start;
    // Sends rather than posts, so the parent has handled TLN_CHOSEN and can read FChosen before
    // this returns. The command ID is the control's own ID.
    FChosen = {from, from + FLayout.BarSeconds};
    SendMessageW(GetParent(FHandle), WM_COMMAND,
                 MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(FHandle)), TLN_CHOSEN),
                 reinterpret_cast<LPARAM>(FHandle));
}

void TTimelineControl::KeyDown(WPARAM Key) {
    const int bars = static_cast<int>(FLayout.Bars.size());
    int cursor = CursorBar();
    // Without a cursor, the newest bar with messages is taken, or bar 0 when none has any. A first
    // Left or Right only places the cursor there without moving it; Home, End, Enter and Space act
    // from that bar. With no bars at all, MoveCursor returns early and Enter does nothing.
    if (cursor < 0 && bars > 0) {
        // The cursor starts on the newest bar with messages.
        cursor = bars - 1;
        while (cursor > 0 && FLayout.Bars[static_cast<std::size_t>(cursor)].Total() == 0)
            --cursor;
        if (Key == VK_LEFT || Key == VK_RIGHT) {
            MoveCursor(cursor);
            return;
        }
    }
    switch (Key) {
    case VK_LEFT:
        MoveCursor(cursor - 1);
        break;
    case VK_RIGHT:
        MoveCursor(cursor + 1);
        break;
    case VK_HOME:
        MoveCursor(0);
        break;
    case VK_END:
        MoveCursor(bars - 1);
        break;
    case VK_RETURN:
    case VK_SPACE:
        if (cursor >= 0) {
            MoveCursor(cursor);
            Choose(cursor);
        }
        break;
    default:
        break;
    }
}

LRESULT TTimelineControl::HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam) {
    switch (Msg) {
    case WM_SETFONT:
        // The font is only borrowed, not deleted here. LayOut follows because the plot's height
        // depends on the font's line height.
        FFont = reinterpret_cast<HFONT>(WParam);
        LayOut();
        if (LOWORD(LParam)) InvalidateRect(FHandle, nullptr, FALSE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(FFont);
    case WM_SIZE:
        LayOut();
        InvalidateRect(FHandle, nullptr, FALSE);
        return 0;
    case WM_ERASEBKGND:
        // Nothing is erased, because WM_PAINT covers the whole client area.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(FHandle, &ps);
        RECT client{};
        GetClientRect(FHandle, &client);
        // Drawn off screen, then copied: no flicker while rows stream in.
        HDC memory = CreateCompatibleDC(dc);
        // The bitmap is made compatible with the window DC, not the memory DC, so it has the
        // screen's colour depth. Its size is at least 1 x 1 so an empty client area still gets a
        // bitmap.
        HBITMAP bitmap = CreateCompatibleBitmap(dc, std::max<LONG>(1, client.right),
                                                std::max<LONG>(1, client.bottom));
        HGDIOBJ old = SelectObject(memory, bitmap);
        Paint(memory);
        BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        EndPaint(FHandle, &ps);
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateRect(FHandle, nullptr, FALSE);
        return 0;
    case WM_GETDLGCODE:
        // Arrow keys and characters come to this window as WM_KEYDOWN instead of serving dialog
        // navigation; Tab is not claimed.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN: {
        SetFocus(FHandle);
        const RECT plot = PlotRect();
        // The x coordinate is made relative to the plot. BarAt gives -1 outside the bars, so such
        // a click only takes the focus.
        const int bar = FLayout.BarAt(GET_X_LPARAM(LParam) - plot.left, plot.right - plot.left);
        if (bar >= 0) {
            MoveCursor(bar);
            Choose(bar);
        }
        return 0;
    }
    case WM_KEYDOWN:
        KeyDown(WParam);
        return 0;
    case WM_SYSCOLORCHANGE:
    case WM_THEMECHANGED:
        InvalidateRect(FHandle, nullptr, FALSE);
        return 0;
    case TLM_GETBARCOUNT:
        return static_cast<LRESULT>(FLayout.Bars.size());
    case TLM_GETBARSPAN: {
        const RECT r = BarRect(static_cast<int>(WParam));
        // The left edge is packed into the low word and the right edge into the high word. An
        // index outside the layout returns 0 for both.
        return MAKELRESULT(r.left, r.right);
    }
    case TLM_GETBARSTART:
    case TLM_GETBARTOTAL:
    case TLM_GETBARERRORS: {
        // WParam is unsigned, so a negative index passed as a WPARAM is huge and also returns -1.
        if (WParam >= FLayout.Bars.size()) return -1;
        const TTimelineBin& bar = FLayout.Bars[WParam];
        if (Msg == TLM_GETBARSTART) return static_cast<LRESULT>(bar.Start);
        return static_cast<LRESULT>(Msg == TLM_GETBARTOTAL ? bar.Total() : bar.Errors());
    }
    case TLM_GETCURSOR:
        // Returns -1 when there is no cursor.
        return CursorBar();
    default:
        return DefWindowProcW(FHandle, Msg, WParam, LParam);
    }
}

} // namespace tessel::win32
