#ifndef _WIN32
#error "ForwardSettings_win32.cpp is for Windows; other systems build ForwardSettings_posix.cpp"
#endif
#include "ForwardSettings.h"

#include "SystemError.h"
#include "WinText.h"

#include <windows.h>

#include <aclapi.h>
#include <fstream>
#include <sddl.h>
#include <sstream>

namespace tessel {

namespace {

// Whether a SID may be among the readers of the password file: SYSTEM (S-1-5-18), the
// Administrators (S-1-5-32-544) and the account this program runs as (for the service that is
// SYSTEM).
bool TrustedReader(PSID Sid) {
    if (IsWellKnownSid(Sid, WinLocalSystemSid) || IsWellKnownSid(Sid, WinBuiltinAdministratorsSid))
        return true;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool own = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                     EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, Sid);
    CloseHandle(token);
    return own;
}

std::string AccountName(PSID Sid) {
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, Sid, name, &nameSize, domain, &domainSize, &use))
        return WideToUtf8(domainSize ? std::wstring(domain) + L"\\" + name : std::wstring(name));
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(Sid, &text)) {
        std::string s = WideToUtf8(text);
        LocalFree(text);
        return s;
    }
    return "an unknown account";
}

} // namespace

std::string ReadPasswordFile(const std::string& Path) {
    const std::wstring wide = Utf8ToWide(Path);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS)
        throw EConfigError("'ForwardPasswordFile': " +
                           FileErrorText("Cannot read the access list of", Path, rc));
    struct TFree {
        PSECURITY_DESCRIPTOR Sd;
        ~TFree() { LocalFree(Sd); }
    } freeSd{sd};
    // No list at all lets everyone in; any entry that lets another account read is refused.
    std::string reader = dacl == nullptr ? "everyone (the file has no access list)" : "";
    constexpr DWORD kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; reader.empty() && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & kRead) != 0 && !TrustedReader(sid)) reader = AccountName(sid);
    }
    if (!reader.empty())
        throw EConfigError("'ForwardPasswordFile': \"" + Path + "\" may be read by " + reader +
                           ": only SYSTEM and Administrators may read it (icacls \"" + Path +
                           "\" /inheritance:r /grant SYSTEM:R Administrators:F), then start "
                           "again");
    std::ifstream in(std::filesystem::path(wide), std::ios::binary);
    if (!in)
        throw EConfigError("'ForwardPasswordFile': " +
                           FileErrorText("Cannot read file", Path, GetLastError()));
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    return text;
}

std::string HostName() {
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "localhost";
    return WideToUtf8(std::wstring_view(name, size));
}

} // namespace tessel
