// The export file byte for byte, its error path, and deleting the stored logs while a
// writer holds one of them open.
#include "FakeUi.h"
#include "TempDir.h"
#include "WriterProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tessel {
namespace {

using testing::TFakeService;
using testing::TFakeUi;
using testing::TTempDir;

std::string ReadAll(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TExportFixture {
    TExportFixture()
        : Clock({2026, 12, 14, 10, 0, 0, 0}),
          Core(Ui, TViewerCoreOptions{&Clock, Temp.Path() / "store", Service.Query()}) {}
    TTempDir Temp{"viewer-export"};
    TFixedClock Clock;
    TFakeUi Ui;
    TFakeService Service;
    TViewerCore Core;
};

const std::string kHeader =
    "\xEF\xBB\xBFTime,Hostname,Message,Severity,Facility,Msg ID,Struct Data,PID,Process\r\n";

TEST(Export, WritesTheRowsAsDisplayedUnquoted) {
    TExportFixture f;
    f.Core.AddLogLine("<13>1 2024-03-05T00:00:00Z host1 app 42 ID1 [a b=\"c,d\"] one, \"two\"");
    f.Core.AddLogLine("<13>");
    f.Core.AddLogLine("<10>Mar  6 00:00:00 host2 proc: \xC3\xA9");
    f.Core.lvTesselColumnClick(colTime); // newest first, error row last
    const auto path = f.Temp.Path() / "out.txt";
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(5000, 'x'); // replaced entirely
    }
    f.Core.mnExportLogClick(path);
    const std::string d1 = std::string(f.Core.Rows().Cell(0, colTime));
    const std::string d2 = std::string(f.Core.Rows().Cell(1, colTime));
    EXPECT_EQ(ReadAll(path), kHeader + d1 + ",host2,\xC3\xA9,CRITICAL,USER,,,,proc\r\n" + d2 +
                                 ",host1,one, \"two\",NOTICE,USER,ID1,[a b=\"c,d\"],42,app\r\n" +
                                 ",,Tessel message too short (\"<13>\"),,,,,,\r\n");
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    EXPECT_EQ(f.Ui.Messages[0].Text, "Log has been exported");
    EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtInformation);
    EXPECT_EQ(f.Ui.Messages[0].Buttons, TMsgDlgButtons::mbOK);
    EXPECT_EQ(f.Ui.Busy, 0);

    // An empty list: the mark and the header alone.
    f.Core.btnApplyClick();
    f.Core.WriteExport(path);
    EXPECT_EQ(ReadAll(path), kHeader);
}

TEST(Export, AFileThatCannotBeCreatedIsReported) {
    TExportFixture f;
    f.Core.AddLogLine("<13>Mar  5 07:08:09 h p: x");
    const auto path = f.Temp.Path() / "missing-folder" / "out.txt";
    f.Core.mnExportLogClick(path);
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    const std::string prefix = "Error during export: Cannot create file \"";
    EXPECT_EQ(f.Ui.Messages[0].Text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtError);
    EXPECT_EQ(f.Ui.Messages[0].Buttons, TMsgDlgButtons::mbOK);
    EXPECT_EQ(f.Ui.Busy, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DeleteLogs, AskFirstThenDeleteAllButTheFileTheWriterHolds) {
    TExportFixture f;
    const auto store = f.Core.StoreFolder();
    std::filesystem::create_directories(store);
    for (int day = 1; day <= 7; ++day)
        std::ofstream(store / ("Tessel." + std::to_string(day) + ".log")) << "x\r\n";
    std::ofstream(store / "notes.txt") << "keep";
    std::filesystem::create_directory(store / "folder.log");

    // No: nothing deleted, nothing more said.
    f.Core.mnDeleteLogsClick();
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    EXPECT_EQ(f.Ui.Messages[0].Text, "Are you sure you want to delete previous Tessel files?");
    EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(f.Ui.Messages[0].Buttons, TMsgDlgButtons::mbYesNo);
    EXPECT_TRUE(std::filesystem::exists(store / "Tessel.1.log"));

    // Yes, while a writer holds today's file as the collector does.
    testing::TWriterProcess writer(f.Temp.Path() / "control");
    ASSERT_EQ(writer.Open(store / "Tessel.1.log"), "ok");
    f.Ui.Messages.clear();
    f.Ui.Answers.push_back(TModalResult::mrYes);
    f.Core.mnDeleteLogsClick();
    ASSERT_EQ(f.Ui.Messages.size(), 2u);
    EXPECT_EQ(f.Ui.Messages[1].Text, "Logs have been deleted!");
    EXPECT_EQ(f.Ui.Messages[1].Type, TMsgDlgType::mtInformation);
    EXPECT_EQ(f.Ui.Messages[1].Buttons, TMsgDlgButtons::mbOK);
    EXPECT_TRUE(std::filesystem::exists(store / "Tessel.1.log"));
    for (int day = 2; day <= 7; ++day)
        EXPECT_FALSE(std::filesystem::exists(store / ("Tessel." + std::to_string(day) + ".log")));
    EXPECT_TRUE(std::filesystem::exists(store / "notes.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(store / "folder.log"));

    // With the writer gone, today's file goes too; an empty folder still gets the message.
    EXPECT_EQ(writer.Command("quit"), "ok");
    f.Ui.Answers.push_back(TModalResult::mrYes);
    f.Core.mnDeleteLogsClick();
    EXPECT_FALSE(std::filesystem::exists(store / "Tessel.1.log"));
    f.Ui.Answers.push_back(TModalResult::mrYes);
    f.Core.mnDeleteLogsClick();
    EXPECT_EQ(f.Ui.Messages.back().Text, "Logs have been deleted!");
}

} // namespace
} // namespace tessel
