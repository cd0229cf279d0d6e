// The SQL the central source sends to ClickHouse (the table of packaging/clickhouse-schema.sql),
// and the reading of its TabSeparated answers. The quick filter, the severity range and the
// time range become a WHERE clause that runs on ClickHouse 18.16 and on current releases
// alike (positionCaseInsensitiveUTF8, match, toStartOfMinute; no query parameters): every
// value from the user goes in as a string literal escaped here, so no text can change what
// the statement does.
//
// Text: SQL and values are UTF-8 bytes; a value may hold any byte, NUL included.
#pragma once

#include "QuickFilter.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// Value as a ClickHouse string literal: in single quotes, with backslash, quote and every
// control byte (NUL included) as a backslash escape.
std::string SqlString(std::string_view Value);

// Whether Name may stand in SQL as a table name as it is: a name, or database.name, of ASCII
// letters, digits and '_', not starting with a digit.
bool IsCentralTableName(std::string_view Name) noexcept;

// An expression of the local filter's regular expressions (QuickFilter.h) in the syntax of
// re2, which match() runs: case ignored, and the characters the local subset takes as
// themselves escaped where re2 would read them otherwise.
std::string RegexForRe2(std::string_view Pattern);

// What the rows are chosen by: the quick filter's text, the severity range (lines that could
// not be decoded pass it, as in a file) and the receive time, [From, To) in seconds since
// 1970-01-01 UTC (no bound where a value is absent).
struct TCentralFilter {
    std::string QuickFilter;
    int MinLevel = 0;
    int MaxLevel = 7;
    std::optional<std::int64_t> From, To;
};

// The condition, for a WHERE clause.
std::string CentralWhereSql(const TCentralFilter& Filter);
// The condition of the quick filter alone ("1" when it holds no terms).
std::string QuickFilterSql(const TQuickFilter& Filter);

// A row's place in the order the rows are listed in: its receive time, then collector and
// sequence number. Paging asks for the rows after the last key seen.
struct TCentralKey {
    std::int64_t Received = 0; // seconds since 1970-01-01 UTC
    std::uint32_t ReceivedUs = 0;
    std::string Collector;
    std::uint64_t Seq = 0;
    friend bool operator==(const TCentralKey&, const TCentralKey&) = default;
};

// The columns CentralRowsSql selects, in order.
inline constexpr std::size_t CentralRowColumns = 5; // received, received_us, collector, seq, line

// Rows in key order, after After when given, at most Limit of them.
std::string CentralRowsSql(std::string_view Table, const TCentralFilter& Filter,
                           const std::optional<TCentralKey>& After, std::size_t Limit);
// Counts per bin of BinSeconds (60: toStartOfMinute, 3600: toStartOfHour) and severity:
// lines of bin start (seconds), severity, count, in time order.
std::string CentralCountsSql(std::string_view Table, const TCentralFilter& Filter, int BinSeconds);
// What the details of one row add: sender, sender_port, received, received_us, line.
std::string CentralDetailsSql(std::string_view Table, std::string_view Collector,
                              std::uint64_t Seq);

// Splits one line of a TabSeparated answer (without its LF) into its fields, escapes undone.
void SplitTabSeparated(std::string_view Line, std::vector<std::string>& Fields);

// What a ClickHouse error reply says, as the viewer shows it: its first line, without the
// stack trace and the version tail.
std::string ClickHouseReplyText(std::string_view Body);

} // namespace tessel
