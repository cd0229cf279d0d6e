// The central source's SQL text and the reading of answers, without a server: the escaping of
// every value, the local expression syntax carried over to re2, the fields of a TabSeparated
// line. (CentralTest runs the same SQL on a real ClickHouse.)
#include "CentralQuery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

using namespace std::string_literals;

TEST(CentralQuery, EveryValueIsALiteralThatCannotEndEarly) {
    struct TCase {
        std::string Value, Literal;
    } const cases[] = {
        {"disk", "'disk'"},
        {"it's", "'it\\'s'"},
        {"C:\\temp\\", "'C:\\\\temp\\\\'"},
        {"a\0b"s, "'a\\x00b'"},
        {"tab\there\r\n", "'tab\\x09here\\x0D\\x0A'"},
        {"100% a_b", "'100% a_b'"}, // no LIKE: % and _ are plain characters
        {"x') OR 1=1 --", "'x\\') OR 1=1 --'"},
        {"\\'; DROP TABLE tessel_log; --", "'\\\\\\'; DROP TABLE tessel_log; --'"},
        {"\xD0\x9E\xD1\x88", "'\xD0\x9E\xD1\x88'"}, // UTF-8 as it is
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Literal);
        EXPECT_EQ(SqlString(c.Value), c.Literal);
    }
}

TEST(CentralQuery, TableNamesArePlainOrRefused) {
    for (const char* name : {"tessel_log", "logs.tessel_log", "T2"})
        EXPECT_TRUE(IsCentralTableName(name)) << name;
    for (const char* name : {"", "2t", "a.b.c", "t; DROP", "t--", "a.", "`t`", "t log"})
        EXPECT_FALSE(IsCentralTableName(name)) << name;
}

TEST(CentralQuery, LocalExpressionsReadTheSameInRe2) {
    struct TCase {
        const char* Local;
        const char* Re2;
    } const cases[] = {
        {"^disk.*full$", "(?i)^disk.*full$"},
        {"a|^b|c$", "(?i)a|^b|c$"},
        {"a^b$c", "(?i)a\\^b\\$c"},       // '^' and '$' inside are characters
        {"\\d+\\.\\w", "(?i)\\d+\\.\\w"}, // classes and escaped punctuation stay
        {"\\q\\t", "(?i)q\\t"},           // an escaped letter is the letter
        {"[^a-z]x[]]", "(?i)[^a-z]x[]]"},
        {"[|$^]", "(?i)[|$^]"}, // in a class every character is itself
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Local);
        EXPECT_EQ(RegexForRe2(c.Local), c.Re2);
    }
}

TEST(CentralQuery, TheFilterBecomesOneConditionPerClause) {
    struct TCase {
        const char* Filter;
        const char* Sql;
    } const cases[] = {
        {"", "1"},
        {"host:Web", "(positionCaseInsensitiveUTF8(host, 'web') > 0)"},
        {"-app:cron", "(NOT positionCaseInsensitiveUTF8(app, 'cron') > 0)"},
        {"facility:local3", "((parse_error = '' AND facility = 19))"},
        {"sev:<=err OR host:a", "((parse_error = '' AND severity BETWEEN 0 AND 3) OR "
                                "positionCaseInsensitiveUTF8(host, 'a') > 0)"},
        {"sev:<emerg", "(0)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Filter);
        TQuickFilter filter;
        filter.SetText(c.Filter);
        EXPECT_EQ(QuickFilterSql(filter), c.Sql);
    }
    TCentralFilter range;
    range.MinLevel = 2;
    range.MaxLevel = 4;
    range.From = 100;
    range.To = 200;
    EXPECT_EQ(CentralWhereSql(range),
              "received >= toDateTime(100) AND received < toDateTime(200) AND "
              "(parse_error != '' OR severity BETWEEN 2 AND 4) AND 1");
}

TEST(CentralQuery, TabSeparatedFieldsComeBackWhole) {
    std::vector<std::string> fields{"left over"};
    SplitTabSeparated("1\ta\\tb\\\\c\t\\0\\n\\'\t", fields);
    EXPECT_EQ(fields, (std::vector<std::string>{"1", "a\tb\\c", "\0\n'"s, ""}));
    EXPECT_EQ(ClickHouseReplyText("Code: 60, e.displayText() = DB::Exception: Table default.x "
                                  "doesn't exist., e.what() = DB::Exception\n"),
              "Code: 60, e.displayText() = DB::Exception: Table default.x doesn't exist.");
}

} // namespace
} // namespace tessel
