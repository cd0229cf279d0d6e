// UTF-8 <-> UTF-16 at the Windows API edge, and the system's text for an error code.
#pragma once
#ifdef _WIN32

#include <string>

namespace tessel {

std::wstring Utf8ToWide(const std::string& Text);
std::string WideToUtf8(const std::wstring& Text);
// FormatMessageW's text for a Win32 error or HRESULT, without the trailing line break.
std::string SystemErrorText(unsigned long Code);

} // namespace tessel

#endif
