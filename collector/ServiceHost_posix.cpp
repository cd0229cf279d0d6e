#ifdef _WIN32
#error "ServiceHost_posix.cpp is for POSIX systems; Windows builds ServiceHost_win32.cpp"
#endif
#include "ServiceHost.h"

#include <csignal>
#include <systemd/sd-daemon.h>

namespace tessel {

namespace {
void OnStopSignal(int) {
    RequestConsoleStop();
}
void OnReloadSignal(int) {
    RequestConsoleReload();
}
} // namespace

void InstallConsoleStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGHUP (logrotate, systemctl reload) reopens today's file instead of ending the run.
    sa.sa_handler = OnReloadSignal;
    sigaction(SIGHUP, &sa, nullptr);
}

void ReportConsoleStatus(TServiceState State) {
    // systemd's readiness protocol (Type=notify); nothing happens outside systemd.
    switch (State) {
    case TServiceState::ssRunning:
        sd_notify(0, "READY=1");
        break;
    case TServiceState::ssStopPending:
        sd_notify(0, "STOPPING=1");
        break;
    default:
        break;
    }
}

} // namespace tessel
