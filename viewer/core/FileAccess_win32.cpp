/*
 * Windows side of the file operations. Every open goes through CreateFileW with the wide path, and
 * every failure raises through RaiseFileError with the GetLastError code. A file's identity is its
 * volume serial number plus its 64-bit file index. TLogStream opens with full sharing, and
 * TFileWriter creates or truncates the file while letting others only read it. DeleteLogFiles
 * tries each file once and reports the ones that stayed.
 */
#ifndef _WIN32
#error "FileAccess_win32.cpp is for Windows; other systems build FileAccess_posix.cpp"
#endif
#include "FileAccess.h"
#include "WinText.h"

#include <windows.h>

#include <string>

namespace tessel {

namespace {

[[noreturn]] void Raise(const char* What, const std::filesystem::path& Path, DWORD Error) {
    RaiseFileError(What, Path, Error);
}

// Joins the two 32-bit halves of the index: high 1 and low 5 give 0x100000005.
TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& Info) {
    return {Info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow};
}

} // namespace

// A missing file or a missing folder on the way gives pkNone; any other failure raises. A folder
// gives pkFolder and leaves Identity as it was.
TPathKind GetPathIdentity(const std::filesystem::path& Path, TFileIdentity& Identity) {
    // Attributes only: no sharing conflict with any holder of the file; backup semantics
    // open a folder too.
    HANDLE h = CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return TPathKind::pkNone;
        Raise("Cannot read file", Path, err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    // Read before CloseHandle, which may set the thread's last error again.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) Raise("Cannot read file", Path, err);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return TPathKind::pkFolder;
    Identity = IdentityOf(info);
    return TPathKind::pkFile;
}

TLogStream::TLogStream(const std::filesystem::path& Path) : FPath(Path) {
    // Full sharing: the collector keeps writing, and may switch and delete the file.
    FHandle = CreateFileW(Path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Nothing is open on failure, and since the constructor raises, the destructor never runs.
    if (FHandle == INVALID_HANDLE_VALUE) Raise("Cannot open file", Path, GetLastError());
}

TLogStream::~TLogStream() {
    CloseHandle(FHandle);
}

std::int64_t TLogStream::Size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(FHandle, &size)) Raise("Cannot read file", FPath, GetLastError());
    return size.QuadPart;
}

TFileIdentity TLogStream::Identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(FHandle, &info))
        Raise("Cannot read file", FPath, GetLastError());
    return IdentityOf(info);
}

void TLogStream::Seek(std::int64_t Offset) {
    LARGE_INTEGER to{};
    to.QuadPart = Offset;
    // The new position is not wanted back, so its pointer is null.
    if (!SetFilePointerEx(FHandle, to, nullptr, FILE_BEGIN))
        Raise("Cannot read file", FPath, GetLastError());
}

// ReadFile takes a DWORD count, so one call asks for at most 0x40000000 bytes (1 GiB), and the
// caller loops for more. A successful read of 0 bytes is the end of the file.
std::size_t TLogStream::Read(char* Buffer, std::size_t Count) {
    DWORD got = 0;
    const DWORD want = Count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(Count);
    if (!ReadFile(FHandle, Buffer, want, &got, nullptr))
        Raise("Cannot read file", FPath, GetLastError());
    return got;
}

TFileWriter::TFileWriter(const std::filesystem::path& Path) : FPath(Path) {
    // CREATE_ALWAYS truncates an existing file. Other processes may read it meanwhile, but not
    // write or delete it.
    FHandle = CreateFileW(Path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FHandle == INVALID_HANDLE_VALUE) Raise("Cannot create file", Path, GetLastError());
}

TFileWriter::~TFileWriter() {
    Close();
}

// Writes in chunks of at most 1 GiB and removes only the bytes WriteFile reports as done, so a
// partial write is carried on from where it stopped.
void TFileWriter::Write(std::string_view Bytes) {
    while (!Bytes.empty()) {
        const DWORD want =
            Bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(Bytes.size());
        DWORD done = 0;
        if (!WriteFile(FHandle, Bytes.data(), want, &done, nullptr))
            Raise("Cannot write file", FPath, GetLastError());
        Bytes.remove_prefix(done);
    }
}

// Closing twice is harmless: the handle is marked invalid, so the destructor does not close it
// again after an explicit Close.
void TFileWriter::Close() noexcept {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
    FHandle = INVALID_HANDLE_VALUE;
}

// A path that is already gone gives no entry. If its attributes cannot be read for another reason,
// the entry is still labelled "Cannot delete file".
std::vector<TUndeletedFile> DeleteLogFiles(const std::vector<std::filesystem::path>& Files) {
    std::vector<TUndeletedFile> stayed;
    for (const std::filesystem::path& path : Files) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD err = GetLastError();
            if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
                stayed.push_back({path, "Cannot delete file", err, false});
            continue;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // Each deletion on its own; one that fails (held open, read-only, no right) stays.
        if (DeleteFileW(path.c_str())) continue;
        const DWORD err = GetLastError();
        // A file that vanished between the attribute check and the deletion counts as deleted. A
        // sharing violation marks the file as held by another process.
        if (err != ERROR_FILE_NOT_FOUND)
            stayed.push_back({path, "Cannot delete file", err, err == ERROR_SHARING_VIOLATION});
    }
    return stayed;
}

} // namespace tessel
