/*
 * Keeps one epoll instance per thread and a table from registration ids to targets. Pump splits
 * each event's key into an id (the high 32 bits) and a sub-number (the low 32 bits), so Key(3, 5)
 * is delivered to target 3 as sub 5.
 */
#ifdef _WIN32
#error "EventLoop_posix.cpp is for POSIX systems"
#endif
#include "EventLoop_posix.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace tessel::detail {

TEventLoop::TEventLoop() : FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {}

TEventLoop::~TEventLoop() {
    if (FEpoll >= 0) ::close(FEpoll);
}

std::uint64_t TEventLoop::Add(TEventTarget* Target) {
    std::lock_guard lock(FMutex);
    // Ids start at 1 and grow by one with each Add.
    const std::uint64_t id = ++FNextId;
    FTargets[id] = Target;
    return id;
}

void TEventLoop::Remove(std::uint64_t Id) {
    std::lock_guard lock(FMutex);
    FTargets.erase(Id);
}

void TEventLoop::Pump(int TimeoutMs) {
    epoll_event events[16];
    const int n = ::epoll_wait(FEpoll, events, 16, TimeoutMs);
    for (int i = 0; i < n; ++i) {
        TEventTarget* target = nullptr;
        {
            std::lock_guard lock(FMutex);
            auto it = FTargets.find(events[i].data.u64 >> 32);
            if (it != FTargets.end()) target = it->second;
        }
        // The target is called after the lock is released, so its OnEvents may call Add or Remove
        // without blocking on the non-recursive mutex.
        if (target)
            target->OnEvents(static_cast<std::uint32_t>(events[i].data.u64), events[i].events);
    }
}

const std::shared_ptr<TEventLoop>& ThreadLoop() {
    thread_local const std::shared_ptr<TEventLoop> loop = std::make_shared<TEventLoop>();
    return loop;
}

} // namespace tessel::detail
