// The About dialog's helpers: colour lightening, the file version of the running program and
// the title line built from it.
#include "About.h"
#include "WinUtils.h"

#include <gtest/gtest.h>

namespace tessel::win32 {
namespace {

// The expected values fit channel + (255 − channel) × Percent / 100 with halves rounded up: 30% of
// RGB(0,128,0) gives 76.5 → 77 and 128 + 38.1 → 166.
TEST(LightenColor, MovesEachChannelTowardsWhite) {
    struct TCase {
        TColor Color;
        std::uint8_t Percent;
        COLORREF Expected;
    };
    const TCase cases[] = {
        {RGB(0, 128, 0), 30, RGB(77, 166, 77)},    // the close glyph's hot colour
        {RGB(0, 128, 0), 0, RGB(0, 128, 0)},       // nothing to do
        {RGB(0, 128, 0), 100, RGB(255, 255, 255)}, // all the way
        {RGB(0, 128, 0), 255, RGB(255, 255, 255)}, // above 100 counts as 100
        {RGB(10, 20, 30), 50, RGB(133, 138, 143)}, // 122.5 rounds up, 137.5 up, 142.5 up
        {RGB(255, 255, 255), 40, RGB(255, 255, 255)},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(LightenColor(c.Color, c.Percent), c.Expected)
            << std::hex << c.Color << " by " << std::dec << int(c.Percent);
}

// A value with 0xFF in the top byte is taken as a system colour index, so at 0% the result must
// match GetSysColor on this machine.
TEST(LightenColor, ResolvesSystemColours) {
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    EXPECT_EQ(LightenColor(0xFF000000u | COLOR_BTNFACE, 0), face);
}

// Reads the version resource of the test executable itself; ASSERT stops here if none is found,
// before the -1 starting values are compared.
TEST(GetFileVersionNumbers, ReadsTheRunningProgramsVersionResource) {
    int major = -1, minor = -1, release = -1, build = -1;
    ASSERT_TRUE(GetFileVersionNumbers(major, minor, release, build));
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
    EXPECT_EQ(release, 1);
    EXPECT_EQ(build, 42);
}

// Zeros are written out rather than dropped; the markup puts the same title in bold one size up,
// one break before and two after.
TEST(AboutTitle, CarriesTheVersionInOrder) {
    EXPECT_EQ(AboutTitleText(L"Corvane Tessel Viewer", 1, 0, 1, 0),
              L"Corvane Tessel Viewer V1.0.1.0");
    EXPECT_EQ(AboutTitleText(L"Corvane Tessel Viewer", 0, 0, 0, 0),
              L"Corvane Tessel Viewer V0.0.0.0");
    EXPECT_EQ(AboutTitleMarkup(L"Corvane Tessel Viewer", 2, 7, 1, 42),
              L"<br><b><font size=\"+1\">Corvane Tessel Viewer V2.7.1.42</font></b><br><br>");
}

TEST(Utf8Edge, RoundTripsTextWithAndWithoutNonAsciiCharacters) {
    const char* texts[] = {"", "plain",
                           "K\xC3\xBC"
                           "che \xE2\x82\xAC",
                           "\xF0\x9F\x98\x80 four bytes"};
    // Each text must come back byte for byte after UTF-8 to wide and back, the empty one included.
    for (const char* t : texts)
        EXPECT_EQ(WideToUtf8(Utf8ToWide(t)), t);
    EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC"), L"\u20AC");
}

} // namespace
} // namespace tessel::win32
