/*
 * Checks how ParseRawMessage sends a raw text to the RFC 5424 parser, to the RFC 3164 parser or to
 * a fallback record, and which error text each path raises. All cases share one parser on a frozen
 * clock and one record d that each parse overwrites, so every checked field must be set by the
 * parse itself.
 */
#include "ParseTesting.h"

namespace tessel {
namespace {

using testing::FixedNow;
using testing::MessageOf;
using testing::ParseError;

class FormatDecision : public ::testing::Test {
protected:
    // The clock is declared before parser, which is built from it. Members initialise in
    // declaration order, so moving the clock below the parser would hand the parser an unbuilt
    // clock.
    TFixedClock clock{FixedNow()};
    TTesselParser parser{clock};
    TTesselData d;
};

TEST_F(FormatDecision, ChoosesTheLayoutFromTheFirstBytes) {
    enum Layout { Rfc5424, Rfc3164, Fallback };
    struct Case {
        std::string raw;
        Layout layout;
        std::string text;
        int pri;
    } cases[] = {
        {"<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - x", Rfc5424, "- x", 34},
        {"<34>1 2003-10-11T22:14:15 h a - - - x", Rfc5424, "- x", 34},
        {"<34>Oct 11 22:14:15 mymachine su: x", Rfc3164, "x", 34},
        // A fallback keeps the PRI it read; without one it gets 13.
        {"<34>1 - h a - - - nil time", Fallback, "1 - h a - - - nil time", 34},
        {"<34>1 2003-10-11t22:14:15Z h a - - - x", Fallback, "1 2003-10-11t22:14:15Z h a - - - x",
         34},
        {"<34>12 2003-10-11T22:14:15Z h a - - - x", Fallback, "12 2003-10-11T22:14:15Z h a - - - x",
         34},
        {"<34>1 2003-10-11T22:14:1", Fallback, "1 2003-10-11T22:14:1", 34},
        {"no header at all", Fallback, "no header at all", 13},
    };
    // These cases run under the parser's default mode, which turns malformed input into fallback
    // records. A lowercase t, a two-digit version or a cut-off stamp all fall back here, while the
    // next test shows that version 2 or a bad zone letter raise instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        parser.ParseRawMessage(c.raw, d);
        EXPECT_EQ(d.RFC5424, c.layout == Rfc5424);
        EXPECT_EQ(d.Text, c.text);
        EXPECT_EQ(d.PRI, c.pri);
        // A fallback record carries the frozen clock's time in the RFC 3164 shape, with the day
        // padded by a space.
        if (c.layout == Fallback) {
            EXPECT_EQ(d.TimeString, "Jan  2 10:20:30");
        }
    }
}

TEST_F(FormatDecision, ErrorsOfTheDecisionAndOfTheChosenParser) {
    struct Case {
        std::string raw, fixed;
    } cases[] = {
        {"", "Tessel message has invalid PRI delimiter"},
        {"<", "Tessel message has invalid PRI delimiter"},
        {"<123", "Tessel message has invalid PRI delimiter"},
        {"<12x>Oct 11 22:14:15 h t: x", "Tessel message has invalid PRI delimiter"},
        {"<13>", "Tessel message too short"},
        {"<>Oct 11 22:14:15 mymachine su: x", "Tessel message has invalid PRI"},
        {"<34>2 2003-10-11T22:14:15Z h a - - - x", "Tessel message has unsupported version number"},
        {"<34>1 2003-10-11T22:14:15X h a - - - x", "Tessel message has invalid date format"},
    };
    for (const Case& c : cases) {
        // Both modes give the same text, so relaxed syntax does not soften any of these faults.
        for (const bool relaxed : {false, true}) {
            SCOPED_TRACE(c.raw);
            parser.SetRelaxedSyntax(relaxed);
            EXPECT_EQ(MessageOf<ETesselParseException>([&] { parser.ParseRawMessage(c.raw, d); }),
                      ParseError(c.fixed, c.raw));
        }
    }
    // MessageOf's default type catches this exception too, and an empty raw text still gets its
    // pair of quotes.
    EXPECT_EQ(MessageOf([&] { parser.ParseRawMessage("", d); }),
              "Tessel message has invalid PRI delimiter (\"\")");
}

TEST_F(FormatDecision, StrictSyntaxRejectsWhatRelaxedSyntaxKeeps) {
    parser.SetRelaxedSyntax(false);
    // Under strict syntax, text with no header raises the same priority error as the RFC 3164
    // parser instead of falling back.
    EXPECT_EQ(MessageOf([&] { parser.ParseRawMessage("no header", d); }),
              ParseError("Tessel message has invalid priority", "no header"));
    // This nil-time text is not taken as RFC 5424, so it reaches the month check and fails there.
    EXPECT_EQ(MessageOf([&] { parser.ParseRawMessage("<34>1 - h a - - - nil time", d); }),
              ParseError("Tessel message has invalid month in date", "<34>1 - h a - - - nil time"));
}

} // namespace
} // namespace tessel
