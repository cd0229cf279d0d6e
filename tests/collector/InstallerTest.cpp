// Program entry: switches, desktop guard, installation (Linux: the systemd unit).
#include "Installer.h"
#include "CollectorService.h"
#include "Common.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#ifndef _WIN32
#include <cstdlib>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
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

TEST(SwitchTest, HelpAndUnknownSwitches) {
    const struct {
        std::vector<std::string> Args;
        bool Help;
        std::optional<std::string> Unknown;
    } cases[] = {
        {{"/help"}, true, {}},
        {{"-HELP"}, true, {}},
        {{"--help"}, true, {}},
        {{"--HeLp"}, true, {}},
        {{"/?"}, true, {}},
        {{"-?"}, true, {}},
        {{"-h"}, true, {}},
        {{"/H"}, true, {}},
        {{"help"}, false, {}},
        {{"---help"}, false, "---help"},
        {{"--h"}, false, "--h"},
        {{"/hel"}, false, "/hel"},
        {{"-?x"}, false, "-?x"},
        {{"/install", "/SILENT", "-console", "/Uninstall"}, false, {}},
        {{"/install", "/silentx"}, false, "/silentx"},
        {{"x", "-"}, false, "-"},
        {{"install", "--"}, false, "--"},
        {{"/opt/tessel"}, false, "/opt/tessel"},
        {{"/bogus", "/help", "/other"}, true, "/bogus"},
        {{}, false, {}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.Args)
            joined += a + " ";
        EXPECT_EQ(HelpRequested(c.Args), c.Help) << joined;
        EXPECT_EQ(FindUnknownSwitch(c.Args), c.Unknown) << joined;
    }
}

