/*
 * Renders an entry as its type's name, a colon and the text; an unlisted type value reads as
 * Information.
 */
#include "EventLog.h"

namespace tessel {

std::string EventLogLine(TEventType Type, const std::string& Text) {
    switch (Type) {
    case TEventType::etError:
        return "Error: " + Text;
    case TEventType::etWarning:
        return "Warning: " + Text;
    case TEventType::etInformation:
        break;
    }
    return "Information: " + Text;
}

} // namespace tessel
