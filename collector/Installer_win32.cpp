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

int InstallService(TTesselServerSvc& Service, bool Silent) {
    TServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.H) return LastChanceError(GetLastError());
    return RunInstallerAction(TInstallerAction::iaInstall, Service.DisplayName(), Silent, [&] {
        std::wstring path = ProgramFilePath().wstring();
        if (path.find(L' ') != std::wstring::npos) path = L"\"" + path + L"\"";
        TServiceHandle service(
            CreateServiceW(manager.H, Utf8ToWide(Service.Name()).c_str(),
                           Utf8ToWide(Service.DisplayName()).c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!service.H) throw EOSError(GetLastError());
        try {
            Service.ServiceAfterInstall();
        } catch (...) {
            DeleteService(service.H);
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
