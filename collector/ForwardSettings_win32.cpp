/*
 * Reads the forward password on Windows and gives the DNS host name. The file is read only after
 * OtherReaderOf names no other reader in its access list.
 */
#ifndef _WIN32
#error "ForwardSettings_win32.cpp is for Windows; other systems build ForwardSettings_posix.cpp"
#endif
#include "ForwardSettings.h"

#include "SecretFile.h"
#include "SystemError.h"
#include "WinText.h"

#include <windows.h>

#include <fstream>
#include <sstream>

namespace tessel {

std::string ReadPasswordFile(const std::string& Path) {
    const std::wstring wide = Utf8ToWide(Path);
    unsigned long rc = 0;
    // rc receives the error from reading the access list. A nonempty result names an account that
    // may read the file, and that refuses it.
    const std::string reader = OtherReaderOf(wide, rc);
    if (rc != ERROR_SUCCESS)
        throw EConfigError("'ForwardPasswordFile': " +
                           FileErrorText("Cannot read the access list of", Path, rc));
    if (!reader.empty())
        throw EConfigError("'ForwardPasswordFile': \"" + Path + "\" may be read by " + reader +
                           ": only SYSTEM and Administrators may read it (icacls \"" + Path +
                           "\" /inheritance:r /grant SYSTEM:R Administrators:F), then start "
                           "again");
    // The file is opened through the wide form of the UTF-8 path, so non-ASCII paths reach the
    // system unchanged.
    std::ifstream in(std::filesystem::path(wide), std::ios::binary);
    if (!in)
        throw EConfigError("'ForwardPasswordFile': " +
                           FileErrorText("Cannot read file", Path, GetLastError()));
    std::stringstream s;
    // The whole file is read in binary mode, so line ends arrive as written.
    s << in.rdbuf();
    std::string text = s.str();
    // Drops one line end, as on POSIX: "pw\r\n" gives "pw".
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    return text;
}

std::string HostName() {
    wchar_t name[256];
    DWORD size = 256;
    // On entry size is the buffer's capacity in characters. On success it is the length of the
    // name without its terminator, so the view holds exactly the name; on failure the name is
    // "localhost".
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "localhost";
    return WideToUtf8(std::wstring_view(name, size));
}

} // namespace tessel
