// The viewer's few file operations, one implementation per platform: a read-only stream
// that never stands in the collector's way, a plain file writer, and deletion of the log
// files in a folder.
//
// Text: paths are std::filesystem::path; error messages are UTF-8 and carry the system's
// own error text.
#pragma once

#include "SystemError.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tessel {

// Which file a path names: equal identities are the same file, under whatever name.
struct TFileIdentity {
    std::uint64_t Volume = 0; // st_dev, or the volume serial number
    std::uint64_t Index = 0;  // st_ino, or the file index
    friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};

enum class TPathKind { pkNone, pkFile, pkFolder };

// What stands at Path (a symbolic link followed) and, for a file, its identity. Raises
// EFileError "Cannot read file "<path>". <system text>" when the system cannot tell.
TPathKind GetPathIdentity(const std::filesystem::path& Path, TFileIdentity& Identity);

// A file opened for reading with full sharing: on Windows FILE_SHARE_READ | WRITE | DELETE,
// so the collector can go on writing, switch and delete the file while it is open.
class TLogStream {
public:
    // Raises EFileError "Cannot open file "<path>". <system text>".
    explicit TLogStream(const std::filesystem::path& Path);
    ~TLogStream();
    TLogStream(const TLogStream&) = delete;
    TLogStream& operator=(const TLogStream&) = delete;

    std::int64_t Size() const;
    TFileIdentity Identity() const;
    void Seek(std::int64_t Offset);
    // Up to Count bytes into Buffer; 0 at the end of the file.
    std::size_t Read(char* Buffer, std::size_t Count);

private:
    std::filesystem::path FPath;
#ifdef _WIN32
    void* FHandle;
#else
    int FHandle;
#endif
};

// A new file (replacing any file of the name), written straight through.
class TFileWriter {
public:
    // Raises EFileError "Cannot create file "<path>". <system text>".
    explicit TFileWriter(const std::filesystem::path& Path);
    ~TFileWriter();
    TFileWriter(const TFileWriter&) = delete;
    TFileWriter& operator=(const TFileWriter&) = delete;

    void Write(std::string_view Bytes);
    void Close() noexcept;

private:
    std::filesystem::path FPath;
#ifdef _WIN32
    void* FHandle;
#else
    int FHandle;
#endif
};

#ifndef _WIN32
// True when a process holds the file under an exclusive flock lock, as a collector holds
// today's file, also one running in the foreground without the systemd unit. Read from
// Linux's /proc/locks, so no lock is taken; false where that table cannot be read.
bool IsLockedByWriter(const std::filesystem::path& Path) noexcept;
#endif

// A log file that DeleteLogFiles left in place, and why.
struct TUndeletedFile {
    std::filesystem::path Path;
    const char* What;    // "Cannot delete file", or "Cannot read folder" for the folder itself
    unsigned long Error; // errno, or the Win32 error code
    bool Held;           // another process holds the file open (the collector's today file)
};

// Deletes each of Files that is there; folders are passed over. A file that cannot be
// deleted stays and is returned: a read-only file (on POSIX: no write permission bit at all,
// which stops root too, as the read-only attribute does on Windows), a file held open by
// another process (on POSIX: under someone else's flock lock, as the collector holds its
// file), a file the user has no right to delete. A file that is not there gives nothing.
std::vector<TUndeletedFile> DeleteLogFiles(const std::vector<std::filesystem::path>& Files);

} // namespace tessel
