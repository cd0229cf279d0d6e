#ifndef _WIN32
#error "FileAccess_win32.cpp is for Windows; other systems build FileAccess_posix.cpp"
#endif
#include "FileAccess.h"

#include <windows.h>

#include <string>

namespace tessel {

namespace {

std::string ToUtf8(const std::wstring& Text) {
    if (Text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The system's own text for an error code, without the trailing line break.
std::string SystemErrorText(DWORD Error) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, Error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "System error " + std::to_string(Error);
    return ToUtf8(text);
}

[[noreturn]] void Raise(const char* What, const std::filesystem::path& Path, DWORD Error) {
    throw EFileError(std::string(What) + " \"" + ToUtf8(Path.wstring()) + "\". " +
                     SystemErrorText(Error));
}

} // namespace

TLogStream::TLogStream(const std::filesystem::path& Path) : FPath(Path) {
    // Full sharing: the collector keeps writing, and may switch and delete the file.
    FHandle = CreateFileW(Path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

void TLogStream::Seek(std::int64_t Offset) {
    LARGE_INTEGER to{};
    to.QuadPart = Offset;
    if (!SetFilePointerEx(FHandle, to, nullptr, FILE_BEGIN))
        Raise("Cannot read file", FPath, GetLastError());
}

std::size_t TLogStream::Read(char* Buffer, std::size_t Count) {
    DWORD got = 0;
    const DWORD want = Count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(Count);
    if (!ReadFile(FHandle, Buffer, want, &got, nullptr))
        Raise("Cannot read file", FPath, GetLastError());
    return got;
}

TFileWriter::TFileWriter(const std::filesystem::path& Path) : FPath(Path) {
    FHandle = CreateFileW(Path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FHandle == INVALID_HANDLE_VALUE) Raise("Cannot create file", Path, GetLastError());
}

TFileWriter::~TFileWriter() {
    Close();
}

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

void TFileWriter::Close() noexcept {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
    FHandle = INVALID_HANDLE_VALUE;
}

void DeleteLogFiles(const std::filesystem::path& Folder) noexcept {
    try {
        const std::wstring folder = Folder.wstring();
        std::wstring prefix = folder;
        if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((prefix + L"*.log").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            // Each deletion on its own; one that fails (held open, read-only, a folder) stays.
            DeleteFileW((prefix + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    } catch (...) {
        // Out of memory while building a name: the remaining files stay.
    }
}

} // namespace tessel
