/*
 * Loads and saves the central store's URL, user and row limit in QSettings, and runs the dialog
 * that edits them together with the password kept in an ISecretStore. The dialog asks the secret
 * store whether a password is kept when it opens and each time the URL box is left. On OK it
 * validates the fields, writes or erases the password, and only then copies the new values into
 * FSettings. A validation fault or a secret-store exception keeps the dialog open, with the
 * message shown below the form.
 */
#include "CentralDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include <exception>

namespace tessel::qt {

namespace {

QString FromUtf8(std::string_view Text) {
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

std::string ToUtf8(const QString& Text) {
    return Text.toUtf8().toStdString();
}

const QString UrlKey = QStringLiteral("Central/Url");
const QString UserKey = QStringLiteral("Central/User");
const QString RowLimitKey = QStringLiteral("Central/RowLimit");

} // namespace

TCentralStoreSettings LoadCentralSettings(QSettings& Settings) {
    TCentralStoreSettings central;
    // A missing key reads as an empty string.
    central.Url = ToUtf8(Settings.value(UrlKey).toString());
    central.User = ToUtf8(Settings.value(UserKey).toString());
    bool ok = false;
    // If the row limit is missing, not a number, or outside [MinCentralRowLimit,
    // MaxCentralRowLimit], RowLimit keeps the default from TCentralStoreSettings. For example, a
    // stored "abc" gives ok == false.
    const qulonglong limit = Settings.value(RowLimitKey).toULongLong(&ok);
    if (ok && limit >= MinCentralRowLimit && limit <= MaxCentralRowLimit)
        central.RowLimit = static_cast<std::size_t>(limit);
    return central;
}

void SaveCentralSettings(QSettings& Settings, const TCentralStoreSettings& Central) {
    Settings.setValue(UrlKey, FromUtf8(Central.Url));
    Settings.setValue(UserKey, FromUtf8(Central.User));
    Settings.setValue(RowLimitKey, static_cast<qulonglong>(Central.RowLimit));
    // sync writes to storage now, not only when the QSettings object is destroyed.
    Settings.sync();
}

TCentralDialog::TCentralDialog(const TCentralStoreSettings& Settings, ISecretStore& Secrets,
                               QWidget* Parent)
    : QDialog(Parent), FSettings(Settings), FSecrets(Secrets) {
    setWindowTitle(FromUtf8(CentralSettingsCaption));
    edtUrl = new QLineEdit(FromUtf8(Settings.Url), this);
    edtUrl->setPlaceholderText(QStringLiteral("http://clickhouse.example:8123/"));
    edtUrl->setMinimumWidth(360);
    edtUser = new QLineEdit(FromUtf8(Settings.User), this);
    edtPassword = new QLineEdit(this);
    edtPassword->setEchoMode(QLineEdit::Password);
    // Typed characters go straight into the box, not through an input method.
    edtPassword->setAttribute(Qt::WA_InputMethodEnabled, false);
    spnRowLimit = new QSpinBox(this);
    // QSpinBox takes int, so both bounds are cast and must fit in int.
    spnRowLimit->setRange(static_cast<int>(MinCentralRowLimit),
                          static_cast<int>(MaxCentralRowLimit));
    spnRowLimit->setSingleStep(1000);
    spnRowLimit->setGroupSeparatorShown(true);
    // A RowLimit outside the range is clamped by the spin box to the nearest bound.
    spnRowLimit->setValue(static_cast<int>(Settings.RowLimit));
    chkForget = new QCheckBox(FromUtf8(CentralForgetPasswordCaption), this);
    lblError = new QLabel(this);
    lblError->setWordWrap(true);
    lblError->setTextFormat(Qt::PlainText);
    // The label stays hidden until accept finds a fault.
    lblError->hide();

    auto* form = new QFormLayout;
    auto caption = [](std::string_view Text) { return FromUtf8(Text) + QLatin1Char(':'); };
    form->addRow(caption(CentralUrlCaption), edtUrl);
    form->addRow(caption(CentralUserCaption), edtUser);
    form->addRow(caption(CentralPasswordCaption), edtPassword);
    // The empty label lines the check box up under the fields.
    form->addRow(QString(), chkForget);
    form->addRow(caption(CentralRowLimitCaption), spnRowLimit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &TCentralDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TCentralDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(lblError);
    layout->addWidget(buttons);
    // While "forget" is checked the password box is disabled; accept then erases the entry and
    // ignores anything typed.
    connect(chkForget, &QCheckBox::toggled, edtPassword, &QWidget::setDisabled);
    // The kept state follows the URL: each secret is named by CentralSecretName of the URL.
    connect(edtUrl, &QLineEdit::editingFinished, this, &TCentralDialog::ShowKept);
    ShowKept();
}

void TCentralDialog::ShowKept() {
    // Says whether the store at the URL now in the box has a password kept.
    bool kept = false;
    // The URL is trimmed the same way as in accept, so both look up the same secret name.
    const std::string url = ToUtf8(edtUrl->text().trimmed());
    if (!url.empty()) {
        try {
            // A failing read counts as "not kept"; the same failure is reported when OK writes or
            // erases.
            kept = FSecrets.Read(CentralSecretName(url)).has_value();
        } catch (const std::exception&) {
            // Said when OK needs the store.
        }
    }
    edtPassword->setPlaceholderText(
        FromUtf8(kept ? CentralPasswordKeptText : CentralPasswordNoneText));
    chkForget->setEnabled(kept);
    // With no kept password, a check left over from an earlier URL is cleared, so it cannot erase
    // anything.
    if (!kept) chkForget->setChecked(false);
}

void TCentralDialog::accept() {
    TCentralStoreSettings wanted;
    wanted.Url = ToUtf8(edtUrl->text().trimmed());
    wanted.User = ToUtf8(edtUser->text().trimmed());
    wanted.RowLimit = static_cast<std::size_t>(spnRowLimit->value());
    // An empty string means the settings passed the check.
    std::string fault = CheckCentralSettings(wanted);
    if (fault.empty()) {
        try {
            const std::string name = CentralSecretName(wanted.Url);
            // The password is not trimmed, so spaces are part of it. An empty box with "forget"
            // unchecked leaves any kept password as it is.
            std::string password = ToUtf8(edtPassword->text());
            if (chkForget->isChecked())
                FSecrets.Erase(name);
            else if (!password.empty())
                FSecrets.Write(name, wanted.User, password);
            // The local copy of the password is wiped once it has been stored.
            WipeSecret(password);
        } catch (const std::exception& E) {
            fault = E.what();
        }
    }
    if (!fault.empty()) {
        lblError->setText(FromUtf8(fault));
        lblError->show();
        return;
    }
    // The typed password does not stay in the widget once the dialog closes.
    edtPassword->clear();
    // FSettings changes only here, after every check and store step has passed.
    FSettings = std::move(wanted);
    QDialog::accept();
}

} // namespace tessel::qt
