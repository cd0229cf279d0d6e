/*
 * Turns a path into UTF-8 text and builds the file-error message, thrown as EFileError. For
 * example, What "Cannot open file", a path and a code give: Cannot open file "<path>". <system
 * text>.
 */
#include "SystemError.h"

#ifdef _WIN32
#include "WinText.h"
#endif

namespace tessel {

std::string PathText(const std::filesystem::path& Path) {
#ifdef _WIN32
    return WideToUtf8(Path.wstring());
#else
    return Path.string();
#endif
}

std::string FileErrorText(const char* What, const std::filesystem::path& Path, unsigned long Code) {
    return std::string(What) + " \"" + PathText(Path) + "\". " + SystemErrorText(Code);
}

void RaiseFileError(const char* What, const std::filesystem::path& Path, unsigned long Code) {
    throw EFileError(FileErrorText(What, Path, Code));
}

} // namespace tessel
