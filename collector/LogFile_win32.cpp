#ifndef _WIN32
#error "LogFile_win32.cpp is for Windows; other systems build LogFile_posix.cpp"
#endif
#include "LogFile.h"

#include "WinText.h"

#include <windows.h>

namespace tessel {

namespace {

[[noreturn]] void Raise(const char* What, const std::filesystem::path& Path, DWORD Code) {
    throw EFileStreamError(std::string(What) + " \"" + WideToUtf8(Path.wstring()) + "\". " +
                           SystemErrorText(Code));
}

} // namespace

TLogFileStream::TLogFileStream(const std::filesystem::path& Path, TOpenMode Mode) : FPath(Path) {
    const bool create = Mode == TOpenMode::omCreate;
    HANDLE h = CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        Raise(create ? "Cannot create file" : "Cannot open file", Path, GetLastError());
    LARGE_INTEGER end{};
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
    const BOOL ok = WriteFile(h, Bytes.data(), static_cast<DWORD>(Bytes.size()), &written, nullptr);
    if (ok && written == Bytes.size()) {
        FPosition += written;
        return;
    }
    const DWORD err = ok ? ERROR_DISK_FULL : GetLastError();
    // A short write would leave a torn line: take the part back.
    LARGE_INTEGER pos;
    pos.QuadPart = FPosition;
    if (SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) SetEndOfFile(h);
    throw EFileStreamError("Stream write error \"" + WideToUtf8(FPath.wstring()) + "\". " +
                           SystemErrorText(err));
}

void TLogFileStream::Delete(const std::filesystem::path& Path) {
    if (!DeleteFileW(Path.c_str())) Raise("Cannot delete file", Path, GetLastError());
}

} // namespace tessel
