// Unit Details: the details view TDetailsForm, one message whole: every field under its
// caption and the line as it stands in the file, in a read-only text box that can be
// selected and copied.
//
// Text: UTF-16 (the core's UTF-8 is converted by the caller).
#pragma once

#include <windows.h>

#include <string>

namespace tessel::win32 {

// Control identifiers of the dialog's parts (the text can be read with WM_GETTEXT).
enum : int {
    idDetailsText = 201,
};

inline constexpr wchar_t DetailsTitle[] = L"Message details";

class TDetailsForm {
public:
    // Shows Text ("Name: value" lines, CR LF ended) modally over Owner; Esc, Enter or Close
    // closes it.
    static void ShowForm(HWND Owner, const std::wstring& Text);
};

} // namespace tessel::win32
