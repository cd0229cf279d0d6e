// The per-thread epoll loop behind PumpMessages (POSIX). Every socket object of the engine
// registers itself once and gets an id; its descriptors are added with Key(Id, Sub), Sub
// being the object's own number for the descriptor. An event for an object or descriptor that
// went away in the meantime finds nothing.
//
// The objects are destroyed on the loop's thread (the thread that created them), so an object
// found for an event stays valid while its OnEvents runs.
#pragma once

#ifdef _WIN32
#error "EventLoop_posix.h is for POSIX systems"
#endif

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tessel::detail {

class TEventTarget {
public:
    // Runs on the loop's thread; Events are the epoll event bits.
    virtual void OnEvents(std::uint32_t Sub, std::uint32_t Events) = 0;

protected:
    ~TEventTarget() = default;
};

class TEventLoop {
public:
    TEventLoop();
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    std::uint64_t Add(TEventTarget* Target);
    void Remove(std::uint64_t Id);
    int Fd() const noexcept { return FEpoll; }
    static std::uint64_t Key(std::uint64_t Id, std::uint32_t Sub) noexcept {
        return (Id << 32) | Sub;
    }

    void Pump(int TimeoutMs);

private:
    int FEpoll;
    std::mutex FMutex;
    std::uint64_t FNextId = 0;
    std::map<std::uint64_t, TEventTarget*> FTargets;
};

// The calling thread's loop. Shared with the objects of the thread, so an object that
// outlives the thread's own thread-local objects (a static one, destroyed at exit) still
// finds its loop.
const std::shared_ptr<TEventLoop>& ThreadLoop();

} // namespace tessel::detail
