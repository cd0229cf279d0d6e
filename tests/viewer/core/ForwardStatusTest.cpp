// The forwarding line of the status bar: what a status file shows, when it shows nothing, and
// that no URL in it shows a user name or password.
#include "ForwardStatus.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tessel;
using tessel::testing::TTempDir;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kNow = 1'765'700'000;

std::string File(std::int64_t Time, const std::string& Status, const std::string& State) {
    return "time=" + std::to_string(Time) + "\nstatus=" + Status +
           "\nurl=http://ch.example:8123/\nstate=" + State + "\nwaiting=1200000\n";
}

} // namespace

TEST(ForwardStatusTest, TheStatusLineIsShownWhileTheFileIsFresh) {
    const std::string failing =
        "forwarding: no answer from http://ch.example:8123/ for 5 min, 1.2M waiting";
    struct TCase {
        std::string FileText;
        TForwardView View;
    } cases[] = {
        {File(kNow - 1, "forwarding: lag 2 s", "ok"), {"forwarding: lag 2 s", false}},
        {File(kNow, failing, "failing"), {failing, true}},
        {File(kNow - 15, "forwarding: lag 0 s", "ok"), {"forwarding: lag 0 s", false}},
        // Written with a line end of CR LF, keys in another order.
        {"state=ok\r\nstatus=forwarding: lag 3 s\r\ntime=" + std::to_string(kNow) + "\r\n",
         {"forwarding: lag 3 s", false}},
        // Not rewritten for a while: the collector stopped, or forwards no more.
        {File(kNow - 16, "forwarding: lag 2 s", "ok"), {}},
        // A clock far ahead of the viewer's.
        {File(kNow + 60, "forwarding: lag 2 s", "ok"), {}},
        // No time stamp, a broken one, no status, another file's text, nothing.
        {"status=forwarding: lag 2 s\nstate=ok\n", {}},
        {"time=17657x\nstatus=forwarding: lag 2 s\n", {}},
        {"time=" + std::to_string(kNow) + "\nstate=ok\n", {}},
        {File(kNow, "hello", "ok"), {}},
        {"", {}},
        // Control bytes in the text are blanks in the bar.
        {File(kNow, "forwarding: failing at http://h/ for 2 s, 5 waiting\t(x)", "failing"),
         {"forwarding: failing at http://h/ for 2 s, 5 waiting (x)", true}},
        // A URL with its secrets in it never shows them.
        {File(kNow, "forwarding: no answer from https://writer:pa55@ch.example/ for 2 s, 5 waiting",
              "failing"),
         {"forwarding: no answer from https://ch.example/ for 2 s, 5 waiting", true}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ForwardViewOf(c.FileText, kNow), c.View)
            << c.FileText << "\n-> " << ForwardViewOf(c.FileText, kNow).Text;

    // A very long text is cut at a character's start: here before the "é" at bytes 299-300.
    const std::string head = "forwarding: " + std::string(287, 'x');
    EXPECT_EQ(ForwardViewOf(File(kNow, head + "\xC3\xA9 and more", "failing"), kNow).Text,
              head + "...");
}

TEST(ForwardStatusTest, UrlsLoseTheirUserNamesAndPasswords) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://ch.example:8123/", "http://ch.example:8123/"},
        {"http://writer:pa55@ch.example:8123/", "http://ch.example:8123/"},
        {"https://writer@[::1]:8443/db", "https://[::1]:8443/db"},
        {"http://a:b@c@ch.example/", "http://ch.example/"}, // the last @ ends the user part
        {"http://h/?database=logs&password=pa55", "http://h/?database=logs"},
        {"http://h/?user=w&PASSWORD=pa55&database=logs", "http://h/?database=logs"},
        {"http://h/?password=pa55", "http://h/"},
        {"http://h/?password=pa55#top", "http://h/#top"},
        {"http://h?user=w", "http://h"},
        {"http://u:p@h/?passwords=kept", "http://h/?passwords=kept"},
        {"no answer from http://u:p@one/ and https://v:q@two:1/x?password=z for 2 s",
         "no answer from http://one/ and https://two:1/x for 2 s"},
        {"just text, no URL: user:pa55@host", "just text, no URL: user:pa55@host"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(WithoutUrlSecrets(in), out) << in;
}

TEST(ForwardStatusTest, TheFileIsReadAtMostOnceASecondAndItsGoingShowsNothing) {
    TTempDir dir("forward-status");
    const auto file = dir.Path() / "Forward" / "status.txt";
    TForwardStatus status(dir.Path());
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;

    // Forwarding off: no folder, no file.
    EXPECT_FALSE(status.Refresh(kNow, t0));
    EXPECT_EQ(status.View(), TForwardView{});

    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << File(kNow, "forwarding: lag 1 s", "ok");
    EXPECT_FALSE(status.Refresh(kNow, t0 + 500ms)) << "read again within the second";
    EXPECT_TRUE(status.Refresh(kNow, t0 + 1s));
    EXPECT_EQ(status.View().Text, "forwarding: lag 1 s");

    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << File(kNow + 1, "forwarding: lag 1 s", "ok");
    EXPECT_FALSE(status.Refresh(kNow + 1, t0 + 2s)) << "the same view";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << File(kNow + 2, "forwarding: no answer from http://h/ for 3 s, 70 waiting", "failing");
    EXPECT_TRUE(status.Refresh(kNow + 2, t0 + 3s));
    EXPECT_TRUE(status.View().Failing);

    // The collector stopped: the file stays, but goes stale.
    EXPECT_TRUE(status.Refresh(kNow + 30, t0 + 4s));
    EXPECT_EQ(status.View(), TForwardView{});

    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << File(kNow + 31, "forwarding: lag 0 s", "ok");
    EXPECT_TRUE(status.Refresh(kNow + 31, t0 + 5s));
    std::filesystem::remove(file);
    EXPECT_TRUE(status.Refresh(kNow + 31, t0 + 6s));
    EXPECT_EQ(status.View(), TForwardView{});
}
