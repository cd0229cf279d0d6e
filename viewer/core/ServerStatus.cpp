/*
 * Pads a status's text to 50 columns, and shows any value past the table as Initializing.
 */
#include "ServerStatus.h"

namespace tessel {

std::string PaddedStatusText(TServerStatus Status) {
    std::string text(ServerStatusTexts[Status < ServerStatusTexts.size() ? Status : tssInit]);
    if (text.size() < 50) text.append(50 - text.size(), ' ');
    return text;
}

} // namespace tessel
