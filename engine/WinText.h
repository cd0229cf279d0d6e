// UTF-8 <-> UTF-16 at the Windows API edge, and the system's text for an error code.
#pragma once
#ifdef _WIN32

#include "SystemError.h"

#include <string>
#include <string_view>

namespace tessel {

std::wstring Utf8ToWide(std::string_view Text);
std::string WideToUtf8(std::wstring_view Text);

} // namespace tessel

#endif
