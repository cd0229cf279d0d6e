#include "EventLog.h"

namespace tessel {

std::string EventLogLine(TEventType Type, const std::string& Text) {
    return (Type == TEventType::etError ? "Error: " : "Information: ") + Text;
}

} // namespace tessel
