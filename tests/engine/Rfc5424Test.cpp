/*
 * Tests ParseRawMessageRFC5424: timestamp parsing into milliseconds and a zone bias, the positions
 * of nil fields, the text of each failed check, and which exception type each fault raises. The
 * fixture shares one parser on a frozen clock and one record d across cases. The last test shows
 * that a failed parse leaves the fields it already wrote in d.
 */
#include "ParseTesting.h"

#include <cmath>

namespace tessel {
namespace {

using testing::FixedNow;
using testing::MessageOf;
using testing::ParseError;

class Rfc5424 : public ::testing::Test {
protected:
    // The clock is declared before the parser because the parser is built from it.
    TFixedClock clock{FixedNow()};
    TTesselParser parser{clock};
    TTesselData d;
};

TEST_F(Rfc5424, WorkedExample) {
    const std::string raw = "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - "
                            "%% It's time to make the do-nuts.";
    // PRI 165 = 20 × 8 + 5. Only the first three fraction digits count, so .000003 gives 0 ms.
    // TZBias is the offset as a fraction of a day: −7 h is −7/24.
    parser.ParseRawMessageRFC5424(raw, d);
    EXPECT_TRUE(d.RFC5424);
    EXPECT_EQ(d.PRI, 165);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_LOCAL4);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_NOTICE);
    EXPECT_EQ(d.MsgVer, 1);
    EXPECT_EQ(d.Year, 2003);
    EXPECT_EQ(d.Month, 8);
    EXPECT_EQ(d.Day, 24);
    EXPECT_EQ(d.Hour, 5);
    EXPECT_EQ(d.Minute, 14);
    EXPECT_EQ(d.Second, 15);
    EXPECT_EQ(d.MilliSec, 0);
    EXPECT_DOUBLE_EQ(d.TZBias, -7.0 / 24);
    EXPECT_EQ(d.TimeString, "2003-08-24T05:14:15.000003-07:00");
    EXPECT_EQ(d.HostName, "192.0.2.1");
    EXPECT_EQ(d.Process, "myproc");
    EXPECT_EQ(d.PID, 8710);
    // A nil MsgID keeps its "-". The nil structured data is not consumed, so it stays at the start
    // of Text.
    EXPECT_EQ(d.MsgID, "-");
    EXPECT_EQ(d.StructData, "");
    EXPECT_EQ(d.Text, "- %% It's time to make the do-nuts.");
}

