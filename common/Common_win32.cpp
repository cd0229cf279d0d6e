/*
 * Asks the shell for the common application-data folder, and reads or sets a file's size and
 * last-write time. FILETIME already counts 100 ns ticks since 1601, so times pass through without
 * conversion; the two 32-bit halves are only joined or split.
 */
#ifndef _WIN32
#error "Common_win32.cpp is for Windows; other systems build Common_posix.cpp"
#endif
#include "Common.h"

#include "SystemError.h"

#include <windows.h>

#include <shlobj.h>

namespace tessel {

std::filesystem::path GetSpecialFolderPath(int Csidl) {
    PIDLIST_ABSOLUTE pidl = nullptr;
    // A failed lookup gives an empty path. A PIDL from a successful lookup is freed with
    // CoTaskMemFree whether or not it converts to a path.
    if (FAILED(SHGetSpecialFolderLocation(nullptr, Csidl, &pidl))) return {};
    wchar_t buffer[MAX_PATH] = {};
    std::wstring path;
    if (SHGetPathFromIDListW(pidl, buffer)) path = buffer;
    CoTaskMemFree(pidl);
    // A backslash is added so names can be appended directly, and an empty result stays empty.
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    return path;
}

namespace {

[[noreturn]] void RaiseLastError(const char* What, const std::filesystem::path& Path) {
    RaiseFileError(What, Path, GetLastError());
}

} // namespace

bool GetFileStamp(const std::filesystem::path& Path, TFileStamp& Stamp) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD err = GetLastError();
        // A missing file, or a missing folder on the way, counts as absent; every other error
        // raises.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
        RaiseFileError("Cannot read file", Path, err);
    }
    Stamp.Size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    Stamp.ModTime = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
    return true;
}

void SetFileModTime(const std::filesystem::path& Path, TFileTime ModTime) {
    // FILE_WRITE_ATTRIBUTES is all SetFileTime needs, backup semantics lets a directory be opened
    // as well, and the share flags let other holders keep the file open.
    HANDLE h = CreateFileW(Path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) RaiseLastError("Cannot set the time of file", Path);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ModTime & 0xFFFFFFFF);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ModTime) >> 32);
    const BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
    // The error is read before CloseHandle can overwrite it.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) RaiseFileError("Cannot set the time of file", Path, err);
}

} // namespace tessel
