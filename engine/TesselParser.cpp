// The parse operations: the fallback, the two layouts and the decision.
#include "TesselParser.h"

#include "Exceptions.h"
#include "Scanners.h"
#include "Utf8.h"

#include <string>
#include <utility>

namespace tessel {

namespace {

// Fixed texts of the parse errors; Fail appends the quoted raw message to each.
constexpr std::string_view kTooShort = "Tessel message too short";
constexpr std::string_view kBadPriDelimiter = "Tessel message has invalid PRI delimiter";
constexpr std::string_view kBadPri = "Tessel message has invalid PRI";
constexpr std::string_view kBadPidDelimiter = "Tessel message has invalid PID delimter";
constexpr std::string_view kBadDateFormat = "Tessel message has invalid date format";
constexpr std::string_view kBadMonth = "Tessel message has invalid month in date";
constexpr std::string_view kBadTimeDelimiter = "Tessel message has invalid time delimiter";

// The bytes from Pos to the end, empty when Pos lies past the last byte, as after a trailing
// delimiter.
inline std::string_view Rest(std::string_view Raw, int Pos) noexcept {
    return InRange(Raw, Pos) ? Raw.substr(static_cast<std::size_t>(Pos - 1)) : std::string_view{};
}

inline void SetPri(TTesselData& D, std::int32_t Pri) noexcept {
    D.PRI = Pri;
    // PRI is facility * 8 + severity: 134 gives facility 16 (LOCAL0) and severity 6
    // (INFORMATIONAL). ScanPri's 0..191 limit keeps the facility within 0..23.
    D.Facility = static_cast<TTesselFacility>(Pri / 8);
    D.Severity = static_cast<TTesselSeverity>(Pri % 8);
}

// A failed check: Error takes the text the raising operations give it.
TParseStatus Fail(std::string& Error, std::string_view FixedText, std::string_view Raw) {
    // Error may hold text from an earlier call, so it is emptied first.
    Error.clear();
    AppendParseErrorMessage(Error, FixedText, Raw);
    return TParseStatus::psParseError;
}

TParseStatus FailConversion(std::string& Error, std::string_view Text) {
    // The text is used as it stands, without the raw message; Raise turns this status into
    // EConvertError.
    Error.assign(Text);
    return TParseStatus::psConvertError;
}

// The run-time library's integer conversion: a digit run that does not fit 32 bits fails.
TParseStatus StrToInt(std::string_view Digits, std::int32_t& Value, std::string& Error) {
    if (DigitsToInt32(Digits, Value)) return TParseStatus::psOk;
    Error.assign("'").append(Digits).append("' is not a valid integer value");
    return TParseStatus::psConvertError;
}

// An empty or overflowing run yields Default. Callers choose a Default outside the valid range (-1
// for the day, 99 for a time field), so a missing number fails the range check.
inline std::int32_t DigitsOr(std::string_view Digits, std::int32_t Default) noexcept {
    std::int32_t v = 0;
    return DigitsToInt32(Digits, v) ? v : Default;
}

// Reads "<digits>" from position 2 and stores the PRI; Pos rests on ">".
TParseStatus ScanPri(std::string_view Raw, int& Pos, TTesselData& D, std::string& Error) {
    // Starts past the '<', which the callers check themselves. The delimiter is tested before
    // emptiness, so "<>" fails as a bad PRI and "<1x" as a bad delimiter.
    Pos = 2;
    const std::string_view digits = ScanDigits(Raw, Pos);
    if (!ByteAt(Raw, Pos, '>')) return Fail(Error, kBadPriDelimiter, Raw);
    if (digits.empty()) return Fail(Error, kBadPri, Raw);
    const std::int32_t pri = DigitsOr(digits, -1);
    if (pri < 0 || pri > 191) return Fail(Error, kBadPri, Raw);
    SetPri(D, pri);
    return TParseStatus::psOk;
}

// The raising form of a parse's outcome.
void Raise(TParseStatus Status, std::string& Error) {
    // psOk falls through without throwing.
    if (Status == TParseStatus::psParseError) throw ETesselParseException(std::move(Error));
    if (Status == TParseStatus::psConvertError) throw EConvertError(std::move(Error));
}

} // namespace

void TTesselParser::HandleMalformedMessage(std::string_view RawMessage, TTesselData& DecodedMessage,
                                           int Offset) const {
    TTesselData& D = DecodedMessage;
    ClearTextFields(D);
    D.PID = 0;
    D.Facility = TESSEL_FACILITY_USER;
    D.Severity = TESSEL_SEVERITY_NOTICE;
    D.PRI = D.Facility * 8 + D.Severity;
    // Everything from Offset on becomes the text.
    D.Text.assign(Rest(RawMessage, Offset < 1 ? 1 : Offset));
    const TLocalDateTime now = FClock->Now();
    D.Year = static_cast<std::uint16_t>(now.Year);
    D.Month = static_cast<std::uint16_t>(now.Month);
    D.Day = static_cast<std::uint16_t>(now.Day);
    D.Hour = static_cast<std::uint16_t>(now.Hour);
    D.Minute = static_cast<std::uint16_t>(now.Minute);
    D.Second = static_cast<std::uint16_t>(now.Second);
    FormatTimeString(D.TimeString, now.Month, now.Day, now.Hour, now.Minute, now.Second);
    D.RFC5424 = false;
}

TParseStatus TTesselParser::TryParseRawMessageRFC3164(std::string_view Raw, TTesselData& D,
                                                      std::string& Error) const {
    // Outcomes: empty or short input fails as too short. A first byte other than '<' fails in
    // strict mode and becomes the whole text in relaxed mode. Otherwise "<13>Mar  5 09:07:00 host
    // app[42]: hi" gives PRI 13, 5 March, HostName "host", Process "app", PID 42 and Text "hi".
    ClearTextFields(D);
    D.RFC5424 = false;

    if (!Raw.empty() && Raw[0] != '<') {
        if (!FRelaxedSyntax) return Fail(Error, "Tessel message has invalid priority", Raw);
        HandleMalformedMessage(Raw, D, 1);
        return TParseStatus::psOk;
    }
    if (Raw.size() < 21) return Fail(Error, kTooShort, Raw);

    int pos = 0;
    if (const TParseStatus status = ScanPri(Raw, pos, D, Error); status != TParseStatus::psOk)
        return status;
    const std::int32_t pri = D.PRI;
    ++pos;
    // The first byte after '>'; the relaxed fallback keeps everything from here as text.
    const int contentOffset = pos;
    // The fallback after a valid PRI keeps that PRI (RFC 3164 section 4.3.2): senders that
    // write no header (Python's SysLogHandler, firewalls, routers) still set their severity.
    const auto fallBackKeepingPri = [&] {
        HandleMalformedMessage(Raw, D, contentOffset);
        SetPri(D, pri);
        return TParseStatus::psOk;
    };

    // RFC 3164 carries no year, so the year comes from the clock; the month and day are replaced
    // below once parsed.
    const TLocalDateTime now = FClock->Now();
    D.Year = static_cast<std::uint16_t>(now.Year);
    D.Month = static_cast<std::uint16_t>(now.Month);
    D.Day = static_cast<std::uint16_t>(now.Day);

    // ScanToken stops at the first byte that is not a letter, digit, '.', '-', '_' or '/'.
    const std::string_view monthToken = ScanToken(Raw, pos);
    const int month = monthToken.size() == 3 ? LookupMonth(monthToken) : 0;
    // No month name means no header, whatever byte follows the token: a sequence number
    // such as "123:" is three bytes long too.
    if (month == 0 && FRelaxedSyntax) return fallBackKeepingPri();
    // In strict mode the checks run in this order: token length, then the space, then the name, so
    // "123:" fails as a bad month.
    if (monthToken.size() != 3) return Fail(Error, kBadMonth, Raw);
    if (!ByteAt(Raw, pos, ' '))
        return Fail(Error, "Tessel message has missing space after month name in date", Raw);
    if (month == 0) return Fail(Error, kBadMonth, Raw);
    D.Month = static_cast<std::uint16_t>(month);

    // Spaces are skipped so a day padded as " 5" is accepted.
    SkipSpaces(Raw, pos);
    const std::int32_t day = DigitsOr(ScanDigits(Raw, pos), -1);
    if (!ByteAt(Raw, pos, ' '))
        return Fail(Error, "Tessel message has missing space after day in date", Raw);
    if (day < 1 || day > 31) return Fail(Error, "Tessel message has invalid day number", Raw);
    D.Day = static_cast<std::uint16_t>(day);

    SkipSpaces(Raw, pos);
    const std::int32_t hour = DigitsOr(ScanDigits(Raw, pos), 99);
    // Each delimiter is checked before the range, so "09.07" fails as a bad delimiter, not as a
    // bad time.
    if (!ByteAt(Raw, pos, ':')) return Fail(Error, kBadTimeDelimiter, Raw);
    ++pos;
    const std::int32_t minute = DigitsOr(ScanDigits(Raw, pos), 99);
    if (!ByteAt(Raw, pos, ':')) return Fail(Error, kBadTimeDelimiter, Raw);
    ++pos;
    const std::int32_t second = DigitsOr(ScanDigits(Raw, pos), 99);
    if (!ByteAt(Raw, pos, ' '))
        return Fail(Error, "Tessel message has missing space after time", Raw);
    if (hour > 23 || minute > 59 || second > 59)
        return Fail(Error, "Tessel message has invalid time", Raw);
    D.Hour = static_cast<std::uint16_t>(hour);
    D.Minute = static_cast<std::uint16_t>(minute);
    D.Second = static_cast<std::uint16_t>(second);
    // The time text is rebuilt in the fixed form, so "Mar 05" becomes "Mar  5".
    FormatTimeString(D.TimeString, month, day, hour, minute, second);

    SkipSpaces(Raw, pos);
    // Both tokens may come out empty when the next byte is not a token byte.
    D.HostName.assign(ScanToken(Raw, pos));
    SkipSpaces(Raw, pos);
    D.Process.assign(ScanToken(Raw, pos));

    D.PID = 0;
    // An optional "[digits]"; "[abc]" leaves PID 0 and then fails because 'a' is not ']'.
    if (ByteAt(Raw, pos, '[')) {
        ++pos;
        D.PID = DigitsOr(ScanDigits(Raw, pos), 0);
        if (!ByteAt(Raw, pos, ']')) return Fail(Error, kBadPidDelimiter, Raw);
        ++pos;
    }
    // The ':' is required even in relaxed mode; only a missing month name falls back.
    if (!ByteAt(Raw, pos, ':'))
        return Fail(Error, "Tessel message has invalid content delimiter", Raw);
    ++pos;
    // At most one space after the colon is dropped; any further spaces stay in the text.
    if (ByteAt(Raw, pos, ' ')) ++pos;
    D.Text.assign(Rest(Raw, pos));
    return TParseStatus::psOk;
}

TParseStatus TTesselParser::TryParseRawMessageRFC5424(std::string_view Raw, TTesselData& D,
                                                      std::string& Error) const {
    // Unlike RFC 3164, this layout has no relaxed fallback: every deviation fails.
    ClearTextFields(D);
    D.RFC5424 = true;
    if (Raw.size() < 21) return Fail(Error, kTooShort, Raw);
    if (Raw[0] != '<') return Fail(Error, "Tessel message must start with '<'", Raw);

    int pos = 0;
    if (const TParseStatus status = ScanPri(Raw, pos, D, Error); status != TParseStatus::psOk)
        return status;
    ++pos;

    // The version must begin with a digit and equal 1, so "10" fails as unsupported, not as
    // invalid.
    if (!InRange(Raw, pos) || !IsDigit(Raw[static_cast<std::size_t>(pos - 1)]))
        return Fail(Error, "Tessel message has invalid version number", Raw);
    D.MsgVer = DigitsOr(ScanDigits(Raw, pos), -1);
    if (D.MsgVer != 1) return Fail(Error, "Tessel message has unsupported version number", Raw);
    if (!ByteAt(Raw, pos, ' '))
        return Fail(Error, "Tessel message has missing space after version", Raw);
    ++pos;
    const int timestampStart = pos;

    // Six digit runs: year-month-dayThour:minute:second.
    static constexpr char kAfter[6] = {'-', '-', 'T', ':', ':', '\0'};
    // Year through second, each a non-empty run followed by some byte; only the first five runs
    // need a specific separator.
    std::string_view runs[6];
    for (int i = 0; i < 6; ++i) {
        runs[i] = ScanDigits(Raw, pos);
        if (runs[i].empty() || !InRange(Raw, pos)) return Fail(Error, kBadDateFormat, Raw);
        if (kAfter[i] != '\0') {
            if (!ByteAt(Raw, pos, kAfter[i])) return Fail(Error, kBadDateFormat, Raw);
            ++pos;
        }
    }

    // The zone byte follows the seconds or the fraction; 0 stands for "none".
    std::string_view fraction;
    // In range, because the loop required a byte after the seconds.
    char zone = Raw[static_cast<std::size_t>(pos - 1)];
    if (zone == '.') {
        ++pos;
        fraction = ScanDigits(Raw, pos);
        // A fraction at the very end leaves zone 0, which fails below as a bad date format.
        zone = InRange(Raw, pos) ? Raw[static_cast<std::size_t>(pos - 1)] : '\0';
    }

    std::uint16_t* const fields[6] = {&D.Year, &D.Month, &D.Day, &D.Hour, &D.Minute, &D.Second};
    for (int i = 0; i < 6; ++i) {
        std::int32_t value = 0;
        // A run that does not fit 32 bits fails as a conversion error, not a parse error.
        if (const TParseStatus status = StrToInt(runs[i], value, Error);
            status != TParseStatus::psOk)
            return status;
        *fields[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value));
    }
    int ms = 0;
    // The first three fraction digits, padded with zeros on the right: ".5" gives 500 and
    // ".123456" gives 123.
    for (std::size_t i = 0; i < 3; ++i)
        ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    D.MilliSec = static_cast<std::uint16_t>(ms);

