#ifndef _WIN32
#error "WinServices_win32.cpp is for Windows; other systems build WinServices_posix.cpp"
#endif
#include "WinServices.h"

#include <windows.h>

#include <string>

namespace tessel {

bool QueryServiceRunning(std::string_view Name, bool& Running) {
    Running = false;
    std::wstring name;
    if (!Name.empty()) {
        const int n =
            MultiByteToWideChar(CP_UTF8, 0, Name.data(), static_cast<int>(Name.size()), nullptr, 0);
        name.resize(static_cast<std::size_t>(n));
        MultiByteToWideChar(CP_UTF8, 0, Name.data(), static_cast<int>(Name.size()), name.data(), n);
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (!service) {
        CloseServiceHandle(manager);
        return false;
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) Running = status.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
}

} // namespace tessel
