/*
 * Reads each setting as a string value under one fixed registry key of the local machine, always
 * in its 64-bit view, and converts it from UTF-16 to UTF-8. A missing key or value gives nothing,
 * and a value of another type raises ERegistryException. Values come back as written, with no
 * range or path checks here.
 */
#ifndef _WIN32
#error "Config_win32.cpp is for Windows; other systems build Config_posix.cpp"
#endif
#include "Config.h"

#include "WinText.h"

#include <windows.h>

namespace tessel {

namespace {

std::optional<std::string> ReadSetting(const wchar_t* Name, const char* QuotedName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer\\", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return std::nullopt;
    struct TCloser {
        HKEY Key;
        ~TCloser() { RegCloseKey(Key); }
    } closer{key};
    // The first query passes no buffer and learns only the type and the size in bytes.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, Name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    // REG_EXPAND_SZ is accepted but returned without expanding its variables.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException(std::string("Invalid data type for ") + QuotedName);
    // One extra character leaves room for a terminator the stored value may lack; for example, 10
    // bytes give a buffer of 6 wide characters.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, Name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // Keeps only the characters returned, then drops every trailing NUL, one or more.
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return WideToUtf8(text);
}

} // namespace

std::optional<std::string> ReadPortSetting() {
    return ReadSetting(L"Port", "'Port'");
}

std::optional<std::string> ReadTcpPortSetting() {
    return ReadSetting(L"TcpPort", "'TcpPort'");
}

std::optional<std::string> ReadConnectionCapSetting(const char* Name) {
    const std::string name = Name;
    // Widens the name byte by byte, which suits ASCII names. Both temporary strings live until the
    // call returns.
    return ReadSetting(std::wstring(name.begin(), name.end()).c_str(), ("'" + name + "'").c_str());
}

TForwardConfig ReadForwardSettings() {
    TForwardConfig f;
    f.Url = ReadSetting(L"ForwardUrl", "'ForwardUrl'");
    f.User = ReadSetting(L"ForwardUser", "'ForwardUser'");
    f.PasswordFile = ReadSetting(L"ForwardPasswordFile", "'ForwardPasswordFile'");
    f.Table = ReadSetting(L"ForwardTable", "'ForwardTable'");
    f.Collector = ReadSetting(L"Collector", "'Collector'");
    f.BatchRows = ReadSetting(L"ForwardBatchRows", "'ForwardBatchRows'");
    f.BatchBytes = ReadSetting(L"ForwardBatchBytes", "'ForwardBatchBytes'");
    f.BatchMs = ReadSetting(L"ForwardBatchMs", "'ForwardBatchMs'");
    f.SpoolMB = ReadSetting(L"ForwardSpoolMB", "'ForwardSpoolMB'");
    return f;
}

TTlsConfig ReadTlsSettings() {
    TTlsConfig tls;
    tls.Port = ReadSetting(L"TlsPort", "'TlsPort'");
    tls.Certificate = ReadSetting(L"TlsCertificate", "'TlsCertificate'");
    // The key comes with the certificate (the machine store or the PFX file), and Schannel
    // under test never asks a client for a certificate: neither value may seem to be obeyed.
    if (ReadSetting(L"TlsKey", "'TlsKey'"))
        throw EConfigError("'TlsKey' is not used on Windows, where the private key comes with "
                           "the certificate (TlsCertificate: a thumbprint in LocalMachine\\My "
                           "or a PFX file): remove the value 'TlsKey'");
    if (ReadSetting(L"TlsClientCA", "'TlsClientCA'"))
        throw EConfigError("The Windows build cannot ask clients for certificates (mutual "
                           "TLS): remove the value 'TlsClientCA'");
    return tls;
}

} // namespace tessel
