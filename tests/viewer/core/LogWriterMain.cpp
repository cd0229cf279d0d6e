// tessel_log_writer: a separate process that writes a log file the way the collector does,
// step by step on command, so the tail reader can be tested against a real writer.
//
// Usage: tessel_log_writer <control folder>
// The test drops command files cmd.1, cmd.2, ... into the folder; each holds one command:
//   open <path>        open or create the file as the collector does (writer's share mode:
//                      others may read only; on POSIX an flock lock) and go to its end
//   write <hex bytes>  append the bytes
//   truncate           cut the open file to size 0
//   replace <hex>      put a new file with these bytes in place of the open one, reopen it
//   close              close the open file
//   delete <path>      delete a file (after closing it when it is the open one)
//   stamp <us>         from now on stamp changes with this time (microseconds since 1970,
//                      UTC) plus 1 ms per change, instead of the clock's time
//   quit               close and end
// After each command the writer drops ack.<n> holding "ok" or "error <text>". Every change
// moves the file's last-write time forward, so two changes never share a time stamp.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string FromHex(const std::string& Hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < Hex.size(); i += 2)
        out += static_cast<char>(std::stoi(Hex.substr(i, 2), nullptr, 16));
    return out;
}

[[noreturn]] void Fail(const std::string& What) {
#ifdef _WIN32
    throw std::runtime_error(What + ": error " + std::to_string(GetLastError()));
#else
    throw std::system_error(errno, std::generic_category(), What);
#endif
}

class TWriter {
public:
    ~TWriter() { Close(); }

    void Open(const fs::path& Path) {
        Close();
        FPath = Path;
#ifdef _WIN32
        FHandle = CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (FHandle == INVALID_HANDLE_VALUE) Fail("open");
        LARGE_INTEGER zero{};
        SetFilePointerEx(FHandle, zero, nullptr, FILE_END);
#else
        FHandle = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (FHandle < 0) Fail("open");
        if (::flock(FHandle, LOCK_EX | LOCK_NB) != 0) Fail("flock");
        ::lseek(FHandle, 0, SEEK_END);
#endif
    }

    void Write(const std::string& Bytes) {
#ifdef _WIN32
        DWORD done = 0;
        if (!WriteFile(FHandle, Bytes.data(), static_cast<DWORD>(Bytes.size()), &done, nullptr))
            Fail("write");
#else
        if (::write(FHandle, Bytes.data(), Bytes.size()) != static_cast<ssize_t>(Bytes.size()))
            Fail("write");
#endif
        Touch();
    }

    void Truncate() {
#ifdef _WIN32
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(FHandle, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(FHandle))
            Fail("truncate");
#else
        if (::ftruncate(FHandle, 0) != 0) Fail("truncate");
        ::lseek(FHandle, 0, SEEK_SET);
#endif
        Touch();
    }

    void Replace(const std::string& Bytes) {
        const fs::path path = FPath;
        const fs::path fresh = path.string() + ".new";
        Close();
        {
            std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
            out << Bytes;
            if (!out) throw std::runtime_error("cannot write " + fresh.string());
        }
#ifdef _WIN32
        if (!MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) Fail("move");
#else
        if (::rename(fresh.c_str(), path.c_str()) != 0) Fail("rename");
#endif
        Open(path);
        Touch();
    }

    void Delete(const fs::path& Path) {
        if (IsOpen() && fs::equivalent(Path, FPath)) Close();
#ifdef _WIN32
        if (!DeleteFileW(Path.c_str())) Fail("delete");
#else
        if (::unlink(Path.c_str()) != 0) Fail("delete");
#endif
    }

    void StampFrom(std::int64_t Microseconds) {
        FLastTouch = Microseconds;
        FFixedStamps = true;
    }

    void Close() {
        if (!IsOpen()) return;
#ifdef _WIN32
        CloseHandle(FHandle);
        FHandle = INVALID_HANDLE_VALUE;
#else
        ::close(FHandle);
        FHandle = -1;
#endif
    }

private:
    bool IsOpen() const {
#ifdef _WIN32
        return FHandle != INVALID_HANDLE_VALUE;
#else
        return FHandle >= 0;
#endif
    }

    // Last-write time := max(now, previous + 1 ms), set through the open handle.
    void Touch() {
        using namespace std::chrono;
        std::int64_t now =
            FFixedStamps
                ? FLastTouch + 1000
                : duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
        if (now <= FLastTouch) now = FLastTouch + 1000;
        FLastTouch = now;
#ifdef _WIN32
        const std::int64_t ticks = now * 10 + 116'444'736'000'000'000;
        FILETIME ft;
        ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
        ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
        if (!SetFileTime(FHandle, nullptr, nullptr, &ft)) Fail("SetFileTime");
#else
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(now / 1'000'000);
        times[1].tv_nsec = static_cast<long>(now % 1'000'000) * 1000;
        if (::futimens(FHandle, times) != 0) Fail("futimens");
#endif
    }

    fs::path FPath;
#ifdef _WIN32
    HANDLE FHandle = INVALID_HANDLE_VALUE;
#else
    int FHandle = -1;
#endif
    std::int64_t FLastTouch = 0;
    bool FFixedStamps = false;
};

fs::path FromUtf8(const std::string& Text) {
    return fs::path(std::u8string(Text.begin(), Text.end()));
}

std::string Slurp(const fs::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Drop(const fs::path& Folder, const std::string& Name, const std::string& Text) {
    const fs::path temp = Folder / (Name + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << Text;
    }
    fs::rename(temp, Folder / Name);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tessel_log_writer <control folder>\n");
        return 2;
    }
    const fs::path control = argv[1];
    TWriter writer;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int n = 1;; ++n) {
        const fs::path command = control / ("cmd." + std::to_string(n));
        while (!fs::exists(command)) {
            if (std::chrono::steady_clock::now() > giveUp) return 3; // the test went away
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A command is never empty; until it can be read whole, keep waiting.
        std::string text = Slurp(command);
        while (text.empty()) {
            if (std::chrono::steady_clock::now() > giveUp) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            text = Slurp(command);
        }
        std::istringstream in(text);
        std::string verb, arg;
        in >> verb;
        std::getline(in >> std::ws, arg);
        std::string answer = "ok";
        try {
            if (verb == "open")
                writer.Open(FromUtf8(arg));
            else if (verb == "write")
                writer.Write(FromHex(arg));
            else if (verb == "truncate")
                writer.Truncate();
            else if (verb == "replace")
                writer.Replace(FromHex(arg));
            else if (verb == "stamp")
                writer.StampFrom(std::stoll(arg));
            else if (verb == "close")
                writer.Close();
            else if (verb == "delete")
                writer.Delete(FromUtf8(arg));
            else if (verb == "quit") {
                writer.Close();
                Drop(control, "ack." + std::to_string(n), answer);
                return 0;
            } else
                answer = "error unknown command " + verb;
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
        }
        Drop(control, "ack." + std::to_string(n), answer);
    }
}
