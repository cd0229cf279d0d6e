// Unit WinServices: asks the platform's service manager about a service.
// Windows: the service control manager. Linux: systemd over D-Bus (the unit <Name>.service).
#pragma once

#include <string_view>

namespace tessel {

// True when the service exists and could be opened; Running is true only when its current
// state is running. A manager that cannot be reached gives false.
bool QueryServiceRunning(std::string_view Name, bool& Running);

} // namespace tessel
