// A large read shared between two threads: wherever the pieces and the reads end, the rows
// are those one thread alone makes, in file order, with the same places.
#include "CoreFixture.h"

#include "Common.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessel {
namespace {

using testing::AppendFile;
using testing::TCoreFixture;
using testing::WriteFile;

// Everything a row shows or keeps, in display order.
struct TRowDump {
    std::array<std::string, ColumnCount> Cells;
    std::int64_t Time;
    int Severity;
    std::uint64_t Place;
    bool operator==(const TRowDump&) const = default;
};

std::vector<TRowDump> Dump(const TMessageRows& Rows) {
    std::vector<TRowDump> out;
    for (std::size_t row = 0; row < Rows.Count(); ++row) {
        TRowDump dump{{}, Rows.TimeValue(row), Rows.Severity(row), Rows.Place(row)};
        for (int c = 0; c < ColumnCount; ++c)
            dump.Cells[c] = std::string(Rows.Cell(row, c));
        out.push_back(std::move(dump));
    }
    return out;
}

void PrintTo(const TRowDump& Row, std::ostream* Out) {
    *Out << "{";
    for (const auto& cell : Row.Cells)
        *Out << ::testing::PrintToString(cell) << " ";
    *Out << Row.Time << " " << Row.Severity << " @" << Row.Place << "}";
}

// The same rows; else the first that differs.
void ExpectSameRows(const std::vector<TRowDump>& Rows, const std::vector<TRowDump>& Expected,
                    const std::string& What) {
    ASSERT_EQ(Rows.size(), Expected.size()) << What;
    const auto differ = std::mismatch(Rows.begin(), Rows.end(), Expected.begin());
    if (differ.first != Rows.end()) {
        EXPECT_EQ(*differ.first, *differ.second) << What << ", row " << differ.first - Rows.begin();
    }
}

void Touch(const std::filesystem::path& Path, const TLocalDateTime& When) {
    SetFileModTime(Path, LocalToFileTime(When));
}

// Lines of every kind, with every line end: decoded in both layouts, a date that does not
// exist, rejected lines, invalid UTF-8, a NUL byte, a PID beyond what a row's index holds,
// a byte-order mark that is no file's start, empty lines and lone CRs.
std::string Lines(int Count) {
    using namespace std::string_literals;
    const std::string kinds[] = {
        "<34>Oct 11 22:14:15 mymachine su[77]: 'su root' failed for lonvick",
        "<165>1 2026-12-14T09:00:00.123Z web01 nginx 4242 ACCESS [req id=\"7\"] - GET /",
        "<13>",
        "<11>Feb 31 10:00:00 host proc: a day that does not exist",
        "free text \xFF\xFE from a device",
        "<\0z"s,
        "<14>1 2026-12-14T00:00:00Z fw01 filterlog 16777216 - - PID past the index",
        "<15>1 2026-12-14T23:59:59+01:00 db01 postgres 1 - - debug line",
        "\xEF\xBB\xBF<13>1 2026-12-14T09:00:00Z h a - - - mark",
    };
    const char* ends[] = {"\r\n", "\n", "\r", "\r\n\r\n", "\n\n"};
    std::string out = "\xEF\xBB\xBF";
    for (int i = 0; i < Count; ++i)
        out += kinds[i % std::size(kinds)] + " #" + std::to_string(i) + ends[i % std::size(ends)];
    return out;
}

struct TLoad {
    std::size_t Piece;
    std::chrono::milliseconds Slice;
};

// Today's file read to its end, tick after tick.
std::vector<TRowDump> LoadToday(const std::string& Bytes, TLoad Load, std::string_view Filter,
                                int MinLevel, bool SortFirst) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0}); // Monday
    TCoreFixture f(&clock, Load.Slice, Load.Piece);
    f.Core.SetMinLevel(MinLevel);
    f.Core.QuickFilterChange(Filter);
    const auto today = f.Store / "Tessel.1.log";
    if (SortFirst) {
        // Rows read before a sort, and the rest appended after it.
        WriteFile(today, Lines(3));
        Touch(today, {2026, 12, 14, 9, 0, 0, 0});
        f.Tick();
        f.Core.SortByColumn(colHostname);
        AppendFile(today, Bytes);
    } else {
        WriteFile(today, Bytes);
    }
    Touch(today, {2026, 12, 14, 9, 0, 1, 0});
    int ticks = 0;
    do
        f.Tick();
    while (f.Core.MoreToRead() && ++ticks < 10000);
    EXPECT_TRUE(f.Ui.Messages.empty());
    return Dump(f.Core.Rows());
}

