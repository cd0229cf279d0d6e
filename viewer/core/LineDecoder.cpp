#include "LineDecoder.h"

#include "DateFormat.h"
#include "Utf8.h"

#include <algorithm>
#include <exception>

namespace tessel {

TLineDecoder::TOutcome TLineDecoder::DecodeRow(std::string_view Line, std::uint64_t Place,
                                               int MinLevel, int MaxLevel, TDecodedRow& Row) {
    // The line is read as UTF-8 text: invalid bytes become U+FFFD once, here, so every
    // text the record takes from it (a suffix or a token) is valid UTF-8 as well.
    if (!IsValidUtf8(Line)) {
        FCleanLine.clear();
        AppendSanitizedUtf8(FCleanLine, Line);
        Line = FCleanLine;
    }
    // A line the parser rejects comes back as a status and its error text, not as an
    // exception: a log full of rejected lines costs little more than one of decoded lines.
    TParseStatus status = TParseStatus::psOk;
    try {
        status = FParser.TryParseRawMessage(Line, FData, FError);
    } catch (const std::exception& e) {
        FError = e.what();
        return TOutcome::Error;
    } catch (...) {
        FError = "Unknown error";
        return TOutcome::Error;
    }
    // The whole text: the line it quotes may hold NUL bytes.
    if (status != TParseStatus::psOk) return TOutcome::Error;
    const int severity = FData.Severity;
    if (severity < MinLevel || severity > MaxLevel) return TOutcome::OutOfRange;

    // Time: the sender's clock as written, milliseconds and zone left out; its text is
    // made from the value when shown. A date or time that does not exist (31 February,
    // month 13, second 60), or that the platform cannot show, keeps the message's own
    // timestamp text and no time value.
    const TLocalDateTime when{FData.Year,   FData.Month,  FData.Day, FData.Hour,
                              FData.Minute, FData.Second, 0};
    if (CanFormatDateTime(when))
        Row.Time = DateTimeValue(when);
    else
        Row.TimeText = FData.TimeString;
    // Message: leading dashes and then leading blanks removed.
    std::string_view message = FData.Text;
    while (!message.empty() && message.front() == '-')
        message.remove_prefix(1);
    while (!message.empty() && static_cast<unsigned char>(message.front()) <= 32)
        message.remove_prefix(1);
    Row.Severity = FData.Severity;
    Row.Facility = FData.Facility;
    Row.PID = FData.PID;
    Row.HostName = FData.HostName;
    Row.Message = message;
    Row.MsgID = FData.MsgID;
    Row.StructData = FData.StructData;
    Row.Process = FData.Process;
    Row.Place = Place;
    return TOutcome::Row;
}

void TLineDecoder::MakeCutLineError(std::string_view Start) {
    // Cut at a character's start, so that the quoted part is whole characters.
    std::size_t length = std::min(Start.size(), CutLineShownBytes);
    while (length > 0 && length < Start.size() &&
           (static_cast<unsigned char>(Start[length]) & 0xC0) == 0x80)
        --length;
    FError.assign(CutLineText);
    FError += '"';
    AppendSanitizedUtf8(FError, Start.substr(0, length));
    FError += "...\"";
}

} // namespace tessel