    // A space means no zone: the bias is 0 and pos stays on the space for the check below.
    if (zone == ' ') {
        D.TZBias = 0.0;
    } else if (zone == 'Z') {
        D.TZBias = 0.0;
        ++pos;
    } else if (zone == '+' || zone == '-') {
        ++pos;
        const std::string_view hours = ScanDigits(Raw, pos);
        // The offset needs both parts and must be followed by a space.
        if (hours.empty() || !ByteAt(Raw, pos, ':')) return Fail(Error, kBadDateFormat, Raw);
        ++pos;
        const std::string_view minutes = ScanDigits(Raw, pos);
        if (minutes.empty() || !ByteAt(Raw, pos, ' ')) return Fail(Error, kBadDateFormat, Raw);
        std::int32_t h = 0, m = 0;
        if (const TParseStatus status = StrToInt(hours, h, Error); status != TParseStatus::psOk)
            return status;
        if (const TParseStatus status = StrToInt(minutes, m, Error); status != TParseStatus::psOk)
            return status;
        // Out-of-range offsets fail as a conversion error with a fixed text, without the raw
        // message.
        if (h > 23 || m > 59) return FailConversion(Error, "Invalid argument to time encode");
        // Bias in days: "+01:00" gives 60 / 1440 = 1/24, and "-05:30" gives -330 / 1440.
        const double bias = (h * 60 + m) / 1440.0;
        D.TZBias = zone == '-' ? -bias : bias;
    } else {
        return Fail(Error, kBadDateFormat, Raw);
    }

