// The platform's Port setting: Linux reads the configuration file, Windows the registry.
#include "Config.h"
#include "SystemError.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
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
        // The whole key goes after each test, so the next test starts with no key at all; the
        // first check of ReadsTheStringValue depends on that.
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", KEY_WOW64_64KEY, 0);
    }
    void SetValue(DWORD Type, const void* Data, DWORD Size) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", 0,
                                  nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // A null Data creates the key but no Port value, which is the "key without value" case.
        if (Data) RegSetValueExW(key, L"Port", 0, Type, static_cast<const BYTE*>(Data), Size);
        RegCloseKey(key);
    }
    void SetText(const std::wstring& Text, DWORD Type = REG_SZ) {
        // The byte size counts the terminating wide NUL as well.
        SetValue(Type, Text.c_str(), static_cast<DWORD>((Text.size() + 1) * sizeof(wchar_t)));
    }
};

TEST_F(ConfigTest, ReadsTheStringValue) {
    EXPECT_EQ(ReadPortSetting(), std::nullopt);
    SetValue(REG_SZ, nullptr, 0); // key without value
    EXPECT_EQ(ReadPortSetting(), std::nullopt);
    SetText(L"1514");
    EXPECT_EQ(ReadPortSetting(), "1514");
    // REG_EXPAND_SZ text comes back as stored, with nothing expanded. Like "abc" below, it is
    // returned without any check that it is a port number.
    SetText(L"$5EA", REG_EXPAND_SZ);
    EXPECT_EQ(ReadPortSetting(), "$5EA");
    SetText(L"abc");
    EXPECT_EQ(ReadPortSetting(), "abc");
}

TEST_F(ConfigTest, AValueOfAnotherTypeIsAnError) {
    const DWORD port = 1514;
    // A DWORD is refused by its type alone, even though 1514 would be a valid port.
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
    // The variable is overwritten (third argument 1) to point at a file in this test's own folder.
    // The file does not exist until Write runs.
    void SetUp() override { ::setenv("TESSEL_CONFIG", File().c_str(), 1); }
    void TearDown() override { ::unsetenv("TESSEL_CONFIG"); }
    std::string File() const { return (FDir.Path() / "TesselServer.conf").string(); }
    // Binary mode keeps CR and NUL bytes exactly as written; each call replaces the whole file.
    void Write(const std::string& Text) { std::ofstream(File(), std::ios::binary) << Text; }
    testing::TTempDir FDir{"config"};
};

TEST_F(ConfigTest, ReadsThePortLine) {
    // A missing file means there is no setting, not an error.
    EXPECT_EQ(ReadPortSetting(), std::nullopt);
    const struct {
        std::string Text;
        std::optional<std::string> Port;
    } cases[] = {
        {"# no port here\n", std::nullopt},
        {"\n  \n# comment\n\t\n", std::nullopt},
        {"Port=1514\n", "1514"},
        {"Port=1514 \n", "1514"},
        {"Port = 1514", "1514"},
        {"\tPort\t=\t1514\t\r\n", "1514"},
        {"# the collector\r\nPort=$5EA\r\n", "$5EA"},
        {"Port=1\nPort=65535\n", "65535"},
        {"  # an indented comment\n\t#Port=1\nPort=1514\n", "1514"},
        // A byte-order mark, as editors on Windows write it, is no part of the first line.
        {"\xEF\xBB\xBFPort=1514\n", "1514"},
        {"\xEF\xBB\xBF# comment\r\nPort = 1514\r\n", "1514"},
    };
    // Taken together, the cases show that spaces and tabs around key, "=" and value are trimmed,
    // as is a trailing CR. Blank and comment lines are skipped, even when indented. The last Port
    // line wins: "Port=1" then "Port=65535" gives "65535".
    for (const auto& c : cases) {
        Write(c.Text);
        EXPECT_EQ(ReadPortSetting(), c.Port) << c.Text;
    }
}

// A setting that cannot be meant as written stops the start, with the file, line and text.
TEST_F(ConfigTest, AnUnusableLineIsAnErrorNamingFileLineAndText) {
    const struct {
        std::string Text;
        std::string Error;
    } cases[] = {
        {"Port=0\n", "line 1: \"0\" is not a port number 1..65535"},
        {"# c\nPort=65536\n", "line 2: \"65536\" is not a port number 1..65535"},
        {"Port= abc", "line 1: \"abc\" is not a port number 1..65535"},
        {"Port=\n", "line 1: \"\" is not a port number 1..65535"},
        {"Port=-1\n", "line 1: \"-1\" is not a port number 1..65535"},
        {"Port=15 14\n", "line 1: \"15 14\" is not a port number 1..65535"},
        {"\n\nOther=1\nPort=1514\n", "line 3: unknown key \"Other\""},
        {"port=1514\n", "line 1: unknown key \"port\""},
        {"Port 1514\n", "line 1: \"Port 1514\" is not a setting (Port = <number>)"},
        // Control bytes are shown escaped: a NUL does not cut the message, nothing is invisible.
        {std::string("Port=15\0"
                     "14\n",
                     11),
         "line 1: \"15\\x0014\" is not a port number 1..65535"},
        {"Port=\x1B[2J1514\n", "line 1: \"\\x1B[2J1514\" is not a port number 1..65535"},
        {"Po\x7Frt=1\n", "line 1: unknown key \"Po\\x7Frt\""},
        {"Port=15\xFF\n", "line 1: \"15\xEF\xBF\xBD\" is not a port number 1..65535"},
        // Only a mark at the very start is one.
        {"\xEF\xBB\xBF\xEF\xBB\xBFPort=1\n", "line 1: unknown key \"\xEF\xBB\xBFPort\""},
    };
    for (const auto& c : cases) {
        Write(c.Text);
        try {
            ReadPortSetting();
            ADD_FAILURE() << "no error for " << c.Text;
        } catch (const EConfigError& e) {
            // Every message begins with the file's path in quotes, then the line.
            EXPECT_EQ(e.what(), "Configuration file \"" + File() + "\", " + c.Error) << c.Text;
        }
    }
}

TEST_F(ConfigTest, AFileThatCannotBeReadIsAnError) {
    // The path exists, so it is not the "no file" case, but reading it fails.
    std::filesystem::create_directory(File()); // exists, but reading it fails
    try {
        ReadPortSetting();
        ADD_FAILURE() << "no error";
    } catch (const EFileError& e) {
        // rfind at position 0 is a starts-with test, since the text after the prefix is not
        // checked.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot read file \"" + File() + "\". ", 0), 0u)
            << e.what();
    }
}
#endif

} // namespace
} // namespace tessel
