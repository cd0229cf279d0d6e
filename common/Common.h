// Unit Common: where the log store lives, how its files are named, and the few file facts
// (size, last-write time) that the collector and the viewer both need.
//
// Text: paths are std::filesystem::path (UTF-16 on Windows, bytes elsewhere).
#pragma once

#include "Clock.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessel {

// The shell's identifier of the machine-wide application-data folder.
inline constexpr int CSIDL_COMMON_APPDATA_FOLDER = 35;

// The folder's path ending in a path separator, or an empty path when it cannot be resolved.
// Windows asks the shell. Elsewhere only the common application-data folder is known: the
// environment variable TESSEL_COMMON_APPDATA when set (tests, unprivileged runs), else /var/lib/.
std::filesystem::path GetSpecialFolderPath(int Csidl);

// <common application data>\Corvane\Tessel\, ending in a separator. An unresolvable base
// gives the folder directly under the root of the current drive (Windows) or of "/".
std::filesystem::path LogStoreFolder();

// "Tessel.<d>.log"
std::string LogFileName(int DayOfWeek);
std::filesystem::path LogFilePath(int DayOfWeek);

// ISO weekday (1 = Monday ... 7 = Sunday) of a local date and time.
int DayOfWeek(const TLocalDateTime& When) noexcept;

inline bool SameDate(const TLocalDateTime& A, const TLocalDateTime& B) noexcept {
    return A.Year == B.Year && A.Month == B.Month && A.Day == B.Day;
}

// File times are UTC, in 100 ns ticks since 1601-01-01 (the Windows FILETIME scale).
using TFileTime = std::int64_t;

struct TFileStamp {
    std::int64_t Size = 0;
    TFileTime ModTime = 0; // last write, UTC
};

// False when nothing exists at the path; raises EFileError (SystemError.h) on other failures.
bool GetFileStamp(const std::filesystem::path& Path, TFileStamp& Stamp);

// Sets a file's last-write time; raises EFileError on failure.
void SetFileModTime(const std::filesystem::path& Path, TFileTime ModTime);

// Conversions between UTC file times and local date-times under the current zone rules.
TLocalDateTime FileTimeToLocal(TFileTime Time);
TFileTime LocalToFileTime(const TLocalDateTime& When);

} // namespace tessel
