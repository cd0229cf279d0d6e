// The inbound allow rule that lets the collector's datagrams in. Windows: Windows Firewall
// through its COM interface (HNetCfg.FwPolicy2, HNetCfg.FWRule). Elsewhere no firewall manager
// is driven; the look-up says so once in the event log and reports the rule as present.
// Both operations report through the event log and never raise.
//
// Text: UTF-8.
#pragma once

#include "EventLog.h"

#include <filesystem>
#include <string>

namespace tessel {

// True when a rule named RuleName (exact, with case) applies to a currently active profile.
// Failures: one error entry "ServiceFirewallRuleExists -> <system text>", result false.
bool FirewallRuleExists(const std::string& RuleName, TEventLog& Log);

// Adds the inbound allow rule for the running program (all profiles). Success: information
// entry "AddServiceFirewallRule -> Added firewall rule successfully for <program path>";
// failure: error entry "AddServiceFirewallRule -> <system text>".
void AddFirewallRule(const std::string& RuleName, TEventLog& Log);

// Removes every rule named RuleName (the service's own, added at its starts), for the
// uninstaller. Success: information entry "RemoveServiceFirewallRule -> Removed firewall rule
// "<RuleName>""; failure: error entry "RemoveServiceFirewallRule -> <system text>".
void RemoveFirewallRule(const std::string& RuleName, TEventLog& Log);

// Full path of the running program.
std::filesystem::path ProgramFilePath();

} // namespace tessel
