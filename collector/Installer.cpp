#include "Installer.h"

#include <algorithm>
#include <cctype>

namespace tessel {

bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Switch) {
    for (const std::string& arg : Args) {
        if (arg.size() != Switch.size() + 1 || (arg[0] != '-' && arg[0] != '/')) continue;
        if (std::equal(Switch.begin(), Switch.end(), arg.begin() + 1, [](char A, char B) {
                return std::tolower(static_cast<unsigned char>(A)) ==
                       std::tolower(static_cast<unsigned char>(B));
            }))
            return true;
    }
    return false;
}

bool IsDesktopMode(const std::string& ServiceName, const std::vector<std::string>& Args) {
    if (FindCmdLineSwitch(Args, "INSTALL")) return false;
    if (FindCmdLineSwitch(Args, "UNINSTALL")) return false;
    if (FindCmdLineSwitch(Args, "CONSOLE")) return false;
    if (IsServiceStartPending(ServiceName)) return false;
    return true;
}

std::string InstallFailedText(const std::string& DisplayName, const std::string& Error) {
    return "Service \"" + DisplayName + "\" failed to install with error: \"" + Error + "\"";
}

std::string UninstallFailedText(const std::string& DisplayName, const std::string& Error) {
    return "Service \"" + DisplayName + "\" failed to uninstall with error: \"" + Error + "\"";
}

int RunInstallerAction(TInstallerAction Action, const std::string& DisplayName, bool Silent,
                       const std::function<void()>& Work) {
    const bool install = Action == TInstallerAction::iaInstall;
    try {
        Work();
    } catch (const std::exception& e) {
        ShowInstallerMessage(TMessageKind::mkError,
                             install ? InstallFailedText(DisplayName, e.what())
                                     : UninstallFailedText(DisplayName, e.what()));
        return 1;
    }
    if (!Silent)
        ShowInstallerMessage(TMessageKind::mkInformation,
                             install ? kInstalledText : kUninstalledText);
    return 0;
}

} // namespace tessel
