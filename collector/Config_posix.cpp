#ifdef _WIN32
#error "Config_posix.cpp is for POSIX systems; Windows builds Config_win32.cpp"
#endif
#include "Config.h"

#include <cstdlib>
#include <fstream>

namespace tessel {

std::optional<std::string> ReadPortSetting() {
    const char* over = std::getenv("TESSEL_CONFIG");
    const std::string path = (over && *over) ? over : "/etc/Corvane/TesselServer.conf";
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::optional<std::string> port;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The key is matched as written; the value is the rest of the line, untouched, so the
        // text reaches the same conversion as a registry string. The last Port line counts.
        if (line.compare(0, 5, "Port=") == 0) port = line.substr(5);
    }
    return port;
}

} // namespace tessel
