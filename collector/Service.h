// A small service framework: one object stands for one service, with events for start,
// execute, stop and shutdown, run on a service thread in the order the service manager expects.
// The host (ServiceHost.h) connects it to the service manager or to a console.
//
// Text: UTF-8.
#pragma once

#include "EventLog.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tessel {

// scReload: reopen what the service keeps open (SIGHUP, the Windows "paramchange" control).
enum class TServiceControl { scStop, scShutdown, scInterrogate, scReload };

// Values as the Windows service manager numbers them.
enum class TServiceState {
    ssStopped = 1,
    ssStartPending = 2,
    ssStopPending = 3,
    ssRunning = 4,
};

class TService {
public:
    explicit TService(TEventLog& EventLog) : FEventLog(&EventLog) {}
    virtual ~TService() = default;
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    const std::string& Name() const noexcept { return FName; }
    const std::string& DisplayName() const noexcept { return FDisplayName; }
    TEventLog& EventLog() const noexcept { return *FEventLog; }

    // The wait hint reported with every pending state.
    static constexpr unsigned WaitHint = 5000;

    // Any thread (the service manager's handler, a signal watcher): queues a request for the
    // service thread, which handles it in ProcessRequests.
    void Controller(TServiceControl Control);

    // Body of the service thread: start pending, ServiceStart, running, ServiceExecute, the
    // requests still queued, stopped.
    void RunServiceThread();

    TServiceState Status() const noexcept { return FState.load(); }
    // Non-zero when the run ended on an error (a console host's exit code).
    int ExitCode() const noexcept { return FExitCode.load(); }
    bool Terminated() const noexcept { return FTerminated.load(); }

    // Where status changes go (the service manager); set by the host before the thread runs.
    std::function<void(TServiceState State, unsigned WaitHintMs)> OnStatus;
    // Asked by ProcessRequests for requests from outside (console signals); may be empty.
    std::function<void(TService&)> OnPollRequests;

protected:
    // Handles the queued requests on the service thread, without waiting for new ones.
    void ProcessRequests();
    void LogMessage(TEventType Type, const std::string& Text) { FEventLog->Write(Type, Text); }
    void SetExitCode(int Code) noexcept { FExitCode = Code; }

    virtual void ServiceStart(bool& Started) { Started = true; }
    virtual void ServiceExecute() {}
    virtual void ServiceStop(bool& Stopped) { Stopped = true; }
    virtual void ServiceShutdown() {}
    virtual void ServiceReload() {}

    std::string FName;
    std::string FDisplayName;

private:
    void SetStatus(TServiceState State);

    TEventLog* FEventLog;
    std::mutex FMutex;
    std::deque<TServiceControl> FRequests;
    std::atomic<TServiceState> FState{TServiceState::ssStopped};
    std::atomic<bool> FTerminated{false};
    std::atomic<int> FExitCode{0};
};

} // namespace tessel
