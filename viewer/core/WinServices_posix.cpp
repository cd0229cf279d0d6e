#ifdef _WIN32
#error "WinServices_posix.cpp is for POSIX systems; Windows builds WinServices_win32.cpp"
#endif
#include "WinServices.h"

#include <cstdlib>
#include <string>
#include <systemd/sd-bus.h>

namespace tessel {

namespace {

// Reads a string property of a unit object; false when the call fails.
bool GetUnitProperty(sd_bus* Bus, const char* Path, const char* Property, std::string& Value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    const int r =
        sd_bus_get_property_string(Bus, "org.freedesktop.systemd1", Path,
                                   "org.freedesktop.systemd1.Unit", Property, &error, &text);
    sd_bus_error_free(&error);
    if (r < 0 || !text) return false;
    Value = text;
    free(text);
    return true;
}

} // namespace

// systemd answers for the unit <Name>.service: the system bus first, as the collector is
// a system service. No bus, or a unit systemd does not know, means not installed.
bool QueryServiceRunning(std::string_view Name, bool& Running) {
    Running = false;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 || !bus) return false;

    const std::string unit = std::string(Name) + ".service";
    bool found = false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // LoadUnit also answers for a unit that is installed but not loaded at the moment.
    if (sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "LoadUnit", &error, &reply, "s",
                           unit.c_str()) >= 0) {
        const char* path = nullptr;
        if (sd_bus_message_read(reply, "o", &path) >= 0 && path) {
            std::string load, active;
            if (GetUnitProperty(bus, path, "LoadState", load) && load != "not-found" &&
                GetUnitProperty(bus, path, "ActiveState", active)) {
                found = true;
                Running = active == "active";
            }
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return found;
}

} // namespace tessel
