// The central store's settings as a window checks them, and (on Windows) the password kept
// in the Credential Manager.
#include "CentralSettings.h"
#include "SecretStore.h"
#include "SecretStoreCases.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

TEST(CentralSettingsTest, ChecksUrlAndRowLimit) {
    struct TCase {
        const char* Url;
        std::size_t RowLimit;
        bool Good;
    };
    const TCase cases[] = {
        {"http://127.0.0.1:8123/", DefaultCentralRowLimit, true},
        {"https://store.example/", MinCentralRowLimit, true},
        {"http://store.example:8123/?database=logs", MaxCentralRowLimit, true},
        {"", DefaultCentralRowLimit, false},
        {"store.example:8123", DefaultCentralRowLimit, false},
        {"ftp://store.example/", DefaultCentralRowLimit, false},
        {"http://reader:secret@store.example/", DefaultCentralRowLimit, false},
        {"http://store.example/", MinCentralRowLimit - 1, false},
        {"http://store.example/", MaxCentralRowLimit + 1, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        const std::string text = CheckCentralSettings({c.Url, "reader", c.RowLimit});
        EXPECT_EQ(text.empty(), c.Good) << text;
    }
    EXPECT_EQ(CentralSecretName("http://h:8123/"), "Tessel central store http://h:8123/");
}

#ifdef _WIN32
TEST(CentralSettingsTest, CredentialManagerKeepsPasswords) {
    const auto store = CreateCredentialStore();
    testing::CheckSecretStore(*store, "test ");
    // Longer than a credential holds: refused whole, nothing kept.
    const std::string name = CentralSecretName("test http://long/");
    EXPECT_THROW(store->Write(name, "u", std::string(1281, 'x')), ESecretStoreError);
    EXPECT_FALSE(store->Read(name).has_value());
}
#endif

} // namespace
} // namespace tessel
