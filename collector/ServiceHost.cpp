/*
 * Runs a TService in the foreground. Signal handlers only set two flags, and the service thread
 * reads them through OnPollRequests inside ProcessRequests, turning them into Controller requests.
 * Meanwhile the calling thread pumps messages until the service thread ends.
 */
#include "ServiceHost.h"

#include "UdpSocket.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace tessel {

namespace {
volatile std::sig_atomic_t gStopRequested = 0;
volatile std::sig_atomic_t gReloadRequested = 0;
} // namespace

void RequestConsoleStop() noexcept {
    gStopRequested = 1;
}

void RequestConsoleReload() noexcept {
    gReloadRequested = 1;
}

// Per platform.
void InstallConsoleStopHandlers();
void ReportConsoleStatus(TServiceState State);

int RunServiceConsole(TService& Service) {
    // Cleared first, so that a request left over from an earlier run cannot stop this one at once.
    gStopRequested = 0;
    gReloadRequested = 0;
    InstallConsoleStopHandlers();
    Service.OnStatus = [](TServiceState State, unsigned) { ReportConsoleStatus(State); };
    Service.OnPollRequests = [](TService& S) {
        // Reload is queued ahead of stop, so when both flags are set in one poll the service
        // reloads and then stops.
        if (gReloadRequested) {
            gReloadRequested = 0;
            S.Controller(TServiceControl::scReload);
        }
        if (gStopRequested) {
            gStopRequested = 0;
            S.Controller(TServiceControl::scStop);
        }
    };
    std::atomic<bool> done{false};
    std::thread serviceThread([&] {
        Service.RunServiceThread();
        done = true;
    });
    // The done flag is checked between PumpMessages calls.
    while (!done)
        PumpMessages(std::chrono::milliseconds(50));
    serviceThread.join();
    // The hooks are dropped after join, so the service keeps no console callbacks once the host
    // returns.
    Service.OnPollRequests = nullptr;
    Service.OnStatus = nullptr;
    return Service.ExitCode();
}

} // namespace tessel
