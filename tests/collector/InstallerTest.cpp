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
#include <sstream>
#include <vector>

#ifdef _WIN32
#include "EventLog.h"
#include "WinText.h"

#include <windows.h>
#else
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

#ifdef _WIN32
// The collector program of this build. Under Wine the build's path is a Unix one, reached
// through drive Z:.
std::wstring ServerProgram() {
    std::wstring path = Utf8ToWide(TESSEL_SERVER_PROGRAM);
    if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

// FormatMessageW with the program's message table and one insertion string.
std::optional<std::wstring> FormatFromTable(HMODULE Module, DWORD Id, const std::wstring& Text) {
    const DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(Text.c_str())};
    wchar_t* out = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                       FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                   Module, Id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&out), 0,
                                   reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
    if (n == 0) return std::nullopt;
    std::wstring result(out, n);
    LocalFree(out);
    return result;
}

// Event Viewer shows an entry by looking its event ID up in the program's message table: every
// entry type has an ID of its own there (shown as 1, 2, 3, with the type's severity bits), and
// its message gives the entry's text back unchanged, whatever the text holds.
TEST(EventMessageTest, TheProgramCarriesATableForEveryEntryType) {
    const HMODULE module =
        LoadLibraryExW(ServerProgram().c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << GetLastError();
    const struct {
        TEventType Type;
        unsigned Shown, Severity; // the ID's low word and its two top bits
    } types[] = {
        {TEventType::etInformation, 1, 1},
        {TEventType::etWarning, 2, 2},
        {TEventType::etError, 3, 3},
    };
    const std::wstring texts[] = {
        L"TTesselServerSvc.ServiceStart",
        L"Invalid value \"1,514\" for 'Port': not a port number 1..65535",
        L"100% sure: %1 %2 %% %n stay as they are",
        L"two\r\nlines",
        L"caf\u00e9 \u2713",
    };
    for (const auto& t : types) {
        const DWORD id = EventMessageId(t.Type);
        EXPECT_EQ(id & 0xFFFF, t.Shown) << static_cast<int>(t.Type);
        EXPECT_EQ(id >> 30, t.Severity) << static_cast<int>(t.Type);
        for (const std::wstring& text : texts)
            EXPECT_EQ(FormatFromTable(module, id, text), text)
                << static_cast<int>(t.Type) << " " << WideToUtf8(text);
    }
    // Event ID 0, what every entry carried before, is no message of the table.
    EXPECT_EQ(FormatFromTable(module, 0, L"x"), std::nullopt);
    FreeLibrary(module);
}

struct TServiceHandleGuard {
    SC_HANDLE H;
    ~TServiceHandleGuard() {
        if (H) CloseServiceHandle(H);
    }
};

// Runs the collector with the arguments; message boxes go to stderr, event-log entries to
// EventsFile. Returns the exit code, or -1 when it did not end within 60 s.
int RunServer(const std::wstring& Args, const std::filesystem::path& EventsFile) {
    SetEnvironmentVariableW(L"TESSEL_MESSAGEBOX_STDERR", L"1");
    SetEnvironmentVariableW(L"TESSEL_EVENTLOG_FILE", EventsFile.wstring().c_str());
    std::wstring command = L"\"" + ServerProgram() + L"\" " + Args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"TESSEL_MESSAGEBOX_STDERR", nullptr);
    SetEnvironmentVariableW(L"TESSEL_EVENTLOG_FILE", nullptr);
    if (!started) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

std::optional<std::wstring> ServiceBinaryPath(SC_HANDLE Manager) {
    TServiceHandleGuard service{OpenServiceW(Manager, L"TesselServer", SERVICE_QUERY_CONFIG)};
    if (!service.H) return std::nullopt;
    DWORD need = 0;
    QueryServiceConfigW(service.H, nullptr, 0, &need);
    std::vector<BYTE> buffer(need);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.H, config, need, &need)) return std::nullopt;
    return std::wstring(config->lpBinaryPathName);
}

constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TesselServer";

// /install registers (or, run again, brings up to date) the service with its recovery and its
// event source; /uninstall removes both and the firewall rule. The service is never started.
TEST(ServiceInstallTest, InstallTwiceThenUninstall) {
    testing::TTempDir dir("install");
    const auto events = dir.Path() / "events.txt";
    TServiceHandleGuard manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    ASSERT_NE(manager.H, nullptr);
    // Whatever happens below, the service does not stay behind for the later tests.
    struct TRemove {
        SC_HANDLE Manager;
        ~TRemove() {
            TServiceHandleGuard service{OpenServiceW(Manager, L"TesselServer", DELETE)};
            if (service.H) DeleteService(service.H);
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, kEventSourceKey);
        }
    } remove{manager.H};
    ASSERT_EQ(ServiceBinaryPath(manager.H), std::nullopt) << "a service left by another run";

    const std::wstring program = ServerProgram();
    ASSERT_EQ(RunServer(L"/install /silent", events), 0);
    EXPECT_EQ(ServiceBinaryPath(manager.H), program);

    {
        TServiceHandleGuard service{
            OpenServiceW(manager.H, L"TesselServer", SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG)};
        ASSERT_NE(service.H, nullptr);
        // The recovery, read back where the service manager keeps it (Wine's answers
        // ERROR_INVALID_LEVEL: it stores no failure actions).
        std::vector<BYTE> buffer(8192);
        DWORD need = 0;
        if (QueryServiceConfig2W(service.H, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &need)) {
            const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
            EXPECT_EQ(failure->dwResetPeriod, 86400u);
            ASSERT_EQ(failure->cActions, 3u);
            for (DWORD i = 0; i < failure->cActions; ++i) {
                EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
                EXPECT_EQ(failure->lpsaActions[i].Delay, 5000u) << i;
            }
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
            std::printf("(this service manager keeps no failure actions to read back)\n");
        }
        // An earlier install elsewhere: the next /install points the service at this program.
        ASSERT_TRUE(ChangeServiceConfigW(service.H, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         SERVICE_NO_CHANGE, L"C:\\Old\\TesselServer.exe", nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kEventSourceKey);

    // Installed already: no "service exists" failure, the registration brought up to date.
    EXPECT_EQ(RunServer(L"/install /silent", events), 0);
    EXPECT_EQ(ServiceBinaryPath(manager.H), program);
    wchar_t file[MAX_PATH * 2] = {};
    DWORD size = sizeof file, type = 0;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kEventSourceKey, L"EventMessageFile",
                           RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, file, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(std::wstring(file), program);
    DWORD types = 0;
    size = sizeof types;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kEventSourceKey, L"TypesSupported", RRF_RT_REG_DWORD,
                           nullptr, &types, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(types, 7u); // error, warning, information

    EXPECT_EQ(RunServer(L"/uninstall /silent", events), 0);
    EXPECT_EQ(ServiceBinaryPath(manager.H), std::nullopt);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    if (key) RegCloseKey(key);
    // The firewall rule the service added at its starts goes too (Wine's firewall keeps no
    // rules: the call is all there is to see).
    std::ifstream in(events, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {}), line;
    std::vector<std::string> lines;
    for (std::istringstream lineStream(text); std::getline(lineStream, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(lines[0] == "Information: RemoveServiceFirewallRule -> Removed firewall rule "
                            "\"Corvane Tessel Server (x64)\"" ||
                lines[0].rfind("Error: RemoveServiceFirewallRule -> ", 0) == 0)
        << lines[0];
}
#endif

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
