// Program entry: switches, desktop guard, installation (Linux: the systemd unit).
#include "Installer.h"
#include "CollectorService.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <cstdlib>
#include <sys/wait.h>
#endif

namespace tessel {
namespace {

TEST(SwitchTest, NeedsASwitchCharacterAndIgnoresCase) {
    const struct {
        std::vector<std::string> Args;
        bool Install;
    } cases[] = {
        {{"/install"}, true},
        {{"-INSTALL"}, true},
        {{"/Install"}, true},
        {{"install"}, false},
        {{"--install"}, false},
        {{"/installx"}, false},
        {{"x", "/silent", "-iNsTaLl"}, true},
        {{}, false},
        {{"\\install"}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.Args)
            joined += a + " ";
        EXPECT_EQ(FindCmdLineSwitch(c.Args, "INSTALL"), c.Install) << joined;
    }
}

TEST(SwitchTest, InstallerTexts) {
    EXPECT_EQ(InstallFailedText("Corvane Tessel Server", "The specified service already exists."),
              "Service \"Corvane Tessel Server\" failed to install with error: \"The specified "
              "service already exists.\"");
    EXPECT_EQ(UninstallFailedText("D", "E"), "Service \"D\" failed to uninstall with error: \"E\"");
}

#ifndef _WIN32
struct TRun {
    int Status;
    std::string Output;
};

// Runs the program with the arguments (words without quotes), stdout and stderr together.
TRun RunProgram(const std::string& Env, const std::string& Args) {
    const std::string command = Env + " '" TESSEL_SERVER_PROGRAM "' " + Args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string ReadText(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DesktopGuardTest, WithoutSwitchTheGuardSpeaksAndFails) {
    for (const char* args : {"", "install", "/bogus"}) {
        const TRun run = RunProgram("", args);
        EXPECT_NE(run.Status, 0) << args;
        EXPECT_EQ(run.Output, std::string(kDesktopErrorText) + "\n") << args;
    }
}

TEST(SystemdUnitTest, QuotesThePathAndStartsInConsoleMode) {
    EXPECT_EQ(SystemdUnitText("/opt/my tessel/Tessel%1$x\"q\\"),
              "[Unit]\n"
              "Description=A simple Tessel Server by Corvane (x64)\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/my tessel/Tessel%%1$$x\\\"q\\\\\" -CONSOLE\n"
              "ExecReload=/bin/kill -HUP $MAINPID\n"
              "Restart=on-failure\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

// The program itself installs and uninstalls, with a stand-in systemctl that records its
// argument vectors.
TEST(SystemdUnitTest, InstallAndUninstallFromTheProgram) {
    testing::TTempDir dir("unit");
    const auto calls = dir.Path() / "calls";
    const auto fake = dir.Path() / "systemctl";
    std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const std::string env = "TESSEL_SYSTEMD_UNIT_DIR='" + dir.Path().string() +
                            "' TESSEL_SYSTEMCTL='" + fake.string() + "'";
    const auto unit = dir.Path() / "TesselServer.service";

    TRun run = RunProgram(env, "/install");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, "Service installed successfully\n");
    EXPECT_EQ(ReadText(unit), SystemdUnitText(std::filesystem::canonical(TESSEL_SERVER_PROGRAM)));
    EXPECT_EQ(ReadText(calls), "daemon-reload\nenable TesselServer.service\n");

    run = RunProgram(env, "-INSTALL");
    EXPECT_NE(run.Status, 0);
    EXPECT_EQ(run.Output, "Service \"Corvane Tessel Server\" failed to install with error: "
                          "\"The specified service already exists.\"\n");

    run = RunProgram(env, "/uninstall /silent");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, "");
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(ReadText(calls), "daemon-reload\nenable TesselServer.service\n"
                               "disable TesselServer.service\ndaemon-reload\n");

    run = RunProgram(env, "/Uninstall");
    EXPECT_NE(run.Status, 0);
    EXPECT_NE(run.Output.find("failed to uninstall with error: "), std::string::npos);
}

TEST(SystemdUnitTest, AFailingSystemctlUndoesTheInstallation) {
    testing::TTempDir dir("unit");
    const std::string env =
        "TESSEL_SYSTEMD_UNIT_DIR='" + dir.Path().string() + "' TESSEL_SYSTEMCTL=/bin/false";
    const TRun run = RunProgram(env, "/install /silent");
    EXPECT_NE(run.Status, 0);
    EXPECT_EQ(run.Output, "Service \"Corvane Tessel Server\" failed to install with error: "
                          "\"/bin/false daemon-reload failed with exit status 1\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "TesselServer.service"));
}

#endif

} // namespace
} // namespace tessel
