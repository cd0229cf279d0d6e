#ifndef _WIN32
#error "ForwardSettings_win32.cpp is for Windows; other systems build ForwardSettings_posix.cpp"
#endif
#include "ForwardSettings.h"

#include "SystemError.h"
#include "WinText.h"

#include <windows.h>

#include <aclapi.h>
#include <fstream>
#include <sstream>

namespace tessel {

namespace {

// True when the SID is SYSTEM (S-1-5-18) or the Administrators group (S-1-5-32-544).
bool IsSystemOrAdministrators(PSID Sid) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
        DWORD size = sizeof buffer;
        if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(Sid, buffer)) return true;
    }
    return false;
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
    bool open = dacl == nullptr;
    constexpr DWORD kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; !open && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kRead) != 0 &&
            !IsSystemOrAdministrators(const_cast<DWORD*>(&allowed->SidStart)))
            open = true;
    }
    if (open)
        throw EConfigError("'ForwardPasswordFile': \"" + Path +
                           "\" may be read by accounts other than SYSTEM and Administrators: "
                           "remove their access (icacls), then start again");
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
