// The cases every secret store must pass, on whatever store the platform has: names and
// secrets of every kind kept, read back byte for byte, replaced, forgotten; a name nothing
// is kept under reads as nothing, and forgetting it is no error. Names get Prefix, so runs
// never meet each other's entries.
#pragma once

#include "CentralSettings.h"
#include "SecretStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::testing {

inline void CheckSecretStore(ISecretStore& Store, const std::string& Prefix) {
    struct TCase {
        std::string Url;
        std::string User;
        std::string Secret;
    };
    const std::vector<TCase> cases = {
        {"http://127.0.0.1:8123/", "reader", "plain"},
        {"https://store.example:8443/?database=logs",
         "r\xC3\xA9"
         "der",
         "p\xC3\xA4ss w\xE2\x82\xAC rd"},
        {"http://[::1]:8123/", "", "quote ' \" back \\ percent % under _ ; DROP TABLE x"},
        {"http://h/a b", "u", std::string(1000, 'x')},
        {"http://h/emoji", "u", "\xF0\x9F\x94\x91 key"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Url);
        const std::string name = CentralSecretName(Prefix + c.Url);
        Store.Erase(name);
        EXPECT_FALSE(Store.Read(name).has_value());
        Store.Write(name, c.User, c.Secret);
        EXPECT_EQ(Store.Read(name), c.Secret);
    }
    // Each name keeps its own: replacing one leaves the others, forgetting one too.
    const std::string first = CentralSecretName(Prefix + cases[0].Url);
    const std::string second = CentralSecretName(Prefix + cases[1].Url);
    Store.Write(first, "reader", "replaced");
    EXPECT_EQ(Store.Read(first), "replaced");
    EXPECT_EQ(Store.Read(second), cases[1].Secret);
    Store.Erase(first);
    EXPECT_FALSE(Store.Read(first).has_value());
    EXPECT_EQ(Store.Read(second), cases[1].Secret);
    EXPECT_NO_THROW(Store.Erase(first));
    for (const TCase& c : cases)
        Store.Erase(CentralSecretName(Prefix + c.Url));
    for (const TCase& c : cases)
        EXPECT_FALSE(Store.Read(CentralSecretName(Prefix + c.Url)).has_value());
}

} // namespace tessel::testing
