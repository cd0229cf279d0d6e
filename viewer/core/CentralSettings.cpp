/*
 * Validates central store settings, returning the first problem as text or an empty string, and
 * names the password's secret-store entry.
 */
#include "CentralSettings.h"

#include "HttpPost.h"

namespace tessel {

std::string CheckCentralSettings(const TCentralStoreSettings& Settings) {
    try {
        CheckHttpUrl(Settings.Url);
    } catch (const EHttpError& E) {
        return E.Message();
    }
    // Both bounds are inclusive: 100 and 1000000 pass, 99 fails.
    if (Settings.RowLimit < MinCentralRowLimit || Settings.RowLimit > MaxCentralRowLimit)
        return "The row limit must be from " + std::to_string(MinCentralRowLimit) + " to " +
               std::to_string(MaxCentralRowLimit) + ".";
    return {};
}

std::string CentralSecretName(std::string_view Url) {
    return "Tessel central store " + std::string(Url);
}

} // namespace tessel
