/*
 * Connects a TService to the Windows service manager. RunServiceDispatcher runs the control
 * dispatcher on a thread of its own, and the dispatcher calls ServiceMain. ServiceMain registers
 * the control handler and then runs the service lifecycle on that same thread, with every state
 * change sent through ReportStatus. The handler turns each accepted control into a Controller
 * request. File-level globals carry the service between these callbacks and must be set before the
 * dispatcher starts. The console host uses only the Ctrl handler and the empty status report.
 */
#ifndef _WIN32
#error "ServiceHost_win32.cpp is for Windows; other systems build ServiceHost_posix.cpp"
#endif
#include "ServiceHost.h"

#include "Firewall.h"
#include "UdpSocket.h"
#include "WinText.h"

#include <windows.h>

#include <atomic>
#include <thread>

namespace tessel {

namespace {

// TRUE tells Windows the event has been handled; any other event type gets FALSE and goes on to
// the next handler.
BOOL WINAPI OnConsoleControl(DWORD Type) {
    switch (Type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        RequestConsoleStop();
        return TRUE;
    default:
        return FALSE;
    }
}

// Set by RunServiceDispatcher before the dispatcher thread exists; the control handler and
// ReportStatus dereference it as given.
TService* gService = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
std::wstring gServiceName;
// Only ever grows: each pending report sends the next value, so the service manager sees progress.
DWORD gCheckPoint = 0;

DWORD WINAPI ServiceControlHandler(DWORD Control, DWORD, LPVOID, LPVOID) {
    switch (Control) {
    case SERVICE_CONTROL_STOP:
        gService->Controller(TServiceControl::scStop);
        return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
        gService->Controller(TServiceControl::scShutdown);
        return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
        gService->Controller(TServiceControl::scReload);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        gService->Controller(TServiceControl::scInterrogate);
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void ReportStatus(TServiceState State, unsigned WaitHintMs) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // TServiceState uses the service manager's own state numbers, so a cast is enough.
    status.dwCurrentState = static_cast<DWORD>(State);
    // Stop, shutdown and paramchange (reopen today's file) are accepted once running;
    // pause and continue never.
    status.dwControlsAccepted =
        State == TServiceState::ssStartPending
            ? 0
            : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
    // A check point is sent only with pending states; every other state reports 0.
    const bool pending =
        State == TServiceState::ssStartPending || State == TServiceState::ssStopPending;
    status.dwCheckPoint = pending ? ++gCheckPoint : 0;
    status.dwWaitHint = WaitHintMs;
    // A non-zero exit code at stop is reported as a service-specific error that carries that code.
    if (State == TServiceState::ssStopped && gService->ExitCode() != 0) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(gService->ExitCode());
    }
    SetServiceStatus(gStatusHandle, &status);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    gStatusHandle =
        RegisterServiceCtrlHandlerExW(gServiceName.c_str(), ServiceControlHandler, nullptr);
    if (!gStatusHandle) return;
    gService->OnStatus = ReportStatus;
    // RunServiceThread returns only once the service has stopped, and ServiceMain returns with it.
    gService->RunServiceThread(); // this thread is the service thread
}

} // namespace

void InstallConsoleStopHandlers() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void ReportConsoleStatus(TServiceState) {}

unsigned long RunServiceDispatcher(TService& Service) {
    gService = &Service;
    gServiceName = Utf8ToWide(Service.Name());
    std::atomic<bool> done{false};
    DWORD error = 0;
    std::thread dispatcher([&] {
        // The table needs a writable name that outlives the dispatcher call, and the global string
        // provides both.
        SERVICE_TABLE_ENTRYW table[] = {{gServiceName.data(), ServiceMain}, {nullptr, nullptr}};
        // StartServiceCtrlDispatcherW blocks until the service stops; its error is read on this
        // thread and handed back through the captured variable.
        if (!StartServiceCtrlDispatcherW(table)) error = GetLastError();
        done = true;
    });
    while (!done)
        PumpMessages(std::chrono::milliseconds(50));
    dispatcher.join();
    // A failure is logged under the program file's name, since the service's own event log may not
    // be reachable outside the dispatcher.
    if (error != 0) {
        const std::string source = WideToUtf8(ProgramFilePath().filename().wstring());
        CreateSystemEventLog(source, false)->Write(TEventType::etError, SystemErrorText(error));
    }
    return error;
}

} // namespace tessel
