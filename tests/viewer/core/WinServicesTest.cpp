// The Linux service-state query when systemd cannot say: the installed unit file decides
// between "not installed" and "not running".
#include "WinServices.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <cstdlib>
#include <fstream>

namespace tessel {
namespace {

// Sets an environment variable for the life of the object, then puts the old value back.
class TEnvironment {
public:
    TEnvironment(const char* Name, const std::string& Value) : FName(Name) {
        if (const char* old = std::getenv(Name)) {
            FOld = old;
            FHadOld = true;
        }
        ::setenv(Name, Value.c_str(), 1);
    }
    ~TEnvironment() {
        if (FHadOld)
            ::setenv(FName, FOld.c_str(), 1);
        else
            ::unsetenv(FName);
    }
    TEnvironment(const TEnvironment&) = delete;
    TEnvironment& operator=(const TEnvironment&) = delete;

private:
    const char* FName;
    std::string FOld;
    bool FHadOld = false;
};

TEST(ServiceQuery, WithoutSystemdAnInstalledUnitIsNotRunning) {
    testing::TTempDir temp("viewer-units");
    // No system bus at this address: systemd cannot be asked.
    TEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (temp.Path() / "no-bus").string());
    TEnvironment units("TESSEL_SYSTEMD_UNIT_DIR", temp.Path().string());
    struct TCase {
        const char* UnitFile; // written into the unit folder; nullptr: none
        bool Found;
    } const cases[] = {
        {nullptr, false},
        {"Other.service", false},
        {"TesselServer.service", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.UnitFile ? c.UnitFile : "(none)");
        if (c.UnitFile) std::ofstream(temp.Path() / c.UnitFile) << "[Unit]\n";
        bool running = true;
        EXPECT_EQ(QueryServiceRunning("TesselServer", running), c.Found);
        EXPECT_FALSE(running);
    }
}

} // namespace
} // namespace tessel
#endif