    // TimeString is the timestamp exactly as sent, from the year through the zone.
    D.TimeString.assign(Raw.substr(static_cast<std::size_t>(timestampStart - 1),
                                   static_cast<std::size_t>(pos - timestampStart)));
    if (!ByteAt(Raw, pos, ' '))
        return Fail(Error, "Tessel message has missing space after date", Raw);

    for (std::string* field : {&D.HostName, &D.Process}) {
        SkipSpaces(Raw, pos);
        // '-' is also a token byte, so the nil value must be caught before ScanToken would store
        // it.
        if (ByteAt(Raw, pos, '-'))
            ++pos; // the nil value leaves the field empty
        else
            field->assign(ScanToken(Raw, pos));
    }

    SkipSpaces(Raw, pos);
    // The PID field must be present, even if only as "-".
    if (!InRange(Raw, pos)) return Fail(Error, kTooShort, Raw);
    if (ByteAt(Raw, pos, '-')) {
        D.PID = 0;
        ++pos;
    } else {
        // A non-numeric process id leaves PID 0 and then fails the space check.
        D.PID = DigitsOr(ScanDigits(Raw, pos), 0);
    }
    if (!ByteAt(Raw, pos, ' ')) return Fail(Error, kBadPidDelimiter, Raw);

    SkipSpaces(Raw, pos);
    // The message id is taken as a token, so a nil "-" is stored as "-".
    D.MsgID.assign(ScanToken(Raw, pos));

