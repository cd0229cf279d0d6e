/*
 * Tests ParseRawMessageRFC3164 on header variants, PRI limits, the text of each failed check, and
 * the fallback records that relaxed syntax builds. The fixture's parser uses a frozen clock, which
 * supplies the year because an RFC 3164 stamp has none, and it also stamps the time of fallbacks.
 * One record d is reused across cases, so each parse must clear the RFC 5424-only fields and write
 * every field that is checked.
 */
#include "ParseTesting.h"

namespace tessel {
namespace {

using testing::FixedNow;
using testing::MessageOf;
using testing::ParseError;

class Rfc3164 : public ::testing::Test {
protected:
    // The clock is declared before the parser that is built from it, because members initialise in
    // declaration order.
    TFixedClock clock{FixedNow()};
    TTesselParser parser{clock};
    TTesselData d;
};

TEST_F(Rfc3164, WellFormedMessage) {
    parser.ParseRawMessageRFC3164("<34>Oct 11 22:14:15 mymachine su: 'su root' failed", d);
    // PRI splits as facility times 8 plus severity: 34 = 4 × 8 + 2.
    EXPECT_EQ(d.PRI, 34);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_SECURITY1);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_CRITICAL);
    EXPECT_EQ(d.Year, 2026); // the year at the time of parsing, never corrected
    EXPECT_EQ(d.Month, 10);
    EXPECT_EQ(d.Day, 11);
    EXPECT_EQ(d.Hour, 22);
    EXPECT_EQ(d.Minute, 14);
    EXPECT_EQ(d.Second, 15);
    // TimeString is rebuilt from the parsed fields, not copied from the input, as the next test
    // shows with reformatted stamps.
    EXPECT_EQ(d.TimeString, "Oct 11 22:14:15");
    EXPECT_EQ(d.HostName, "mymachine");
    EXPECT_EQ(d.Process, "su");
    EXPECT_EQ(d.PID, 0);
    EXPECT_FALSE(d.RFC5424);
    // The ": " after the tag is removed before the content starts.
    EXPECT_EQ(d.Text, "'su root' failed");
    EXPECT_EQ(d.MsgID, "");
    EXPECT_EQ(d.StructData, "");
}

// Month names match in any case and come out as "Oct". Days and time parts may have one digit and
// are padded again, so "OCT 05 7:8:9" gives "Oct  5 07:08:09". The day is only range-checked, so
// Feb 31 passes.
TEST_F(Rfc3164, FieldVariants) {
    struct Case {
        std::string raw;
        std::string time, host, process;
        int pid;
        std::string text;
    } cases[] = {
        {"<13>Oct 11 22:14:15 host app[4321]: hi", "Oct 11 22:14:15", "host", "app", 4321, "hi"},
        {"<13>Oct 11 22:14:15 host app[]: hi", "Oct 11 22:14:15", "host", "app", 0, "hi"},
        {"<13>oct  5 07:08:09 host app: x", "Oct  5 07:08:09", "host", "app", 0, "x"},
        {"<13>OCT 05 7:8:9 host app: x", "Oct  5 07:08:09", "host", "app", 0, "x"},
        {"<13>Dec 31 23:59:59 app[9]: no host", "Dec 31 23:59:59", "app", "", 9, "no host"},
        {"<13>Feb 31 00:00:00 h p:", "Feb 31 00:00:00", "h", "p", 0, ""},
        {"<13>Feb 1 00:00:00 h p:  two", "Feb  1 00:00:00", "h", "p", 0, " two"},
        {"<13>Feb 1 00:00:00 h p:x\r\n \xe9", "Feb  1 00:00:00", "h", "p", 0, "x\r\n \xe9"},
        {"<13>Feb 1 00:00:00 fe80::1 rest", "Feb  1 00:00:00", "fe80", "", 0, ":1 rest"},
        {"<13>Feb 1 00:00:00 : empty host and tag", "Feb  1 00:00:00", "", "", 0,
         "empty host and tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // With a single token before the colon, that token becomes HostName and Process stays
        // empty. Only one space after the colon is dropped, so "  two" keeps " two". The content
        // keeps CR, LF and invalid bytes as they are. A host token stops at a colon, so "fe80::1"
        // yields host "fe80" and text ":1 rest".
        parser.ParseRawMessageRFC3164(c.raw, d);
        EXPECT_EQ(d.TimeString, c.time);
        EXPECT_EQ(d.HostName, c.host);
        EXPECT_EQ(d.Process, c.process);
        EXPECT_EQ(d.PID, c.pid);
        EXPECT_EQ(d.Text, c.text);
    }
}

TEST_F(Rfc3164, PriLimitsAndLeadingZeros) {
    // PRI ranges from 0 to 191: 191 = 23 × 8 + 7 gives the last facility with the last severity.
    parser.ParseRawMessageRFC3164("<191>Oct 11 22:14:15 h t: x", d);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_LOCAL7);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_DEBUG);
    parser.ParseRawMessageRFC3164("<0>Oct 11 22:14:15 h t: x", d);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_KERNEL);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_EMERGENCY);
    // Leading zeros are read as a plain number, so "<00013>" is 13.
    parser.ParseRawMessageRFC3164("<00013>Oct 11 22:14:15 h t: x", d);
    EXPECT_EQ(d.PRI, 13);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_USER);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_NOTICE);
}

