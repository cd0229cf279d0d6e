// Windows: the access-list check for files that hold secrets.
#include "SecretFile.h"

#include "WinText.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace tessel {

namespace {

// SYSTEM (S-1-5-18), the Administrators (S-1-5-32-544) and the account this program runs as
// (Wine gives every program the one account of its user).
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

std::string OtherReaderOf(const std::wstring& Path, unsigned long& Error) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    Error = GetNamedSecurityInfoW(Path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd);
    if (Error != ERROR_SUCCESS) return {};
    // No list at all lets everyone in; any entry that lets another account read counts.
    std::string reader = dacl == nullptr ? "everyone (the file has no access list)" : "";
    constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; reader.empty() && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & kRead) != 0 && !TrustedReader(sid)) reader = AccountName(sid);
    }
    LocalFree(sd);
    return reader;
}

} // namespace tessel
