/*
 * Implements RFC 6587 framing as a state machine whose state lasts between Feed calls, so a frame
 * may span any number of reads. Octet-counted frames go sStart → sCount → sOctets, and
 * non-transparent ones go sStart → sLine. Both paths collect bytes through Append, which caps what
 * is kept while FLength counts every byte, and both end in Deliver, which returns to sStart. Fail
 * records why, and every later Feed returns false until Finish clears it.
 */
#include "TcpFraming.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessel {

TTcpFramer::TTcpFramer(std::size_t MaxMessage, std::size_t MaxOctetCount)
    : FMaxMessage(MaxMessage), FMaxOctetCount(MaxOctetCount) {}

void TTcpFramer::Append(std::string_view Bytes) {
    // Every byte is counted, even past the cap. For example, with MaxMessage 4, a 10-byte message
    // is handed out as 4 bytes with Length 10.
    FLength += Bytes.size();
    if (FMessage.size() < FMaxMessage)
        FMessage.append(Bytes.substr(0, FMaxMessage - FMessage.size()));
}

void TTcpFramer::Deliver(const TOnMessage& OnMessage) {
    std::size_t length = FLength;
    if (FState == TState::sLine && FEndsWithCR) {
        // The CR of a CR LF trailer; when the message was cut it may lie past the kept bytes.
        --length;
        // When the message is uncut ("abc\r": FLength 4, length 3), this drops the kept CR. When
        // it is cut (kept 4 of 10), the CR lies past the kept bytes and nothing changes.
        if (FMessage.size() > length) FMessage.resize(length);
    }
    FState = TState::sStart;
    FLength = 0;
    FEndsWithCR = false;
    // An empty line, or a CR alone before the trailer, leaves length 0 and delivers nothing.
    if (length > 0) OnMessage(FMessage, length);
    FMessage.clear();
}

bool TTcpFramer::Fail(std::string Why) {
    FError = std::move(Why);
    FMessage.clear();
    FMessage.shrink_to_fit();
    return false;
}

bool TTcpFramer::Feed(std::string_view Bytes, const TOnMessage& OnMessage) {
    if (Broken()) return false;
    while (!Bytes.empty()) {
        switch (FState) {
        case TState::sStart: {
            const char c = Bytes.front();
            if (c == '0') return Fail("an octet count starts with 0");
            if (c >= '1' && c <= '9') {
                FState = TState::sCount;
                FCount = static_cast<std::size_t>(c - '0');
                if (FCount > FMaxOctetCount)
                    return Fail("an octet count over " + std::to_string(FMaxOctetCount));
                Bytes.remove_prefix(1);
            } else {
                // No byte is consumed here, so the sLine case takes this first byte as part of the
                // message on the next turn.
                FState = TState::sLine;
            }
            break;
        }
        case TState::sCount: {
            const char c = Bytes.front();
            Bytes.remove_prefix(1);
            if (c == ' ') {
                FState = TState::sOctets;
                break;
            }
            if (c < '0' || c > '9') {
                char text[96];
                std::snprintf(text, sizeof text,
                              "the octet count %zu is followed by byte 0x%02X instead of a space",
                              FCount, static_cast<unsigned>(static_cast<unsigned char>(c)));
                return Fail(text);
            }
            FCount = FCount * 10 + static_cast<std::size_t>(c - '0');
            // The limit is checked after each digit. With a limit of 500, "5001" fails at its
            // fourth digit.
            if (FCount > FMaxOctetCount)
                return Fail("an octet count over " + std::to_string(FMaxOctetCount));
            break;
        }
        case TState::sOctets: {
            const std::size_t take = std::min(FCount, Bytes.size());
            Append(Bytes.substr(0, take));
            Bytes.remove_prefix(take);
            FCount -= take;
            if (FCount == 0) Deliver(OnMessage);
            break;
        }
        case TState::sLine: {
            // The line ends at the first LF or NUL (a NUL as C programs and Python's handler
            // send it).
            std::size_t end = Bytes.find('\n');
            // memchr searches only up to the LF, so whichever of LF or NUL comes first ends the
            // line.
            if (const void* nul = std::memchr(Bytes.data(), 0, std::min(end, Bytes.size())))
                end = static_cast<std::size_t>(static_cast<const char*>(nul) - Bytes.data());
            const std::string_view part = Bytes.substr(0, end);
            if (!part.empty()) {
                Append(part);
                FEndsWithCR = part.back() == '\r';
            }
            // With no trailer in this chunk, the partial line stays kept and FEndsWithCR carries
            // over, so a CR and an LF split across reads still count as a trailer.
            if (end == std::string_view::npos) return true;
            Bytes.remove_prefix(end + 1);
            Deliver(OnMessage);
            break;
        }
        }
    }
    return true;
}

bool TTcpFramer::Finish(const TOnMessage& OnMessage) {
    const bool whole = !Broken() && (FState == TState::sStart || FState == TState::sLine);
    if (!Broken() && FState == TState::sLine) {
        FEndsWithCR = false; // no trailer came: a CR at the end is the message's own
        Deliver(OnMessage);
    }
    // FError is cleared here too, so after Finish a broken framer takes bytes again.
    FState = TState::sStart;
    FCount = FLength = 0;
    FEndsWithCR = false;
    FMessage.clear();
    FError.clear();
    return whole;
}

} // namespace tessel
