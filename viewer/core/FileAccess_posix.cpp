#ifdef _WIN32
#error "FileAccess_posix.cpp is for POSIX systems; Windows builds FileAccess_win32.cpp"
#endif
#include "FileAccess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tessel {

namespace {

unsigned long Code(int Error) {
    return static_cast<unsigned long>(Error);
}

[[noreturn]] void Raise(const char* What, const std::filesystem::path& Path, int Error) {
    RaiseFileError(What, Path, Code(Error));
}

} // namespace

TPathKind GetPathIdentity(const std::filesystem::path& Path, TFileIdentity& Identity) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return TPathKind::pkNone;
        Raise("Cannot read file", Path, errno);
    }
    if (S_ISDIR(st.st_mode)) return TPathKind::pkFolder;
    Identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return TPathKind::pkFile;
}

TLogStream::TLogStream(const std::filesystem::path& Path) : FPath(Path) {
    // Read only and never locked: the collector's flock is advisory and readers ignore it.
    FHandle = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (FHandle < 0) Raise("Cannot open file", Path, errno);
    struct stat st {};
    if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(FHandle);
        Raise("Cannot open file", Path, EISDIR);
    }
}

TLogStream::~TLogStream() {
    ::close(FHandle);
}

std::int64_t TLogStream::Size() const {
    struct stat st {};
    if (::fstat(FHandle, &st) != 0) Raise("Cannot read file", FPath, errno);
    return static_cast<std::int64_t>(st.st_size);
}

TFileIdentity TLogStream::Identity() const {
    struct stat st {};
    if (::fstat(FHandle, &st) != 0) Raise("Cannot read file", FPath, errno);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void TLogStream::Seek(std::int64_t Offset) {
    if (::lseek(FHandle, static_cast<off_t>(Offset), SEEK_SET) < 0)
        Raise("Cannot read file", FPath, errno);
}

std::size_t TLogStream::Read(char* Buffer, std::size_t Count) {
    for (;;) {
        const ssize_t n = ::read(FHandle, Buffer, Count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) Raise("Cannot read file", FPath, errno);
    }
}

TFileWriter::TFileWriter(const std::filesystem::path& Path) : FPath(Path) {
    FHandle = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0) Raise("Cannot create file", Path, errno);
}

TFileWriter::~TFileWriter() {
    Close();
}

void TFileWriter::Write(std::string_view Bytes) {
    while (!Bytes.empty()) {
        const ssize_t n = ::write(FHandle, Bytes.data(), Bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            Raise("Cannot write file", FPath, errno);
        }
        Bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TFileWriter::Close() noexcept {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
}

bool IsLockedByWriter(const std::filesystem::path& Path) noexcept {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) return false;
    // The kernel's table of locks is read rather than a lock tried: even a moment's shared
    // lock, taken four times a second, could make a collector starting just then fail to
    // take its own. Lines: "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> ...",
    // waiters marked "->".
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return false;
    bool held = false;
    char line[256];
    while (!held && std::fgets(line, sizeof line, locks)) {
        if (std::strstr(line, "->")) continue;
        int id = 0;
        long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        char kind[16], mode[16], access[16];
        held = std::sscanf(line, "%d: %15s %15s %15s %ld %x:%x:%llu", &id, kind, mode, access, &pid,
                           &devMajor, &devMinor, &inode) == 8 &&
               std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
               devMajor == major(st.st_dev) && devMinor == minor(st.st_dev) &&
               inode == static_cast<unsigned long long>(st.st_ino);
    }
    std::fclose(locks);
    return held;
}

std::vector<TUndeletedFile> DeleteLogFiles(const std::vector<std::filesystem::path>& Files) {
    std::vector<TUndeletedFile> stayed;
    auto stays = [&](const std::filesystem::path& Path, int Error, bool Held) {
        stayed.push_back({Path, "Cannot delete file", Code(Error), Held});
    };
    for (const std::filesystem::path& path : Files) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) stays(path, errno, false);
            continue;
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (S_ISREG(st.st_mode)) {
            // Read-only: no one may write it. Unlinking needs only the folder's permission,
            // so this is checked here, as Windows refuses to delete a read-only file.
            if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
                stays(path, EACCES, false);
                continue;
            }
            // The collector holds its file under an flock lock; a file locked by someone
            // else stays, as a file held open without delete sharing does on Windows.
            const int fd =
                ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (fd >= 0) {
                const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
                ::close(fd);
                if (held) {
                    stays(path, EBUSY, true);
                    continue;
                }
            }
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) stays(path, errno, false);
    }
    return stayed;
}

} // namespace tessel
