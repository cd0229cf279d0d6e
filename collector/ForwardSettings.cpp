/*
 * Turns the forwarding settings as written into TForwardSettings. A missing or blank ForwardUrl
 * means no forwarding, and then any User, PasswordFile or Table left set is an error. Otherwise
 * each present value is trimmed and checked, and each absent number keeps the default
 * TForwardSettings already holds. Every refusal is an EConfigError that names the setting.
 */
#include "ForwardSettings.h"

#include "ClickHouseRows.h"
#include "HttpPost.h"

namespace tessel {

namespace {

// Parses a decimal setting. Absent text gives Default; otherwise the trimmed text must be 1 to 12
// digits, which keeps the value far from 64-bit overflow, and must lie in Min..Max. Example: " 250
// " with 1..1000000 gives 250, while "1e3", "-5" or a blank value throw.
std::uint64_t Number(const std::optional<std::string>& Text, const char* Name, std::uint64_t Min,
                     std::uint64_t Max, std::uint64_t Default) {
    if (!Text) return Default;
    const std::string t = TrimBlanks(*Text);
    std::uint64_t value = 0;
    bool ok = !t.empty() && t.size() <= 12;
    for (const char c : t)
        if (c < '0' || c > '9')
            ok = false;
        else
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The message quotes the text as written, untrimmed, with its control bytes escaped.
    if (!ok || value < Min || value > Max)
        throw EConfigError("Invalid value \"" + EscapeControlBytes(*Text) + "\" for '" + Name +
                           "': not a number " + std::to_string(Min) + ".." + std::to_string(Max));
    return value;
}

} // namespace

std::optional<TForwardSettings> MakeForwardSettings(const TForwardConfig& Config) {
    if (!Config.Url || TrimBlanks(*Config.Url).empty()) {
        if (Config.User || Config.PasswordFile || Config.Table)
            throw EConfigError("Forwarding settings are set but 'ForwardUrl' is not: set it (or "
                               "remove the other Forward settings)");
        return std::nullopt;
    }
    TForwardSettings s;
    s.Url = TrimBlanks(*Config.Url);
    try {
        CheckHttpUrl(s.Url);
    } catch (const EHttpError& e) {
        throw EConfigError("Invalid value for 'ForwardUrl': " + e.Message());
    }
    if (Config.User) s.User = TrimBlanks(*Config.User);
    if (Config.PasswordFile) {
        // A password is taken only together with a user.
        if (s.User.empty())
            throw EConfigError("'ForwardPasswordFile' is set but 'ForwardUser' is not");
        s.Password = ReadPasswordFile(TrimBlanks(*Config.PasswordFile));
    }
    if (Config.Table) {
        s.Table = TrimBlanks(*Config.Table);
        if (!IsPlainTableName(s.Table))
            throw EConfigError("Invalid value \"" + EscapeControlBytes(*Config.Table) +
                               "\" for 'ForwardTable': a table is a name or database.name of "
                               "letters, digits and '_'");
    }
    s.Collector = Config.Collector ? TrimBlanks(*Config.Collector) : HostName();
    // A Collector that is set but blank after trimming also falls back to the host name.
    if (s.Collector.empty()) s.Collector = HostName();
    s.BatchRows = Number(Config.BatchRows, "ForwardBatchRows", 1, 1'000'000, s.BatchRows);
    s.BatchBytes = Number(Config.BatchBytes, "ForwardBatchBytes", 4096, 256 << 20, s.BatchBytes);
    // 0 is allowed: Run then sends a batch as soon as it has read it.
    s.BatchDelay = std::chrono::milliseconds(
        Number(Config.BatchMs, "ForwardBatchMs", 0, 3'600'000, s.BatchDelay.count()));
    // The limit is set in MiB, so the byte default is shifted down for Number and the result
    // shifted back: 10 gives 10 << 20 = 10485760 bytes, and the unset default 1 << 30 round-trips
    // as 1024.
    s.SpoolBytes = Number(Config.SpoolMB, "ForwardSpoolMB", 1, 16'000'000, s.SpoolBytes >> 20)
                   << 20;
    return s;
}

} // namespace tessel
