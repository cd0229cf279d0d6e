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
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tessel {

namespace {

constexpr char kUnitName[] = "TesselServer.service";

std::filesystem::path UnitFolder() {
    const char* over = std::getenv("TESSEL_SYSTEMD_UNIT_DIR");
    return (over && *over) ? over : "/etc/systemd/system";
}

// systemctl, or the stand-in a test names while it redirects the unit folder.
std::string SystemctlProgram() {
    const char* folder = std::getenv("TESSEL_SYSTEMD_UNIT_DIR");
    const char* over = std::getenv("TESSEL_SYSTEMCTL");
    if (folder && *folder && over && *over) return over;
    return "systemctl";
}

// Runs systemctl with a fixed argument vector (no shell); raises with its outcome on failure.
void Systemctl(std::vector<std::string> Args) {
    const std::string program = SystemctlProgram();
    Args.insert(Args.begin(), program);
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
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            command += (i ? " " : "") + Args[i];
        throw std::runtime_error(command + " failed with exit status " +
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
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
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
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

int InstallService(TTesselServerSvc& Service, bool Silent) {
    const std::filesystem::path unit = UnitFolder() / kUnitName;
    return RunInstallerAction(TInstallerAction::iaInstall, Service.DisplayName(), Silent, [&] {
        if (std::filesystem::exists(unit))
            throw std::runtime_error("The specified service already exists.");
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
