/*
 * Answers QueryServiceRunning through the service control manager: it connects to the manager,
 * opens the named service with query-status rights only, and reads its current state, closing each
 * handle it opened.
 */
#ifndef _WIN32
#error "WinServices_win32.cpp is for Windows; other systems build WinServices_posix.cpp"
#endif
#include "WinServices.h"
#include "WinText.h"

#include <windows.h>

#include <string>

namespace tessel {

bool QueryServiceRunning(std::string_view Name, bool& Running) {
    Running = false;
    const std::wstring name = Utf8ToWide(Name);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (!service) {
        CloseServiceHandle(manager);
        return false;
    }
    SERVICE_STATUS status{};
    // When the status query fails, Running stays false but true is still returned, because the
    // service was opened.
    if (QueryServiceStatus(service, &status)) Running = status.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
}

} // namespace tessel
