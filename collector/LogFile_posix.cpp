#ifdef _WIN32
#error "LogFile_posix.cpp is for POSIX systems; Windows builds LogFile_win32.cpp"
#endif
#include "LogFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

namespace {

[[noreturn]] void Raise(const char* What, const std::filesystem::path& Path, int Code) {
    RaiseFileError(What, Path, static_cast<unsigned long>(Code));
}

// Opens Path for reading and writing and takes the collector's lock on it. A new file is 0640:
// readable by the service's group (adm), by nobody else.
int OpenLocked(const std::filesystem::path& Path, int Flags, const char* What) {
    const int fd = ::open(Path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | Flags, 0640);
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
    // O_APPEND: at the file's end as it is now, even if another program has cut it.
    do {
        n = ::write(fd, Bytes.data(), Bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(Bytes.size())) {
        FPosition += n;
        return;
    }
    const int err = n < 0 ? errno : ENOSPC;
    // A short write (disk full) would leave a torn line: take the part back. It ends the file,
    // which may have been cut meanwhile, so it is measured from the end, not from FPosition.
    struct stat st {};
    if (n > 0 && ::fstat(fd, &st) == 0 && st.st_size >= n && ::ftruncate(fd, st.st_size - n) != 0) {
        // Nothing more to do: the error below is what counts.
    }
    Raise("Stream write error", FPath, err);
}

bool TLogFileStream::CheckCut() noexcept {
    struct stat st {};
    if (::fstat(static_cast<int>(FHandle), &st) != 0 || st.st_size >= FPosition) return false;
    // Every write since the cut went to the new end already (O_APPEND).
    FPosition = st.st_size;
    return true;
}

TLogFileStream::TPlace TLogFileStream::Place() const noexcept {
    struct stat open {
    }, named{};
    if (::fstat(static_cast<int>(FHandle), &open) != 0) return TPlace::fpAtPath; // cannot tell
    if (open.st_nlink == 0) return TPlace::fpRemoved;
    if (::stat(FPath.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
        named.st_ino != open.st_ino)
        return TPlace::fpMoved;
    return TPlace::fpAtPath;
}

std::string TLogFileStream::ReadBack(std::int64_t Offset) const {
    std::string bytes(static_cast<std::size_t>(FPosition - Offset), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(static_cast<int>(FHandle), bytes.data() + done,
                                  bytes.size() - done, Offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Raise("Cannot read file", FPath, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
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
