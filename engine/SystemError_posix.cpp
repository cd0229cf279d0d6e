#ifdef _WIN32
#error "SystemError_posix.cpp is for POSIX systems; Windows builds WinText_win32.cpp"
#endif
#include "SystemError.h"

#include <cstring>

namespace tessel {

std::string SystemErrorText(unsigned long Code) {
    char buf[256];
    // The GNU form returns the text, which need not be in buf.
    return strerror_r(static_cast<int>(Code), buf, sizeof buf);
}

} // namespace tessel
