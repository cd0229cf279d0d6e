// Unit GoToTime: the small dialog behind Ctrl+G that asks for a time (or a date and time)
// to go to; the core reads the text and selects the row.
//
// Text: UTF-16 (the core's UTF-8 is converted by the caller).
#pragma once

#include <windows.h>

#include <string>

namespace tessel::win32 {

// Control identifiers of the dialog's parts.
enum : int {
    idGoToTimePrompt = 301,
    idGoToTimeText = 302,
};

class TGoToTimeForm {
public:
    // Asks modally over Owner, under Caption, with Prompt above a one-line box holding Text
    // (all selected). True and the box's text in Text for OK or Enter; false for Cancel or
    // Esc.
    static bool ShowForm(HWND Owner, const std::wstring& Caption, const std::wstring& Prompt,
                         std::wstring& Text);
};

} // namespace tessel::win32
