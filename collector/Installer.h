// Program entry helpers: command-line switches, the desktop guard, installation and removal
// of the service, and the installer's messages.
// Windows: the service control manager, message boxes, the TfrmDesktopErr window.
// Elsewhere: a systemd unit (folder from TESSEL_SYSTEMD_UNIT_DIR, default /etc/systemd/system),
// systemctl and useradd run with fixed argument vectors, messages on stdout and stderr.
//
// Text: UTF-8.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace tessel {

class TTesselServerSvc;

enum class TMessageKind { mkInformation, mkError };

// True when one argument is "-Switch" or "/Switch", the word compared without case.
bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Switch);

// The first argument that starts like a switch ("-" or "/") but names none the program knows
// (INSTALL, UNINSTALL, SILENT, CONSOLE, HELP, H, ?; also "--help").
std::optional<std::string> FindUnknownSwitch(const std::vector<std::string>& Args);
// True when an argument asks for the usage: "-" or "/" with HELP, H or ?, any case, or "--help".
bool HelpRequested(const std::vector<std::string>& Args);

// The usage: the switches, where the port is set and where the store is (this run's folder).
std::string UsageText();
// "Unknown switch "<Arg>"."
std::string UnknownSwitchText(const std::string& Arg);

// Answers a command line that asks for the usage (the usage, exit code 0) or holds an unknown
// switch (the switch named, then the usage, as an error; exit code 2). Nothing else is done
// then. Returns no code when the command line is for the program's work.
std::optional<int> AnswerUsage(const std::vector<std::string>& Args);
// Shows the usage or its error: on stdout (information) or stderr (error), except on Windows
// without a console that a reader sees, where it is the installer's message box.
void ShowUsageMessage(TMessageKind Kind, const std::string& Text);

bool IsServiceStartPending(const std::string& ServiceName);
// True when the program must show the desktop guard instead of running the service.
bool IsDesktopMode(const std::string& ServiceName, const std::vector<std::string>& Args);

// Shows the desktop guard (Windows: the window, until it is closed; elsewhere: the text on
// stderr) and returns the process exit code.
int ShowDesktopError();

// Install and uninstall as the service application does; return the process exit code.
// Windows: an install over an existing service brings it up to date (program path, display
// name, description) instead of failing; either way the service restarts 5 s after a failure
// (kRestartDelayMs) and the program is registered as the message file of its event source.
// Uninstall also removes the service's firewall rule and that registration.
int InstallService(TTesselServerSvc& Service, bool Silent);
int UninstallService(TTesselServerSvc& Service, bool Silent);

// Windows: after a failure the service manager starts the service again after this delay, as
// the systemd unit's RestartSec=5s does.
inline constexpr unsigned long kRestartDelayMs = 5000;

#ifdef _WIN32
inline constexpr char kDesktopErrorText[] =
    "This program should be installed and run as a Windows Service and not as an application.";
#else
inline constexpr char kDesktopErrorText[] =
    "This program runs as a service under systemd: register it with /install (then systemctl "
    "start TesselServer), or run it in the foreground with -CONSOLE.";
#endif

// The installer's texts.
std::string InstallFailedText(const std::string& DisplayName, const std::string& Error);
std::string UninstallFailedText(const std::string& DisplayName, const std::string& Error);
inline constexpr char kInstalledText[] = "Service installed successfully";
inline constexpr char kUninstalledText[] = "Service uninstalled successfully";

enum class TInstallerAction { iaInstall, iaUninstall };
// Runs the installer's work and shows its outcome: the failure box with the error's text, or,
// unless Silent, the success box. Returns the process exit code.
int RunInstallerAction(TInstallerAction Action, const std::string& DisplayName, bool Silent,
                       const std::function<void()>& Work);

// A message box (Windows; with TESSEL_MESSAGEBOX_STDERR=1 the text goes to stderr instead,
// for tests) or a line on stdout (information) / stderr (error) elsewhere.
void ShowInstallerMessage(TMessageKind Kind, const std::string& Text);

#ifndef _WIN32
// The systemd unit for a program path.
std::string SystemdUnitText(const std::string& ProgramPath);

// Raises, naming the path and why, unless the program and every folder from it up to Top
// (normally "/") belong to root or to the Installer user and no group or other may write them:
// a program the service starts must not be replaceable by another user.
void CheckWritableByRootOnly(const std::filesystem::path& Program, const std::filesystem::path& Top,
                             uid_t Installer);
#endif

} // namespace tessel
