/*
 * Reads the forward password on POSIX systems and gives the host name. The password file is
 * refused unless it is a regular file that grants group and others no permission at all.
 */
#ifdef _WIN32
#error "ForwardSettings_posix.cpp is for POSIX systems; Windows builds ForwardSettings_win32.cpp"
#endif
#include "ForwardSettings.h"

#include "SystemError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

std::string ReadPasswordFile(const std::string& Path) {
    // With O_NOFOLLOW, open fails on a symbolic link at Path instead of following it. O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw EConfigError(
            "'ForwardPasswordFile': " +
            FileErrorText("Cannot read file", Path, static_cast<unsigned long>(errno)));
    // Closes fd on every way out, including the throws below.
    struct TClose {
        int Fd;
        ~TClose() { ::close(Fd); }
    } closer{fd};
    struct stat st {};
    // fstat checks the opened descriptor itself, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw EConfigError("'ForwardPasswordFile': \"" + Path + "\" is not a regular file");
    // Any group or other bit refuses the file, not only read bits: 0640 and 0601 fail, while 0600
    // and 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw EConfigError("'ForwardPasswordFile': \"" + Path + "\" is open to other users (mode " +
                           mode +
                           "): let only the service's user read it (chmod 0600), then start "
                           "again");
    }
    std::string text;
    char buf[512];
    ssize_t n;
    // The size test comes after each read, so the chunk read once 4096 bytes are held is dropped
    // and the text stays below 4096 + 512 bytes.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096)
        text.append(buf, static_cast<std::size_t>(n));
    if (n < 0)
        throw EConfigError(
            "'ForwardPasswordFile': " +
            FileErrorText("Cannot read file", Path, static_cast<unsigned long>(errno)));
    // Only one line end is dropped: "pw\r\n" and "pw\n" give "pw", but "pw\n\n" gives "pw\n".
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    return text;
}

std::string HostName() {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer leaves a terminating zero even when the name is
    // cut. On failure the name is "localhost".
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

} // namespace tessel
