/*
 * Tests the building blocks the parsers rest on: the scanners, the error-text builder, the
 * fallback record, the server component that hands work to its parser, and UTF-8 cleanup. Each
 * scanner reads from a 1-based position passed by reference and moves it forward, so raw[pos - 1]
 * is the character at pos.
 */
#include "ParseTesting.h"
#include "Scanners.h"
#include "TesselServer.h"
#include "Utf8.h"

namespace tessel {
namespace {

using testing::FixedNow;
using testing::MessageOf;
using testing::ParseError;

TEST(Scanners, TokenStopsAtBracketAndLeavesPositionThere) {
    const std::string raw = "su[123]: x";
    int pos = 1;
    // In "su[123]: x", the characters "su" sit at positions 1 and 2, so the scan stops at 3, where
    // the '[' is. That lets the caller test the stop character directly.
    EXPECT_EQ(ScanToken(raw, pos), "su");
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(raw[pos - 1], '[');
}

TEST(Scanners, TokenClassIsLettersDigitsAndDotDashUnderscoreSlash) {
    const std::string raw = "aZ09.-_/x:rest";
    int pos = 1;
    EXPECT_EQ(ScanToken(raw, pos), "aZ09.-_/x");
    // Every other byte ends a token, including tab and any byte of 0x80 or above. Non-ASCII
    // letters therefore cut a token short, and p is left on the stopping byte.
    for (const char* stop : {" ", ":", "[", "]", "\t", "\x80", "\xc3\xa9"}) {
        const std::string s = std::string("ab") + stop + "cd";
        int p = 1;
        EXPECT_EQ(ScanToken(s, p), "ab") << stop;
        EXPECT_EQ(p, 3);
    }
}

TEST(Scanners, DigitsAtNonDigitReturnEmptyAndKeepPosition) {
    const std::string raw = "x12";
    int pos = 1;
    EXPECT_EQ(ScanDigits(raw, pos), "");
    EXPECT_EQ(pos, 1);
    pos = 2;
    EXPECT_EQ(ScanDigits(raw, pos), "12");
    // When the digits run to the end, pos becomes the length plus one. Callers must compare pos
    // with the length before they index.
    EXPECT_EQ(pos, 4); // beyond the end
}

TEST(Scanners, SkipSpacesSkipsSpacesOnly) {
    const std::string raw = "  \tx";
    int pos = 1;
    SkipSpaces(raw, pos);
    // Only spaces are skipped: pos stops at 3, on the tab.
    EXPECT_EQ(pos, 3);
}

TEST(Scanners, StructuredData) {
    struct Case {
        std::string raw;
        std::string data; // expected result
        int pos;          // expected position afterwards
    } cases[] = {
        {"[a x=\"1\"][b y=\"2\"] msg", "[a x=\"1\"][b y=\"2\"]", 19},
        {"[a x=\"1\"] [b] msg", "[a x=\"1\"]", 10},
        {R"([a x="v\]w"] m)", R"([a x="v\]w"])", 13},
        {R"([a x="v\\"] m)", R"([a x="v\\"])", 12},
        {R"([a x="\q"])", R"([a x="\q"])", 11},
        {"[a]", "[a]", 4},
    };
    for (const Case& c : cases) {
        int pos = 1;
        EXPECT_EQ(ScanStructuredData(c.raw, pos), c.data) << c.raw;
        EXPECT_EQ(pos, c.pos) << c.raw;
    }
}

TEST(Scanners, UnbalancedStructuredDataRaises) {
    // A missing close bracket, a second '[' inside an element, and a trailing backslash all raise
    // the same text, with the whole input quoted.
    for (const std::string raw : {"[a x=\"1\"", "[a [b] c", "[a\\]", "[a x=\"1\\", "[[a]"}) {
        int pos = 1;
        EXPECT_EQ(MessageOf<ETesselParseException>([&] { ScanStructuredData(raw, pos); }),
                  ParseError("Tessel message has invalid structured data", raw));
    }
}

TEST(ParseError, QuotesTheWholeMessageAsText) {
    // An empty raw text still yields its empty pair of quotes.
    EXPECT_EQ(ParseErrorMessage("Tessel message too short", ""), "Tessel message too short (\"\")");
    // Bytes that are not UTF-8 are shown as U+FFFD.
    EXPECT_EQ(ParseErrorMessage("X", "a\xe9z"), "X (\"a\xEF\xBF\xBDz\")");
}

