/*
 * Turns each spooled message into one TabSeparated row for a ClickHouse insert, and reads the
 * error code a ClickHouse reply carries. TClickHouseRows::Append decodes the message's stored line
 * with the engine's parser, then writes the columns in the order of kClickHouseColumns: numbers
 * through to_chars and text through AppendTabSeparated, each field followed by a TAB and the row
 * by an LF. The parser, the decoded data and the line and error buffers are members reused from
 * row to row, so one object serves one thread. IsPlainTableName guards what InsertQueryString
 * pastes into SQL, and IsRowDataError sorts reply codes into row faults and other failures.
 */
#include "ClickHouseRows.h"

#include "HttpPost.h"
#include "LogStore.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tessel {

void AppendTabSeparated(std::string& Out, std::string_view Value) {
    // A 256-entry lookup built at compile time: true only for the five bytes that get a backslash
    // sequence.
    static constexpr auto kEscaped = [] {
        std::array<bool, 256> t{};
        for (const unsigned char c : {'\\', '\t', '\n', '\r', '\0'})
            t[c] = true;
        return t;
    }();
    // Eight bytes at a time past those that cannot need escaping: a word is looked at byte by
    // byte only when it holds a byte below 0x20 or a backslash.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // Flags a word when any of its eight bytes is below 0x20 or equals 0x5C; a flag may also come
    // from a control byte that needs no escape, and the byte loop below sorts that out.
    const auto mayNeedEscape = [](std::uint64_t W) {
        const std::uint64_t below20 = (W - 0x20 * kOnes) & ~W & kHighs;
        const std::uint64_t b = W ^ (0x5C * kOnes);
        const std::uint64_t backslash = (b - kOnes) & ~b & kHighs;
        return (below20 | backslash) != 0;
    };
    std::size_t i = 0;
    while (i < Value.size()) {
        std::size_t j = i;
        // Finds the next byte to escape: whole words while no byte in them can need escaping, then
        // one byte; a flagged byte such as 0x01 is copied as it is and the word scan resumes after
        // it.
        for (;;) {
            while (j + 8 <= Value.size()) {
                std::uint64_t w;
                std::memcpy(&w, Value.data() + j, 8);
                if (mayNeedEscape(w)) break;
                j += 8;
            }
            if (j == Value.size() || kEscaped[static_cast<unsigned char>(Value[j])]) break;
            ++j;
        }
        // Copies the run before the escaped byte in one append; an empty run is harmless.
        Out.append(Value.data() + i, j - i);
        if (j == Value.size()) break;
        switch (Value[j]) {
        case '\\':
            Out += "\\\\";
            break;
        case '\t':
            Out += "\\t";
            break;
        case '\n':
            Out += "\\n";
            break;
        case '\r':
            Out += "\\r";
            break;
        // Only NUL reaches here, since kEscaped lets no other byte stop the scan.
        default:
            Out += "\\0";
            break;
        }
        i = j + 1;
    }
}

bool IsPlainTableName(std::string_view Name) noexcept {
    const auto plain = [](std::string_view Part) {
        // An empty part, as in "db." or ".t", fails, and so does a part that starts with a digit.
        if (Part.empty() || (Part.front() >= '0' && Part.front() <= '9')) return false;
        for (const char c : Part)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_'))
                return false;
        return true;
    };
    // Only the first dot splits the name, so "a.b.c" fails because its second part holds a dot.
    const std::size_t dot = Name.find('.');
    if (dot == std::string_view::npos) return plain(Name);
    return plain(Name.substr(0, dot)) && plain(Name.substr(dot + 1));
}

std::string InsertQueryString(const std::string& Table) {
    return "query=" +
           UrlEncode("INSERT INTO " + Table + " (" + kClickHouseColumns + ") FORMAT TabSeparated");
}

int ClickHouseErrorCode(std::string_view Reply) noexcept {
    // Older servers begin with "Code: N,", newer ones with "Code: N. DB::Exception".
    const std::size_t at = Reply.find("Code: ");
    // The code must start within the reply's first 70 bytes, so a "Code: " deep inside a message's
    // text is not taken for the reply's code.
    if (at == std::string_view::npos || at > 64) return 0;
    int code = 0;
    const char* first = Reply.data() + at + 6;
    const auto [end, ec] = std::from_chars(first, Reply.data() + Reply.size(), code);
    // Zero also when no digits follow, as in "Code: x".
    return ec == std::errc() && end != first ? code : 0;
}

