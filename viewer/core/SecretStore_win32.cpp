// The Credential Manager behind ISecretStore: one generic credential per name, its blob the
// secret in UTF-16 (as the system's own dialogs keep passwords), persisted on this machine
// for this user.
#ifndef _WIN32
#error "SecretStore_win32.cpp is the Windows store; Linux keeps secrets through the Qt viewer"
#endif

#include "SecretStore.h"

#include "SystemError.h"
#include "WinText.h"

#include <windows.h>

#include <wincred.h>

#include <cstring>
#include <vector>

namespace tessel {

namespace {

// The blob's limit since Windows 7 (MinGW's header still says 512).
constexpr std::size_t MaxBlobBytes = 5 * 512;

// Zeroes the UTF-16 copy of a secret before clearing it, so its bytes do not stay in the string's
// buffer.
void WipeWide(std::wstring& Text) noexcept {
    SecureZeroMemory(Text.data(), Text.size() * sizeof(wchar_t));
    Text.clear();
}

// Always throws; the message names the action and the system's text for Code, never the secret.
[[noreturn]] void RaiseStoreError(const char* What, DWORD Code) {
    throw ESecretStoreError(std::string(What) +
                            " the Credential Manager failed: " + SystemErrorText(Code));
}

class TCredentialStore final : public ISecretStore {
public:
    std::optional<std::string> Read(std::string_view Name) override {
        const std::wstring target = Utf8ToWide(Name);
        PCREDENTIALW credential = nullptr;
        // CredReadW hands back a credential the system allocated; a name with nothing kept
        // (ERROR_NOT_FOUND) gives an empty result, and any other failure throws.
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NOT_FOUND) return std::nullopt;
            RaiseStoreError("Reading a password from", error);
        }
        // The blob's byte count over the size of wchar_t gives the character count: a blob of 10
        // bytes gives 5 characters, and an odd last byte is dropped.
        std::wstring wide(credential->CredentialBlobSize / sizeof(wchar_t), L'\0');
        if (!wide.empty())
            std::memcpy(wide.data(), credential->CredentialBlob, wide.size() * sizeof(wchar_t));
        // The system's copy is zeroed before CredFree, and the wide copy after conversion, so only
        // the returned UTF-8 string still holds the secret.
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
        std::string secret = WideToUtf8(wide);
        WipeWide(wide);
        return secret;
    }

    void Write(std::string_view Name, std::string_view User, std::string_view Secret) override {
        std::wstring target = Utf8ToWide(Name);
        std::wstring user = Utf8ToWide(User);
        std::wstring blob = Utf8ToWide(Secret);
        // The limit applies to UTF-16 bytes: 2560 bytes is 1280 units, and a character outside the
        // Basic Multilingual Plane takes two units.
        if (blob.size() * sizeof(wchar_t) > MaxBlobBytes) {
            WipeWide(blob);
            throw ESecretStoreError(
                "The password is too long for the Credential Manager (at most " +
                std::to_string(MaxBlobBytes / sizeof(wchar_t)) + " characters)");
        }
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.UserName = user.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        const bool written = CredWriteW(&credential, 0);
        // Read before WipeWide, so no later call can change the error being reported.
        const DWORD error = GetLastError();
        WipeWide(blob);
        if (!written) RaiseStoreError("Keeping a password in", error);
    }

    void Erase(std::string_view Name) override {
        const std::wstring target = Utf8ToWide(Name);
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
            const DWORD error = GetLastError();
            // A name with nothing kept is no error, as ISecretStore::Erase promises.
            if (error != ERROR_NOT_FOUND) RaiseStoreError("Forgetting a password in", error);
        }
    }
};

} // namespace

std::unique_ptr<ISecretStore> CreateCredentialStore() {
    return std::make_unique<TCredentialStore>();
}

} // namespace tessel