// The raw message may hold NUL bytes: the error's text goes on past them to the end.
TEST(ParseError, KeepsItsWholeTextPastNulBytes) {
    using namespace std::string_literals;
    TFixedClock clock(FixedNow());
    TTesselParser parser(clock);
    // Strict syntax makes the second case, which has no header, raise rather than fall back.
    parser.SetRelaxedSyntax(false);
    TTesselData d;
    struct Case {
        std::string raw, fixed;
    } cases[] = {
        {"<\0z"s, "Tessel message has invalid PRI delimiter"},
        {"\0<13>Oct 11 22:14:15 h t: x"s, "Tessel message has invalid priority"},
        {"<13>1 2003-10-11T22:14:15Z h a 1 I [x\0 t"s,
         "Tessel message has invalid structured data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixed);
        EXPECT_EQ(MessageOf<ETesselParseException>([&] { parser.ParseRawMessage(c.raw, d); }),
                  ParseError(c.fixed, c.raw));
    }
}

// HandleMalformedMessage takes its content from a 1-based offset: offset 5 on "<34>hello world"
// skips "<34>". It sets PRI 13 whatever the text holds and clears PID, MsgID, host and process.
// ParseRawMessage's fallbacks keep the PRI they read, so that value is set outside this call.
TEST(Fallback, TakesContentFromOffsetAndStampsTheLocalTime) {
    TFixedClock clock({2024, 3, 5, 7, 8, 9, 500});
    TTesselParser parser(clock);
    TTesselData d;
    d.PID = 77;
    d.MsgID = "old";
    parser.HandleMalformedMessage("<34>hello world", d, 5);
    EXPECT_EQ(d.Text, "hello world");
    EXPECT_EQ(d.PRI, 13);
    EXPECT_EQ(d.Facility, TESSEL_FACILITY_USER);
    EXPECT_EQ(d.Severity, TESSEL_SEVERITY_NOTICE);
    EXPECT_EQ(d.PID, 0);
    EXPECT_EQ(d.MsgID, "");
    EXPECT_EQ(d.HostName, "");
    EXPECT_EQ(d.Process, "");
    EXPECT_FALSE(d.RFC5424);
    EXPECT_EQ(d.Year, 2024);
    EXPECT_EQ(d.Month, 3);
    EXPECT_EQ(d.Day, 5);
    EXPECT_EQ(d.Hour, 7);
    EXPECT_EQ(d.Minute, 8);
    EXPECT_EQ(d.Second, 9);
    // The 500 ms are dropped from the string, and the day is padded with a space.
    EXPECT_EQ(d.TimeString, "Mar  5 07:08:09");

    // An offset past the end, whether just past it or far beyond, gives empty text and raises
    // nothing.
    parser.HandleMalformedMessage("abc", d, 4);
    EXPECT_EQ(d.Text, "");
    parser.HandleMalformedMessage("abc", d, 99);
    EXPECT_EQ(d.Text, "");
}

// The component's parse operations are its parser's, with the component's clock and flag.
TEST(ReceiverComponent, ParsesThroughItsParserWithItsClockAndRelaxedSyntax) {
    TFixedClock clock({2024, 3, 5, 7, 8, 9, 500});
    TTesselServer server(clock);
    TTesselData d;
    // The server starts in relaxed mode, so text with no header becomes a record stamped by the
    // server's clock.
    EXPECT_TRUE(server.RelaxedSyntax());
    server.ParseRawMessage("no header at all", d);
    EXPECT_EQ(d.TimeString, "Mar  5 07:08:09");
    server.HandleMalformedMessage("<34>x", d, 5);
    EXPECT_EQ(d.Text, "x");

    server.SetRelaxedSyntax(false);
    // The server's flag shows through Parser(), so both report one setting.
    EXPECT_FALSE(server.Parser().RelaxedSyntax());
    EXPECT_EQ(MessageOf([&] { server.ParseRawMessageRFC3164("no header at all", d); }),
              ParseError("Tessel message has invalid priority", "no header at all"));
    server.ParseRawMessageRFC5424("<34>1 2003-10-11T22:14:15Z h a - - - x", d);
    EXPECT_TRUE(d.RFC5424);
}

// Each maximal ill-formed run becomes one U+FFFD. A cut-off three-byte sequence gives one, while
// the overlong pair, the surrogate and the out-of-range four-byte form give one per byte, because
// no prefix of those is valid. IsValidUtf8 agrees with the cleanup: input is valid only when the
// cleanup leaves it unchanged.
TEST(Utf8, ReplacesEachIllFormedSubpartOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"h\xc3\xa9llo", "h\xc3\xa9llo"},
        {"\xe9", "\xEF\xBF\xBD"},
        {"a\xe9"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xe2\x82", "\xEF\xBF\xBD"},                             // truncated 3-byte sequence
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong form
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendSanitizedUtf8(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
    }
}

} // namespace
} // namespace tessel
