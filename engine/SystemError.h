// The system's own text for an error code, and the one shape of a file error:
//     <what> "<path>". <system text>
// for example: Cannot create file "/var/lib/Corvane/Tessel/Tessel.1.log". Permission denied
//
// Text: UTF-8.
#pragma once

#include "Exceptions.h"

#include <filesystem>
#include <string>

namespace tessel {

// POSIX: strerror_r for an errno value. Windows: FormatMessageW for a Win32 error or an
// HRESULT, without the trailing line break and full stop.
std::string SystemErrorText(unsigned long Code);

// A file or folder could not be opened, created, read, written, renamed or deleted.
class EFileError : public Exception {
public:
    using Exception::Exception;
};

// The path as UTF-8 text.
std::string PathText(const std::filesystem::path& Path);

std::string FileErrorText(const char* What, const std::filesystem::path& Path, unsigned long Code);

[[noreturn]] void RaiseFileError(const char* What, const std::filesystem::path& Path,
                                 unsigned long Code);

} // namespace tessel
