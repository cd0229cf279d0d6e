// Runs tessel_log_writer (built beside the test program) and hands it commands through a
// control folder; see LogWriterMain.cpp for the commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// posix_spawn is handed this, so the writer starts with the test's own environment.
extern char** environ;
#endif

namespace tessel::testing {

// The folder holding the running test program: GetModuleFileNameW on Windows, otherwise the
// /proc/self/exe link.
inline std::filesystem::path TestProgramFolder() {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, n)).parent_path();
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

// Each byte becomes two lowercase digits, high half first (0xA5 gives "a5"), so any bytes,
// newlines and zeros included, fit in a one-line command.
inline std::string ToHex(std::string_view Bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : Bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Starts the writer when constructed and hands it commands one at a time as numbered files. It
// asks the writer to quit when destroyed and kills it if it is still there.
class TWriterProcess {
public:
    explicit TWriterProcess(std::filesystem::path ControlFolder)
        : FControl(std::move(ControlFolder)) {
        // The folder is created before the writer starts, so it exists when the writer looks for
        // commands; a failed start throws std::runtime_error.
        std::filesystem::create_directories(FControl);
        std::filesystem::path program = TestProgramFolder() / "tessel_log_writer";
#ifdef _WIN32
        program += ".exe";
        std::wstring commandLine =
            L"\"" + program.wstring() + L"\" \"" + FControl.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                            nullptr, nullptr, &startup, &info))
            throw std::runtime_error("cannot start " + program.string());
        // Only the process handle is kept, for Running and Wait; the thread handle is not needed.
        CloseHandle(info.hThread);
        FProcess = info.hProcess;
#else
        const std::string programText = program.string();
        const std::string controlText = FControl.string();
        char* argv[] = {const_cast<char*>(programText.c_str()),
                        const_cast<char*>(controlText.c_str()), nullptr};
        // argv points into programText and controlText, which stay alive until posix_spawn has
        // returned.
        if (posix_spawn(&FPid, programText.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " + programText);
#endif
    }

    ~TWriterProcess() {
        // A destructor must not throw, so a failed quit is swallowed; Stop then ends the writer by
        // force.
        try {
            if (Running()) Command("quit");
        } catch (...) {
        }
        // After a quit that was answered, Wait has already cleared the handle or pid, so Stop does
        // nothing.
        Stop();
    }

    TWriterProcess(const TWriterProcess&) = delete;
    TWriterProcess& operator=(const TWriterProcess&) = delete;

    // Sends one command and waits (generously) for its answer: "ok" or "error <text>".
    std::string Command(const std::string& Text) {
        // Commands are numbered from 1, so each has its own cmd and ack file and an old answer is
        // never read for a new command.
        const int n = ++FCount;
        const auto name = std::to_string(n);
        {
            std::ofstream out(FControl / ("cmd." + name + ".tmp"), std::ios::binary);
            out << Text;
        }
        // The command is written under a .tmp name and then renamed, so it appears under its final
        // name only once it is complete.
        std::filesystem::rename(FControl / ("cmd." + name + ".tmp"), FControl / ("cmd." + name));
        const auto ack = FControl / ("ack." + name);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // An answer is never empty; until one can be read whole, keep waiting.
        std::string answer;
        for (;;) {
            if (std::filesystem::exists(ack)) {
                std::ifstream in(ack, std::ios::binary);
                std::ostringstream text;
                text << in.rdbuf();
                answer = text.str();
                // An ack that exists but reads empty may still be being written, so polling goes
                // on.
                if (!answer.empty()) break;
            }
            // After 60 seconds without an answer the command throws.
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("writer did not answer: " + Text);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // After quit the process is waited for, so it is reaped before the object is gone.
        if (Text == "quit") Wait();
        return answer;
    }

    std::string Open(const std::filesystem::path& Path) {
        return Command("open " + Utf8(Path));
    }
    std::string Write(std::string_view Bytes) {
        return Command("write " + ToHex(Bytes));
    }
    std::string Truncate() {
        return Command("truncate");
    }
    std::string Replace(std::string_view Bytes) {
        return Command("replace " + ToHex(Bytes));
    }
    std::string Close() {
        return Command("close");
    }
    // Stamps later changes from this UTC time (100 ns ticks since 1601) on, 1 ms apart.
    std::string StampFrom(std::int64_t FileTime) {
        // Subtracting the ticks from 1601 to 1970 and dividing by 10 turns the time into
        // microseconds since 1970.
        return Command("stamp " + std::to_string((FileTime - 116'444'736'000'000'000) / 10));
    }
    std::string Delete(const std::filesystem::path& Path) {
        return Command("delete " + Utf8(Path));
    }

private:
    static std::string Utf8(const std::filesystem::path& Path) {
        // u8string yields char8_t text, which is copied byte for byte into a std::string.
        const auto text = Path.u8string();
        return std::string(text.begin(), text.end());
    }

    bool Running() const {
#ifdef _WIN32
        return FProcess && WaitForSingleObject(FProcess, 0) == WAIT_TIMEOUT;
#else
        // On POSIX this only tells whether a pid is still held, not whether the process is still
        // alive.
        return FPid > 0;
#endif
    }

    void Wait() {
#ifdef _WIN32
        if (FProcess) {
            // It waits at most 60 seconds, then closes the handle either way.
            WaitForSingleObject(FProcess, 60000);
            CloseHandle(FProcess);
            FProcess = nullptr;
        }
#else
        if (FPid > 0) {
            int status = 0;
            // waitpid reaps the child, and clearing the pid makes later Running, Wait and Stop
            // calls do nothing.
            waitpid(FPid, &status, 0);
            FPid = 0;
        }
#endif
    }

    // Ends the writer by its own id when it did not quit.
    void Stop() {
#ifdef _WIN32
        if (FProcess) {
            TerminateProcess(FProcess, 1);
            Wait();
        }
#else
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            Wait();
        }
#endif
    }

    std::filesystem::path FControl;
    // The number of the last command sent.
    int FCount = 0;
#ifdef _WIN32
    HANDLE FProcess = nullptr;
#else
    pid_t FPid = 0;
#endif
};

} // namespace tessel::testing
