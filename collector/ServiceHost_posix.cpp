#ifdef _WIN32
#error "ServiceHost_posix.cpp is for POSIX systems; Windows builds ServiceHost_win32.cpp"
#endif
#include "ServiceHost.h"

#include <csignal>

namespace tessel {

namespace {
void OnStopSignal(int) {
    RequestConsoleStop();
}
} // namespace

void InstallConsoleStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace tessel
