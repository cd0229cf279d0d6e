// Messages out of a syslog TCP stream (RFC 6587), bytes in, messages out, no socket. Each
// message is framed on its own, as RFC 6587 section 3.4 allows a receiver to tell them apart:
//   - a frame that starts with a digit is octet-counted: "LEN SP MSG", LEN a decimal number
//     without a leading zero, 1..MaxOctetCount, followed by exactly one space; MSG is the next
//     LEN bytes, whatever they are;
//   - any other frame is non-transparent: the message ends at the next LF or NUL (senders such
//     as Python's SysLogHandler end each message with a NUL alone). The trailer (LF or NUL, or
//     CR before either) is not part of the message; an empty line is no message.
// A bad octet count (leading zero, over MaxOctetCount, anything but a space after the digits)
// breaks the stream: the framer stops and says why, since the frames after it cannot be found.
//
// Memory: at most MaxMessage bytes of one message are kept. A longer message is handed out cut
// to its first MaxMessage bytes, with its whole length, when its frame ends.
//
// Text: the stream and the messages are bytes; Error() is ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessel {

class TTcpFramer {
public:
    // Message: the first MaxMessage bytes of the message; Length: the message's whole length
    // (more than Message.size() when it was cut). Valid for the call only.
    using TOnMessage = std::function<void(std::string_view Message, std::size_t Length)>;

    TTcpFramer(std::size_t MaxMessage, std::size_t MaxOctetCount);

    // Takes the next bytes of the stream and hands out every message they complete, in order.
    // Returns false once the stream is broken (Error() says why); then it takes nothing more.
    bool Feed(std::string_view Bytes, const TOnMessage& OnMessage);

    // The end of the stream: a non-transparent message that lacks only its trailer is handed
    // out. Returns false when the stream ended inside an octet-counted frame (that frame is
    // lost) or was broken. The framer then starts afresh.
    bool Finish(const TOnMessage& OnMessage);

    bool Broken() const noexcept { return !FError.empty(); }
    const std::string& Error() const noexcept { return FError; }
    // Whether a frame has begun and not yet ended.
    bool InFrame() const noexcept { return FState != TState::sStart; }
    // Bytes kept for the message that has not ended yet.
    std::size_t Buffered() const noexcept { return FMessage.size(); }

private:
    enum class TState : std::uint8_t { sStart, sCount, sOctets, sLine };

    void Append(std::string_view Bytes);
    void Deliver(const TOnMessage& OnMessage);
    bool Fail(std::string Why);

    std::size_t FMaxMessage;
    std::size_t FMaxOctetCount;
    TState FState = TState::sStart;
    std::size_t FCount = 0;   // sCount: the octet count so far; sOctets: the bytes still due
    std::size_t FLength = 0;  // the message's length so far
    bool FEndsWithCR = false; // sLine: the last byte taken was CR
    std::string FMessage;     // its first FMaxMessage bytes
    std::string FError;
};

} // namespace tessel