// Each failed check raises its own text, in both modes unless noted.
TEST_F(Rfc3164, EveryCheckRaisesItsText) {
    // Length is checked before the header, in both modes, so short text such as "<11>short, no
    // header" raises rather than falling back. A PRI too large to hold reports a PRI error, while
    // a too-large day reports a day error. A non-digit or missing day fails the space check that
    // follows the day, and an empty hour fails the time check.
    struct Case {
        std::string raw;
        std::string fixed;
        bool strictOnly; // relaxed syntax turns it into a fallback record instead
    } cases[] = {
        {"Oct 11 22:14:15 h t: no PRI", "Tessel message has invalid priority", true},
        {"<13>Oct 11 22:14:1", "Tessel message too short", false},
        {"<11>short, no header", "Tessel message too short", false},
        {"", "Tessel message too short", false},
        {"<13Oct 11 22:14:15 h t: x", "Tessel message has invalid PRI delimiter", false},
        {"<>Oct 11 22:14:15 h t: x", "Tessel message has invalid PRI", false},
        {"<192>Oct 11 22:14:15 h t: x", "Tessel message has invalid PRI", false},
        {"<99999999999>Oct 11 22:14:15 h t: x", "Tessel message has invalid PRI", false},
        {"<13>October 11 22:14:15 h t: x", "Tessel message has invalid month in date", true},
        {"<13>Foo 11 22:14:15 h t: x", "Tessel message has invalid month in date", true},
        {"<13>Oct:11 22:14:15 h t: x", "Tessel message has missing space after month name in date",
         false},
        {"<13>Oct 11:22:14:15 h t: x", "Tessel message has missing space after day in date", false},
        {"<13>Oct x 22:14:15 h t: xxx", "Tessel message has missing space after day in date",
         false},
        {"<13>Oct  22:14:15 h t: x", "Tessel message has missing space after day in date", false},
        {"<13>Oct 0 22:14:15 h t: x", "Tessel message has invalid day number", false},
        {"<13>Oct 32 22:14:15 h t: x", "Tessel message has invalid day number", false},
        {"<13>Oct 99999999999 22:14:15 h t: x", "Tessel message has invalid day number", false},
        {"<13>Oct 11 22.14:15 h t: x", "Tessel message has invalid time delimiter", false},
        {"<13>Oct 11 22:14 h t: x", "Tessel message has invalid time delimiter", false},
        {"<13>Oct 11 22:14:15.123 h t: x", "Tessel message has missing space after time", false},
        {"<0013>Oct 11 22:14:15", "Tessel message has missing space after time", false},
        {"<13>Oct 11 24:14:15 h t: x", "Tessel message has invalid time", false},
        {"<13>Oct 11 22:60:15 h t: x", "Tessel message has invalid time", false},
        {"<13>Oct 11 22:14:60 h t: x", "Tessel message has invalid time", false},
        {"<13>Oct 11 :14:15 h t: x", "Tessel message has invalid time", false},
        {"<13>Oct 11 22:14:15 h t[12: x", "Tessel message has invalid PID delimter", false},
        {"<13>Oct 11 22:14:15 h t[a]: x", "Tessel message has invalid PID delimter", false},
        {"<13>Oct 11 22:14:15 h t x", "Tessel message has invalid content delimiter", false},
        {"<13>Oct 11 22:14:15 h t(1): x", "Tessel message has invalid content delimiter", false},
        {"<13>Oct 11 22:14:15 h t", "Tessel message has invalid content delimiter", false},
    };
    for (const Case& c : cases) {
        for (const bool relaxed : {false, true}) {
            // Strict-only cases become fallback records under relaxed syntax, which the next test
            // covers.
            if (relaxed && c.strictOnly) continue;
            SCOPED_TRACE(c.raw + (relaxed ? " (relaxed)" : " (strict)"));
            parser.SetRelaxedSyntax(relaxed);
            // The exact text includes the quoted raw input, so a changed wording or a different
            // check order fails here.
            EXPECT_EQ(
                MessageOf<ETesselParseException>([&] { parser.ParseRawMessageRFC3164(c.raw, d); }),
                ParseError(c.fixed, c.raw));
        }
    }
}

