// The rows the forwarder inserts into ClickHouse (the table of packaging/clickhouse-schema.sql,
// printed by "TesselServer /clickhouse-schema"), in the TabSeparated format, and what a reply
// says about them.
//
// Each spooled message is decoded here, on the forwarder's thread, with the engine's parser,
// from its stored line, as the viewer decodes the weekday file: the receive path never
// decodes.
//
// Text: messages are bytes; the stored line is UTF-8; rows are bytes escaped for ClickHouse.
#pragma once

#include "Clock.h"
#include "Spool.h"
#include "TesselData.h"
#include "TesselParser.h"

#include <string>
#include <string_view>

namespace tessel {

// The schema shipped with the program.
std::string_view ClickHouseSchema() noexcept;

// The columns of every row, in order.
inline constexpr char kClickHouseColumns[] =
    "received, received_us, collector, seq, sender, sender_port, facility, severity, "
    "time_string, host, app, pid, msgid, structured_data, line, text_offset, parse_error";

// Appends Value escaped for a TabSeparated field: backslash, TAB, LF, CR and NUL as
// backslash sequences, every other byte as it is.
void AppendTabSeparated(std::string& Out, std::string_view Value);

// A table name that may go into SQL as it stands: a name, or database.name, of ASCII letters,
// digits and '_', not starting with a digit.
bool IsPlainTableName(std::string_view Name) noexcept;

// The query string of the insert: "query=" and the URL-encoded
// "INSERT INTO <Table> (<columns>) FORMAT TabSeparated". Table must be plain.
std::string InsertQueryString(const std::string& Table);

// ClickHouse's error code at the start of a reply ("Code: 27, e.displayText() = ..."); 0 when
// the reply carries none.
int ClickHouseErrorCode(std::string_view Reply) noexcept;

// True for the codes that blame the rows themselves (a value the table's types cannot take),
// so that splitting the batch finds the rows to set aside; every other failure is retried.
bool IsRowDataError(int Code) noexcept;

class TClickHouseRows {
public:
    // Collector: this collector's name, in every row. Clock: the parser's (RFC 3164 year).
    explicit TClickHouseRows(std::string Collector, const TClock& Clock = SystemClock());

    // Appends Record's row, ended by LF.
    void Append(std::string& Out, const TSpoolRecord& Record);

private:
    std::string FCollector;
    TTesselParser FParser;
    TTesselData FData;
    std::string FLine;
    std::string FError;
    std::string FNumber;
    TPeer FSender;
    std::string FSenderText;
};

} // namespace tessel
