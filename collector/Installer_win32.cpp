#ifndef _WIN32
#error "Installer_win32.cpp is for Windows; other systems build Installer_posix.cpp"
#endif
#include "Installer.h"

#include "CollectorService.h"
#include "Firewall.h"
#include "WinText.h"

#include <windows.h>

#include <cstdio>

namespace tessel {

namespace {

// An operating-system error with its own text.
struct EOSError : std::runtime_error {
    explicit EOSError(DWORD Code) : std::runtime_error(SystemErrorText(Code)) {}
};

struct TServiceHandle {
    SC_HANDLE H;
    explicit TServiceHandle(SC_HANDLE Handle) : H(Handle) {}
    TServiceHandle(const TServiceHandle&) = delete;
    TServiceHandle& operator=(const TServiceHandle&) = delete;
    ~TServiceHandle() {
        if (H) CloseServiceHandle(H);
    }
};

bool BoxesToStderr() {
    wchar_t value[8];
    const DWORD n = GetEnvironmentVariableW(L"TESSEL_MESSAGEBOX_STDERR", value, 8);
    return n == 1 && value[0] == L'1';
}

// The runtime's last-chance report of an error that leaves the installer: it names the
// operating system's error and the program ends with a failure code.
int LastChanceError(DWORD Code) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "System Error.  Code: %lu.\n", Code);
    ShowInstallerMessage(TMessageKind::mkError, prefix + SystemErrorText(Code));
    return 1;
}

} // namespace

void ShowInstallerMessage(TMessageKind Kind, const std::string& Text) {
    if (BoxesToStderr()) {
        std::fprintf(stderr, "%s: %s\n", Kind == TMessageKind::mkError ? "Error" : "Information",
                     Text.c_str());
        std::fflush(stderr);
        return;
    }
    MessageBoxW(nullptr, Utf8ToWide(Text).c_str(), Utf8ToWide(kServiceName).c_str(),
                MB_OK | (Kind == TMessageKind::mkError ? MB_ICONERROR : MB_ICONINFORMATION));
}

namespace {

// True when text written to the standard handle reaches a reader: it is redirected to a file
// or a pipe, or it is a console shared with the process that started this one. A console
// made for this process alone (a double-click) closes with it, unread.
bool HasReader(DWORD StdHandle) {
    const HANDLE h = GetStdHandle(StdHandle);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return true;
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return false;
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) > 1;
}

} // namespace

void ShowUsageMessage(TMessageKind Kind, const std::string& Text) {
    const bool error = Kind == TMessageKind::mkError;
    if (!HasReader(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE)) {
        ShowInstallerMessage(Kind, Text);
        return;
    }
    std::FILE* out = error ? stderr : stdout;
    std::fprintf(out, "%s\n", Text.c_str());
    std::fflush(out);
}

bool IsServiceStartPending(const std::string& ServiceName) {
    TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.H) return false;
    TServiceHandle service(
        OpenServiceW(manager.H, Utf8ToWide(ServiceName).c_str(), SERVICE_QUERY_STATUS));
    if (!service.H) return false;
    SERVICE_STATUS status{};
    return QueryServiceStatus(service.H, &status) && status.dwCurrentState == SERVICE_START_PENDING;
}

namespace {

// The event source's key under the Application log.
std::wstring EventSourceKey(const std::string& Source) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Utf8ToWide(Source);
}

// The program is its own message file: Event Viewer finds the texts of its entries by their
// IDs in the program's message table.
void RegisterEventMessageFile(const std::string& Source, const std::wstring& Program) {
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventSourceKey(Source).c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) throw EOSError(static_cast<DWORD>(result));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    result = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(Program.c_str()),
                            static_cast<DWORD>((Program.size() + 1) * sizeof(wchar_t)));
    if (result == ERROR_SUCCESS)
        result = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) throw EOSError(static_cast<DWORD>(result));
}

void UnregisterEventMessageFile(const std::string& Source) {
    const LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, EventSourceKey(Source).c_str());
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
        throw EOSError(static_cast<DWORD>(result));
}

// A failure restarts the service after 5 seconds, every time (the last action repeats); the
// count starts afresh after a day without failures. A start that fails (a port in use) counts
// too, not only a crash, as a non-zero exit does under systemd's Restart=on-failure.
void SetRecoveryActions(SC_HANDLE Service) {
    SC_ACTION actions[3];
    for (SC_ACTION& action : actions)
        action = {SC_ACTION_RESTART, kRestartDelayMs};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(Service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        throw EOSError(GetLastError());
    // A service manager without this setting (Wine's) still restarts after a crash.
    SERVICE_FAILURE_ACTIONS_FLAG onNonCrash{TRUE};
    ChangeServiceConfig2W(Service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onNonCrash);
}

} // namespace

int InstallService(TTesselServerSvc& Service, bool Silent) {
    TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.H) return LastChanceError(GetLastError());
    return RunInstallerAction(TInstallerAction::iaInstall, Service.DisplayName(), Silent, [&] {
        const std::wstring program = ProgramFilePath().wstring();
        std::wstring path = program;
        if (path.find(L' ') != std::wstring::npos) path = L"\"" + path + L"\"";
        const std::wstring name = Utf8ToWide(Service.Name());
        const std::wstring displayName = Utf8ToWide(Service.DisplayName());
        TServiceHandle service(
            CreateServiceW(manager.H, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        const bool created = service.H != nullptr;
        if (!created) {
            const DWORD error = GetLastError();
            if (error != ERROR_SERVICE_EXISTS) throw EOSError(error);
            // Installed before (an earlier version, a second /install): brought up to date
            // for this program. Its start type and account stay as the administrator left
            // them.
            service.H = OpenServiceW(manager.H, name.c_str(), SERVICE_ALL_ACCESS);
            if (!service.H) throw EOSError(GetLastError());
            if (!ChangeServiceConfigW(service.H, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      SERVICE_NO_CHANGE, path.c_str(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr, displayName.c_str()))
                throw EOSError(GetLastError());
        }
        try {
            Service.ServiceAfterInstall();
            SetRecoveryActions(service.H);
            RegisterEventMessageFile(Service.Name(), program);
        } catch (...) {
            if (created) DeleteService(service.H);
            throw;
        }
    });
}

int UninstallService(TTesselServerSvc& Service, bool Silent) {
    TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.H) return LastChanceError(GetLastError());
    return RunInstallerAction(TInstallerAction::iaUninstall, Service.DisplayName(), Silent, [&] {
        TServiceHandle service(
            OpenServiceW(manager.H, Utf8ToWide(Service.Name()).c_str(), SERVICE_ALL_ACCESS));
        if (!service.H) throw EOSError(GetLastError());
        // A running service is not stopped: the manager removes it once it stops.
        if (!DeleteService(service.H)) throw EOSError(GetLastError());
        // What the service added at its starts goes with it (reported in the event log, and
        // never a reason to fail), then its event source.
        RemoveFirewallRule(Service.DisplayName() + " (x64)", Service.EventLog());
        UnregisterEventMessageFile(Service.Name());
    });
}

void TTesselServerSvc::ServiceAfterInstall() {
    HKEY key = nullptr;
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + Utf8ToWide(Name());
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &key) !=
        ERROR_SUCCESS)
        return; // no description, and nothing to report
    const std::wstring text = Utf8ToWide(kServiceDescription);
    const LONG result =
        RegSetValueExW(key, L"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) throw std::runtime_error("Failed to set data for 'Description'");
}

} // namespace tessel
