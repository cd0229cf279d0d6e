// The central store from the Linux viewer's window: the password kept by the desktop's real
// secret service (a private one, see with-secret-service.sh), the settings dialog's round
// trip through the window's menu, and the settings file never holding the password; then
// the window on a real ClickHouse server (the shipped table, rows made by the collector's own
// row maker): the rows listed as a file's rows are, the details naming their origin, the quick
// filter and the range asked of the server, the row limit and "more", a refused login and no
// server said in the status bar.
#include "CentralBar.h"
#include "CentralDialog.h"
#include "ClickHouseRows.h"
#include "ClickHouseServer.h"
#include "Details.h"
#include "KeychainStore.h"
#include "Main.h"
#include "QtTesting.h"
#include "SecretStoreCases.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tessel::qt {
namespace {

using namespace tessel::qt::testing;

TEST(KeychainStore, KeepsPasswordsInTheSecretService) {
    TKeychainStore store(QStringLiteral("Tessel Viewer test"));
    tessel::testing::CheckSecretStore(store, "qt ");
}

// Answers the next settings dialog the window opens with Fill, from inside its event loop
// (looked for until it is there: the dialog asks the secret store before it shows).
void AnswerDialog(std::function<void(TCentralDialog&)> Fill) {
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, Fill = std::move(Fill)] {
        auto* dialog = qobject_cast<TCentralDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        Fill(*dialog);
    });
    poll->start();
}

QByteArray FileBytes(const QString& Path) {
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

TEST(CentralSettingsDialog, RoundTripKeepsThePasswordOutOfTheSettingsFile) {
    TStore store;
    TRecordingDialogs dialogs;
    TFakeService service;
    TKeychainStore secrets(QStringLiteral("Tessel Viewer test"));
    TMainFormOptions options = store.Options(dialogs, service);
    options.Secrets = &secrets;
    const QString ini = options.SettingsFile;
    TMainForm form(options);

    const std::string url = "http://127.0.0.1:8123/?database=logs";
    const std::string password = "pa'ss\\w\"ord %_ \xC3\xA4";
    // A URL the dialog refuses: it stays open and says why; then a good one.
    AnswerDialog([&](TCentralDialog& D) {
        D.UrlBox()->setText(QStringLiteral("clickhouse.example:8123"));
        D.UserBox()->setText(QStringLiteral("reader"));
        D.PasswordBox()->setText(QString::fromStdString(password));
        D.RowLimitBox()->setValue(5000);
        D.accept();
        EXPECT_TRUE(D.isVisible());
        EXPECT_FALSE(D.ErrorLabel()->isHidden());
        EXPECT_FALSE(D.ErrorLabel()->text().isEmpty());
        D.UrlBox()->setText(QString::fromStdString(url));
        D.accept();
    });
    ASSERT_TRUE(form.mnCentralSettingsClick());

    {
        QSettings settings(ini, QSettings::IniFormat);
        const TCentralStoreSettings kept = LoadCentralSettings(settings);
        EXPECT_EQ(kept.Url, url);
        EXPECT_EQ(kept.User, "reader");
        EXPECT_EQ(kept.RowLimit, 5000u);
    }
    EXPECT_EQ(secrets.Read(CentralSecretName(url)), password);
    // Neither the password nor any long piece of it is in the settings file.
    const QByteArray bytes = FileBytes(ini);
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_FALSE(bytes.contains("pa'ss"));
    EXPECT_FALSE(bytes.contains("w\"ord"));
    EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(password).toPercentEncoding()));

    // Opened again: the settings shown, the password box empty and saying one is kept; OK
    // with the box left empty keeps it; Cancel changes nothing.
    AnswerDialog([&](TCentralDialog& D) {
        EXPECT_EQ(D.UrlBox()->text().toStdString(), url);
        EXPECT_EQ(D.UserBox()->text(), QStringLiteral("reader"));
        EXPECT_EQ(D.RowLimitBox()->value(), 5000);
        EXPECT_TRUE(D.PasswordBox()->text().isEmpty());
        EXPECT_EQ(D.PasswordBox()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(D.PasswordBox()->placeholderText().toStdString(), CentralPasswordKeptText);
        D.UserBox()->setText(QStringLiteral("reader2"));
        D.accept();
    });
    ASSERT_TRUE(form.mnCentralSettingsClick());
    EXPECT_EQ(secrets.Read(CentralSecretName(url)), password);
    AnswerDialog([&](TCentralDialog& D) {
        D.UserBox()->setText(QStringLiteral("someone"));
        D.reject();
    });
    EXPECT_FALSE(form.mnCentralSettingsClick());
    {
        QSettings settings(ini, QSettings::IniFormat);
        EXPECT_EQ(LoadCentralSettings(settings).User, "reader2");
    }

    // Forget: the kept password goes, the settings stay.
    AnswerDialog([&](TCentralDialog& D) {
        ASSERT_TRUE(D.ForgetBox()->isEnabled());
        D.ForgetBox()->setChecked(true);
        D.accept();
    });
    ASSERT_TRUE(form.mnCentralSettingsClick());
    EXPECT_FALSE(secrets.Read(CentralSecretName(url)).has_value());
    AnswerDialog([&](TCentralDialog& D) {
        EXPECT_EQ(D.PasswordBox()->placeholderText().toStdString(), CentralPasswordNoneText);
        EXPECT_FALSE(D.ForgetBox()->isEnabled());
        D.reject();
    });
    form.mnCentralSettingsClick();
}