    SkipSpaces(Raw, pos);
    if (ByteAt(Raw, pos, '[')) {
        std::string_view data;
        if (!TryScanStructuredData(Raw, pos, data))
            return Fail(Error, InvalidStructuredDataText, Raw);
        // The bracketed text goes into StructData through AssignUtf8Text.
        AssignUtf8Text(D.StructData, data);
    }
    if (ByteAt(Raw, pos, ' ')) ++pos;
    D.Text.assign(Rest(Raw, pos));
    return TParseStatus::psOk;
}

TParseStatus TTesselParser::TryParseRawMessage(std::string_view Raw, TTesselData& D,
                                               std::string& Error) const {
    ClearTextFields(D);
    // Any first byte other than '<' goes to RFC 3164, which decides between failing and the
    // relaxed fallback.
    if (!Raw.empty() && Raw[0] != '<') return TryParseRawMessageRFC3164(Raw, D, Error);

    int pos = 2;
    ScanDigits(Raw, pos);
    // The PRI digits are only skipped here; the chosen parser validates them. Empty input fails
    // here, as its first position is out of range.
    if (!ByteAt(Raw, pos, '>')) return Fail(Error, kBadPriDelimiter, Raw);
    ++pos;
    if (!InRange(Raw, pos)) return Fail(Error, kTooShort, Raw);

    // "V YYYY-MM-DDTHH:MM:SS": a one-digit version and a full date and time to the second.
    static constexpr std::string_view kShape = "d dddd-dd-ddTdd:dd:dd";
    // 21 bytes must remain from pos (pos - 1 + 21 <= size). "<34>1 2003-10-11T22:14:15Z ..."
    // matches the shape, while "<34>Oct 11 ..." does not.
    bool rfc5424 = static_cast<std::size_t>(pos) + 20 <= Raw.size();
    for (std::size_t i = 0; rfc5424 && i < kShape.size(); ++i) {
        const char c = Raw[static_cast<std::size_t>(pos - 1) + i];
        rfc5424 = kShape[i] == 'd' ? IsDigit(c) : c == kShape[i];
    }
    return rfc5424 ? TryParseRawMessageRFC5424(Raw, D, Error)
                   : TryParseRawMessageRFC3164(Raw, D, Error);
}

// The raising forms run the Try form and throw ETesselParseException or EConvertError with its
// message; on psOk they return with D filled.
void TTesselParser::ParseRawMessage(std::string_view Raw, TTesselData& D) const {
    std::string error;
    Raise(TryParseRawMessage(Raw, D, error), error);
}

void TTesselParser::ParseRawMessageRFC3164(std::string_view Raw, TTesselData& D) const {
    std::string error;
    Raise(TryParseRawMessageRFC3164(Raw, D, error), error);
}

void TTesselParser::ParseRawMessageRFC5424(std::string_view Raw, TTesselData& D) const {
    std::string error;
    Raise(TryParseRawMessageRFC5424(Raw, D, error), error);
}

} // namespace tessel
