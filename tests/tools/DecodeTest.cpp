// tessel-decode's loop on streams: what it prints for each kind of line.
#include "Decode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tessel {
namespace {

using namespace std::string_literals;

std::string Decoded(const std::string& Input) {
    const TFixedClock clock({2026, 1, 2, 10, 20, 30, 456});
    const TTesselParser parser(clock);
    std::istringstream in(Input);
    std::ostringstream out;
    DecodeLines(in, out, parser);
    return out.str();
}

TEST(DecodeLines, OneOutputLinePerMessage) {
    struct Case {
        std::string input, output;
    } cases[] = {
        {"\xEF\xBB\xBF<34>Oct 11 22:14:15 mymachine su[7]: 'su root' failed\r\n",
         "Oct 11 22:14:15 | mymachine | CRITICAL | SECURITY1 | su | pid 7 |  |  | 'su root' "
         "failed\n"},
        {"<165>1 2003-10-11T22:14:15.003Z h app 12 ID47 [a b=\"c\"] text\n\r\n\n",
         "2003-10-11T22:14:15.003Z | h | NOTICE | LOCAL4 | app | pid 12 | ID47 | [a b=\"c\"] | "
         "text\n"},
        {"<13>\nno header\n", "error | Tessel message too short (\"<13>\")\n"
                              "Jan  2 10:20:30 |  | NOTICE | USER |  | pid 0 |  |  | no header\n"},
        {"<13>1 2003-10-11T22:14:15+24:00 h a 1 I - t",
         "error | Invalid argument to time encode\n"},
        // NUL bytes are written out, in a field and in the quoted line of an error.
        {"<13>Oct 11 22:14:15 h p: a\0b\n"s,
         "Oct 11 22:14:15 | h | NOTICE | USER | p | pid 0 |  |  | a\0b\n"s},
        {"<\0z\n"s, "error | Tessel message has invalid PRI delimiter (\"<\0z\")\n"s},
        // A lone CR ends a line, as in the viewer; so does the end of the input after a CR.
        {"<13>Oct 11 22:14:15 h p: a\rb\r",
         "Oct 11 22:14:15 | h | NOTICE | USER | p | pid 0 |  |  | a\n"
         "Jan  2 10:20:30 |  | NOTICE | USER |  | pid 0 |  |  | b\n"},
        // A line longer than a read block is one line.
        {"<13>Oct 11 22:14:15 h p: " + std::string(100000, 'x') + "\r\n",
         "Oct 11 22:14:15 | h | NOTICE | USER | p | pid 0 |  |  | " + std::string(100000, 'x') +
             "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decoded(c.input), c.output) << c.input;
}

} // namespace
} // namespace tessel