// A private ClickHouse with the shipped table, a read-only user with a password, and rows
// as the forwarder writes them (the collector's own row maker), received a minute apart up to
// the window's clock.
class CentralStoreWindow : public ::testing::Test {
protected:
    static constexpr char User[] = "reader";
    static constexpr char Password[] = "s3cr'et\\ %_";

    void SetUp() override {
        TESSEL_SKIP_WITHOUT_CLICKHOUSE();
        FServer = std::make_unique<tessel::testing::TClickHouseServer>(
            FDir.Path() / "clickhouse", std::string(),
            "<users><reader><password>s3cr'et\\ %_</password><networks><ip>::/0</ip></networks>"
            "<profile>readonly</profile><quota>default</quota></reader></users>");
        FServer->Start();
        FServer->Query(std::string(ClickHouseSchema()));
        FSecrets.Write(CentralSecretName(FServer->Url()), User, Password);
    }
    void TearDown() override {
        if (FServer) FSecrets.Erase(CentralSecretName(FServer->Url()));
    }

    // Inserts Messages from Sender (192.0.2.x), the first received Minutes before the clock's
    // now, a minute apart, with the next sequence numbers of Collector.
    void Insert(const std::string& Collector, const std::vector<std::string>& Messages,
                int Minutes) {
        TClickHouseRows maker(Collector, FStore.Clock());
        std::string body = std::string("INSERT INTO tessel_log (") + kClickHouseColumns +
                           ") FORMAT TabSeparated\n";
        const std::int64_t now = FStore.Clock().UnixSeconds();
        for (std::size_t i = 0; i < Messages.size(); ++i) {
            TSpoolRecord record;
            record.Seq = ++FSeq;
            record.ReceivedUs =
                (now - 60 * Minutes + 60 * static_cast<std::int64_t>(i)) * 1000000 + 250000;
            record.From.Addr = htonl(0xC0000200u + static_cast<std::uint32_t>(1 + i % 200));
            record.From.Port = 514;
            record.Message = Messages[i];
            maker.Append(body, record);
        }
        FServer->Query(body);
    }

    TMainFormOptions Options() {
        TMainFormOptions options = FStore.Options(FDialogs, FService);
        options.Secrets = &FSecrets;
        QSettings settings(options.SettingsFile, QSettings::IniFormat);
        SaveCentralSettings(settings, {FServer->Url(), User, DefaultCentralRowLimit});
        return options;
    }

    static void ChooseCentral(TMainForm& Form) {
        const int index = Form.DayBox()->findData(TViewerCore::CentralDay);
        ASSERT_GE(index, 0) << "no central store entry in the day selector";
        Form.DayBox()->setCurrentIndex(index);
        emit Form.DayBox()->activated(index);
    }

    static bool WaitFor(const std::function<bool()>& Done) { return QTest::qWaitFor(Done, WaitMs); }

    TStore FStore;
    TRecordingDialogs FDialogs;
    TFakeService FService;
    TKeychainStore FSecrets{QStringLiteral("Tessel Viewer test")};
    tessel::testing::TTempDir FDir{"central-window"};
    std::unique_ptr<tessel::testing::TClickHouseServer> FServer;
    std::uint64_t FSeq = 0;
};