bool IsRowDataError(int Code) noexcept {
    switch (Code) {
    case 6:   // CANNOT_PARSE_TEXT
    case 26:  // CANNOT_PARSE_QUOTED_STRING
    case 27:  // CANNOT_PARSE_INPUT_ASSERTION_FAILED
    case 38:  // CANNOT_PARSE_DATE
    case 41:  // CANNOT_PARSE_DATETIME
    case 53:  // TYPE_MISMATCH
    case 69:  // ARGUMENT_OUT_OF_BOUND
    case 70:  // CANNOT_CONVERT_TYPE
    case 72:  // CANNOT_PARSE_NUMBER
    case 117: // INCORRECT_DATA
    case 131: // TOO_LARGE_STRING_SIZE
        return true;
    default:
        return false;
    }
}

TClickHouseRows::TClickHouseRows(std::string Collector, const TClock& Clock)
    : FCollector(std::move(Collector)), FParser(Clock) {}

void TClickHouseRows::Append(std::string& Out, const TSpoolRecord& Record) {
    // 24 bytes hold any 64-bit integer in decimal, sign included.
    const auto number = [&](auto Value) {
        char buf[24];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Value);
        Out.append(buf, end);
        Out += '\t';
    };
    const auto text = [&](std::string_view Value) {
        AppendTabSeparated(Out, Value);
        Out += '\t';
    };
    // The line the weekday file holds, decoded as the viewer decodes it.
    FLine.clear();
    AppendStoredLine(FLine, Record.Message);
    FError.clear();
    // A message that does not decode still gets a row; its fields come from the fallback branch
    // below and the parser's text goes to parse_error.
    const bool decoded = FParser.TryParseRawMessage(FLine, FData, FError) == TParseStatus::psOk;

    // Splits into whole seconds and microseconds; e.g. 5'250'000 gives 5 and 250000, while -1
    // gives -1 and -1, fixed below to 0 written and 999999.
    std::int64_t seconds = Record.ReceivedUs / 1'000'000;
    std::int64_t micro = Record.ReceivedUs % 1'000'000;
    if (micro < 0) {
        micro += 1'000'000;
        --seconds;
    }
    number(seconds < 0 ? 0 : seconds);
    number(static_cast<std::uint32_t>(micro));
    text(FCollector);
    number(Record.Seq);
    // Consecutive rows mostly come from one sender: its text is made once.
    if (FSenderText.empty() || Record.From.Family != FSender.Family ||
        Record.From.Addr != FSender.Addr || Record.From.Addr6 != FSender.Addr6) {
        FSender = Record.From;
        FSenderText = SenderAddressText(Record.From);
    }
    text(FSenderText);
    number(Record.From.Port);
    if (decoded) {
        number(static_cast<unsigned>(FData.Facility));
        number(static_cast<unsigned>(FData.Severity));
        text(FData.TimeString);
        text(FData.HostName);
        text(FData.Process);
        number(FData.PID);
        text(FData.MsgID);
        text(FData.StructData);
    } else {
        // As the fallback record has it: USER, NOTICE.
        number(static_cast<unsigned>(TESSEL_FACILITY_USER));
        number(static_cast<unsigned>(TESSEL_SEVERITY_NOTICE));
        // Empty time_string, host, app, msgid and structured_data and a pid of 0, each ended by
        // its TAB.
        Out += "\t\t\t0\t\t\t";
    }
    text(FLine);
    // text_offset is where the message text starts within the line when the line ends with it;
    // e.g. a 20-byte line ending in a 2-byte text gives 18, otherwise 0.
    const bool suffix = decoded && FData.Text.size() <= FLine.size() &&
                        std::string_view(FLine).ends_with(FData.Text);
    number(static_cast<std::uint32_t>(suffix ? FLine.size() - FData.Text.size() : 0));
    // The last column gets no TAB after it; the LF ends the row.
    AppendTabSeparated(Out, FError);
    Out += '\n';
}

} // namespace tessel
