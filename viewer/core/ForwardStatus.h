// What the collector's forwarder says about itself, for the status bar beside the service
// state: "forwarding: lag 2 s", "forwarding: no answer from <url> for 5 min, 1.2M waiting".
//
// The forwarder rewrites a small status file (<store folder>/Forward/status.txt, key=value
// lines) once a second while it runs. Nothing is shown when there is no such file (forwarding
// off), when it is not the forwarder's, or when it has not been rewritten for a while (the
// collector stopped, or runs without forwarding now). A URL in the text is shown without a
// user name or password, whatever the file says.
//
// Text: UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessel {

struct TForwardView {
    std::string Text;     // empty: nothing to show
    bool Failing = false; // the forwarder's last try failed
    friend bool operator==(const TForwardView&, const TForwardView&) = default;
};

// A status file older than this (by its own time stamp) is not shown.
inline constexpr std::int64_t kForwardStatusStaleSeconds = 15;

// The view of a status file's contents at NowUnix (seconds since 1970 UTC).
TForwardView ForwardViewOf(std::string_view FileText, std::int64_t NowUnix);

// Text with the user name and password taken out of every URL in it ("http://u:p@h/" becomes
// "http://h/"), and the values of user and password query parameters too.
std::string WithoutUrlSecrets(std::string_view Text);

// The status file of the store in Folder, read at most once a second.
class TForwardStatus {
public:
    explicit TForwardStatus(std::filesystem::path StoreFolder);

    // Reads the file again when a second has passed since the last read; true when the view
    // changed. Never raises: a file that cannot be read shows nothing.
    bool Refresh(std::int64_t NowUnix,
                 std::chrono::steady_clock::time_point Ticks = std::chrono::steady_clock::now());
    const TForwardView& View() const noexcept { return FView; }

private:
    std::filesystem::path FFile;
    std::chrono::steady_clock::time_point FLastRead{};
    bool FRead = false;
    TForwardView FView;
};

} // namespace tessel
