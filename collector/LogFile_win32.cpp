/*
 * Windows implementation of TLogFileStream over a file HANDLE kept in FHandle. Opening with
 * FILE_SHARE_READ alone shuts out other writers and deleters while the stream lives, so Place
 * always answers fpAtPath and CheckCut is only a guard. Writes go through the handle's own file
 * pointer: the constructor sets it at the end, each full write moves it on together with
 * FPosition, and a failed write puts it back at FPosition and cuts the file there.
 */
#ifndef _WIN32
#error "LogFile_win32.cpp is for Windows; other systems build LogFile_posix.cpp"
#endif
#include "LogFile.h"

#include "WinText.h"

#include <windows.h>

namespace tessel {

namespace {

[[noreturn]] void Raise(const char* What, const std::filesystem::path& Path, DWORD Code) {
    RaiseFileError(What, Path, Code);
}

} // namespace

TLogFileStream::TLogFileStream(const std::filesystem::path& Path, TOpenMode Mode) : FPath(Path) {
    const bool create = Mode == TOpenMode::omCreate;
    // CREATE_ALWAYS empties an existing file or makes a new one; OPEN_EXISTING fails when there is
    // none.
    HANDLE h = CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        Raise(create ? "Cannot create file" : "Cannot open file", Path, GetLastError());
    LARGE_INTEGER end{};
    // Also puts the file pointer at the end: 0 for a new file, the current size for omAppend, so
    // the first WriteFile appends.
    if (!SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        Raise("Cannot open file", Path, err);
    }
    FHandle = reinterpret_cast<std::intptr_t>(h);
    FPosition = end.QuadPart;
}

TLogFileStream::~TLogFileStream() {
    CloseHandle(reinterpret_cast<HANDLE>(FHandle));
}

void TLogFileStream::Write(std::string_view Bytes) {
    HANDLE h = reinterpret_cast<HANDLE>(FHandle);
    DWORD written = 0;
    // No OVERLAPPED, so the bytes land at the handle's file pointer, which stands at FPosition
    // after every successful write.
    const BOOL ok = WriteFile(h, Bytes.data(), static_cast<DWORD>(Bytes.size()), &written, nullptr);
    if (ok && written == Bytes.size()) {
        FPosition += written;
        return;
    }
    // Success with fewer bytes than asked is counted as a full disk.
    const DWORD err = ok ? ERROR_DISK_FULL : GetLastError();
    // A short write would leave a torn line: take the part back.
    LARGE_INTEGER pos;
    pos.QuadPart = FPosition;
    // Example: FPosition 100, 40 of 60 bytes written: the pointer goes back to 100 and the end is
    // cut there, so the partial line is gone and the next write starts at 100.
    if (SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) SetEndOfFile(h);
    Raise("Stream write error", FPath, err);
}

bool TLogFileStream::CheckCut() noexcept {
    // The share mode keeps other writers out while the file is open, so this is only a guard:
    // should the file be shorter all the same, the next write goes to its end.
    HANDLE h = reinterpret_cast<HANDLE>(FHandle);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart >= FPosition) return false;
    // Moves the pointer to the new end so the next write leaves no gap.
    if (!SetFilePointerEx(h, size, nullptr, FILE_BEGIN)) return false;
    FPosition = size.QuadPart;
    return true;
}

TLogFileStream::TPlace TLogFileStream::Place() const noexcept {
    return TPlace::fpAtPath;
}

std::string TLogFileStream::ReadBack(std::int64_t Offset) const {
    HANDLE h = reinterpret_cast<HANDLE>(FHandle);
    std::string bytes(static_cast<std::size_t>(FPosition - Offset), '\0');
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(Offset);
    // The 64-bit offset is split into two DWORDs: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.OffsetHigh = static_cast<DWORD>(Offset >> 32);
    DWORD read = 0;
    if (!bytes.empty() && !ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, &at))
        Raise("Cannot read file", FPath, GetLastError());
    // Fewer bytes than asked when the file ends sooner; nothing read when Offset equals FPosition.
    bytes.resize(read);
    return bytes;
}

void TLogFileStream::Delete(const std::filesystem::path& Path) {
    if (!DeleteFileW(Path.c_str())) Raise("Cannot delete file", Path, GetLastError());
}

} // namespace tessel
