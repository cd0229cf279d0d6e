// The TCP framer: one table of streams, each fed as written, byte by byte, and whole.
#include "TcpFraming.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tessel {
namespace {

// One message handed out by the framer: its text, at most kMax bytes, and in Length the size the
// message had in the stream before any cut. The defaulted comparison and the printer below let
// vectors of them be compared and shown by EXPECT_EQ.
struct TOut {
    std::string Message;
    std::size_t Length;
    bool operator==(const TOut&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TOut& M) {
    return Out << '"' << M.Message << "\"/" << M.Length;
}

struct TCase {
    const char* Name;
    std::vector<std::string> Chunks; // the stream as it arrives
    std::vector<TOut> Messages;      // handed out, Finish included
    std::string Error;               // empty: the stream stays whole
    bool EndsWhole = true;           // what Finish says
};

// Makes gtest label a failing case by its name rather than by all its fields.
void PrintTo(const TCase& C, std::ostream* Out) {
    *Out << C.Name;
}

constexpr std::size_t kMax = 8; // message limit of the table
// The largest octet count taken: "500 " opens a frame, while 501 or a run of forty nines is an
// error.
constexpr std::size_t kMaxCount = 500;

std::string Bytes(const char* Text, std::size_t Size) {
    return std::string(Text, Size);
}

// The second number of each message is its size before the cut. In SplitEverywhere the pieces join
// into the count 12, the frame <1>456789012 and the line <5>x with CR LF, so the frame comes out
// as its first 8 bytes with length 12. A trailer's CR is dropped even past the cut, so abcdefghi
// with CR LF gives length 9.
const TCase kCases[] = {
    {"OctetCounted", {"5 hello3 abc"}, {{"hello", 5}, {"abc", 3}}, "", true},
    {"OctetCountedKeepsLineBreaksAndNul",
     {Bytes("6 a\nb\0\r\n", 8)},
     {{Bytes("a\nb\0\r\n", 6), 6}},
     "",
     true},
    {"NonTransparent", {"one\ntwo\n"}, {{"one", 3}, {"two", 3}}, "", true},
    {"CrLfTrailer", {"one\r\ntwo\r\n"}, {{"one", 3}, {"two", 3}}, "", true},
    {"CrInsideALine", {"a\rb\n"}, {{"a\rb", 3}}, "", true},
    // Python's SysLogHandler ends each message with a NUL and no LF.
    {"NulEndsALine", {Bytes("<1>a\0<2>b\0", 10)}, {{"<1>a", 4}, {"<2>b", 4}}, "", true},
    {"CrNulTrailer", {Bytes("a\r\0b\r\n", 6)}, {{"a", 1}, {"b", 1}}, "", true},
    {"NulAndLfTogether", {Bytes("a\n\0b\0\nc", 7)}, {{"a", 1}, {"b", 1}, {"c", 1}}, "", true},
    {"EmptyLinesAreNoMessages", {"\n\r\n\nx\n"}, {{"x", 1}}, "", true},
    {"BothFramingsInOneStream",
     {"<1>a\n4 <2>b<3>c\n2 \n\n"},
     {{"<1>a", 4}, {"<2>b", 4}, {"<3>c", 4}, {"\n\n", 2}},
     "",
     true},
    {"SplitEverywhere",
     {"1", "2", " ", "<1>456789", "01", "2", "<", "5>x", "\r", "\n"},
     {{"<1>45678", 12}, {"<5>x", 4}},
     "",
     true},
    {"LongLineIsCutWithItsLength", {"<1>3456789abc\n"}, {{"<1>34567", 13}}, "", true},
    {"LongOctetFrameIsCut",
     {"10 0123456789", "7 abcdefg"},
     {{"01234567", 10}, {"abcdefg", 7}},
     "",
     true},
    {"CrOfTheTrailerPastTheCut",
     {"abcdefgh\r\nabcdefghi\r\n"},
     {{"abcdefgh", 8}, {"abcdefgh", 9}},
     "",
     true},
    {"AtTheLimit", {"8 01234567"}, {{"01234567", 8}}, "", true},
    {"LargestCount", {"500 "}, {}, "", false},
    {"LastLineWithoutTrailer", {"a\nlast"}, {{"a", 1}, {"last", 4}}, "", true},
    {"LastLineKeepsItsCr", {"last\r"}, {{"last\r", 5}}, "", true},
    {"StreamEndsInsideAFrame", {"x\n5 abc"}, {{"x", 1}}, "", false},
    {"StreamEndsInsideACount", {"a\n12"}, {{"a", 1}}, "", false},
    {"LeadingZero", {"a\n05 hello"}, {{"a", 1}}, "an octet count starts with 0", false},
    {"ZeroCount", {"0 "}, {}, "an octet count starts with 0", false},
    {"CountTooLarge", {"5", "01 x"}, {}, "an octet count over 500", false},
    {"LongDigitRun", {std::string(40, '9')}, {}, "an octet count over 500", false},
    {"LetterAfterCount",
     {"3 abc12x"},
     {{"abc", 3}},
     "the octet count 12 is followed by byte 0x78 instead of a space",
     false},
    {"DigitLineWithoutSpace",
     {"12:00 noon\n"},
     {},
     "the octet count 12 is followed by byte 0x3A instead of a space",
     false},
    {"TwoSpaces", {"3  abc"}, {{" ab", 3}, {"c", 1}}, "", true},
    {"TabAfterCount",
     {"3\tabc"},
     {},
     "the octet count 3 is followed by byte 0x09 instead of a space",
     false},
    {"NothingAfterTheError", {"0 ", "5 hello\n"}, {}, "an octet count starts with 0", false},
};

struct TRun {
    std::vector<TOut> Messages;
    std::string Error;
    bool EndsWhole;
};

// Runs one fresh framer over Chunks and collects what it hands out. Buffered is checked after
// every Feed and inside every callback: the framer may never hold more than kMax bytes, even for
// frames of 10 or 12 bytes.
TRun Frame(const std::vector<std::string>& Chunks) {
    TTcpFramer framer(kMax, kMaxCount);
    TRun run;
    const auto collect = [&](std::string_view M, std::size_t L) {
        EXPECT_LE(framer.Buffered(), kMax);
        run.Messages.push_back({std::string(M), L});
    };
    for (const std::string& c : Chunks) {
        framer.Feed(c, collect);
        EXPECT_LE(framer.Buffered(), kMax);
    }
    // Read before Finish, which readies the framer for a new stream.
    run.Error = framer.Error();
    // Finish hands out a last line that lacks its trailer and says whether the stream ended
    // between messages.
    run.EndsWhole = framer.Finish(collect);
    return run;
}

class TcpFramingTest : public ::testing::TestWithParam<TCase> {};

TEST_P(TcpFramingTest, HandsOutTheMessagesOfTheStream) {
    const TCase& c = GetParam();
    std::string whole;
    std::vector<std::string> bytes;
    for (const std::string& chunk : c.Chunks) {
        whole += chunk;
        for (char b : chunk)
            bytes.emplace_back(1, b);
    }
    // The same stream is framed three times: in the test's chunks, one byte per Feed, and all at
    // once. Every run must give the same messages, error and end, so no result may depend on where
    // a read split the bytes.
    for (const auto& [how, chunks] :
         {std::pair{"as written", c.Chunks}, std::pair{"byte by byte", bytes},
          std::pair{"whole", std::vector<std::string>{whole}}}) {
        SCOPED_TRACE(how);
        const TRun run = Frame(chunks);
        EXPECT_EQ(run.Messages, c.Messages);
        EXPECT_EQ(run.Error, c.Error);
        EXPECT_EQ(run.EndsWhole, c.EndsWhole);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, TcpFramingTest, ::testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// After Finish the framer takes a new stream, even after a broken one.
TEST(TcpFramerReuseTest, FinishStartsAfresh) {
    TTcpFramer framer(kMax, kMaxCount);
    std::vector<std::string> got;
    const auto collect = [&](std::string_view M, std::size_t) { got.emplace_back(M); };
    // A count starting with 0 breaks the stream at once, so Feed returns false and the x is never
    // handed out.
    EXPECT_FALSE(framer.Feed("0 x", collect));
    EXPECT_TRUE(framer.Broken());
    // Finish reports the broken stream as not whole and clears the broken state; then a two-byte
    // frame is taken and nothing stays open.
    EXPECT_FALSE(framer.Finish(collect));
    EXPECT_FALSE(framer.Broken());
    EXPECT_TRUE(framer.Feed("2 ok", collect));
    EXPECT_FALSE(framer.InFrame());
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
}

} // namespace
} // namespace tessel
