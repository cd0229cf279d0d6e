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

namespace tessel {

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

// Deletes every entry of Folder matching "*.log"; an entry that cannot be deleted (a file
// held open by the collector, a read-only file, a folder) stays, silently. On POSIX a file
// that another process holds under an flock lock (the collector's today file) counts as
// held open and stays too.
void DeleteLogFiles(const std::filesystem::path& Folder) noexcept;

} // namespace tessel
