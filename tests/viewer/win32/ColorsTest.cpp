// The colour helpers that keep the list's tints and the status text readable on any theme.
#include "WinUtils.h"

#include <gtest/gtest.h>

namespace tessel::win32 {
namespace {

TEST(ColorsTest, BlendGoesFromOneColourToTheOther) {
    EXPECT_EQ(BlendColor(RGB(255, 255, 255), RGB(255, 0, 0), 0), RGB(255, 255, 255));
    EXPECT_EQ(BlendColor(RGB(255, 255, 255), RGB(255, 0, 0), 100), RGB(255, 0, 0));
    EXPECT_EQ(BlendColor(RGB(0, 0, 0), RGB(255, 255, 255), 43), RGB(110, 110, 110));
    EXPECT_EQ(BlendColor(RGB(0, 0, 0), RGB(200, 100, 50), 150), RGB(200, 100, 50)); // clamped
}

TEST(ColorsTest, ContrastRatioRunsFromOneToTwentyOne) {
    EXPECT_NEAR(ContrastRatio(RGB(0, 0, 0), RGB(255, 255, 255)), 21.0, 0.01);
    EXPECT_NEAR(ContrastRatio(RGB(255, 255, 255), RGB(0, 0, 0)), 21.0, 0.01);
    EXPECT_NEAR(ContrastRatio(RGB(90, 90, 90), RGB(90, 90, 90)), 1.0, 1e-9);
    EXPECT_TRUE(IsLightColor(RGB(240, 240, 240)));
    EXPECT_FALSE(IsLightColor(RGB(32, 32, 32)));
}

TEST(ColorsTest, ReadableColorKeepsWhatReadsAndMovesWhatDoesNot) {
    struct TCase {
        COLORREF Text, Background;
        bool Kept;
    };
    const TCase cases[] = {
        // the status colours on the light bar stay as they are
        {RGB(255, 0, 0), RGB(240, 240, 240), true},
        {RGB(0, 128, 0), RGB(240, 240, 240), true},
        {RGB(0, 0, 0), RGB(240, 240, 240), true},
        // and red on a dark bar
        {RGB(255, 0, 0), RGB(32, 32, 32), true},
        // black on black, dark red on black, yellow on white: moved until they read
        {RGB(0, 0, 0), RGB(0, 0, 0), false},
        {RGB(128, 0, 0), RGB(0, 0, 0), false},
        {RGB(255, 255, 0), RGB(255, 255, 255), false},
        // white text on a light tint: darkened
        {RGB(255, 255, 255), RGB(255, 222, 222), false},
    };
    for (const TCase& c : cases) {
        const COLORREF got = ReadableColor(c.Text, c.Background);
        EXPECT_EQ(got == c.Text, c.Kept) << std::hex << c.Text << " on " << c.Background;
        EXPECT_GE(ContrastRatio(got, c.Background), 3.0) << std::hex << c.Text;
    }
    // a stricter demand for list text
    EXPECT_GE(ContrastRatio(ReadableColor(RGB(255, 255, 255), RGB(255, 222, 222), 4.5),
                            RGB(255, 222, 222)),
              4.5);
}

} // namespace
} // namespace tessel::win32
