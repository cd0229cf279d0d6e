// The Linux secret store: the desktop's Secret Service (GNOME Keyring, KWallet) through
// QtKeychain, with no fallback to a file: where no such service answers, every call raises
// ESecretStoreError.
#pragma once

#include "SecretStore.h"

#include <QString>

namespace tessel::qt {

class TKeychainStore final : public ISecretStore {
public:
    // Entries are kept under this service name, each under its own key (the name given).
    explicit TKeychainStore(QString Service = QStringLiteral("Tessel Viewer"));
    std::optional<std::string> Read(std::string_view Name) override;
    void Write(std::string_view Name, std::string_view User, std::string_view Secret) override;
    void Erase(std::string_view Name) override;

private:
    QString FService;
};

} // namespace tessel::qt
