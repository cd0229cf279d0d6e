#include "ParseTesting.h"

namespace tessel {
namespace {

using testing::FixedNow;
using testing::MessageOf;
using testing::ParseError;

class Rfc3164 : public ::testing::Test {
protected:
    TFixedClock clock{FixedNow()};
    TTesselParser parser{clock};
    TTesselData d;
};

TEST_F(Rfc3164, WellFormedMessage) {
    parser.ParseRawMessageRFC3164("<34>Oct 11 22:14:15 mymachine su: 'su root' failed", d);
    EXPECT_EQ(d.PRI, 34);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_SECURITY1);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_CRITICAL);
    EXPECT_EQ(d.Year, 2026); // the year at the time of parsing, never corrected
    EXPECT_EQ(d.Month, 10);
    EXPECT_EQ(d.Day, 11);
    EXPECT_EQ(d.Hour, 22);
    EXPECT_EQ(d.Minute, 14);
    EXPECT_EQ(d.Second, 15);
    EXPECT_EQ(d.TimeString, "Oct 11 22:14:15");
    EXPECT_EQ(d.HostName, "mymachine");
    EXPECT_EQ(d.Process, "su");
    EXPECT_EQ(d.PID, 0);
    EXPECT_FALSE(d.RFC5424);
    EXPECT_EQ(d.Text, "'su root' failed");
    EXPECT_EQ(d.MsgID, "");
    EXPECT_EQ(d.StructData, "");
}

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
        parser.ParseRawMessageRFC3164(c.raw, d);
        EXPECT_EQ(d.TimeString, c.time);
        EXPECT_EQ(d.HostName, c.host);
        EXPECT_EQ(d.Process, c.process);
        EXPECT_EQ(d.PID, c.pid);
        EXPECT_EQ(d.Text, c.text);
    }
}

TEST_F(Rfc3164, PriLimitsAndLeadingZeros) {
    parser.ParseRawMessageRFC3164("<191>Oct 11 22:14:15 h t: x", d);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_LOCAL7);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_DEBUG);
    parser.ParseRawMessageRFC3164("<0>Oct 11 22:14:15 h t: x", d);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_KERNEL);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_EMERGENCY);
    parser.ParseRawMessageRFC3164("<00013>Oct 11 22:14:15 h t: x", d);
    EXPECT_EQ(d.PRI, 13);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_USER);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_NOTICE);
}

// Each failed check raises its own text, in both modes unless noted.
TEST_F(Rfc3164, EveryCheckRaisesItsText) {
    struct Case {
        std::string raw;
        std::string fixed;
        bool strictOnly; // relaxed syntax turns it into a fallback record instead
    } cases[] = {
        {"Oct 11 22:14:15 h t: no PRI", "Tessel message has invalid priority", true},
        {"<13>Oct 11 22:14:1", "Tessel message too short", false},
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
            if (relaxed && c.strictOnly) continue;
            SCOPED_TRACE(c.raw + (relaxed ? " (relaxed)" : " (strict)"));
            parser.SetRelaxedSyntax(relaxed);
            EXPECT_EQ(
                MessageOf<ETesselParseException>([&] { parser.ParseRawMessageRFC3164(c.raw, d); }),
                ParseError(c.fixed, c.raw));
        }
    }
}

TEST_F(Rfc3164, RelaxedSyntaxTurnsTwoFaultsIntoFallbackRecords) {
    struct Case {
        std::string raw, text;
    } cases[] = {
        {"plain text without header", "plain text without header"},
        {"<34>2026-01-02 not a month", "2026-01-02 not a month"},
        {"<34>Foo 11 22:14:15 h t: x", "Foo 11 22:14:15 h t: x"},
        {"<34> Oct 11 22:14:15 h t: x", " Oct 11 22:14:15 h t: x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        parser.ParseRawMessageRFC3164(c.raw, d);
        EXPECT_EQ(d.Text, c.text);
        EXPECT_EQ(d.PRI, 13);
        EXPECT_EQ(d.Severity, TESSEL_SEVERITY_NOTICE);
        EXPECT_EQ(d.Facility, TESSEL_FACILITY_USER);
        EXPECT_EQ(d.TimeString, "Jan  2 10:20:30"); // the moment of parsing
        EXPECT_EQ(d.HostName, "");
    }
}

TEST_F(Rfc3164, LastDecemberParsedInJanuaryKeepsTheCurrentYear) {
    parser.ParseRawMessageRFC3164("<13>Dec 31 23:59:59 h t: x", d);
    EXPECT_EQ(d.Year, 2026);
    EXPECT_EQ(d.Month, 12);
    EXPECT_EQ(d.Day, 31);
}

TEST_F(Rfc3164, ReusedRecordHoldsNothingOfTheLastMessage) {
    parser.ParseRawMessage("<165>1 2003-08-24T05:14:15Z h app 1 ID [a b=\"c\"] t", d);
    parser.ParseRawMessageRFC3164("<13>Oct 11 22:14:15 h t: x", d);
    EXPECT_EQ(d.MsgID, "");
    EXPECT_EQ(d.StructData, "");
    EXPECT_FALSE(d.RFC5424);
}

} // namespace
} // namespace tessel
