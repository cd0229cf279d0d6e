// The row texts' packing: every input comes back byte for byte, including the counts that
// run past a nibble and copies that overlap what they write; damaged packings are refused.
#include "TextPack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tessel {
namespace {

std::string RoundTrip(const std::string& Data, std::size_t* PackedSize = nullptr) {
    std::string packed;
    PackText(Data, packed);
    if (PackedSize) *PackedSize = packed.size();
    std::string back(Data.size(), '\0');
    EXPECT_TRUE(UnpackText(packed, back.data(), back.size()));
    return back;
}

TEST(TextPack, EveryInputComesBackWhole) {
    std::mt19937 random(7);
    std::string noise(100000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    std::string lines;
    for (int n = 0; n < 2000; ++n)
        lines += "03/06/2024 08:0" + std::to_string(n % 10) + ":00host-" + std::to_string(n % 7) +
                 "Accepted publickey for admin from 10.0.0." + std::to_string(n % 250) + " port " +
                 std::to_string(40000 + n) + "INFORMATIONALSECURITY2sshd";
    const std::string cases[] = {
        "",
        "a",
        "abc",
        "abcd",
        std::string(1000, 'a'),                       // one byte repeated: an overlapping copy
        "ab" + std::string(5000, 'b') + "c",          // a match longer than 15 + 255 * n
        std::string(300, 'x') + noise.substr(0, 300), // literals past 15 + 255
        "abcdabcdabcdabcdabcdXabcdabcd",
        noise,
        lines,
        std::string("\0\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF", 12),
    };
    for (const std::string& data : cases) {
        SCOPED_TRACE(data.substr(0, 40));
        EXPECT_EQ(RoundTrip(data), data);
    }
    // Log texts shrink well; noise grows only a little.
    std::size_t packed = 0;
    RoundTrip(lines, &packed);
    EXPECT_LT(packed * 4, lines.size());
    RoundTrip(noise, &packed);
    EXPECT_LT(packed, noise.size() + noise.size() / 100 + 16);

    // Random texts made of repeated pieces, of every size up to a few kilobytes.
    for (int round = 0; round < 300; ++round) {
        std::string data;
        const int pieces = static_cast<int>(random() % 40);
        for (int p = 0; p < pieces; ++p) {
            if (!data.empty() && random() % 2) {
                const std::size_t from = random() % data.size();
                data += data.substr(from, random() % 300);
            } else {
                data += noise.substr(random() % 1000, random() % 50);
            }
        }
        ASSERT_EQ(RoundTrip(data), data) << "round " << round;
    }
}

// The counts and the distance at the edges of what their bytes hold: a literal run or a match
// whose extra count bytes end on exactly 255 or just past it, and a match as far back as two
// bytes reach (65535) or one further (which must not be encoded as a near one).
TEST(TextPack, CountsAndDistancesAtTheirLimits) {
    std::mt19937 random(11);
    auto noise = [&random](std::size_t Size) {
        std::string text(Size, '\0');
        for (char& c : text)
            c = static_cast<char>(random());
        return text;
    };
    for (const std::size_t run :
         {14u, 15u, 16u, 254u, 255u, 256u, 269u, 270u, 271u, 524u, 525u, 526u}) {
        SCOPED_TRACE(run);
        const std::string literals = noise(run);
        EXPECT_EQ(RoundTrip(literals), literals);
        // A match of that length after the piece it copies (length - 4 in the token).
        const std::string piece = noise(run);
        const std::string matched = piece + "|" + piece + "|";
        EXPECT_EQ(RoundTrip(matched), matched);
        // A run of one byte: an overlapping copy of that length.
        const std::string same = "x" + std::string(run, 'y') + "z";
        EXPECT_EQ(RoundTrip(same), same);
    }
    const std::string piece = noise(64);
    for (const std::size_t distance : {65534u, 65535u, 65536u, 65537u}) {
        SCOPED_TRACE(distance);
        // One byte repeated between keeps the first piece's place in the packer's table.
        const std::string data = piece + std::string(distance - piece.size(), 'z') + piece;
        EXPECT_EQ(RoundTrip(data), data);
    }
}

TEST(TextPack, DamagedPackingsAreRefused) {
    const std::string data = "hello hello hello hello, world world world";
    std::string packed;
    PackText(data, packed);
    std::string out(data.size(), '\0');
    ASSERT_TRUE(UnpackText(packed, out.data(), out.size()));
    // Cut short at every place, or asked for another size.
    for (std::size_t cut = 0; cut < packed.size(); ++cut)
        EXPECT_FALSE(UnpackText(std::string_view(packed).substr(0, cut), out.data(), out.size()))
            << cut;
    std::string longer(data.size() + 1, '\0');
    EXPECT_FALSE(UnpackText(packed, longer.data(), longer.size()));
    EXPECT_FALSE(UnpackText(packed, out.data(), out.size() - 1));
    // A distance reaching before the start.
    const std::string bad = std::string("\x10x\x05\x00", 4) + std::string(1, '\0');
    std::string small(10, '\0');
    EXPECT_FALSE(UnpackText(bad, small.data(), small.size()));
}

} // namespace
} // namespace tessel
