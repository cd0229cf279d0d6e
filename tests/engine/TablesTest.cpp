/*
 * Checks the lookup tables and date helpers: the facility and severity name arrays are indexed by
 * their enumeration values, LookupMonth and FormatTimeString convert between month numbers and
 * three-letter names, and IsoDayOfWeek numbers weekdays from Monday 1 to Sunday 7.
 */
#include "Clock.h"
#include "TesselData.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(Tables, DisplayTextsFollowTheEnumerations) {
    EXPECT_EQ(FacilityNames.size(), 24u);
    EXPECT_EQ(FacilityNames[TESSEL_FACILITY_KERNEL], "KERNEL");
    EXPECT_EQ(FacilityNames[TESSEL_FACILITY_SYS_DAEMON], "SYS_DAEMON");
    EXPECT_EQ(FacilityNames[TESSEL_FACILITY_CLOCK2], "CLOCK2");
    EXPECT_EQ(FacilityNames[TESSEL_FACILITY_LOCAL7], "LOCAL7");
    EXPECT_EQ(SeverityNames[TESSEL_SEVERITY_EMERGENCY], "EMERGENCY");
    EXPECT_EQ(SeverityNames[TESSEL_SEVERITY_INFORMATIONAL], "INFORMATIONAL");
    EXPECT_EQ(SeverityNames[TESSEL_SEVERITY_DEBUG], "DEBUG");
    EXPECT_EQ(MonthNames[0], "Jan");
    EXPECT_EQ(MonthNames[11], "Dec");
}

TEST(Tables, MonthLookupFoldsAsciiCaseOnly) {
    struct Case {
        const char* token;
        int month;
    } cases[] = {{"jan", 1}, {"JAN", 1},  {"Jan", 1}, {"sEP", 9}, {"Dec", 12},
                 {"Ja", 0},  {"Janu", 0}, {"J4n", 0}, {"", 0},    {"\xc3\xa9t", 0}};
    // Only a whole three-letter name in any ASCII letter case matches; two or four letters, a
    // digit, the empty string and non-ASCII bytes all give 0.
    for (const Case& c : cases)
        EXPECT_EQ(LookupMonth(c.token), c.month) << c.token;
}

TEST(Tables, TimeStringPadsDayWithSpaceAndTimeWithZeros) {
    std::string s;
    // Day 5 becomes " 5" and 7, 8, 9 become "07:08:09".
    FormatTimeString(s, 3, 5, 7, 8, 9);
    EXPECT_EQ(s, "Mar  5 07:08:09");
    FormatTimeString(s, 12, 31, 23, 59, 59);
    EXPECT_EQ(s, "Dec 31 23:59:59");
}

TEST(Clock, IsoWeekdayOfKnownDates) {
    EXPECT_EQ(IsoDayOfWeek(2026, 12, 13), 7); // a Sunday
    EXPECT_EQ(IsoDayOfWeek(2026, 12, 14), 1);
    EXPECT_EQ(IsoDayOfWeek(2024, 2, 29), 4);
    EXPECT_EQ(IsoDayOfWeek(1970, 1, 1), 4);
    EXPECT_EQ(IsoDayOfWeek(2000, 1, 1), 6);
}

} // namespace
} // namespace tessel
