/*
 * Where no firewall manager is driven, adding and removing do nothing and the look-up always
 * reports the rule as present.
 */
#ifdef _WIN32
#error "Firewall_posix.cpp is for POSIX systems; Windows builds Firewall_win32.cpp"
#endif
#include "Firewall.h"

#include <atomic>
#include <unistd.h>

namespace tessel {

bool FirewallRuleExists(const std::string&, TEventLog& Log) {
    // No firewall manager is driven here: nothing to ensure, said once per process.
    static std::atomic<bool> said{false};
    // exchange lets only the first caller, on any thread, write the note.
    if (!said.exchange(true))
        Log.Write(TEventType::etInformation,
                  "ServiceFirewallRuleExists -> No firewall manager is driven on this system; "
                  "nothing to ensure");
    return true;
}

void AddFirewallRule(const std::string&, TEventLog&) {}

void RemoveFirewallRule(const std::string&, TEventLog&) {}

std::filesystem::path ProgramFilePath() {
    std::error_code ec;
    // On failure, ec is set and an empty path is returned.
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

} // namespace tessel
