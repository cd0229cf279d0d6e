// What the forwarder puts into SQL and into the insert body, and what it reads from a reply.
#include "ClickHouseRows.h"
#include "Forwarder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace tessel;

// Each case starts from "x" so the check also shows that the field is appended. Tab, LF, CR,
// backslash and NUL become backslash escapes. Quotes, valid UTF-8 and even a stray 0xFF byte pass
// unchanged, and an empty field appends nothing.
TEST(ClickHouseRowsTest, FieldsAreEscapedForTabSeparated) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a\tb", "a\\tb"},
        {"line\nbreak\r", "line\\nbreak\\r"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0byte", 8), "nul\\0byte"},
        {"'quotes' \"stay\"", "'quotes' \"stay\""},
        {"\xC3\xA9\xFF", "\xC3\xA9\xFF"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        std::string s = "x";
        AppendTabSeparated(s, in);
        EXPECT_EQ(s, "x" + out) << in;
    }
}

TEST(ClickHouseRowsTest, OnlyPlainTableNamesGoIntoSql) {
    // As the cases show, a name has one or two dot-separated parts. Each part starts with a letter
    // or underscore and holds only ASCII letters, digits and underscores. Anything else, including
    // an empty part, is refused before it can reach the SQL text.
    for (const char* good : {"tessel_log", "logs.tessel_log", "_t1", "T"})
        EXPECT_TRUE(IsPlainTableName(good)) << good;
    for (const char* bad : {"", "1table", "a.b.c", "t; DROP TABLE x", "t`", "t'", "db.", ".t",
                            "t-log", "t log", "\xC3\xA9"})
        EXPECT_FALSE(IsPlainTableName(bad)) << bad;
    // The query is percent-encoded (space %20, "(" %28, "," %2C, ")" %29) and lists 17 columns in
    // a fixed order, so the TabSeparated body must give its fields in that same order.
    EXPECT_EQ(InsertQueryString("logs.t"),
              "query=INSERT%20INTO%20logs.t%20%28received%2C%20received_us%2C%20collector%2C%20seq%"
              "2C%20sender%2C%20sender_port%2C%20facility%2C%20severity%2C%20time_string%2C%20host%"
              "2C%20app%2C%20pid%2C%20msgid%2C%20structured_data%2C%20line%2C%20text_offset%2C%"
              "20parse_error%29%20FORMAT%20TabSeparated");
}

TEST(ClickHouseRowsTest, TheErrorCodeOfAReplyDecidesBetweenSplittingAndRetrying) {
    // The number follows "Code: " at the very start and may end in a comma or a period. A reply
    // without that prefix, or with no digits after it, gives 0.
    const std::pair<const char*, int> codes[] = {
        {"Code: 27, e.displayText() = DB::Exception: Cannot parse input", 27},
        {"Code: 131. DB::Exception: Too large value for FixedString(8)", 131},
        {"Code: 60, e.displayText() = DB::Exception: Table default.x doesn't exist.", 60},
        {"Internal Server Error", 0},
        {"Code: x", 0},
        {"", 0},
    };
    for (const auto& [reply, code] : codes)
        EXPECT_EQ(ClickHouseErrorCode(reply), code) << reply;
    // These codes blame the rows themselves, which per the test name leads to splitting the batch
    // rather than retrying it.
    for (const int data : {26, 27, 53, 117, 131, 6, 38, 41})
        EXPECT_TRUE(IsRowDataError(data)) << data;
    // A missing table or column, a refused login, an overloaded server: not the rows' fault.
    for (const int other : {0, 16, 60, 81, 164, 192, 193, 202, 241, 252})
        EXPECT_FALSE(IsRowDataError(other)) << other;
}

TEST(ClickHouseRowsTest, TheStatusLineSaysTheLagOrHowLongItFails) {
    TForwardSettings s;
    s.Url = "http://ch:8123/";
    const auto now = std::chrono::steady_clock::now();
    TForwardCounts c;
    c.LagUs = 2'400'000;
    // With no LastError only the lag shows, in whole seconds: 2,400,000 us gives "2 s".
    EXPECT_EQ(TForwarder::StatusLine(s, c, now), "forwarding: lag 2 s");
    // An error starting "No answer from" reads as "no answer from" the URL. Five minutes of
    // failing shows as "5 min", and 1,234,567 waiting rows as "1.2M".
    c.LastError = "No answer from http://ch:8123/: Couldn't connect to server";
    c.FailingSince = now - std::chrono::minutes(5);
    c.Waiting = 1'234'567;
    EXPECT_EQ(TForwarder::StatusLine(s, c, now),
              "forwarding: no answer from http://ch:8123/ for 5 min, 1.2M waiting");
    // Any other error reads as "failing at". A span under a minute stays in seconds, and a count
    // under a thousand is written out in full.
    c.LastError = "http://ch:8123/ answered 500: Code: 60";
    c.FailingSince = now - std::chrono::seconds(42);
    c.Waiting = 950;
    EXPECT_EQ(TForwarder::StatusLine(s, c, now),
              "forwarding: failing at http://ch:8123/ for 42 s, 950 waiting");
}
