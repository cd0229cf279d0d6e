// A fresh, unique temporary folder per test, removed when the object goes.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define TESSEL_GETPID _getpid
#else
#include <unistd.h>
#define TESSEL_GETPID getpid
#endif

namespace tessel::testing {

class TTempDir {
public:
    // The name joins the prefix, the process id, a per-process counter and steady-clock ticks, for
    // example "tessel-4242-0-<ticks>". The process id separates test processes running at once,
    // and the counter separates folders made within one process.
    explicit TTempDir(const std::string& Prefix = "tessel") {
        static std::atomic<unsigned> counter{0};
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        FPath = std::filesystem::temp_directory_path() /
                (Prefix + "-" + std::to_string(TESSEL_GETPID()) + "-" + std::to_string(counter++) +
                 "-" + std::to_string(ticks));
        std::filesystem::create_directories(FPath);
    }
    // Passing an error_code keeps the destructor from throwing; a folder that cannot be removed is
    // left behind.
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    // Copying is deleted so that only one object removes the folder.
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const noexcept { return FPath; }

private:
    std::filesystem::path FPath;
};

} // namespace tessel::testing