// The fraction may have any number of digits, including none. One digit is scaled up (.5 → 500 ms)
// and extra digits are cut off (.0035 → 3). The bias is hours/24 plus minutes/1440, so +05:30
// gives 5.5/24, and "-00:00" is 0. A stamp with no zone passes here because a space follows it.
TEST_F(Rfc5424, TimestampZonesAndFractions) {
    struct Case {
        std::string stamp;
        int ms;
        double bias;
    } cases[] = {
        {"2003-10-11T22:14:15Z", 0, 0.0},
        {"2003-10-11T22:14:15", 0, 0.0},
        {"2003-10-11T22:14:15.5Z", 500, 0.0},
        {"2003-10-11T22:14:15.003Z", 3, 0.0},
        {"2003-10-11T22:14:15.0035Z", 3, 0.0},
        {"2003-10-11T22:14:15.999999Z", 999, 0.0},
        {"2003-10-11T22:14:15.Z", 0, 0.0},
        {"2003-10-11T22:14:15.+05:30", 0, 5.5 / 24},
        {"2003-10-11T22:14:15+05:30", 0, 5.5 / 24},
        {"2003-10-11T22:14:15.12-07:00", 120, -7.0 / 24},
        {"2003-10-11T22:14:15-00:00", 0, 0.0},
        {"2003-10-11T22:14:15+23:59", 0, (23 * 60 + 59) / 1440.0},
        {"2003-10-11T22:14:15." + std::string(400, '9') + "Z", 999, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        parser.ParseRawMessageRFC5424("<13>1 " + c.stamp + " host app 1 ID - msg", d);
        EXPECT_EQ(d.TimeString, c.stamp);
        EXPECT_EQ(d.MilliSec, c.ms);
        EXPECT_DOUBLE_EQ(d.TZBias, c.bias);
        EXPECT_EQ(d.Text, "- msg");
    }
}

// Month, day and time fields are stored without range checks, unlike the zone (see
// ConversionErrorsAreTheirOwnType).
TEST_F(Rfc5424, DateFieldsAreStoredWithoutRangeTests) {
    parser.ParseRawMessageRFC5424("<13>1 2024-13-00T25:61:60Z h a - - - x", d);
    EXPECT_EQ(d.Month, 13);
    EXPECT_EQ(d.Day, 0);
    EXPECT_EQ(d.Hour, 25);
    EXPECT_EQ(d.Minute, 61);
    EXPECT_EQ(d.Second, 60);
    // Long runs are read whole; values beyond 16 bits keep their low 16 bits.
    parser.ParseRawMessageRFC5424("<13>1 65537-01-02T03:04:0005Z h a - - - x", d);
    // 65537 = 65536 + 1, so the stored year is 1.
    EXPECT_EQ(d.Year, 1);
    EXPECT_EQ(d.Second, 5);
    EXPECT_EQ(d.TimeString, "65537-01-02T03:04:0005Z");
}

// Nil host and app become empty and a nil PID becomes 0. Structured data takes only elements that
// touch each other, so after "[x@1] " the rest is text, and one space after it is dropped. A PID
// too large to hold quietly becomes 0, while extra spaces between header fields are skipped. A
// message that ends right after MsgID gives empty data and text.
TEST_F(Rfc5424, NilValuesAndFieldPositions) {
    struct Case {
        std::string rest; // everything after the timestamp and its space
        std::string host, app;
        int pid;
        std::string msgid, sd, text;
    } cases[] = {
        {"- - - - - hello", "", "", 0, "-", "", "- hello"},
        {"h a 42 ID [x@1 k=\"v\"][y@2] hello", "h", "a", 42, "ID", "[x@1 k=\"v\"][y@2]", "hello"},
        {"h a 42 ID [x@1][y@2]  two", "h", "a", 42, "ID", "[x@1][y@2]", " two"},
        {"h a 42 ID [x@1] [y@2] t", "h", "a", 42, "ID", "[x@1]", "[y@2] t"},
        {"h a 42 ID [x@1 k=\"a\\]b\"]", "h", "a", 42, "ID", "[x@1 k=\"a\\]b\"]", ""},
        {"h a 99999999999 ID - t", "h", "a", 0, "ID", "", "- t"},
        {"h a  7   ID   -  t\r\n", "h", "a", 7, "ID", "", "-  t\r\n"},
        {"h a 1 ID - \xef\xbb\xbf"
         "bom",
         "h", "a", 1, "ID", "",
         "- \xef\xbb\xbf"
         "bom"},
        {"h a 1 ID", "h", "a", 1, "ID", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        parser.ParseRawMessageRFC5424("<13>1 2003-10-11T22:14:15Z " + c.rest, d);
        EXPECT_EQ(d.HostName, c.host);
        EXPECT_EQ(d.Process, c.app);
        EXPECT_EQ(d.PID, c.pid);
        EXPECT_EQ(d.MsgID, c.msgid);
        EXPECT_EQ(d.StructData, c.sd);
        EXPECT_EQ(d.Text, c.text);
    }
}

// "short" fails the length check before the '<' check, and 30 digits with no '>' fail the
// delimiter check. The zone must be Z or a full ±hh:mm, the 'T' and 'Z' must be uppercase, and a
// stamp at the very end of the text is rejected. A host token stops at ':', which pushes the
// fields along until the PID check fails. An unescaped '[' raises even inside a quoted value.
TEST_F(Rfc5424, EveryCheckRaisesItsText) {
    const std::string ts = "2003-10-11T22:14:15Z";
    struct Case {
        std::string raw, fixed;
    } cases[] = {
        {"<13>1 2003-10-11T22:", "Tessel message too short"},
        {"short", "Tessel message too short"},
        {"x13>1 " + ts + " h a 1 I - t", "Tessel message must start with '<'"},
        {"<13 1 " + ts + " h a 1 I - t", "Tessel message has invalid PRI delimiter"},
        {"<" + std::string(30, '1'), "Tessel message has invalid PRI delimiter"},
        {"<>1 " + ts + " h a 1 I - t", "Tessel message has invalid PRI"},
        {"<192>1 " + ts + " h a 1 I - t", "Tessel message has invalid PRI"},
        {"<13>x " + ts + " h a 1 I - t", "Tessel message has invalid version number"},
        {"<13>2 " + ts + " h a 1 I - t", "Tessel message has unsupported version number"},
        {"<13>99999999999 " + ts + " h a 1 I - t", "Tessel message has unsupported version number"},
        {"<13>1x" + ts + " h a 1 I - t", "Tessel message has missing space after version"},
        {"<13>1 2003/10-11T22:14:15Z h a 1 I - t", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11t22:14:15Z h a 1 I - t", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22-14:15Z h a 1 I - t", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22:14:Z h a 1 I - t", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22:14:15", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22:14:15.123", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22:14:15z h a 1 I - t", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22:14:15+05 h a 1 I - t", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22:14:15+05:30x h a 1 - t", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22:14:15+:30 h a 1 I - t", "Tessel message has invalid date format"},
        {"<13>1 2003-10-11T22:14:15Zh a 1 I - t", "Tessel message has missing space after date"},
        {"<13>1 " + ts + " h a ", "Tessel message too short"},
        {"<13>1 " + ts + " h a abc I - t", "Tessel message has invalid PID delimter"},
        {"<13>1 " + ts + " h a 12", "Tessel message has invalid PID delimter"},
        {"<13>1 " + ts + " fe80::1 a 1 I - t", "Tessel message has invalid PID delimter"},
        {"<13>1 " + ts + " h a 1 I [x k=\"v\" t", "Tessel message has invalid structured data"},
        {"<13>1 " + ts + " h a 1 I [x k=\"[\"] t", "Tessel message has invalid structured data"},
    };
    for (const Case& c : cases) {
        for (const bool relaxed : {false, true}) {
            SCOPED_TRACE(c.raw);
            // Relaxed syntax changes none of these results.
            parser.SetRelaxedSyntax(relaxed);
            EXPECT_EQ(
                MessageOf<ETesselParseException>([&] { parser.ParseRawMessageRFC5424(c.raw, d); }),
                ParseError(c.fixed, c.raw));
        }
    }
}

// Numbers too large to convert, in the year or the zone hour, raise EConvertError rather than
// ETesselParseException. A zone hour of 24 or a zone minute of 60 fails while the time is encoded,
// which in effect limits the zone to 23:59.
TEST_F(Rfc5424, ConversionErrorsAreTheirOwnType) {
    struct Case {
        std::string raw, message;
    } cases[] = {
        {"<13>1 99999999999-10-11T22:14:15Z h a 1 I - t",
         "'99999999999' is not a valid integer value"},
        {"<13>1 2003-10-11T22:14:15+99999999999:00 h a 1 I - t",
         "'99999999999' is not a valid integer value"},
        {"<13>1 2003-10-11T22:14:15+24:00 h a 1 I - t", "Invalid argument to time encode"},
        {"<13>1 2003-10-11T22:14:15-05:60 h a 1 I - t", "Invalid argument to time encode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(MessageOf<EConvertError>([&] { parser.ParseRawMessageRFC5424(c.raw, d); }),
                  c.message);
    }
}

TEST_F(Rfc5424, FailedParseLeavesTheFieldsItReached) {
    // The version is stored before it is checked and rejected. A caller must not rely on d after
    // an exception, because it then holds part of a message.
    EXPECT_THROW(parser.ParseRawMessageRFC5424("<13>2 2003-10-11T22:14:15Z h a 1 I - t", d),
                 ETesselParseException);
    EXPECT_TRUE(d.RFC5424);
    EXPECT_EQ(d.PRI, 13);
    EXPECT_EQ(d.MsgVer, 2);
}

} // namespace
} // namespace tessel
