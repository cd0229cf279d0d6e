// What the viewer keeps to reach the central store (ClickHouse): its URL, a read-only user
// and the most rows one answer may bring (TCentralStoreSettings). Both windows keep these with
// their own settings (Qt: QSettings; Win32: the registry under HKCU); the password is kept only by
// the platform's secret store (SecretStore.h), under CentralSecretName(Url).
//
// Text: UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

inline constexpr std::size_t DefaultCentralRowLimit = 100000;
inline constexpr std::size_t MinCentralRowLimit = 100;
inline constexpr std::size_t MaxCentralRowLimit = 1000000;

struct TCentralStoreSettings {
    std::string Url;  // http://host:8123/ or https://...; no user or password in it
    std::string User; // empty: no login
    std::size_t RowLimit = DefaultCentralRowLimit;
};

// "" for settings a window may keep, else the text that says what is wrong: a URL that is
// not http:// or https:// with a host, or that holds a user or password; a row limit out
// of MinCentralRowLimit..MaxCentralRowLimit.
std::string CheckCentralSettings(const TCentralStoreSettings& Settings);

// The name the password of the store at Url is kept under: "Tessel central store <Url>".
std::string CentralSecretName(std::string_view Url);

// The settings dialog's texts.
inline constexpr std::string_view CentralSettingsCaption = "Central store settings";
inline constexpr std::string_view CentralUrlCaption = "URL";
inline constexpr std::string_view CentralUserCaption = "Read-only user";
inline constexpr std::string_view CentralPasswordCaption = "Password";
inline constexpr std::string_view CentralRowLimitCaption = "Row limit";
// The password box is empty when the dialog opens: it says whether one is kept, and a
// password typed there replaces it on OK (clearing a typed one keeps the old).
inline constexpr std::string_view CentralPasswordKeptText = "(kept; type to replace)";
inline constexpr std::string_view CentralPasswordNoneText = "(none kept)";
inline constexpr std::string_view CentralForgetPasswordCaption = "Forget the kept password";

// The time range control beside the day selector while the central store is shown (the last
// span before now, or the user's from-to), and the live switch.
inline constexpr std::array<std::string_view, 5> CentralRangeItems = {
    "Last 15 minutes", "Last hour", "Last day", "Last 7 days", "From - to"};
inline constexpr std::string_view CentralLiveCaption = "Live";

} // namespace tessel
