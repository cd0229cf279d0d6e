// TLS settings on Windows: the registry values, and the listener refusing a certificate it
// cannot use rather than listening without TLS. (The Schannel transport itself:
// tests/engine/TlsSchannelTest.cpp; real clients: wine-tls-e2e.sh.)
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
    void SetString(const wchar_t* Name, const std::wstring& Text) {
        SetValue(Name, REG_SZ, Text.c_str(), static_cast<DWORD>((Text.size() + 1) * 2));
    }
};

// TlsPort and TlsCertificate as written; TlsKey (the key comes with the certificate) and
// TlsClientCA (no mutual TLS on Windows) stop the start instead of being ignored.
TEST_F(TlsWindowsTest, TheTlsValuesAndWhatWindowsRefuses) {
    const TTlsConfig none = ReadTlsSettings();
    EXPECT_FALSE(none.Port || none.Certificate || none.Key || none.ClientCA);
    SetString(L"TlsPort", L"6514");
    SetString(L"TlsCertificate", L"C:\\ProgramData\\Corvane\\tls\\server.pfx");
    const TTlsConfig tls = ReadTlsSettings();
    EXPECT_EQ(tls.Port, "6514");
    EXPECT_EQ(tls.Certificate, "C:\\ProgramData\\Corvane\\tls\\server.pfx");
    EXPECT_FALSE(tls.Key || tls.ClientCA);

    struct TCase {
        const wchar_t* Name;
        const char* Error;
    };
    for (const TCase& c :
         {TCase{L"TlsKey", "'TlsKey' is not used on Windows, where the private key comes with the "
                           "certificate (TlsCertificate: a thumbprint in LocalMachine\\My or a "
                           "PFX file): remove the value 'TlsKey'"},
          TCase{L"TlsClientCA", "The Windows build cannot ask clients for certificates (mutual "
                                "TLS): remove the value 'TlsClientCA'"}}) {
        SetString(c.Name, L"C:\\x.pem");
        try {
            ReadTlsSettings();
            ADD_FAILURE() << "no error for the value";
        } catch (const EConfigError& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", c.Name);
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

// A certificate the listener cannot use stops the Listen: it never listens without TLS.
TEST_F(TlsWindowsTest, TheListenerNeverListensWithoutItsCertificate) {
    TTcpListener listener;
    try {
        listener.Listen("0.0.0.0", "0", {}, nullptr, {"server.pfx", "", ""});
        ADD_FAILURE() << "listening without TLS";
    } catch (const ETlsError& e) {
        EXPECT_STREQ(e.what(), "The certificate \"server.pfx\" is neither the thumbprint (40 "
                               "hexadecimal digits) of a certificate in LocalMachine\\My nor the "
                               "absolute path of a PFX file");
    }
    EXPECT_FALSE(listener.Listening());
}

} // namespace
} // namespace tessel::testing
