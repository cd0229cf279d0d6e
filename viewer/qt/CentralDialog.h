// The central store's settings dialog: URL, read-only user, password (masked) and row limit.
// The URL, user and row limit go to the viewer's QSettings (group "Central"); the password
// only to the secret store, under CentralSecretName(URL). The box starts empty and says
// whether a password is kept; one typed there replaces it on OK.
#pragma once

#include "CentralSettings.h"
#include "SecretStore.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QSettings;
class QSpinBox;

namespace tessel::qt {

TCentralStoreSettings LoadCentralSettings(QSettings& Settings);
void SaveCentralSettings(QSettings& Settings, const TCentralStoreSettings& Central);

class TCentralDialog final : public QDialog {
    Q_OBJECT
public:
    TCentralDialog(const TCentralStoreSettings& Settings, ISecretStore& Secrets, QWidget* Parent);

    // What OK took (as given until then).
    const TCentralStoreSettings& Settings() const noexcept { return FSettings; }

    QLineEdit* UrlBox() const noexcept { return edtUrl; }
    QLineEdit* UserBox() const noexcept { return edtUser; }
    QLineEdit* PasswordBox() const noexcept { return edtPassword; }
    QSpinBox* RowLimitBox() const noexcept { return spnRowLimit; }
    QCheckBox* ForgetBox() const noexcept { return chkForget; }
    QLabel* ErrorLabel() const noexcept { return lblError; }

    // Checks the settings and keeps the password; on any fault the dialog stays open and says
    // why.
    void accept() override;

private:
    void ShowKept();

    TCentralStoreSettings FSettings;
    ISecretStore& FSecrets;
    QLineEdit* edtUrl = nullptr;
    QLineEdit* edtUser = nullptr;
    QLineEdit* edtPassword = nullptr;
    QSpinBox* spnRowLimit = nullptr;
    QCheckBox* chkForget = nullptr;
    QLabel* lblError = nullptr;
};

} // namespace tessel::qt
