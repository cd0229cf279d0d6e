#ifdef _WIN32
#error "WinServices_posix.cpp is for POSIX systems; Windows builds WinServices_win32.cpp"
#endif
#include "WinServices.h"

#include <cstdlib>
#include <string>
#include <systemd/sd-bus.h>
#include <unistd.h>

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

// Whether the unit's file is installed: in TESSEL_SYSTEMD_UNIT_DIR when set (tests), else in
// the folders systemd loads system units from.
bool UnitFileExists(const std::string& Unit) {
    const char* over = std::getenv("TESSEL_SYSTEMD_UNIT_DIR");
    if (over && *over) return ::access((std::string(over) + "/" + Unit).c_str(), F_OK) == 0;
    for (const char* folder : {"/etc/systemd/system/", "/run/systemd/system/",
                               "/usr/lib/systemd/system/", "/lib/systemd/system/"})
        if (::access((folder + Unit).c_str(), F_OK) == 0) return true;
    return false;
}

} // namespace

// systemd answers for the unit <Name>.service: the system bus first, as the collector is
// a system service. A unit systemd does not know is not installed. When systemd cannot
// say (no bus, the call or a property refused), an installed unit file means installed and
// not running, as on Windows a service whose state cannot be read.
bool QueryServiceRunning(std::string_view Name, bool& Running) {
    Running = false;
    const std::string unit = std::string(Name) + ".service";
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 || !bus) return UnitFileExists(unit);

    enum { kUnknown, kNotFound, kFound } known = kUnknown;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // LoadUnit also answers for a unit that is installed but not loaded at the moment.
    if (sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.systemd1.Manager", "LoadUnit", &error, &reply, "s",
                           unit.c_str()) >= 0) {
        const char* path = nullptr;
        std::string load, active;
        if (sd_bus_message_read(reply, "o", &path) >= 0 && path &&
            GetUnitProperty(bus, path, "LoadState", load)) {
            known = load == "not-found" ? kNotFound : kFound;
            Running = known == kFound && GetUnitProperty(bus, path, "ActiveState", active) &&
                      active == "active";
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return known == kUnknown ? UnitFileExists(unit) : known == kFound;
}

} // namespace tessel
