// Where a received message goes: each output in a list gets it in turn, the daily store
// (LogStore.h) first, then the forwarder's spool (Forwarder.h) when forwarding is on. The
// receive path hands every message over once, with the sender's address and the time it
// was received; it never decodes the message.
//
// Threads: the owner serialises the calls (one lock around Put, Add and Remove), so every
// output sees the messages in the same order.
//
// Text: messages are bytes.
#pragma once

#include "UdpSocket.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessel {

// One received message as the outputs get it; the bytes live only for the call.
struct TReceived {
    std::string_view Message;
    TPeer From;
    // Microseconds since 1970-01-01 UTC, the collector's clock; 0 when no output asked for it
    // (a reading of the clock costs about a tenth of a microsecond on some machines, a few
    // percent of a message's whole way to the store).
    std::int64_t ReceivedUs = 0;
};

class TOutput {
public:
    virtual ~TOutput() = default;
    // Never raises and never waits for the network: a message an output cannot take is its
    // own loss to count and report.
    virtual void Put(const TReceived& Message) = 0;
    virtual bool NeedsReceiveTime() const noexcept { return true; }
};

// The list, in the order the outputs were added.
class TOutputs {
public:
    void Add(TOutput& Output) {
        FList.push_back(&Output);
        FNeedsTime = FNeedsTime || Output.NeedsReceiveTime();
    }
    void Remove(TOutput& Output) {
        std::erase(FList, &Output);
        FNeedsTime = std::any_of(FList.begin(), FList.end(),
                                 [](const TOutput* o) { return o->NeedsReceiveTime(); });
    }
    // True when an output uses TReceived::ReceivedUs.
    bool NeedsReceiveTime() const noexcept { return FNeedsTime; }
    void Put(const TReceived& Message) {
        for (TOutput* output : FList)
            output->Put(Message);
    }

private:
    std::vector<TOutput*> FList;
    bool FNeedsTime = false;
};

} // namespace tessel