TEST(SharedLoad, RowsAreThoseOfOneThreadWhereverThePiecesAndReadsEnd) {
    // Past two of the 64 KiB reads; a CR LF split by the first read's end; a line across the
    // second's; and a last line without its break, which today's file keeps back.
    std::string bytes = Lines(900);
    bytes.resize(65535, 'x');
    bytes += "\r\n";
    bytes += Lines(1200).substr(3);
    bytes.resize(2 * 65536 - 10, 'y');
    bytes += std::string(30, 'z') + "\r\n";
    bytes += Lines(400).substr(3) + "<13>1 2026-12-14T09:00:00Z h a - - - unended";
    ASSERT_EQ(bytes.substr(65535, 2), "\r\n");

    struct TCase {
        std::string_view Filter;
        int MinLevel;
        bool SortFirst;
    };
    const TCase cases[] = {
        {"", 0, false},
        {"host -#1", 0, false}, // the quick filter marks rows as they come
        {"", 5, false},         // the severity range leaves rows out
        {"", 0, true},          // rows after a sort go to the end
    };
    // One thread alone (a piece larger than the file), then pieces of every small size, each
    // read decoded at once (no time to spare) or four pieces' worth at a time.
    const TLoad loads[] = {{1, std::chrono::milliseconds(0)},    {1, std::chrono::seconds(60)},
                           {2, std::chrono::seconds(60)},        {3, std::chrono::milliseconds(0)},
                           {7, std::chrono::seconds(60)},        {100, std::chrono::seconds(60)},
                           {4096, std::chrono::milliseconds(0)}, {20000, std::chrono::seconds(60)}};
    for (const TCase& c : cases) {
        const auto alone = LoadToday(bytes, {SIZE_MAX, std::chrono::seconds(60)}, c.Filter,
                                     c.MinLevel, c.SortFirst);
        ASSERT_GT(alone.size(), 100u);
        EXPECT_NE(alone.back().Cells[colMessage], "unended"); // it waits for its break
        for (const TLoad& load : loads) {
            ExpectSameRows(LoadToday(bytes, load, c.Filter, c.MinLevel, c.SortFirst), alone,
                           std::string(c.Filter) + " piece " + std::to_string(load.Piece) +
                               " slice " + std::to_string(load.Slice.count()));
        }
    }
}

TEST(SharedLoad, AnotherDaysLastLineEndsTheLastPieceAndALongLineIsCutInItsPiece) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0}); // Monday
    // A line past MaxLineBytes, ended, in the middle: cut in whichever piece holds it.
    const std::string bytes = Lines(3000) + "<13>Mar  5 h " + std::string(MaxLineBytes, 'x') +
                              "\r\n" + Lines(3000).substr(3) +
                              "<13>1 2026-12-13T09:00:00Z h a - - - unended";
    std::vector<TRowDump> alone;
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
        TCoreFixture f(&clock, std::chrono::seconds(60), piece);
        const auto sunday = f.Store / "Tessel.7.log";
        WriteFile(sunday, bytes);
        Touch(sunday, {2026, 12, 13, 9, 0, 0, 0});
        f.Core.SelectDay(7);
        for (int ticks = 0; f.Core.MoreToRead() && ticks < 1000; ++ticks)
            f.Tick();
        const auto rows = Dump(f.Core.Rows());
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().Cells[colMessage], "unended") << piece;
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                [](const TRowDump& Row) {
                                    return Row.Cells[colMessage].starts_with(CutLineText);
                                }),
                  1)
            << piece;
        if (piece == SIZE_MAX)
            alone = rows;
        else
            ExpectSameRows(rows, alone, "piece " + std::to_string(piece));
    }
}

} // namespace
} // namespace tessel
