/*
 * Builds the ClickHouse SQL that the central source sends, and reads its replies. A TCentralFilter
 * becomes a WHERE clause made of receive-time bounds, a severity range and the viewer's quick
 * filter. The quick filter's clauses are ANDed, its terms within a clause are ORed, and each term
 * becomes an expression over the stored line or its columns. The rows, counts and details queries
 * share that clause and ask for TabSeparated output, which SplitTabSeparated unescapes, while
 * ClickHouseReplyText cuts an error body down to a short status text. Text values enter the SQL
 * through SqlString.
 */
#include "CentralQuery.h"

#include "TesselData.h"

#include <array>

namespace tessel {

namespace {

// The message text as the Message cell shows it: the line after its header, or the parser's
// complaint for a line it could not decode. The cell also drops leading dashes and blanks:
// expressions anchored at its start see the trimmed text (MessageTrimmed).
constexpr std::string_view kMessage =
    "if(parse_error = '', substring(line, text_offset + 1), parse_error)";
// Used for regex terms containing '^', so "^foo" also matches a message written as "-- foo".
constexpr std::string_view kMessageTrimmed =
    "replaceRegexpOne(if(parse_error = '', substring(line, text_offset + 1), parse_error), "
    "'^-*[\\x01- ]*', '')";
// The severity and facility columns mean something only for lines that parsed.
constexpr std::string_view kDecoded = "parse_error = ''";

void AppendNumber(std::string& Out, std::int64_t Value) {
    Out += std::to_string(Value);
}

// Builds a literal array of quoted names in FacilityNames order, which SQL indexes from 1.
std::string FacilityNamesArray() {
    std::string out = "[";
    for (std::size_t i = 0; i < FacilityNames.size(); ++i) {
        if (i) out += ", ";
        out += SqlString(FacilityNames[i]);
    }
    return out + "]";
}

// The column expression a term looks at.
std::string ColumnSql(int Column, bool Anchored) {
    switch (Column) {
    case colMessage:
        return std::string(Anchored ? kMessageTrimmed : kMessage);
    case colHostname:
        return "host";
    case colProcess:
        return "app";
    case colMsgID:
        return "msgid";
    case colStructData:
        return "structured_data";
    case colFacility:
        // facility + 1 turns the stored code into ClickHouse's 1-based array index; undecoded
        // lines give an empty name.
        return "if(parse_error = '', arrayElement(" + FacilityNamesArray() + ", facility + 1), '')";
    default:
        return "''"; // no prefix reads another column
    }
}

std::string TextTermSql(const TQuickFilter::TTermView& Term, int Column) {
    if (Term.Kind == TQuickFilter::TKind::tkRegex) {
        // Any '^' counts as an anchor, wherever it stands in the pattern.
        const bool anchored = Term.Text.find('^') != std::string_view::npos;
        return "match(" + ColumnSql(Column, anchored) + ", " + SqlString(RegexForRe2(Term.Text)) +
               ")";
    }
    // Plain text matches case-insensitively as a substring anywhere in the column.
    return "positionCaseInsensitiveUTF8(" + ColumnSql(Column, false) + ", " + SqlString(Term.Text) +
           ") > 0";
}

std::string TermSql(const TQuickFilter::TTermView& Term) {
    std::string holds;
    switch (Term.Kind) {
    case TQuickFilter::TKind::tkSeverity:
        // An empty range such as 5-2 yields "0", which no row meets; when excluded it becomes "NOT
        // 0", which every row meets.
        if (Term.Low > Term.High) {
            holds = "0";
        } else {
            holds = "(" + std::string(kDecoded) + " AND severity BETWEEN ";
            AppendNumber(holds, Term.Low);
            holds += " AND ";
            AppendNumber(holds, Term.High);
            holds += ")";
        }
        break;
    case TQuickFilter::TKind::tkFacility:
        holds = "(" + std::string(kDecoded) + " AND facility = ";
        AppendNumber(holds, Term.Low);
        holds += ")";
        break;
    default:
        // A term without a column prefix matches when any searched column holds it.
        if (Term.Column >= 0) {
            holds = TextTermSql(Term, Term.Column);
        } else {
            holds = "(";
            bool first = true;
            for (const int column : TQuickFilter::SearchedColumns()) {
                if (!first) holds += " OR ";
                first = false;
                holds += TextTermSql(Term, column);
            }
            holds += ")";
        }
        break;
    }
    // Exclusion wraps the whole term, so an excluded all-columns term requires that no searched
    // column match.
    return Term.Exclude ? "NOT " + holds : holds;
}

} // namespace

// Quotes a value for SQL: a backslash or quote gets a backslash and control bytes become \xHH, so
// "it's" followed by a tab gives 'it\'s\x09'. Bytes from 0x80 up pass unchanged, so UTF-8 text is
// kept as it is.
std::string SqlString(std::string_view Value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(Value.size() + 2);
    out += '\'';
    for (const char c : Value) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// Accepts "name" or "db.name", each part made of letters, digits and underscores and not starting
// with a digit; "a.b.c" fails because its second part holds a dot.
bool IsCentralTableName(std::string_view Name) noexcept {
    const auto plain = [](std::string_view Part) {
        if (Part.empty() || (Part[0] >= '0' && Part[0] <= '9')) return false;
        for (const char c : Part)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_'))
                return false;
        return true;
    };
    const std::size_t dot = Name.find('.');
    if (dot == std::string_view::npos) return plain(Name);
    return plain(Name.substr(0, dot)) && plain(Name.substr(dot + 1));
}

std::string RegexForRe2(std::string_view Pattern) {
    // The local subset reads '^' only at an alternative's start and '$' only at its end; it
    // takes "\x" for x itself where x names no class; everything else reads alike in re2.
    const auto isAlnum = [](char C) {
        return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9');
    };
    std::string out = "(?i)";
    bool inClass = false;
    bool altStart = true;
    for (std::size_t i = 0; i < Pattern.size(); ++i) {
        const char c = Pattern[i];
        // A backslash at the very end is no escape and is copied below as a plain character.
        if (c == '\\' && i + 1 < Pattern.size()) {
            const char e = Pattern[++i];
            // Class shorthands keep their backslash; escaped letters, digits and bytes from 0x80
            // up lose it, so "\q" becomes "q"; other escaped punctuation stays escaped.
            if (std::string_view("dwsDWSt").find(e) != std::string_view::npos) {
                out += '\\';
                out += e;
            } else if (isAlnum(e) || static_cast<unsigned char>(e) >= 0x80) {
                out += e;
            } else {
                out += '\\';
                out += e;
            }
            altStart = false;
            continue;
        }
        if (inClass) {
            // A ']' right after '[' or "[^" is a literal member, not the end of the class, as in
            // "[]a]".
            if (c == ']' && out.back() != '[' && !(out.back() == '^' && out[out.size() - 2] == '['))
                inClass = false;
            out += c;
            continue;
        }
        if (c == '[') {
            inClass = true;
            out += c;
            altStart = false;
            continue;
        }
        if (c == '|') {
            out += c;
            altStart = true;
            continue;
        }
        // A '^' away from an alternative's start is a literal caret: "a^b" becomes "a\^b".
        if (c == '^' && !altStart) {
            out += "\\^";
            continue;
        }
        // A '$' is an anchor only at the pattern's end or before '|'; anywhere else it is escaped.
        if (c == '$' && !(i + 1 == Pattern.size() || Pattern[i + 1] == '|')) {
            out += "\\$";
            altStart = false;
            continue;
        }
        out += c;
        altStart = false;
    }
    return out;
}

std::string QuickFilterSql(const TQuickFilter& Filter) {
    const auto clauses = Filter.Clauses();
    // A filter with no clauses matches every row.
    if (clauses.empty()) return "1";
    std::string out;
    for (const auto& clause : clauses) {
        if (!out.empty()) out += " AND ";
        out += '(';
        for (std::size_t i = 0; i < clause.size(); ++i) {
            if (i) out += " OR ";
            out += TermSql(clause[i]);
        }
        out += ')';
    }
    return out;
}

std::string CentralWhereSql(const TCentralFilter& Filter) {
    std::string out;
    // Bounds are Unix seconds, and negative ones are clamped to 0. Each part ends in " AND "
    // because the quick filter part always follows, at least as "1".
    if (Filter.From) {
        out += "received >= toDateTime(";
        AppendNumber(out, *Filter.From < 0 ? 0 : *Filter.From);
        out += ") AND ";
    }
    if (Filter.To) {
        out += "received < toDateTime(";
        AppendNumber(out, *Filter.To < 0 ? 0 : *Filter.To);
        out += ") AND ";
    }
    // Lines that failed to parse have no severity and pass any severity range; the full range 0-7
    // adds no condition.
    if (Filter.MinLevel > 0 || Filter.MaxLevel < 7) {
        out += "(parse_error != '' OR severity BETWEEN ";
        AppendNumber(out, Filter.MinLevel);
        out += " AND ";
        AppendNumber(out, Filter.MaxLevel);
        out += ") AND ";
    }
    // Parsed afresh from the filter's text on every call.
    TQuickFilter quick;
    quick.SetText(Filter.QuickFilter);
    out += QuickFilterSql(quick);
    return out;
}

std::string CentralRowsSql(std::string_view Table, const TCentralFilter& Filter,
                           const std::optional<TCentralKey>& After, std::size_t Limit) {
    std::string sql = "SELECT toUInt32(received), received_us, collector, seq, line FROM ";
    sql += Table;
    sql += " WHERE ";
    sql += CentralWhereSql(Filter);
    // The nested ORs spell out the tuple comparison (received, received_us, collector, seq) > the
    // last key, in the same order as ORDER BY, so no row is skipped or repeated between pages.
    if (After) {
        // Keyset paging: the rows after the last one seen, in the listing's order.
        const std::string received = "toDateTime(" + std::to_string(After->Received) + ")";
        const std::string us = std::to_string(After->ReceivedUs);
        const std::string collector = SqlString(After->Collector);
        sql += " AND (received > " + received + " OR (received = " + received +
               " AND (received_us > " + us + " OR (received_us = " + us + " AND (collector > " +
               collector + " OR (collector = " + collector + " AND seq > " +
               std::to_string(After->Seq) + "))))))";
    }
    sql += " ORDER BY received, received_us, collector, seq LIMIT ";
    sql += std::to_string(Limit);
    sql += " FORMAT TabSeparated";
    return sql;
}

std::string CentralCountsSql(std::string_view Table, const TCentralFilter& Filter, int BinSeconds) {
    // Bins of an hour or more count per hour and shorter ones per minute; e.g. 300 gives minute
    // bins.
    const std::string bin =
        BinSeconds >= 3600 ? "toStartOfHour(received)" : "toStartOfMinute(received)";
    std::string sql = "SELECT toUInt32(" + bin + ") AS bin, severity, count() FROM ";
    sql += Table;
    sql += " WHERE ";
    sql += CentralWhereSql(Filter);
    sql += " GROUP BY bin, severity ORDER BY bin, severity FORMAT TabSeparated";
    return sql;
}

std::string CentralDetailsSql(std::string_view Table, std::string_view Collector,
                              std::uint64_t Seq) {
    // A row is found by its collector and seq; LIMIT 1 keeps a single row if several match.
    return "SELECT sender, sender_port, toUInt32(received), received_us, line FROM " +
           std::string(Table) + " WHERE collector = " + SqlString(Collector) +
           " AND seq = " + std::to_string(Seq) + " LIMIT 1 FORMAT TabSeparated";
}

// Strings already in Fields are reused, and the vector is trimmed to the fields found. An empty
// line yields one empty field, and "a\tb\t" yields three fields, the last one empty.
void SplitTabSeparated(std::string_view Line, std::vector<std::string>& Fields) {
    std::size_t count = 0;
    const auto next = [&]() -> std::string& {
        // The vector grows only when this line has more fields than any earlier one.
        if (count == Fields.size()) Fields.emplace_back();
        std::string& field = Fields[count++];
        field.clear();
        return field;
    };
    std::string* field = &next();
    for (std::size_t i = 0; i < Line.size(); ++i) {
        const char c = Line[i];
        if (c == '\t') {
            field = &next();
        } else if (c == '\\' && i + 1 < Line.size()) {
            const char e = Line[++i];
            switch (e) {
            case 'n':
                *field += '\n';
                break;
            case 't':
                *field += '\t';
                break;
            case 'r':
                *field += '\r';
                break;
            case '0':
                *field += '\0';
                break;
            case 'b':
                *field += '\b';
                break;
            case 'f':
                *field += '\f';
                break;
            case 'a':
                *field += '\a';
                break;
            case 'v':
                *field += '\v';
                break;
            default:
                *field += e; // \\ \' and any other: the character itself
                break;
            }
        } else {
            *field += c;
        }
    }
    Fields.resize(count);
}

std::string ClickHouseReplyText(std::string_view Body) {
    // Only the first line of the body is used. The e.what() repeat and the version note are cut
    // off, trailing blanks and CRs are removed, and the result holds at most 500 bytes.
    std::string_view text = Body.substr(0, Body.find('\n'));
    // "Code: 60, e.displayText() = DB::Exception: Table default.x doesn't exist., e.what() = ..."
    if (const std::size_t what = text.find(", e.what() = "); what != std::string_view::npos)
        text = text.substr(0, what);
    if (const std::size_t version = text.find(" (version "); version != std::string_view::npos)
        text = text.substr(0, version);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text.substr(0, 500));
}

} // namespace tessel