TEST(SwitchTest, UsageNamesTheSwitchesThePortAndTheStore) {
    const std::string usage = UsageText();
    const std::string store = reinterpret_cast<const char*>(LogStoreFolder().u8string().c_str());
    for (const std::string& part : {
             std::string("/install [/silent]"),
             std::string("/uninstall [/silent]"),
             std::string("/console"),
             std::string("/help"),
#ifdef _WIN32
             std::string("registry string value HKLM\\Software\\Corvane\\TesselServer\\Port"),
#else
             std::string("/etc/Corvane/TesselServer.conf, line \"Port = <number>\""),
#endif
             "Store: " + store + "Tessel.<d>.log",
         })
        EXPECT_NE(usage.find(part), std::string::npos) << part << "\nin\n" << usage;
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

// Runs the program with the arguments (shell words), stdout and stderr together unless
// Redirect says otherwise.
TRun RunProgram(const std::string& Env, const std::string& Args,
                const std::string& Redirect = "2>&1") {
    const std::string command = Env + " '" TESSEL_SERVER_PROGRAM "' " + Args + " " + Redirect;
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
    // "/bogus" was here until unknown switches got an answer of their own (UsageTest).
    for (const char* args : {"", "install", "/silent", "-SILENT extra"}) {
        const TRun run = RunProgram("", args);
        EXPECT_NE(run.Status, 0) << args;
        // Linux has no Windows service: it names what it has instead.
        EXPECT_EQ(run.Output,
                  "This program runs as a service under systemd: register it with /install (then "
                  "systemctl start TesselServer), or run it in the foreground with -CONSOLE.\n")
            << args;
    }
}

// Help goes to stdout with exit code 0, an unknown switch to stderr with exit code 2; either
// way nothing else happens (the unit folder stays empty).
TEST(UsageTest, TheProgramAnswersHelpAndUnknownSwitches) {
    testing::TTempDir dir("usage");
    const std::string env =
        "TESSEL_SYSTEMD_UNIT_DIR='" + dir.Path().string() + "' TESSEL_SYSTEMCTL=/bin/false";
    const std::string usage = UsageText() + "\n";
    const std::string stdoutOnly = "2>/dev/null", stderrOnly = "2>&1 >/dev/null";
    const struct {
        const char* Args;
        std::string Redirect;
        int Status;
        std::string Output;
    } cases[] = {
        {"--help", stdoutOnly, 0, usage},
        {"'/?'", stdoutOnly, 0, usage},
        {"-H", stdoutOnly, 0, usage},
        {"/install /Help", stdoutOnly, 0, usage},
        {"--help", stderrOnly, 0, ""},
        {"/bogus", stderrOnly, 2, "Unknown switch \"/bogus\".\n" + usage},
        {"/bogus", stdoutOnly, 2, ""},
        {"/install /silentx", stderrOnly, 2, "Unknown switch \"/silentx\".\n" + usage},
        {"/help --verbose", stderrOnly, 2, "Unknown switch \"--verbose\".\n" + usage},
    };
    for (const auto& c : cases) {
        const TRun run = RunProgram(env, c.Args, c.Redirect);
        EXPECT_EQ(run.Status, c.Status) << c.Args << " " << c.Redirect;
        EXPECT_EQ(run.Output, c.Output) << c.Args << " " << c.Redirect;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// The store line names this run's folder.
TEST(UsageTest, TheStoreFollowsTheDataFolder) {
    const TRun run = RunProgram("TESSEL_COMMON_APPDATA=/srv/data/", "/help");
    EXPECT_NE(run.Output.find("\nStore: /srv/data/Corvane/Tessel/Tessel.<d>.log"),
              std::string::npos)
        << run.Output;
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
              "RestartSec=5s\n"
              "LimitNOFILE=4096\n"
              "User=tessel\n"
              "Group=adm\n"
              "SupplementaryGroups=tessel\n"
              "UMask=0027\n"
              "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
              "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
              "NoNewPrivileges=yes\n"
              "ProtectSystem=strict\n"
              "StateDirectory=Corvane/Tessel\n"
              "ProtectHome=yes\n"
              "InaccessiblePaths=-/var/log -/run/log\n"
              "ProtectProc=invisible\n"
              "PrivateTmp=yes\n"
              "PrivateDevices=yes\n"
              "ProtectKernelTunables=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectKernelLogs=yes\n"
              "ProtectControlGroups=yes\n"
              "ProtectClock=yes\n"
              "ProtectHostname=yes\n"
              "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
              "RestrictNamespaces=yes\n"
              "LockPersonality=yes\n"
              "MemoryDenyWriteExecute=yes\n"
              "RestrictRealtime=yes\n"
              "RestrictSUIDSGID=yes\n"
              "SystemCallFilter=@system-service\n"
              "SystemCallArchitectures=native\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

// A copy of the program in a folder tree that only its owner may write (0755 all the way down
// to a fresh temporary folder), and the environment that makes /install write the unit there,
// run the stand-ins for systemctl and useradd, and check folders up to the tree's top only.
struct TInstallRig {
    testing::TTempDir Dir{"unit"};
    std::filesystem::path Top = Dir.Path() / "top";
    std::filesystem::path Program = Top / "bin" / "TesselServer";
    std::filesystem::path Units = Dir.Path() / "units";
    std::filesystem::path Calls = Dir.Path() / "calls";
    std::string Env;

    explicit TInstallRig(const std::string& Systemctl = "", const std::string& Useradd = "") {
        namespace fs = std::filesystem;
        fs::create_directories(Program.parent_path());
        fs::create_directories(Units);
        fs::copy_file(TESSEL_SERVER_PROGRAM, Program);
        const auto rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
        for (const fs::path& p : {Top, Program.parent_path(), Program})
            fs::permissions(p, rwxr_xr_x);
        // One stand-in for both commands: it records its name and arguments.
        const auto fake = Dir.Path() / "record";
        std::ofstream(fake) << "#!/bin/sh\necho \"${0##*/} $*\" >> '" << Calls.string() << "'\n";
        fs::permissions(fake, fs::perms::owner_all);
        fs::create_symlink(fake, Dir.Path() / "systemctl");
        fs::create_symlink(fake, Dir.Path() / "useradd");
        Env = "TESSEL_SYSTEMD_UNIT_DIR='" + Units.string() + "' TESSEL_PROGRAM_CHECK_TOP='" +
              Top.string() + "' TESSEL_SYSTEMCTL='" +
              (Systemctl.empty() ? (Dir.Path() / "systemctl").string() : Systemctl) +
              "' TESSEL_USERADD='" +
              (Useradd.empty() ? (Dir.Path() / "useradd").string() : Useradd) + "'";
    }

    TRun Run(const std::string& Args) const {
        const std::string command = Env + " '" + Program.string() + "' " + Args + " 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        std::string out;
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        const int status = ::pclose(p);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }
};

// useradd runs only on a machine without the service's user.
std::string UseraddCall() {
    return ::getpwnam("tessel") ? ""
                                : "useradd --system --user-group --no-create-home --shell "
                                  "/usr/sbin/nologin tessel\n";
}

// The program itself installs and uninstalls, with stand-ins that record their argument
// vectors.
TEST(SystemdUnitTest, InstallAndUninstallFromTheProgram) {
    const TInstallRig rig;
    const auto unit = rig.Units / "TesselServer.service";

    TRun run = rig.Run("/install");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, "Service installed successfully\n");
    EXPECT_EQ(ReadText(unit), SystemdUnitText(rig.Program.string()));
    const std::string installCalls =
        UseraddCall() + "systemctl daemon-reload\nsystemctl enable TesselServer.service\n";
    EXPECT_EQ(ReadText(rig.Calls), installCalls);

    run = rig.Run("-INSTALL");
    EXPECT_NE(run.Status, 0);
    EXPECT_EQ(run.Output, "Service \"Corvane Tessel Server\" failed to install with error: "
                          "\"The specified service already exists.\"\n");

    run = rig.Run("/uninstall /silent");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, "");
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(ReadText(rig.Calls), installCalls + "systemctl disable TesselServer.service\n"
                                                  "systemctl daemon-reload\n");

    run = rig.Run("/Uninstall");
    EXPECT_NE(run.Status, 0);
    EXPECT_NE(run.Output.find("failed to uninstall with error: "), std::string::npos);
}

TEST(SystemdUnitTest, AFailingCommandUndoesTheInstallation) {
    const struct {
        std::string Systemctl, Useradd, Error;
    } cases[] = {
        {"/bin/false", "", "/bin/false daemon-reload failed with exit status 1"},
        {"", "/bin/false",
         "/bin/false --system --user-group --no-create-home --shell /usr/sbin/nologin tessel "
         "failed with exit status 1"},
    };
    for (const auto& c : cases) {
        if (!c.Useradd.empty() && ::getpwnam("tessel")) continue; // useradd is not run
        const TInstallRig rig(c.Systemctl, c.Useradd);
        const TRun run = rig.Run("/install /silent");
        EXPECT_NE(run.Status, 0) << c.Error;
        EXPECT_EQ(run.Output, "Service \"Corvane Tessel Server\" failed to install with error: \"" +
                                  c.Error + "\"\n");
        EXPECT_TRUE(std::filesystem::is_empty(rig.Units)) << c.Error;
    }
}

// A program that someone but root (or the installing user) could replace is refused before
// anything is done.
TEST(SystemdUnitTest, RefusesAProgramOthersCanWrite) {
    namespace fs = std::filesystem;
    const struct {
        std::string Change; // "<path under the rig's dir> <mode>"
        const char* Path;
        const char* Why;
    } cases[] = {
        {"top/bin/TesselServer 775", "top/bin/TesselServer", "is writable by its group"},
        {"top/bin/TesselServer 757", "top/bin/TesselServer", "is writable by others"},
        {"top/bin 775", "top/bin", "is writable by its group"},
        {"top/bin 1777", "top/bin", "is writable by others"},
        {"top 777", "top", "is writable by others"},
    };
    for (const auto& c : cases) {
        const TInstallRig rig;
        const std::string sub = c.Change.substr(0, c.Change.find(' '));
        fs::permissions(rig.Dir.Path() / sub, static_cast<fs::perms>(std::stoi(
                                                  c.Change.substr(sub.size() + 1), nullptr, 8)));
        const TRun run = rig.Run("/install");
        EXPECT_EQ(run.Status, 1) << c.Change;
        EXPECT_EQ(run.Output, "Service \"Corvane Tessel Server\" failed to install with error: \"" +
                                  (rig.Dir.Path() / c.Path).string() + " " + c.Why +
                                  ": the service's program and the folders above it must be "
                                  "writable by root alone\"\n")
            << c.Change;
        EXPECT_TRUE(fs::is_empty(rig.Units)) << c.Change;
        EXPECT_FALSE(fs::exists(rig.Calls)) << c.Change;
    }
}

// Ownership and links, checked by the function itself: the installing user may be anyone here.
TEST(SystemdUnitTest, RefusesAProgramOwnedByAnotherUserOrReachedByALink) {
    namespace fs = std::filesystem;
    const TInstallRig rig;
    const std::string tail =
        ": the service's program and the folders above it must be writable by root alone";
    EXPECT_NO_THROW(CheckWritableByRootOnly(rig.Program, rig.Top, ::geteuid()));

    fs::create_directory_symlink(rig.Program.parent_path(), rig.Top / "link");
    try {
        CheckWritableByRootOnly(rig.Top / "link" / "TesselServer", rig.Top, ::geteuid());
        ADD_FAILURE() << "a link was passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  (rig.Top / "link").string() + " is a symbolic link" + tail);
    }

    // As root the file is given away; otherwise the installer is someone else.
    const uid_t me = ::geteuid();
    uid_t installer = me;
    if (me == 0) {
        ASSERT_EQ(::chown(rig.Program.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    } else {
        installer = me + 1;
    }
    const uid_t owner = me == 0 ? 65534 : me;
    const struct passwd* pw = ::getpwuid(owner);
    try {
        CheckWritableByRootOnly(rig.Program, rig.Top, installer);
        ADD_FAILURE() << "a foreign owner was passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  rig.Program.string() + " is owned by " +
                      (pw ? std::string(pw->pw_name) : "user " + std::to_string(owner)) + tail);
    }
}

#endif

} // namespace
} // namespace tessel
