// The viewer window's remembered settings: the value texts as read back, what counts as bad,
// and a round trip through the registry under a key of the test's own.
#include "Settings.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel::win32 {
namespace {

// Distinct values unlike any test input, so a parse that touched its output before failing would
// show in the comparison.
constexpr TColumnValues Defaults = {1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST(SettingsTest, ColumnWidthsReadBackAsWritten) {
    // A width of 0 is accepted, and MaxColumnWidth is written out as 10000, so it is the largest
    // width that parses.
    const TColumnValues widths = {120, 0, 200, 100, 80, 50, MaxColumnWidth, 50, 150};
    EXPECT_EQ(ColumnValuesText(widths), L"120 0 200 100 80 50 10000 50 150");
    TColumnValues read = Defaults;
    ASSERT_TRUE(ParseColumnWidths(ColumnValuesText(widths), read));
    EXPECT_EQ(read, widths);
}

TEST(SettingsTest, BadWidthsLeaveTheDefaults) {
    // Wrong count, a non-digit, a sign, 10001 above the maximum, a doubled, leading or trailing
    // space, and a number far past the range must each fail.
    for (const wchar_t* bad :
         {L"", L"120 80 200 100 80 50 150 50", L"120 80 200 100 80 50 150 50 150 9",
          L"120 80 x 100 80 50 150 50 150", L"120 80 -200 100 80 50 150 50 150",
          L"120 80 200 100 80 50 150 50 10001", L"120  80 200 100 80 50 150 50 150",
          L" 120 80 200 100 80 50 150 50 150", L"120 80 200 100 80 50 150 50 150 ",
          L"120 80 99999999 100 80 50 150 50 1"}) {
        TColumnValues read = Defaults;
        EXPECT_FALSE(ParseColumnWidths(bad, read));
        // Parsing is all or nothing: a failed text leaves every one of the nine defaults in place.
        EXPECT_EQ(read, Defaults);
    }
}

// The order must hold each index 0..8 exactly once; a repeat, the out-of-range 9, eight values or
// ten values are all refused.
TEST(SettingsTest, ColumnOrderIsEachColumnOnce) {
    TColumnValues order = Defaults;
    ASSERT_TRUE(ParseColumnOrder(L"8 7 6 5 4 3 2 1 0", order));
    EXPECT_EQ(order, (TColumnValues{8, 7, 6, 5, 4, 3, 2, 1, 0}));
    for (const wchar_t* bad :
         {L"0 0 1 2 3 4 5 6 7", L"0 1 2 3 4 5 6 7 9", L"0 1 2 3 4 5 6 7", L"0 1 2 3 4 5 6 7 8 8"}) {
        TColumnValues read = Defaults;
        EXPECT_FALSE(ParseColumnOrder(bad, read));
        EXPECT_EQ(read, Defaults);
    }
}

// The text lists the hidden indices in rising order with single spaces, and none hidden gives the
// empty string.
TEST(SettingsTest, HiddenColumnsAreEachOnceAndNotAll) {
    std::array<bool, ColumnCount> hidden{};
    hidden[5] = hidden[7] = true;
    EXPECT_EQ(HiddenColumnsText(hidden), L"5 7");
    EXPECT_EQ(HiddenColumnsText({}), L"");
    std::array<bool, ColumnCount> read{};
    read[0] = true;
    // read[0] was set beforehand and is false afterwards, so a successful parse replaces the whole
    // array rather than adding to it.
    ASSERT_TRUE(ParseHiddenColumns(L"5 7", read));
    EXPECT_EQ(read, hidden);
    // An empty text parses as no column hidden, clearing every flag.
    ASSERT_TRUE(ParseHiddenColumns(L"", read));
    EXPECT_EQ(read, (std::array<bool, ColumnCount>{}));

    const std::array<bool, ColumnCount> untouched = hidden;
    for (const wchar_t* bad :
         {L"9", L"5 5", L"5 ", L" 5", L"5  7", L"57", L"x", L"-1", L"0 1 2 3 4 5 6 7 8"}) {
        read = untouched;
        EXPECT_FALSE(ParseHiddenColumns(bad, read)) << bad;
        EXPECT_EQ(read, untouched) << bad;
    }
}

// The last two numbers are the least width and height: 10..810 by 20..620 gives 800×600, which
// meets 640×480.
TEST(SettingsTest, PlacementNeedsItsSizeAndARealWindow) {
    WINDOWPLACEMENT good{};
    good.length = sizeof(good);
    good.showCmd = SW_SHOWNORMAL;
    good.rcNormalPosition = RECT{10, 20, 810, 620};
    WINDOWPLACEMENT read{};
    ASSERT_TRUE(ParsePlacement(&good, sizeof(good), 640, 480, read));
    EXPECT_EQ(read.rcNormalPosition.right, 810);

    WINDOWPLACEMENT small = good;
    // 100 pixels wide is under the 640 minimum, so this placement is refused even though its
    // length is right.
    small.rcNormalPosition = RECT{10, 20, 110, 620}; // narrower than the window can be
    WINDOWPLACEMENT wrongLength = good;
    wrongLength.length = 12;
    WINDOWPLACEMENT untouched{};
    EXPECT_FALSE(ParsePlacement(&small, sizeof(small), 640, 480, untouched));
    EXPECT_FALSE(ParsePlacement(&wrongLength, sizeof(wrongLength), 640, 480, untouched));
    // The byte count passed must equal sizeof(WINDOWPLACEMENT) as well as the length field inside
    // it; one byte short fails.
    EXPECT_FALSE(ParsePlacement(&good, sizeof(good) - 1, 640, 480, untouched));
    EXPECT_FALSE(ParsePlacement(nullptr, 0, 640, 480, untouched));
    // Still 0 after four failures, showing a refused placement is never copied out.
    EXPECT_EQ(untouched.length, 0u);
}

TEST(SettingsTest, RegistryRoundTripAndBadValuesLeftOut) {
    // The process id keeps concurrent runs from sharing one key under HKEY_CURRENT_USER.
    const std::wstring key =
        L"Software\\Corvane\\Tessel Viewer Test " + std::to_wstring(GetCurrentProcessId());
    TViewerSettings saved;
    saved.HasWidths = true;
    saved.Widths = {130, 81, 200, 101, 80, 50, 150, 50, 150};
    saved.HasOrder = true;
    saved.Order = {0, 2, 1, 3, 4, 5, 6, 7, 8};
    saved.HasHidden = true;
    saved.Hidden[6] = true;
    saved.HasPlacement = true;
    saved.Placement.length = sizeof(saved.Placement);
    saved.Placement.showCmd = SW_SHOWMAXIMIZED;
    saved.Placement.rcNormalPosition = RECT{40, 30, 1040, 670};
    ASSERT_TRUE(SaveViewerSettings(saved, key.c_str()));

    // The saved 1000×640 normal position meets the 640×480 minimum, so the placement is expected
    // to load again.
    TViewerSettings read = LoadViewerSettings(640, 480, key.c_str());
    EXPECT_TRUE(read.HasWidths && read.HasOrder && read.HasHidden && read.HasPlacement);
    EXPECT_EQ(read.Widths, saved.Widths);
    EXPECT_EQ(read.Order, saved.Order);
    EXPECT_EQ(read.Hidden, saved.Hidden);
    EXPECT_EQ(read.Placement.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
    EXPECT_EQ(read.Placement.rcNormalPosition.left, 40);

    // a bad value is left out alone; the others still count
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    const DWORD number = 5;
    // A DWORD where the widths text belongs, and a four-byte placement, must each be dropped on
    // load.
    RegSetValueExW(k, L"ColumnWidths", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof(number));
    const BYTE shortPlacement[4] = {44, 0, 0, 0};
    RegSetValueExW(k, L"WindowPlacement", 0, REG_BINARY, shortPlacement, sizeof(shortPlacement));
    RegCloseKey(k);
    read = LoadViewerSettings(640, 480, key.c_str());
    EXPECT_FALSE(read.HasWidths);
    EXPECT_FALSE(read.HasPlacement);
    // The column order written earlier is still read, so one bad value does not spoil the rest.
    EXPECT_TRUE(read.HasOrder);

    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    // With the key gone, loading finds nothing and reports every group as absent.
    read = LoadViewerSettings(640, 480, key.c_str());
    EXPECT_FALSE(read.HasWidths || read.HasOrder || read.HasHidden || read.HasPlacement);
}

TEST(SettingsTest, CentralStoreRoundTripHoldsNoPassword) {
    const std::wstring key =
        L"Software\\Corvane\\Tessel Viewer Central Test " + std::to_wstring(GetCurrentProcessId());
    // Nothing kept yet: the defaults.
    TCentralStoreSettings read = LoadCentralSettings(key.c_str());
    // A missing key gives an empty address and the default row limit.
    EXPECT_EQ(read.Url, "");
    EXPECT_EQ(read.RowLimit, DefaultCentralRowLimit);

    const TCentralStoreSettings saved{"http://127.0.0.1:8123/?database=logs",
                                      "r\xC3\xA9"
                                      "der",
                                      5000};
    ASSERT_TRUE(SaveCentralSettings(saved, key.c_str()));
    read = LoadCentralSettings(key.c_str());
    EXPECT_EQ(read.Url, saved.Url);
    EXPECT_EQ(read.User, saved.User);
    EXPECT_EQ(read.RowLimit, 5000u);

    // The key holds these three values and nothing else (no password beside them).
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k),
              ERROR_SUCCESS);
    DWORD values = 0;
    // The eighth argument receives the number of values under the key.
    RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    // Only the address, the user and the row limit are stored, so a fourth value would mean
    // something else was written.
    EXPECT_EQ(values, 3u);
    // A row limit out of range, or of the wrong type, reads as the default.
    for (const DWORD limit :
         {DWORD{0}, DWORD{MinCentralRowLimit - 1}, DWORD{MaxCentralRowLimit + 1}}) {
        RegSetValueExW(k, L"CentralRowLimit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&limit),
                       sizeof(limit));
        EXPECT_EQ(LoadCentralSettings(key.c_str()).RowLimit, DefaultCentralRowLimit) << limit;
    }
    // The size counts four characters plus the terminator; a string holding a valid number is
    // still the wrong type.
    RegSetValueExW(k, L"CentralRowLimit", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"5000"),
                   5 * sizeof(wchar_t));
    EXPECT_EQ(LoadCentralSettings(key.c_str()).RowLimit, DefaultCentralRowLimit);
    // The bad row limit leaves the address readable.
    EXPECT_EQ(LoadCentralSettings(key.c_str()).Url, saved.Url);
    // The handle is closed before the key is deleted.
    RegCloseKey(k);
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

} // namespace
} // namespace tessel::win32
