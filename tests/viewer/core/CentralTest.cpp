// The central source against a real ClickHouse server, its table made from the shipped schema
// and loaded with rows exactly as the forwarder writes them: each quick-filter form and
// severity range answers the rows the local filter chooses from the same lines; values that
// could break out of SQL are only values; the row limit, paging, details, live following and
// the error texts through the viewer core with a fake window.
#include "CentralSource.h"
#include "ClickHouseRows.h"
#include "ClickHouseServer.h"
#include "Decode.h"
#include "FakeUi.h"
#include "LineDecoder.h"
#include "LogStore.h"
#include "Search.h"
#include "TempDir.h"
#include "ViewerCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::TClickHouseServer;
using testing::TFakeUi;
using testing::TTempDir;

// 2026-12-14 10:00:00 UTC and on: the receive time of the first row loaded.
constexpr std::int64_t kFirstReceived = 1797242400;

std::string SchemaText() {
    std::ifstream in(TESSEL_SCHEMA_FILE);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Messages of several shapes: hosts, programs, severities, facilities, phrases, characters
// that SQL treats specially, Cyrillic and Latin-1 letters in either case, RFC 5424 lines with
// a message id and structured data, and lines the parser cannot decode.
std::vector<std::string> Messages() {
    const char* hosts[] = {"web01", "web02", "db1", "mail-a"};
    const char* apps[] = {"cron", "sshd", "kernel", "app_x", "smartd"};
    const int facilities[] = {1, 3, 19, 16, 4};
    const char* texts[] = {
        "disk full on /var",  "Disk FULL again",  "smart error on sda", "cpu load 100% now",
        "user it's me",       "path C:\\temp\\x", "a_b and a%b",        "Ошибка диска",
        "ÉTÉ chaud, été",     "x') OR 1=1 --",    "- leading dashes",   "disk ok smart ok",
        "port 22 closed ssh", "fan speed low",
    };
    std::vector<std::string> out;
    for (int i = 0; i < 280; ++i) {
        const int severity = i % 8;
        const int facility = facilities[i % 5];
        const std::string pri = "<" + std::to_string(facility * 8 + severity) + ">";
        const std::string text = texts[i % 14];
        if (i % 9 == 4) {
            out.push_back(pri + "1 2026-12-14T10:00:" + std::to_string(10 + i % 50) + "Z " +
                          hosts[i % 4] + " " + apps[i % 5] + " " + std::to_string(100 + i) + " ID" +
                          std::to_string(i % 3) + " [meta@1 seq=\"" + std::to_string(i) + "\"] " +
                          text);
        } else {
            out.push_back(pri + "Dec 14 10:00:" + std::to_string(10 + i % 50) + " " + hosts[i % 4] +
                          " " + apps[i % 5] + "[" + std::to_string(100 + i) + "]: " + text);
        }
    }
    out.push_back("<8>");               // cannot be decoded: an error row
    out.push_back("<999>disk garbage"); // nor this
    return out;
}

// A server with the table, a read-only user with a password, and rows.
class CentralTest : public ::testing::Test {
protected:
    void SetUp() override {
        TESSEL_SKIP_WITHOUT_CLICKHOUSE();
        FServer = std::make_unique<TClickHouseServer>(
            FDir.Path() / "clickhouse", std::string{},
            "<profiles><ro><readonly>1</readonly></ro></profiles>"
            "<users><reader><password>s3cret'\"\\</password><networks><ip>::1</ip>"
            "<ip>127.0.0.1</ip></networks><profile>ro</profile><quota>default</quota>"
            "</reader></users>");
        FServer->Start();
        FServer->Query(SchemaText());
    }

    // Loads Messages as the forwarder of collector Collector sends them, from Seq on, the
    // first received at Received.
    void Load(const std::vector<std::string>& Messages, const std::string& Collector = "coll-a",
              std::uint64_t Seq = 1, std::int64_t Received = kFirstReceived) {
        TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
        TClickHouseRows rows(Collector, clock);
        std::string body;
        for (std::size_t i = 0; i < Messages.size(); ++i) {
            TSpoolRecord record;
            record.Seq = Seq + i;
            record.ReceivedUs = (Received + static_cast<std::int64_t>(i)) * 1000000 + 17;
            record.From.Addr = 0x0100007F;
            record.From.Port = 5140;
            record.Message = Messages[i];
            rows.Append(body, record);
        }
        auto http = CreateHttpPost({FServer->Url(), {}, {}});
        const THttpReply reply = http->Post(InsertQueryString("tessel_log"), body);
        ASSERT_EQ(reply.Status, 200) << reply.Body;
    }

    TCentralSettings Settings() const {
        TCentralSettings s;
        s.Url = FServer->Url();
        s.User = "reader";
        s.Password = "s3cret'\"\\";
        s.ConnectTimeout = 2000ms;
        s.ReplyTimeout = 10000ms;
        return s;
    }

    TTempDir FDir{"central"};
    std::unique_ptr<TClickHouseServer> FServer;
};

// The rows as the list shows them: message and host of each.
std::vector<std::string> Shown(const TMessageRows& Rows) {
    std::vector<std::string> out;
    for (std::size_t row = 0; row < Rows.Count(); ++row)
        out.push_back(std::string(Rows.Cell(row, colHostname)) + " | " +
                      std::string(Rows.Cell(row, colMessage)));
    return out;
}

// The rows the central source answers for Filter, severity Min..Max, all times.
std::vector<std::string> AskCentral(const TCentralSettings& Settings, const std::string& Filter,
                                    int Min, int Max, std::string* Error = nullptr) {
    TCentralSource source(SystemClock());
    source.Configure(Settings);
    TCentralAsk ask;
    ask.Filter.QuickFilter = Filter;
    ask.Filter.MinLevel = Min;
    ask.Filter.MaxLevel = Max;
    source.Ask(std::move(ask));
    for (int i = 0; i < 1000; ++i) {
        std::vector<TCentralAnswer> answers = source.TakeAnswers();
        if (!answers.empty()) {
            if (Error) *Error = answers[0].Error;
            TMessageRows rows;
            rows.Append(answers[0].Rows);
            return Shown(rows);
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no answer";
    return {};
}

// What the local filter shows of the same lines.
std::vector<std::string> Reference(const std::vector<std::string>& Messages,
                                   const std::string& Filter, int Min, int Max) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TLineDecoder decoder(clock);
    TMessageRows rows;
    TRowsSink sink{rows};
    for (const std::string& message : Messages) {
        std::string line;
        AppendStoredLine(line, message);
        decoder.Decode(line, NoPlace, Min, Max, sink);
    }
    rows.SetFilter(Filter);
    return Shown(rows);
}

TEST_F(CentralTest, EveryQuickFilterFormAnswersAsTheLocalFilter) {
    const std::vector<std::string> messages = Messages();
    Load(messages);
    struct TCase {
        std::string Filter;
        int Min = 0, Max = 7;
    } const cases[] = {
        {""},
        {"disk"},
        {"DISK -smart"},
        {"disk -smart host:web"},
        {"\"disk full\""},
        {"disk OR cpu"},
        {"fan OR port -host:db"},
        {"host:WEB0 app:cron"},
        {"-host:web"},
        {"msgid:id1"},
        {"meta@1"},
        {"facility:local3"},
        {"facility:loc"},
        {"-facility:user"},
        {"sev:<=err"},
        {"sev:warning OR sev:debug"},
        {"sev:!=info"},
        {"/^disk.*full$/"},
        {"/^leading/"},
        {"/d[a-z]sk|\\d\\d%/"},
        {"/smart$/ app:/^s/"},
        {"ошибка"},
        {"été"},
        {"ÉTÉ -chaud"},
        {"100%"},
        {"a_b"},
        {"a%b"},
        {"%"},
        {"_"},
        {"it's"},
        {"\"it's me\""},
        {"C:\\temp"},
        {"\\"},
        {"'"},
        {"x') OR 1=1 --"},
        {"\"x') OR 1=1 --\""},
        {"') OR 1=1 OR ('"},
        {"\\'; DROP TABLE tessel_log; --"},
        {"a\0b"s},
        {"-\"a\0b\""s},
        {"garbage"},
        {"", 2, 4},
        {"disk", 0, 3},
        {"sev:>=notice", 3, 6},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("filter \"" + c.Filter + "\", severity " + std::to_string(c.Min) + ".." +
                     std::to_string(c.Max));
        std::string error;
        const std::vector<std::string> central =
            AskCentral(Settings(), c.Filter, c.Min, c.Max, &error);
        EXPECT_EQ(error, "");
        const std::vector<std::string> expected = Reference(messages, c.Filter, c.Min, c.Max);
        EXPECT_EQ(central, expected);
        // The SQL alone chooses them: counted on the server with the same condition.
        TCentralFilter filter;
        filter.QuickFilter = c.Filter;
        filter.MinLevel = c.Min;
        filter.MaxLevel = c.Max;
        EXPECT_EQ(
            FServer->Number("SELECT count() FROM tessel_log WHERE " + CentralWhereSql(filter)),
            expected.size());
    }
    // The table is still whole after the injection attempts.
    EXPECT_EQ(FServer->Number("SELECT count() FROM tessel_log"), messages.size());
}

// A core over the central store with a fake window, ticking until the store has answered.
struct TCentralCore {
    explicit TCentralCore(const TCentralSettings& Settings, const TClock* Clock = nullptr)
        : Core(Ui, TViewerCoreOptions{Clock, Temp.Path(), Service.Query()}) {
        Core.SetCentralSettings(Settings);
        TCentralRange all;
        all.Span = TCentralSpan::csBetween;
        all.From = kFirstReceived - 3600;
        all.To = kFirstReceived + 86400;
        Core.SetCentralRange(all);
    }
    void TickUntilAnswered() {
        for (int i = 0; i < 1000 && Core.CentralBusy(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(Core.CentralBusy());
        Core.Tick();
    }
    TTempDir Temp{"central-core"};
    TFakeUi Ui;
    testing::TFakeService Service;
    TViewerCore Core;
};

TEST_F(CentralTest, TheRowLimitCutsAndMorePagesOnWithoutGapsOrDoubles) {
    const std::vector<std::string> messages = Messages();
    Load(messages);
    // A batch sent again after a lost reply: the same rows twice until the table merges.
    Load({messages[100], messages[101]}, "coll-a", 101, kFirstReceived + 100);
    Load({"<13>Dec 14 10:00:00 other app: from b"}, "coll-b", 1, kFirstReceived + 100);

    TCentralSettings settings = Settings();
    settings.RowLimit = 100;
    TCentralCore c(settings);
    const auto days = c.Core.DayFiles();
    ASSERT_EQ(days.back().Label, CentralStoreText);
    c.Core.SelectDay(TViewerCore::CentralDay);
    EXPECT_EQ(c.Core.SelectedDay(), TViewerCore::CentralDay);
    EXPECT_EQ(c.Core.CentralStatusText(), CentralAskingText);
    c.TickUntilAnswered();
    EXPECT_EQ(c.Core.Rows().Count(), 100u);
    EXPECT_TRUE(c.Core.CentralCut());
    EXPECT_EQ(c.Core.CentralStatusText(), "Row limit of 100 reached: More shows the next rows");

    while (c.Core.CentralMore())
        c.TickUntilAnswered();
    EXPECT_FALSE(c.Core.CentralCut());
    EXPECT_EQ(c.Core.CentralStatusText(), "");
    // Every row once, in receive order; coll-b's row after coll-a's of the same second.
    std::vector<std::string> expected = Reference(messages, "", 0, 7);
    expected.insert(expected.begin() + 101, "other | from b");
    EXPECT_EQ(Shown(c.Core.Rows()), expected);

    // A central row's details: the cells, then where and when it was received, then its line.
    const std::size_t row = 101;
    auto fields = c.Core.Details(row);
    ASSERT_EQ(fields.size(), 13u);
    EXPECT_EQ(fields[9].Name, CollectorCaption);
    EXPECT_EQ(fields[9].Value, "coll-b");
    EXPECT_EQ(fields[12].Value, DetailsAskedText);
    c.TickUntilAnswered();
    EXPECT_EQ(c.Ui.DetailsChangedCount, 1);
    fields = c.Core.Details(row);
    ASSERT_EQ(fields.size(), 13u);
    EXPECT_EQ(fields[10].Name, SenderCaption);
    EXPECT_EQ(fields[10].Value, "127.0.0.1:5140");
    EXPECT_EQ(fields[11].Name, ReceivedCaption);
    EXPECT_EQ(fields[11].Value.substr(fields[11].Value.size() - 7), ".000017");
    EXPECT_EQ(fields[12].Name, StoredLineCaption);
    EXPECT_EQ(fields[12].Value, "<13>Dec 14 10:00:00 other app: from b");

    // Export and copy take central rows as they take a file's.
    EXPECT_EQ(c.Core.CopyText({row}), std::string(c.Core.Rows().Cell(row, colTime)) +
                                          "\tother\tfrom b\tNOTICE\tUSER\t\t\t\tapp\n");

    // The quick filter asks again; the new answer replaces the rows.
    c.Core.QuickFilterChange("host:web -smart");
    c.TickUntilAnswered();
    EXPECT_EQ(Shown(c.Core.Rows()), Reference(messages, "host:web -smart", 0, 7));
}

TEST_F(CentralTest, LiveAsksEveryTwoSecondsForTheRowsAfterTheLastOne) {
    Load({"<13>Dec 14 10:00:00 h a: one", "<13>Dec 14 10:00:01 h a: two"});
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TCentralCore c(Settings(), &clock);
    c.Core.SetCentralLive(true);
    c.Core.SelectDay(TViewerCore::CentralDay);
    c.TickUntilAnswered();
    ASSERT_EQ(Shown(c.Core.Rows()), (std::vector<std::string>{"h | one", "h | two"}));

    Load({"<13>Dec 14 10:00:02 h a: three"}, "coll-a", 3, kFirstReceived + 2);
    c.Core.Tick(); // not yet two seconds
    EXPECT_FALSE(c.Core.CentralBusy());
    clock.Advance(2s);
    c.Core.Tick();
    c.TickUntilAnswered();
    EXPECT_EQ(Shown(c.Core.Rows()), (std::vector<std::string>{"h | one", "h | two", "h | three"}));
    EXPECT_EQ(c.Ui.ScrolledToEnd > 0, true); // followed, as today's file is

    // Scrolled away: new rows are counted, not scrolled to.
    c.Ui.AtEnd = false;
    c.Core.ListScrolled(false);
    Load({"<13>Dec 14 10:00:03 h a: four"}, "coll-a", 4, kFirstReceived + 3);
    clock.Advance(2s);
    c.Core.Tick();
    c.TickUntilAnswered();
    EXPECT_EQ(c.Core.Rows().Count(), 4u);
    EXPECT_EQ(c.Core.NewRowsText(), "1 new row (End)");
}

TEST_F(CentralTest, FailuresAreStatusTextsAndTheRowsStay) {
    Load({"<13>Dec 14 10:00:00 h a: one"});
    {
        TCentralSettings wrong = Settings();
        wrong.Password = "not it";
        TCentralCore c(wrong);
        c.Core.SelectDay(TViewerCore::CentralDay);
        c.TickUntilAnswered();
        EXPECT_EQ(c.Core.CentralStatusText().rfind(CentralLoginRefusedPrefix, 0), 0u)
            << c.Core.CentralStatusText();
        // The password is never part of what is shown.
        EXPECT_EQ(c.Core.CentralStatusText().find("not it"), std::string::npos);
        EXPECT_TRUE(c.Ui.Messages.empty());
    }
    {
        TCentralSettings badTable = Settings();
        badTable.Table = "tessel_log; DROP TABLE tessel_log";
        TCentralCore c(badTable);
        c.Core.SelectDay(TViewerCore::CentralDay);
        c.TickUntilAnswered();
        EXPECT_EQ(c.Core.CentralStatusText(), CentralBadTableText);
        badTable.Table = "no_such_table";
        c.Core.SetCentralSettings(badTable);
        c.TickUntilAnswered();
        EXPECT_EQ(c.Core.CentralStatusText().rfind(CentralErrorPrefix, 0), 0u);
        EXPECT_NE(c.Core.CentralStatusText().find("no_such_table"), std::string::npos);
    }
    TCentralCore c(Settings());
    c.Core.SelectDay(TViewerCore::CentralDay);
    c.TickUntilAnswered();
    ASSERT_EQ(c.Core.Rows().Count(), 1u);
    FServer->Stop();
    c.Core.ApplyRange();
    const auto start = std::chrono::steady_clock::now();
    c.Core.Tick(); // the window's thread does not wait for the network
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    c.TickUntilAnswered();
    EXPECT_EQ(c.Core.CentralStatusText().rfind(CentralNoAnswerPrefix, 0), 0u)
        << c.Core.CentralStatusText();
    EXPECT_EQ(c.Core.Rows().Count(), 1u);
    EXPECT_TRUE(c.Ui.Messages.empty());
}

TEST_F(CentralTest, TesselSearchPrintsTheRowsAsTesselDecode) {
    const std::vector<std::string> messages = Messages();
    Load(messages);
    const std::filesystem::path passwordFile = FDir.Path() / "password";
    std::ofstream(passwordFile) << "s3cret'\"\\\n";
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    const std::string from = "@" + std::to_string(kFirstReceived);

    // What tessel-decode prints of the lines the local filter lets through, in receive order.
    const auto expected = [&](const std::string& Filter, int Min, int Max, std::size_t Limit) {
        TLineDecoder decoder(clock);
        std::string lines;
        std::size_t taken = 0;
        for (const std::string& message : messages) {
            std::string line;
            AppendStoredLine(line, message);
            TMessageRows one;
            TRowsSink sink{one};
            decoder.Decode(line, NoPlace, Min, Max, sink);
            one.SetFilter(Filter);
            if (one.Count() == 1 && taken++ < Limit) lines += line + "\n";
        }
        std::istringstream in(lines);
        std::ostringstream out;
        DecodeLines(in, out, TTesselParser(clock));
        return out.str();
    };
    struct TCase {
        std::vector<std::string> Args;
        std::string Filter;
        int Min = 0, Max = 7;
        std::size_t Limit = SIZE_MAX;
        std::string Error;
    } const cases[] = {
        {{"--severity", "0-3", "disk -smart host:web"}, "disk -smart host:web", 0, 3, SIZE_MAX, ""},
        {{"--severity", "4", "/^disk/", "OR", "fan"}, "/^disk/ OR fan", 4, 4, SIZE_MAX, ""},
        {{"--limit", "7", "sev:<=warning"},
         "sev:<=warning",
         0,
         7,
         7,
         "tessel-search: the first 7 rows only (--limit)\n"},
        {{}, "", 0, 7, SIZE_MAX, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Filter);
        std::vector<std::string> args = {
            FServer->Url(),       "--from", from, "--user", "reader", "--password-file",
            passwordFile.string()};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        std::ostringstream out, err;
        EXPECT_EQ(RunSearch(args, out, err, clock), 0) << err.str();
        EXPECT_EQ(out.str(), expected(c.Filter, c.Min, c.Max, c.Limit));
        EXPECT_EQ(err.str(), c.Error);
    }

    // The password from the environment; a wrong one is refused; none on the command line.
    const auto env = [](const char* Password) {
        return [Password](const char* Name) {
            return std::string(Name) == SearchPasswordVariable ? Password : nullptr;
        };
    };
    std::ostringstream out, err;
    EXPECT_EQ(RunSearch({FServer->Url(), "--from", from, "--user", "reader", "fan"}, out, err,
                        clock, env("s3cret'\"\\")),
              0);
    EXPECT_EQ(out.str(), expected("fan", 0, 7, SIZE_MAX));
    err.str("");
    EXPECT_EQ(RunSearch({FServer->Url(), "--user", "reader", "fan"}, out, err, clock, env("wrong")),
              1);
    EXPECT_EQ(err.str().rfind("tessel-search: " + std::string(CentralLoginRefusedPrefix), 0), 0u)
        << err.str();
    EXPECT_EQ(RunSearch({FServer->Url(), "--password", "x"}, out, err, clock), 2);
    EXPECT_EQ(RunSearch({FServer->Url(), "--password=x"}, out, err, clock), 2);
}

} // namespace
} // namespace tessel
