// The platform's Port setting: Linux reads the configuration file, Windows the registry.
#include "Config.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace tessel {
namespace {

#ifdef _WIN32
// Writes HKLM\Software\Corvane\TesselServer\Port (64-bit view) for one test, then removes it.
class ConfigTest : public ::testing::Test {
protected:
    void TearDown() override {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", KEY_WOW64_64KEY, 0);
    }
    void SetValue(DWORD Type, const void* Data, DWORD Size) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", 0,
                                  nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (Data) RegSetValueExW(key, L"Port", 0, Type, static_cast<const BYTE*>(Data), Size);
        RegCloseKey(key);
    }
    void SetText(const std::wstring& Text, DWORD Type = REG_SZ) {
        SetValue(Type, Text.c_str(), static_cast<DWORD>((Text.size() + 1) * sizeof(wchar_t)));
    }
};

TEST_F(ConfigTest, ReadsTheStringValue) {
    EXPECT_EQ(ReadPortSetting(), std::nullopt);
    SetValue(REG_SZ, nullptr, 0); // key without value
    EXPECT_EQ(ReadPortSetting(), std::nullopt);
    SetText(L"1514");
    EXPECT_EQ(ReadPortSetting(), "1514");
    SetText(L"$5EA", REG_EXPAND_SZ);
    EXPECT_EQ(ReadPortSetting(), "$5EA");
    SetText(L"abc");
    EXPECT_EQ(ReadPortSetting(), "abc");
}

TEST_F(ConfigTest, AValueOfAnotherTypeIsAnError) {
    const DWORD port = 1514;
    SetValue(REG_DWORD, &port, sizeof port);
    try {
        ReadPortSetting();
        FAIL();
    } catch (const ERegistryException& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'Port'");
    }
}
#else
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TESSEL_CONFIG", File().c_str(), 1); }
    void TearDown() override { ::unsetenv("TESSEL_CONFIG"); }
    std::string File() const { return (FDir.Path() / "TesselServer.conf").string(); }
    void Write(const std::string& Text) { std::ofstream(File(), std::ios::binary) << Text; }
    testing::TTempDir FDir{"config"};
};

TEST_F(ConfigTest, ReadsThePortLine) {
    EXPECT_EQ(ReadPortSetting(), std::nullopt);
    Write("# no port here\n");
    EXPECT_EQ(ReadPortSetting(), std::nullopt);
    Write("Port=1514\n");
    EXPECT_EQ(ReadPortSetting(), "1514");
    Write("Other=1\r\nPort=$5EA\r\n");
    EXPECT_EQ(ReadPortSetting(), "$5EA");
    Write("Port= abc");
    EXPECT_EQ(ReadPortSetting(), " abc");
}
#endif

} // namespace
} // namespace tessel
