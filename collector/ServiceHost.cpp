#include "ServiceHost.h"

#include "UdpSocket.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace tessel {

namespace {
volatile std::sig_atomic_t gStopRequested = 0;
}

void RequestConsoleStop() noexcept {
    gStopRequested = 1;
}

void InstallConsoleStopHandlers(); // per platform

int RunServiceConsole(TService& Service) {
    gStopRequested = 0;
    InstallConsoleStopHandlers();
    Service.OnPollRequests = [](TService& S) {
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
    while (!done)
        PumpMessages(std::chrono::milliseconds(50));
    serviceThread.join();
    Service.OnPollRequests = nullptr;
    return Service.ExitCode();
}

} // namespace tessel