TEST_F(CentralStoreWindow, ListsTheStoresRowsAsLocalOnesWithTheirOrigin) {
    const std::vector<std::string> messages = {
        "<11>Mar  6 11:50:00 alpha app[9]: disk failure on sda",
        "<14>Mar  6 11:51:00 beta app[10]: user logged in",
        "<13>1 2024-03-06T11:52:00Z gamma cron 1234 ID7 [ex@1 a=\"b\"] job started",
        "<12>Mar  6 11:53:00 alpha app[9]: low memory",
        "not a syslog line",
    };
    Insert("collector-7", messages, 30);
    TMainForm form(Options());
    EXPECT_FALSE(form.CentralBar()->isVisibleTo(&form));
    ChooseCentral(form);
    ASSERT_TRUE(WaitFor([&] { return RowCount(form) == 5; }))
        << RowCount(form) << " rows; " << form.CentralPanel()->text().toStdString();
    EXPECT_TRUE(form.CentralBar()->isVisibleTo(&form));
    EXPECT_EQ(ColumnTexts(form, colHostname), QStringList({"alpha", "beta", "gamma", "alpha", ""}));
    EXPECT_EQ(CellText(form, 0, colMessage), QStringLiteral("disk failure on sda"));
    EXPECT_EQ(CellText(form, 2, colMsgID), QStringLiteral("ID7"));
    EXPECT_EQ(CellText(form, 4, colMessage), QStringLiteral("not a syslog line"));

    // The details add where the row came from, once the store answered.
    form.ShowDetails(1);
    ASSERT_NE(form.DetailsView(), nullptr);
    const auto text = [&] { return form.DetailsView()->Text()->toPlainText().toStdString(); };
    ASSERT_TRUE(WaitFor([&] { return text().find("Sender: 192.0.2.2:514") != std::string::npos; }))
        << text();
    EXPECT_NE(text().find("Collector: collector-7"), std::string::npos) << text();
    EXPECT_NE(text().find("Stored line: <14>Mar  6 11:51:00 beta app[10]: user logged in"),
              std::string::npos)
        << text();
    form.DetailsView()->close();

    // The quick filter runs on the server.
    form.SearchBox()->setText(QStringLiteral("host:alpha -disk"));
    ASSERT_TRUE(WaitFor([&] { return RowCount(form) == 1; })) << RowCount(form);
    EXPECT_EQ(CellText(form, 0, colMessage), QStringLiteral("low memory"));
    form.SearchBox()->clear();
    ASSERT_TRUE(WaitFor([&] { return RowCount(form) == 5; })) << RowCount(form);

    // A range that holds none of them: the last 15 minutes.
    form.CentralBar()->RangeBox()->setCurrentIndex(static_cast<int>(TCentralSpan::csLast15Minutes));
    emit form.CentralBar()->RangeBox()->activated(static_cast<int>(TCentralSpan::csLast15Minutes));
    ASSERT_TRUE(WaitFor([&] { return RowCount(form) == 0; })) << RowCount(form);

    // Back to today's file: the controls go.
    const int today = form.DayBox()->findData(0);
    form.DayBox()->setCurrentIndex(today);
    emit form.DayBox()->activated(today);
    EXPECT_FALSE(form.CentralBar()->isVisibleTo(&form));
    EXPECT_TRUE(form.CentralPanel()->text().isEmpty());
}

TEST_F(CentralStoreWindow, RowLimitMoreAndErrorsInTheStatusBar) {
    std::vector<std::string> messages;
    for (int i = 0; i < 150; ++i)
        messages.push_back("<14>Mar  6 11:00:00 web" + std::to_string(i % 3) + " app[1]: request " +
                           std::to_string(i));
    Insert("collector-1", messages, 150);
    TMainFormOptions options = Options();
    {
        QSettings settings(options.SettingsFile, QSettings::IniFormat);
        SaveCentralSettings(settings, {FServer->Url(), User, MinCentralRowLimit});
    }
    TMainForm form(options);
    form.CentralBar()->RangeBox()->setCurrentIndex(static_cast<int>(TCentralSpan::csLastDay));
    ChooseCentral(form);
    emit form.CentralBar()->RangeBox()->activated(static_cast<int>(TCentralSpan::csLastDay));
    ASSERT_TRUE(WaitFor([&] { return RowCount(form) == 100; })) << RowCount(form);
    ASSERT_TRUE(WaitFor([&] { return form.CentralPanel()->text().contains("more"); }))
        << form.CentralPanel()->text().toStdString();
    emit form.CentralPanel()->linkActivated(QStringLiteral("more"));
    ASSERT_TRUE(WaitFor([&] { return RowCount(form) == 150; })) << RowCount(form);

    // A wrong password: the login is refused, said in the status bar, no dialog.
    FSecrets.Write(CentralSecretName(FServer->Url()), User, "wrong");
    AnswerDialog([](TCentralDialog& D) { D.accept(); });
    ASSERT_TRUE(form.mnCentralSettingsClick());
    ASSERT_TRUE(WaitFor([&] {
        return form.CentralPanel()->text().startsWith(
            QString::fromUtf8(CentralLoginRefusedPrefix.data(),
                              static_cast<qsizetype>(CentralLoginRefusedPrefix.size())));
    })) << form.CentralPanel()->text().toStdString();

    // No server: said in the status bar, and the window keeps answering.
    FSecrets.Write(CentralSecretName(FServer->Url()), User, Password);
    FServer->Stop();
    AnswerDialog([](TCentralDialog& D) { D.accept(); });
    ASSERT_TRUE(form.mnCentralSettingsClick());
    ASSERT_TRUE(WaitFor([&] {
        return form.CentralPanel()->text().startsWith(QString::fromUtf8(
            CentralNoAnswerPrefix.data(), static_cast<qsizetype>(CentralNoAnswerPrefix.size())));
    })) << form.CentralPanel()->text().toStdString();
    EXPECT_TRUE(FDialogs.Messages.empty());
}

} // namespace
} // namespace tessel::qt

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
