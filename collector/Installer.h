// Program entry helpers: command-line switches, the desktop guard, installation and removal
// of the service, and the installer's messages.
// Windows: the service control manager, message boxes, the TfrmDesktopErr window.
// Elsewhere: a systemd unit (folder from TESSEL_SYSTEMD_UNIT_DIR, default /etc/systemd/system),
// systemctl run with fixed argument vectors, messages on stdout and stderr.
//
// Text: UTF-8.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessel {

class TTesselServerSvc;

// True when one argument is "-Switch" or "/Switch", the word compared without case.
bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Switch);

bool IsServiceStartPending(const std::string& ServiceName);
// True when the program must show the desktop guard instead of running the service.
bool IsDesktopMode(const std::string& ServiceName, const std::vector<std::string>& Args);

// Shows the desktop guard (Windows: the window, until it is closed; elsewhere: the text on
// stderr) and returns the process exit code.
int ShowDesktopError();

// Install and uninstall as the service application does; return the process exit code.
int InstallService(TTesselServerSvc& Service, bool Silent);
int UninstallService(TTesselServerSvc& Service, bool Silent);

inline constexpr char kDesktopErrorText[] =
    "This program should be installed and run as a Windows Service and not as an application.";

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

enum class TMessageKind { mkInformation, mkError };
// A message box (Windows; with TESSEL_MESSAGEBOX_STDERR=1 the text goes to stderr instead,
// for tests) or a line on stdout (information) / stderr (error) elsewhere.
void ShowInstallerMessage(TMessageKind Kind, const std::string& Text);

#ifndef _WIN32
// The systemd unit for a program path.
std::string SystemdUnitText(const std::string& ProgramPath);
#endif

} // namespace tessel
