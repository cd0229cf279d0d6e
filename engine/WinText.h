// UTF-8 <-> UTF-16 at the Windows API edge, and the system's text for an error code.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

namespace tessel {

std::wstring Utf8ToWide(std::string_view Text);
std::string WideToUtf8(std::wstring_view Text);
// FormatMessageW's text for a Win32 error or HRESULT, without the trailing line break.
std::string SystemErrorText(unsigned long Code);

} // namespace tessel

#endif
