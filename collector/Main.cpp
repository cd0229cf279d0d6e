// TesselServer: the collector's program entry. HELP (also H, ?) shows the usage, and an unknown
// switch is refused with it. Without a switch, outside the service manager, it shows the
// desktop guard; INSTALL and UNINSTALL (after "-" or "/", any case, with SILENT)
// register or remove the service; CONSOLE runs the service in the foreground; otherwise the
// service manager has started it and the control dispatcher runs.
#include "CollectorService.h"
#include "EventLog.h"
#include "Installer.h"
#include "ServiceHost.h"

#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "WinText.h"

#include <windows.h>
#endif

namespace {

int Run(const std::vector<std::string>& Args) {
    using namespace tessel;
    if (const std::optional<int> code = AnswerUsage(Args)) return *code;
    if (IsDesktopMode(kServiceName, Args)) return ShowDesktopError();

    const bool console = !FindCmdLineSwitch(Args, "INSTALL") &&
                         !FindCmdLineSwitch(Args, "UNINSTALL") &&
                         FindCmdLineSwitch(Args, "CONSOLE");
    const std::unique_ptr<TEventLog> eventLog = CreateSystemEventLog(kServiceName, console);
    // Created before any switch is acted on, on the thread that pumps the messages.
    TTesselServerSvc service(*eventLog);
    const bool silent = FindCmdLineSwitch(Args, "SILENT");
    if (FindCmdLineSwitch(Args, "INSTALL")) return InstallService(service, silent);
    if (FindCmdLineSwitch(Args, "UNINSTALL")) return UninstallService(service, silent);
    if (console) return RunServiceConsole(service);
#ifdef _WIN32
    return RunServiceDispatcher(service) == 0 ? 0 : 1;
#else
    return ShowDesktopError();
#endif
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(tessel::WideToUtf8(argv[i]));
    return Run(args);
}
#else
int main(int argc, char** argv) {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
