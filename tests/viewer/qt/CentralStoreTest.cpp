// The central store from the Linux viewer's window: the password kept by the desktop's real
// secret service (a private one, see with-secret-service.sh), the settings dialog's round
// trip through the window's menu, and the settings file never holding the password.
#include "CentralDialog.h"
#include "KeychainStore.h"
#include "Main.h"
#include "QtTesting.h"
#include "SecretStoreCases.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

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

} // namespace
} // namespace tessel::qt

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
