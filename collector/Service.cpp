/*
 * Runs a service's life on its service thread: RunServiceThread reports start pending, calls
 * ServiceStart, then running and ServiceExecute, then handles queued controls and reports stopped.
 * Controller, from any thread, only queues a control under FMutex; ProcessRequests takes them off
 * one at a time under that lock and handles each outside it, so a handler may queue more.
 * SetStatus stores the state and gives OnStatus the WaitHint only for the two pending states,
 * otherwise 0.
 */
#include "Service.h"

namespace tessel {

void TService::Controller(TServiceControl Control) {
    std::lock_guard lock(FMutex);
    FRequests.push_back(Control);
}

void TService::SetStatus(TServiceState State) {
    FState = State;
    if (OnStatus) {
        const bool pending =
            State == TServiceState::ssStartPending || State == TServiceState::ssStopPending;
        OnStatus(State, pending ? WaitHint : 0);
    }
}

void TService::ProcessRequests() {
    if (OnPollRequests) OnPollRequests(*this);
    for (;;) {
        TServiceControl control;
        {
            std::lock_guard lock(FMutex);
            if (FRequests.empty()) return;
            control = FRequests.front();
            FRequests.pop_front();
        }
        switch (control) {
        case TServiceControl::scStop: {
            SetStatus(TServiceState::ssStopPending);
            bool stopped = true;
            ServiceStop(stopped);
            // ServiceStop may set stopped to false to refuse; the service then reports running
            // again and goes on.
            if (stopped)
                FTerminated = true;
            else
                SetStatus(TServiceState::ssRunning);
            break;
        }
        case TServiceControl::scShutdown:
            SetStatus(TServiceState::ssStopPending);
            try {
                ServiceShutdown();
            } catch (...) {
            }
            FTerminated = true; // whatever happened in the handler
            break;
        case TServiceControl::scReload:
            try {
                ServiceReload();
            } catch (const std::exception& e) {
                LogMessage(TEventType::etError, e.what());
            }
            break;
        case TServiceControl::scInterrogate:
            // Sends the current state again without changing it.
            SetStatus(FState.load());
            break;
        }
    }
}

void TService::RunServiceThread() {
    FTerminated = false;
    SetStatus(TServiceState::ssStartPending);
    bool started = true;
    try {
        ServiceStart(started);
    } catch (const std::exception& e) {
        LogMessage(TEventType::etError, e.what());
        SetExitCode(1);
        // A failed start skips ServiceExecute and the queued controls and goes straight to
        // stopped.
        started = false;
    }
    if (started) {
        SetStatus(TServiceState::ssRunning);
        try {
            ServiceExecute();
        } catch (const std::exception& e) {
            LogMessage(TEventType::etError, e.what());
            SetExitCode(1);
        }
        // Controls that came during or after ServiceExecute are still handled before stopped is
        // reported.
        ProcessRequests();
    }
    SetStatus(TServiceState::ssStopped);
}

} // namespace tessel
