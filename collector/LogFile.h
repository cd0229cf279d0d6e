// The log store's open file: read and write access, others may only read it (Windows share
// mode FILE_SHARE_READ; elsewhere an exclusive advisory flock that other collectors respect).
// Each Write is one system call at the file's end, wherever that is now; a write that fails
// leaves the file as it was before.
//
// A file cut short by another program (logrotate's copytruncate) therefore never gets a hole
// of NUL bytes: elsewhere than Windows the file is opened for appending (O_APPEND), so every
// write lands at its current end; Windows lets nobody else write the file while it is open.
//
// Text: paths are std::filesystem::path; data are bytes.
#pragma once

#include "SystemError.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessel {

class TLogFileStream {
public:
    enum class TOpenMode { omCreate, omAppend };

    // omCreate replaces whatever stands at Path by an empty file; omAppend opens an existing
    // file and moves to its end. Raises EFileError (SystemError.h).
    TLogFileStream(const std::filesystem::path& Path, TOpenMode Mode);
    ~TLogFileStream();
    TLogFileStream(const TLogFileStream&) = delete;
    TLogFileStream& operator=(const TLogFileStream&) = delete;

    // The end of the file as this stream wrote it; after a cut by another program it is too
    // high until CheckCut.
    std::int64_t Position() const noexcept { return FPosition; }
    // Whether the file is now shorter than Position (cut by another program); then writing
    // goes on at its new end, which becomes Position. Cannot tell: false.
    bool CheckCut() noexcept;
    // Appends the bytes with one system call; on failure the file is cut back to where it
    // stood and EFileError "Stream write error "<path>". <system text>" is raised.
    void Write(std::string_view Bytes);

    // Where the open file stands now. Windows never lets it go while it is open (no delete
    // sharing), so there it is always fpAtPath.
    enum class TPlace { fpAtPath, fpRemoved, fpMoved };
    TPlace Place() const noexcept;
    // The bytes written from Offset to the end (what to save from a removed file).
    std::string ReadBack(std::int64_t Offset) const;

    // Deletes a file; fails while another process holds it open without delete sharing
    // (elsewhere: while another collector holds its lock).
    static void Delete(const std::filesystem::path& Path);

private:
    std::filesystem::path FPath;
    std::intptr_t FHandle;
    std::int64_t FPosition = 0;
};

} // namespace tessel
