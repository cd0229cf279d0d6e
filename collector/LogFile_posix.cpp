#ifdef _WIN32
#error "LogFile_posix.cpp is for POSIX systems; Windows builds LogFile_win32.cpp"
#endif
#include "LogFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tessel {

namespace {

std::string ErrorText(int Code) {
    char buf[256];
    return strerror_r(Code, buf, sizeof buf);
}

[[noreturn]] void Raise(const char* What, const std::filesystem::path& Path, int Code) {
    throw EFileStreamError(std::string(What) + " \"" + Path.string() + "\". " + ErrorText(Code));
}

// Opens Path for reading and writing and takes the collector's lock on it.
int OpenLocked(const std::filesystem::path& Path, int Flags, const char* What) {
    const int fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC | Flags, 0644);
    if (fd < 0) Raise(What, Path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        Raise(What, Path, err);
    }
    return fd;
}

} // namespace

TLogFileStream::TLogFileStream(const std::filesystem::path& Path, TOpenMode Mode) : FPath(Path) {
    if (Mode == TOpenMode::omCreate) {
        // Lock before emptying, so a file another collector writes is never cut.
        const int fd = OpenLocked(Path, O_CREAT, "Cannot create file");
        if (::ftruncate(fd, 0) != 0) {
            const int err = errno;
            ::close(fd);
            Raise("Cannot create file", Path, err);
        }
        FHandle = fd;
        FPosition = 0;
    } else {
        const int fd = OpenLocked(Path, 0, "Cannot open file");
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) {
            const int err = errno;
            ::close(fd);
            Raise("Cannot open file", Path, err);
        }
        FHandle = fd;
        FPosition = end;
    }
}

TLogFileStream::~TLogFileStream() {
    ::close(static_cast<int>(FHandle));
}

void TLogFileStream::Write(std::string_view Bytes) {
    const int fd = static_cast<int>(FHandle);
    ssize_t n;
    // At the known end, without the shared file-position lock that write() takes.
    do {
        n = ::pwrite(fd, Bytes.data(), Bytes.size(), FPosition);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(Bytes.size())) {
        FPosition += n;
        return;
    }
    // A short write (disk full) would leave a torn line: take the part back.
    const int err = n < 0 ? errno : ENOSPC;
    if (::ftruncate(fd, FPosition) != 0) {
        // Nothing more to do: the error below is what counts.
    }
    throw EFileStreamError("Stream write error \"" + FPath.string() + "\". " + ErrorText(err));
}

void TLogFileStream::Delete(const std::filesystem::path& Path) {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        const int err = errno;
        ::close(fd);
        if (locked) Raise("Cannot delete file", Path, err);
    }
    if (::unlink(Path.c_str()) != 0) Raise("Cannot delete file", Path, errno);
}

} // namespace tessel
