/*
 * Resolves the common data folder from TESSEL_COMMON_APPDATA or /var/lib/. Reads and sets file
 * sizes and modification times through stat and utimensat, converting between Unix seconds and 100
 * ns ticks since 1601.
 */
#ifdef _WIN32
#error "Common_posix.cpp is for POSIX systems; Windows builds Common_win32.cpp"
#endif
#include "Common.h"

#include "SystemError.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace tessel {

namespace {
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
}

std::filesystem::path GetSpecialFolderPath(int Csidl) {
    // Any other folder id gives an empty path.
    if (Csidl != CSIDL_COMMON_APPDATA_FOLDER) return {};
    const char* over = std::getenv("TESSEL_COMMON_APPDATA");
    std::string path = (over && *over) ? over : "/var/lib/";
    // path is never empty here, so back() is valid, and the trailing slash matches the Windows
    // result.
    if (path.back() != '/') path += '/';
    return path;
}

bool GetFileStamp(const std::filesystem::path& Path, TFileStamp& Stamp) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) {
        // A missing file, or a path through a non-directory, counts as absent; every other error
        // raises.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        RaiseFileError("Cannot read file", Path, static_cast<unsigned long>(errno));
    }
    Stamp.Size = static_cast<std::int64_t>(st.st_size);
    // Example: 1 s after 1970 with 0 ns gives 10,000,000 + 116,444,736,000,000,000 ticks.
    Stamp.ModTime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 +
                    st.st_mtim.tv_nsec / 100 + kUnixEpochTicks;
    return true;
}

void SetFileModTime(const std::filesystem::path& Path, TFileTime ModTime) {
    const std::int64_t ticks = ModTime - kUnixEpochTicks;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time unchanged, so only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ticks / 10'000'000);
    times[1].tv_nsec = static_cast<long>((ticks % 10'000'000) * 100);
    if (::utimensat(AT_FDCWD, Path.c_str(), times, 0) != 0)
        RaiseFileError("Cannot set the time of file", Path, static_cast<unsigned long>(errno));
}

} // namespace tessel
