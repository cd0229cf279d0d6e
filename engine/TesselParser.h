// TTesselParser: turns a raw message into a TTesselData record. It needs no socket and no
// event loop, so the viewer, the tools, the fuzzer and the tests parse with it alone; the
// receiver component TTesselServer owns one and forwards its parse operations to it.
//
// Text: raw messages are byte strings; record fields are UTF-8 (see TesselData.h).
// Threading: the operations only read the parser's state, so one parser may serve several
// threads as long as no two calls write the same record at the same time.
#pragma once

#include "Clock.h"
#include "TesselData.h"

#include <string>
#include <string_view>

namespace tessel {

// How a parse without exceptions ended: the record is whole, or a check failed that the
// raising operations report as ETesselParseException or as EConvertError.
enum class TParseStatus { psOk, psParseError, psConvertError };

class TTesselParser {
public:
    // RelaxedSyntax true. The clock is read by the RFC 3164 parser (year) and by the fallback
    // record (time stamp); it must outlive the parser.
    explicit TTesselParser(const TClock& Clock = SystemClock()) noexcept : FClock(&Clock) {}

    // With relaxed syntax, an RFC 3164 message without a PRI, or with a valid PRI that no
    // month name follows, becomes a fallback record instead of an error; the second kind
    // keeps the PRI it carries.
    bool RelaxedSyntax() const noexcept { return FRelaxedSyntax; }
    void SetRelaxedSyntax(bool Value) noexcept { FRelaxedSyntax = Value; }
    const TClock& Clock() const noexcept { return *FClock; }

    // The format decision: hands the message to the RFC 5424 or the RFC 3164 parser.
    // Raises ETesselParseException for a failed check, EConvertError for a number or a
    // zone offset that cannot be converted; the record is then partly written.
    void ParseRawMessage(std::string_view RawMessage, TTesselData& DecodedMessage) const;
    void ParseRawMessageRFC3164(std::string_view RawMessage, TTesselData& DecodedMessage) const;
    void ParseRawMessageRFC5424(std::string_view RawMessage, TTesselData& DecodedMessage) const;

    // The same three parses without exceptions for a message that fails a check: the same
    // record (partly written on a failure), and on a failure the text the operations above
    // raise in Error (left alone otherwise). Those operations are these and a raise; only
    // running out of memory raises here. For callers that meet many bad messages, such as
    // the viewer reading a day's log.
    TParseStatus TryParseRawMessage(std::string_view RawMessage, TTesselData& DecodedMessage,
                                    std::string& Error) const;
    TParseStatus TryParseRawMessageRFC3164(std::string_view RawMessage, TTesselData& DecodedMessage,
                                           std::string& Error) const;
    TParseStatus TryParseRawMessageRFC5424(std::string_view RawMessage, TTesselData& DecodedMessage,
                                           std::string& Error) const;
    // The fallback record for a malformed RFC 3164 message: content from the 1-based Offset,
    // PRI 13 (USER, NOTICE), the local time of the call. Raises no parse error.
    void HandleMalformedMessage(std::string_view RawMessage, TTesselData& DecodedMessage,
                                int Offset) const;

private:
    const TClock* FClock;
    bool FRelaxedSyntax = true;
};

} // namespace tessel
