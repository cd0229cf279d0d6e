// ISecretStore: where the viewer keeps the central store's password. Always the platform's
// own store of secrets (Windows: the Credential Manager, SecretStore_win32.cpp; Linux: the
// desktop's Secret Service through QtKeychain, in the Qt viewer), never a settings file.
//
// Text: names, user names and secrets are UTF-8.
#pragma once

#include "Exceptions.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// The store could not be reached or refused the request. The text says which, in the
// store's own words, and never holds the secret.
class ESecretStoreError : public Exception {
public:
    using Exception::Exception;
};

class ISecretStore {
public:
    virtual ~ISecretStore() = default;
    // The secret kept under Name, or nothing when none is kept there.
    virtual std::optional<std::string> Read(std::string_view Name) = 0;
    // Keeps Secret under Name for User, in place of what was kept there.
    virtual void Write(std::string_view Name, std::string_view User, std::string_view Secret) = 0;
    // Forgets what is kept under Name; nothing kept there is no error.
    virtual void Erase(std::string_view Name) = 0;
};

// Overwrites a secret's bytes before its string lets go of them.
void WipeSecret(std::string& Secret) noexcept;

#ifdef _WIN32
// The user's Credential Manager: generic credentials, kept on this machine.
std::unique_ptr<ISecretStore> CreateCredentialStore();
#endif

} // namespace tessel
