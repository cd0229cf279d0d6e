// The Windows build has no TLS reception yet: a TlsPort value stops the start with an entry
// that says so, and the listener refuses TLS settings instead of listening without TLS.
#include "Config.h"
#include "TcpListener.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace tessel::testing {
namespace {

class TlsWindowsTest : public ::testing::Test {
protected:
    void TearDown() override {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", KEY_WOW64_64KEY, 0);
    }
    void SetValue(const wchar_t* Name, DWORD Type, const void* Data, DWORD Size) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", 0,
                                  nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, Name, 0, Type, static_cast<const BYTE*>(Data), Size);
        RegCloseKey(key);
    }
};

TEST_F(TlsWindowsTest, ATlsPortValueIsRefusedSayingWhy) {
    const TTlsConfig none = ReadTlsSettings();
    EXPECT_FALSE(none.Port || none.Certificate || none.Key || none.ClientCA);
    const std::wstring port = L"6514";
    SetValue(L"TlsPort", REG_SZ, port.c_str(), static_cast<DWORD>((port.size() + 1) * 2));
    try {
        ReadTlsSettings();
        ADD_FAILURE() << "no error for TlsPort";
    } catch (const EConfigError& e) {
        EXPECT_STREQ(e.what(),
                     "The Windows build cannot receive over TLS yet: remove the value 'TlsPort'");
    }
    const DWORD number = 6514;
    SetValue(L"TlsPort", REG_DWORD, &number, sizeof number);
    try {
        ReadTlsSettings();
        ADD_FAILURE() << "no error for a TlsPort that is no string";
    } catch (const ERegistryException& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'TlsPort'");
    }
}

TEST_F(TlsWindowsTest, TheListenerRefusesTls) {
    TTcpListener listener;
    try {
        listener.Listen("0.0.0.0", "0", {}, nullptr, {"server.pem", "server.key", ""});
        ADD_FAILURE() << "listening without TLS";
    } catch (const ETlsError& e) {
        EXPECT_STREQ(e.what(), "TLS is not available in the Windows build yet");
    }
    EXPECT_FALSE(listener.Listening());
}

} // namespace
} // namespace tessel::testing
