// The parses without exceptions against the raising ones: for every kind of message the
// parser suites know, accepted or rejected, both give the same record (whole, or as far as
// the failed check got) and the same error kind and text.
#include "ParseTesting.h"

#include <cstdio>

namespace tessel {
namespace {

using namespace std::string_literals;
using testing::FixedNow;

// Every field of a record, so a difference anywhere shows.
std::string Describe(const TTesselData& D) {
    // The buffer holds 200 bytes and snprintf cuts anything longer. %.17g prints enough digits to
    // tell any two doubles apart, so a bias that differs only in its last bit still shows.
    char numbers[200];
    std::snprintf(numbers, sizeof numbers,
                  "PID=%d PRI=%d F=%d S=%d %04u-%02u-%02u %02u:%02u:%02u.%03u 5424=%d V=%d "
                  "TZ=%.17g",
                  D.PID, D.PRI, D.Facility, D.Severity, D.Year, D.Month, D.Day, D.Hour, D.Minute,
                  D.Second, D.MilliSec, D.RFC5424, D.MsgVer, D.TZBias);
    // Each text field is wrapped in brackets, so an empty field and leading or trailing spaces
    // stay visible when two descriptions are compared.
    return std::string(numbers) + " Text=[" + D.Text + "] Process=[" + D.Process + "] Host=[" +
           D.HostName + "] Time=[" + D.TimeString + "] MsgID=[" + D.MsgID + "] SD=[" +
           D.StructData + "]";
}

// Ok means no error. Parse stands for ETesselParseException or psParseError. Convert stands for
// EConvertError or any status other than psOk and psParseError.
enum class TKind { Ok, Parse, Convert };

// The two call styles are compared on these three fields one by one; Error stays empty when Kind
// is Ok.
struct TOutcome {
    TKind Kind = TKind::Ok;
    std::string Error;
    std::string Record;
};

using TRaising = void (TTesselParser::*)(std::string_view, TTesselData&) const;
using TNotRaising = TParseStatus (TTesselParser::*)(std::string_view, TTesselData&,
                                                    std::string&) const;

// Pairs the raising and non-raising form of the same parse, so both run on the same input; Name
// only labels the trace.
struct TEntry {
    const char* Name;
    TRaising Raising;
    TNotRaising NotRaising;
};

// The loop in the test runs each of these three pairs in both relaxed and strict mode.
constexpr TEntry kEntries[] = {
    {"decision", &TTesselParser::ParseRawMessage, &TTesselParser::TryParseRawMessage},
    {"RFC 3164", &TTesselParser::ParseRawMessageRFC3164, &TTesselParser::TryParseRawMessageRFC3164},
    {"RFC 5424", &TTesselParser::ParseRawMessageRFC5424, &TTesselParser::TryParseRawMessageRFC5424},
};

class TryParse : public ::testing::Test {
protected:
    // Every call starts from a copy of this filled record. A field that a parse leaves unwritten
    // therefore keeps the same old value on both paths, and a field written differently shows in
    // Record.
    TryParse() {
        // A record full of another message's fields: whatever a parse leaves unwritten shows.
        parser.ParseRawMessage("<165>1 2003-10-11T22:14:15.003+02:30 old.example.com oldapp 77 "
                               "OLD [old@1 a=\"1\"] old text",
                               used);
    }

    // Works on a copy of used and catches only the two parse exception types; any other exception
    // leaves the helper and fails the test. The record is described even after a throw, so partial
    // writes are compared too.
    TOutcome Raising(const TEntry& Entry, const std::string& Raw) const {
        TOutcome out;
        TTesselData d = used;
        try {
            (parser.*Entry.Raising)(Raw, d);
        } catch (const ETesselParseException& e) {
            out.Kind = TKind::Parse;
            out.Error = e.Message();
        } catch (const EConvertError& e) {
            out.Kind = TKind::Convert;
            out.Error = e.Message();
        }
        out.Record = Describe(d);
        return out;
    }

    // Prefills the error text with a marker to check that a successful parse does not touch it.
    // Any status that is neither psOk nor psParseError counts as Convert.
    TOutcome NotRaising(const TEntry& Entry, const std::string& Raw) const {
        TOutcome out;
        TTesselData d = used;
        std::string error = "left alone";
        const TParseStatus status = (parser.*Entry.NotRaising)(Raw, d, error);
        out.Kind = status == TParseStatus::psOk           ? TKind::Ok
                   : status == TParseStatus::psParseError ? TKind::Parse
                                                          : TKind::Convert;
        // On success the error must be untouched; on failure it is copied so it can be compared
        // with the exception's Message().
        if (status == TParseStatus::psOk)
            EXPECT_EQ(error, "left alone");
        else
            out.Error = error;
        out.Record = Describe(d);
        return out;
    }

