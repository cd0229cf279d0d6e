// The line splitter shared by the tail reader and tessel-decode: each input fed whole and
// in blocks of every smaller size, so that lines, line breaks and the byte-order mark also
// straddle the blocks; each line's start in the input.
#include "LineSplitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessel {
namespace {

using namespace std::string_literals;
using TLines = std::vector<std::string>;

const std::string kBom = "\xEF\xBB\xBF";

TEST(LineSplitter, FindsTheSameLinesWhateverTheBlocks) {
    struct TCase {
        std::string Input;
        TLines Lines;          // handed on while feeding
        std::int64_t Consumed; // after feeding
        TLines Last;           // handed on by Finish
    } const cases[] = {
        {"a\r\nb\r\n", {"a", "b"}, 6, {}},
        {"a\nb\n", {"a", "b"}, 4, {}},
        {"a\rb\rc", {"a", "b"}, 4, {"c"}},        // lone CRs; the rest waits
        {"a\r\r\nb\n\r", {"a", "b"}, 7, {}},      // CR then CR LF: an empty line between
        {"\r\n\n\r\r\n", {}, 6, {}},              // empty lines give nothing
        {kBom + "a\r\nb\r\n", {"a", "b"}, 9, {}}, // the mark is not part of the line
        {"a\r\n" + kBom + "b\r\n", {"a", kBom + "b"}, 9, {}}, // only at the start
        {kBom + "\r\nb\r\n", {"b"}, 8, {}},
        {kBom, {}, 0, {}},
        {"abc", {}, 0, {"abc"}},
        {"a\0b\r\n\0\n"s, {"a\0b"s, "\0"s}, 7, {}},
        {"x" + std::string(300, 'y') + "\rz\r\n", {"x" + std::string(300, 'y'), "z"}, 305, {}},
    };
    for (const TCase& c : cases) {
        for (std::size_t block = 1; block <= c.Input.size(); ++block) {
            SCOPED_TRACE(::testing::PrintToString(c.Input) + " in blocks of " +
                         std::to_string(block));
            TLineSplitter splitter;
            TLines lines;
            auto collect = [&](std::string_view Line) {
                lines.emplace_back(Line);
                // Where the line begins in the input: the details view reads it from there.
                EXPECT_EQ(
                    c.Input.substr(static_cast<std::size_t>(splitter.LineStart()), Line.size()),
                    Line);
            };
            for (std::size_t at = 0; at < c.Input.size(); at += block)
                splitter.Feed(std::string_view(c.Input).substr(at, block), collect);
            EXPECT_EQ(lines, c.Lines);
            EXPECT_EQ(splitter.Consumed(), c.Consumed);
            lines.clear();
            splitter.Finish(collect);
            EXPECT_EQ(lines, c.Last);
            EXPECT_EQ(splitter.Consumed(), static_cast<std::int64_t>(c.Input.size()));
        }
    }
}

} // namespace
} // namespace tessel