// Relaxed syntax turns two faults into fallback records: no PRI (the record gets PRI 13),
// and a valid PRI that no month name follows (the record keeps that PRI). Strict syntax
// raises instead.
TEST_F(Rfc3164, RelaxedSyntaxTurnsTwoFaultsIntoFallbackRecords) {
    // Cases that fail only at the month lookup share this strict error.
    const std::string badMonth = "Tessel message has invalid month in date";
    struct Case {
        std::string raw, text;
        int pri;
        TTesselFacility facility;
        TTesselSeverity severity;
        std::string strictError;
    } cases[] = {
        {"plain text without header", "plain text without header", 13, TESSEL_FACILITY_USER,
         TESSEL_SEVERITY_NOTICE, "Tessel message has invalid priority"},
        {"<34>2026-01-02 not a month", "2026-01-02 not a month", 34, TESSEL_FACILITY_SECURITY1,
         TESSEL_SEVERITY_CRITICAL, badMonth},
        {"<34>Foo 11 22:14:15 h t: x", "Foo 11 22:14:15 h t: x", 34, TESSEL_FACILITY_SECURITY1,
         TESSEL_SEVERITY_CRITICAL, badMonth},
        {"<34> Oct 11 22:14:15 h t: x", " Oct 11 22:14:15 h t: x", 34, TESSEL_FACILITY_SECURITY1,
         TESSEL_SEVERITY_CRITICAL, badMonth},
        {"<0>kernel panic - not syncing", "kernel panic - not syncing", 0, TESSEL_FACILITY_KERNEL,
         TESSEL_SEVERITY_EMERGENCY, badMonth},
        // Python's SysLogHandler: the PRI and the message, no header.
        {"<11>Traceback (most recent call last):", "Traceback (most recent call last):", 11,
         TESSEL_FACILITY_USER, TESSEL_SEVERITY_ERROR, badMonth},
        {"<14>Job 42 finished in 3 s", "Job 42 finished in 3 s", 14, TESSEL_FACILITY_USER,
         TESSEL_SEVERITY_INFORMATIONAL, badMonth},
        // Cisco ASA: the message ID right after the PRI.
        {"<187>%ASA-3-710003: TCP access denied by ACL from 192.0.2.1/51234 to "
         "outside:198.51.100.1/22",
         "%ASA-3-710003: TCP access denied by ACL from 192.0.2.1/51234 to "
         "outside:198.51.100.1/22",
         187, TESSEL_FACILITY_LOCAL7, TESSEL_SEVERITY_ERROR, badMonth},
        // Cisco IOS with sequence numbers: a three-digit one is not a month name either, and
        // strict syntax raises for it at the check that comes first.
        {"<189>123: *Mar  1 18:46:11: %SYS-5-CONFIG_I: Configured from console by console",
         "123: *Mar  1 18:46:11: %SYS-5-CONFIG_I: Configured from console by console", 189,
         TESSEL_FACILITY_LOCAL7, TESSEL_SEVERITY_NOTICE,
         "Tessel message has missing space after month name in date"},
        {"<189>45: *Mar  1 18:46:11: %SYS-5-CONFIG_I: Configured from console by console",
         "45: *Mar  1 18:46:11: %SYS-5-CONFIG_I: Configured from console by console", 189,
         TESSEL_FACILITY_LOCAL7, TESSEL_SEVERITY_NOTICE, badMonth},
        {"<13>Foo:11 22:14:15 h t: x", "Foo:11 22:14:15 h t: x", 13, TESSEL_FACILITY_USER,
         TESSEL_SEVERITY_NOTICE, "Tessel message has missing space after month name in date"},
        // FortiGate: key=value pairs from the first byte on.
        {"<189>date=2026-12-13 time=10:20:30 devname=\"FGT60F\" logid=\"0000000013\" "
         "type=\"traffic\" level=\"notice\"",
         "date=2026-12-13 time=10:20:30 devname=\"FGT60F\" logid=\"0000000013\" "
         "type=\"traffic\" level=\"notice\"",
         189, TESSEL_FACILITY_LOCAL7, TESSEL_SEVERITY_NOTICE, badMonth},
    };
    // A fallback's text starts right after the '>', so a space before the month stays in the text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        parser.SetRelaxedSyntax(true);
        // A value no parse would give, so each case proves that its fallback wrote the PRI and did
        // not inherit it from the case before.
        d.PRI = -1;
        parser.ParseRawMessageRFC3164(c.raw, d);
        EXPECT_EQ(d.Text, c.text);
        EXPECT_EQ(d.PRI, c.pri);
        EXPECT_EQ(d.Facility, c.facility);
        EXPECT_EQ(d.Severity, c.severity);
        EXPECT_EQ(d.TimeString, "Jan  2 10:20:30"); // the moment of parsing
        EXPECT_EQ(d.Year, 2026);
        EXPECT_EQ(d.HostName, "");
        EXPECT_EQ(d.Process, "");
        EXPECT_FALSE(d.RFC5424);

        // Relaxed mode looks up the month before checking the space after it: "Foo:11" falls back
        // even though its space is missing, while "Oct:11" raises in both modes in the previous
        // test. Strict mode checks that space first, so "123:" and "Foo:11" raise the space error,
        // while "45: " has its space and fails at the month.
        parser.SetRelaxedSyntax(false);
        EXPECT_EQ(
            MessageOf<ETesselParseException>([&] { parser.ParseRawMessageRFC3164(c.raw, d); }),
            ParseError(c.strictError, c.raw));
    }
}

TEST_F(Rfc3164, LastDecemberParsedInJanuaryKeepsTheCurrentYear) {
    // A December stamp parsed while the clock reads January still gets the clock's year; nothing
    // moves it back.
    parser.ParseRawMessageRFC3164("<13>Dec 31 23:59:59 h t: x", d);
    EXPECT_EQ(d.Year, 2026);
    EXPECT_EQ(d.Month, 12);
    EXPECT_EQ(d.Day, 31);
}

TEST_F(Rfc3164, ReusedRecordHoldsNothingOfTheLastMessage) {
    // An RFC 5424 parse fills MsgID, StructData and the RFC5424 flag. The RFC 3164 parse after it
    // must reset all three, because d is reused.
    parser.ParseRawMessage("<165>1 2003-08-24T05:14:15Z h app 1 ID [a b=\"c\"] t", d);
    parser.ParseRawMessageRFC3164("<13>Oct 11 22:14:15 h t: x", d);
    EXPECT_EQ(d.MsgID, "");
    EXPECT_EQ(d.StructData, "");
    EXPECT_FALSE(d.RFC5424);
}

} // namespace
} // namespace tessel