    // The parser is built from the clock, which is declared first and so is constructed before it.
    // A fixed time keeps any clock-derived field the same on every run and on both paths.
    TFixedClock clock{FixedNow()};
    TTesselParser parser{clock};
    TTesselData used;
};

// The two paths must agree on every case, whether it is accepted, rejected, or stopped by a
// conversion. Only the relaxed decision parse is also checked against the expected kind.
TEST_F(TryParse, GivesTheRecordsAndErrorsOfTheRaisingParses) {
    const std::string ts = "2003-10-11T22:14:15Z";
    struct Case {
        std::string raw;
        // Only ParseRawMessage in relaxed mode is checked against this; the other entries and
        // strict mode are only compared between the two call styles.
        TKind decision; // what the format decision gives with relaxed syntax (the viewer's)
    } cases[] = {
        // Accepted: both layouts, nil values, zones and fractions, structured data.
        {"<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8", TKind::Ok},
        {"<86>Dec  1 08:30:00 web01 sshd[23456]: Accepted publickey for admin", TKind::Ok},
        {"<13>Oct 11 22:14:15 h t:no space", TKind::Ok},
        {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
         "[exampleSDID@32473 iut=\"3\" eventID=\"1011\"][b x=\"\\]\"] An application event",
         TKind::Ok},
        {"<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time",
         TKind::Ok},
        {"<34>1 2003-10-11T22:14:15 h a - - - x", TKind::Ok},
        {"<13>1 " + ts + " - - - - -", TKind::Ok},
        {"<13>1 99-1-1T1:1:1+05:30 h a 1 I - t", TKind::Ok},
        // Fallback records (relaxed syntax): no PRI, no month name, no RFC 5424 shape.
        {"no header at all", TKind::Ok},
        {"<189>123: %SYS-5-CONFIG_I: Configured from console", TKind::Ok},
        {"<34>1 - h a - - - nil time", TKind::Ok},
        {"<34>12 2003-10-11T22:14:15Z h a - - - x", TKind::Ok},
        {"<13>October 11 22:14:15 h t: x", TKind::Ok},
        // Rejected by the decision or the RFC 3164 parser.
        {"", TKind::Parse},
        {"<", TKind::Parse},
        {"<123", TKind::Parse},
        {"<13>", TKind::Parse},
        {"<13>1 bad 7", TKind::Parse},
        {"<12x>Oct 11 22:14:15 h t: x", TKind::Parse},
        {"<>Oct 11 22:14:15 mymachine su: x", TKind::Parse},
        {"<192>Oct 11 22:14:15 h t: x", TKind::Parse},
        {"<99999999999>Oct 11 22:14:15 h t: x", TKind::Parse},
        {"<13>Oct:11 22:14:15 h t: x", TKind::Parse},
        {"<13>Oct 11:22:14:15 h t: x", TKind::Parse},
        {"<13>Oct 0 22:14:15 h t: x", TKind::Parse},
        {"<13>Oct 99999999999 22:14:15 h t: x", TKind::Parse},
        {"<13>Oct 11 22.14:15 h t: x", TKind::Parse},
        {"<13>Oct 11 22:14:15.123 h t: x", TKind::Parse},
        {"<13>Oct 11 24:14:15 h t: x", TKind::Parse},
        {"<13>Oct 11 22:14:15 h t[12: x", TKind::Parse},
        {"<13>Oct 11 22:14:15 h t(1): x", TKind::Parse},
        {"<13>Oct 11 22:14:15 h t x\xff\xfe", TKind::Parse},
        // Rejected by the RFC 5424 parser, conversions included.
        {"<34>2 " + ts + " h a - - - x", TKind::Parse},
        {"<13>99999999999 " + ts + " h a 1 I - t", TKind::Ok},
        {"<34>1 2003-10-11T22:14:15X h a - - - x", TKind::Parse},
        {"<13>1 2003-10-11T22:14:15.123", TKind::Parse},
        {"<13>1 2003-10-11T22:14:15+05 h a 1 I - t", TKind::Parse},
        {"<13>1 2003-10-11T22:14:15+:30 h a 1 I - t", TKind::Parse},
        {"<13>1 2003-10-11T22:14:15Zh a 1 I - t", TKind::Parse},
        {"<13>1 " + ts + " h a ", TKind::Parse},
        {"<13>1 " + ts + " h a abc I - t", TKind::Parse},
        {"<13>1 " + ts + " h a 1 I [x k=\"v\" t", TKind::Parse},
        {"<13>1 " + ts + " h a 1 I [x k=\"[\"] t", TKind::Parse},
        {"<13>1 2003-99999999999-11T22:14:15Z h a 1 I - t", TKind::Ok},
        {"<13>1 2003-10-11T22:14:15+99999999999:00 h a 1 I - t", TKind::Convert},
        {"<13>1 2003-10-11T22:14:15+24:00 h a 1 I - t", TKind::Convert},
        {"<13>1 2003-10-11T22:14:15-05:60 h a 1 I - t", TKind::Convert},
        // NUL bytes: the error's text goes on past them.
        {"<\0z"s, TKind::Parse},
        {"<13>1 2003-10-11T22:14:15Z h a 1 I [x\0 t"s, TKind::Parse},
        {"\0<13>Oct 11 22:14:15 h t: x"s, TKind::Ok},
    };
    // Each case runs six times (two modes times three entries). The mode is set before both calls
    // of a pair, so the two paths see the same setting.
    for (const Case& c : cases) {
        for (const bool relaxed : {true, false}) {
            parser.SetRelaxedSyntax(relaxed);
            for (const TEntry& entry : kEntries) {
                // PrintToString escapes the raw bytes, so the NUL and 0xFF cases show readably in
                // a failure message.
                SCOPED_TRACE(::testing::Message()
                             << entry.Name << (relaxed ? " relaxed: " : " strict: ")
                             << ::testing::PrintToString(c.raw));
                const TOutcome raising = Raising(entry, c.raw);
                const TOutcome notRaising = NotRaising(entry, c.raw);
                // Kind is compared separately from Error, so the same text under a different kind
                // still fails.
                EXPECT_EQ(notRaising.Kind, raising.Kind);
                EXPECT_EQ(notRaising.Error, raising.Error);
                EXPECT_EQ(notRaising.Record, raising.Record);
                // Compares member pointers to pick out the decision entry among the three.
                if (relaxed && entry.Raising == &TTesselParser::ParseRawMessage) {
                    EXPECT_EQ(raising.Kind, c.decision) << raising.Error;
                }
            }
        }
    }
}

} // namespace
} // namespace tessel
