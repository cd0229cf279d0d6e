#ifdef _WIN32
#error "Installer_posix.cpp is for POSIX systems; Windows builds Installer_win32.cpp"
#endif
#include "Installer.h"

#include "SystemError.h"

#include "CollectorService.h"
#include "Firewall.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessel {

namespace {

constexpr char kUnitName[] = "TesselServer.service";

std::filesystem::path UnitFolder() {
    const char* over = std::getenv("TESSEL_SYSTEMD_UNIT_DIR");
    return (over && *over) ? over : "/etc/systemd/system";
}

// The program to run for Name (systemctl, useradd), or the stand-in a test names in Variable
// while it redirects the unit folder.
std::string CommandProgram(const char* Name, const char* Variable) {
    const char* folder = std::getenv("TESSEL_SYSTEMD_UNIT_DIR");
    const char* over = std::getenv(Variable);
    if (folder && *folder && over && *over) return over;
    return Name;
}

// Runs Args[0] with a fixed argument vector (no shell); raises with its outcome on failure.
void RunCommand(std::vector<std::string> Args) {
    const std::string program = Args.front();
    std::vector<char*> argv;
    for (std::string& a : Args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err != 0)
        throw std::runtime_error(program + ": " + SystemErrorText(static_cast<unsigned long>(err)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (std::size_t i = 0; i < Args.size(); ++i)
            command += (i ? " " : "") + Args[i];
        throw std::runtime_error(command + " failed with exit status " +
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
}

void Systemctl(std::vector<std::string> Args) {
    Args.insert(Args.begin(), CommandProgram("systemctl", "TESSEL_SYSTEMCTL"));
    RunCommand(std::move(Args));
}

// The service runs as this system user; /install creates it when missing.
constexpr char kServiceUser[] = "tessel";

void EnsureServiceUser() {
    if (::getpwnam(kServiceUser)) return;
    // With a group of its own name, which the unit adds to the process (SupplementaryGroups).
    RunCommand({CommandProgram("useradd", "TESSEL_USERADD"), "--system", "--user-group",
                "--no-create-home", "--shell", "/usr/sbin/nologin", kServiceUser});
}

// The highest folder CheckWritableByRootOnly looks at for the installed program: "/", or for
// tests the folder in TESSEL_PROGRAM_CHECK_TOP while the unit folder is redirected.
std::filesystem::path ProgramCheckTop() {
    const char* folder = std::getenv("TESSEL_SYSTEMD_UNIT_DIR");
    const char* over = std::getenv("TESSEL_PROGRAM_CHECK_TOP");
    if (folder && *folder && over && *over) return over;
    return "/";
}

// A word of ExecStart= in double quotes, with systemd's specifiers and variables escaped.
std::string QuoteForExec(const std::string& Text) {
    std::string out = "\"";
    for (char c : Text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string SystemdUnitText(const std::string& ProgramPath) {
    return std::string("[Unit]\n"
                       "Description=") +
           kServiceDescription +
           "\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           // Ready only once it listens, so a start that cannot listen fails as a start.
           "Type=notify\n"
           "ExecStart=" +
           QuoteForExec(ProgramPath) +
           " -CONSOLE\n"
           // SIGHUP reopens today's file (after rotation).
           "ExecReload=/bin/kill -HUP $MAINPID\n"
           "Restart=on-failure\n"
           "RestartSec=5s\n"
           // Room for a full TCP and a full TLS listener (1000 connections each) beside the
           // files and sockets it always holds; the default of 1024 is too few for both.
           "LimitNOFILE=4096\n"
           // Its own user; new files belong to group adm, which may read them (0640), and
           // nobody else (the mask keeps the world out of whatever it creates). The user's own
           // group too, for the files only the service may read (a TLS key, 0640 root:tessel):
           // adm members can read the logs but not the key.
           "User=" +
           kServiceUser +
           "\n"
           "Group=adm\n"
           "SupplementaryGroups=" +
           kServiceUser +
           "\n"
           "UMask=0027\n"
           // Port 514 without root, and no way to any other privilege.
           "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
           "NoNewPrivileges=yes\n"
           // The whole system read-only but the store, which systemd creates for the user.
           "ProtectSystem=strict\n"
           "StateDirectory=Corvane/Tessel\n"
           "ProtectHome=yes\n"
           // Group adm may read the system's logs; the collector has no business there. Its
           // store is elsewhere (/var/lib); "-": a path this system lacks is no error.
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
           // UDP over IPv4 and IPv6; the local sockets of syslog and of the readiness report.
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
           "WantedBy=multi-user.target\n";
}

void CheckWritableByRootOnly(const std::filesystem::path& Program, const std::filesystem::path& Top,
                             uid_t Installer) {
    const std::filesystem::path top = Top.lexically_normal();
    std::filesystem::path path = Program.lexically_normal();
    for (;;) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            throw std::runtime_error(path.string() + ": " +
                                     SystemErrorText(static_cast<unsigned long>(errno)));
        const char* why = nullptr;
        std::string owner;
        if (st.st_uid != 0 && st.st_uid != Installer) {
            const struct passwd* pw = ::getpwuid(st.st_uid);
            owner = "is owned by " +
                    (pw ? std::string(pw->pw_name) : "user " + std::to_string(st.st_uid));
            why = owner.c_str();
        } else if (S_ISLNK(st.st_mode)) {
            why = "is a symbolic link";
        } else if (st.st_mode & S_IWOTH) {
            why = "is writable by others";
        } else if (st.st_mode & S_IWGRP) {
            why = "is writable by its group";
        }
        if (why)
            throw std::runtime_error(path.string() + " " + why +
                                     ": the service's program and the folders above it must be "
                                     "writable by root alone");
        if (path == top || path == path.root_path() || !path.has_relative_path()) return;
        path = path.parent_path();
    }
}

bool IsServiceStartPending(const std::string&) {
    return false;
}

int ShowDesktopError() {
    std::cerr << kDesktopErrorText << "\n";
    return 1;
}

void ShowInstallerMessage(TMessageKind Kind, const std::string& Text) {
    (Kind == TMessageKind::mkError ? std::cerr : std::cout) << Text << std::endl;
}

void ShowUsageMessage(TMessageKind Kind, const std::string& Text) {
    ShowInstallerMessage(Kind, Text);
}

int InstallService(TTesselServerSvc& Service, bool Silent) {
    const std::filesystem::path unit = UnitFolder() / kUnitName;
    return RunInstallerAction(TInstallerAction::iaInstall, Service.DisplayName(), Silent, [&] {
        if (std::filesystem::exists(unit))
            throw std::runtime_error("The specified service already exists.");
        CheckWritableByRootOnly(ProgramFilePath(), ProgramCheckTop(), ::geteuid());
        EnsureServiceUser();
        {
            std::ofstream out(unit, std::ios::binary | std::ios::trunc);
            out << SystemdUnitText(ProgramFilePath().string());
            out.close();
            if (!out) throw std::runtime_error("Cannot write " + unit.string());
        }
        try {
            Systemctl({"daemon-reload"});
            Systemctl({"enable", kUnitName});
        } catch (...) {
            std::error_code ec;
            std::filesystem::remove(unit, ec); // undone, as a failed installation is
            throw;
        }
    });
}

int UninstallService(TTesselServerSvc& Service, bool Silent) {
    const std::filesystem::path unit = UnitFolder() / kUnitName;
    return RunInstallerAction(TInstallerAction::iaUninstall, Service.DisplayName(), Silent, [&] {
        if (!std::filesystem::exists(unit))
            throw std::runtime_error("The specified service does not exist as an installed "
                                     "service.");
        Systemctl({"disable", kUnitName});
        std::filesystem::remove(unit);
        Systemctl({"daemon-reload"});
    });
}

void TTesselServerSvc::ServiceAfterInstall() {
    // The description lives in the unit file's Description=.
}

} // namespace tessel
