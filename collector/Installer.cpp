/*
 * Parses the command line for switches, answers usage, schema and unknown-switch requests, and
 * turns the outcome of installer work into a message and an exit code. Every switch test goes
 * through IsSwitchFor, so "/Install", "-install" and "-INSTALL" match alike. AnswerUsage returns a
 * code only when it has answered the command line itself; with no code, IsDesktopMode and the
 * installer actions decide what runs. RunInstallerAction turns an exception from its work into an
 * error message and exit code 1.
 */
#include "Installer.h"

#include "ClickHouseRows.h"

#include "Common.h"

#include <algorithm>
#include <cctype>

namespace tessel {

namespace {

// The help words are absent here; FindUnknownSwitch lets them through by IsHelpSwitch instead. A
// word must match a whole entry, so "-INST" is unknown.
constexpr const char* kKnownSwitches[] = {"INSTALL", "UNINSTALL", "SILENT", "CONSOLE",
                                          "CLICKHOUSE-SCHEMA"};

bool IsSwitch(const std::string& Arg) {
    return !Arg.empty() && (Arg[0] == '-' || Arg[0] == '/');
}

// "-Switch" or "/Switch", the word compared without case.
bool IsSwitchFor(const std::string& Arg, const std::string& Switch) {
    // The argument must be the word plus exactly one leading character: "/install" (8) fits
    // "INSTALL" (7), but "--install" (9) does not. That first character is not compared, so "-"
    // and "/" are treated alike.
    return IsSwitch(Arg) && Arg.size() == Switch.size() + 1 &&
           std::equal(Switch.begin(), Switch.end(), Arg.begin() + 1, [](char A, char B) {
               // The cast keeps bytes above 127, such as UTF-8 in an argument, from reaching
               // tolower as negative values, which is undefined.
               return std::tolower(static_cast<unsigned char>(A)) ==
                      std::tolower(static_cast<unsigned char>(B));
           });
}

bool IsHelpSwitch(const std::string& Arg) {
    // "--help" matches as the word "-HELP" after its first "-", and so does "/-help".
    return IsSwitchFor(Arg, "HELP") || IsSwitchFor(Arg, "H") || IsSwitchFor(Arg, "?") ||
           IsSwitchFor(Arg, "-HELP");
}

} // namespace

bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Switch) {
    return std::any_of(Args.begin(), Args.end(),
                       [&](const std::string& Arg) { return IsSwitchFor(Arg, Switch); });
}

std::optional<std::string> FindUnknownSwitch(const std::vector<std::string>& Args) {
    for (const std::string& arg : Args) {
        // Arguments without a leading "-" or "/" are never reported, and neither is an empty one.
        if (!IsSwitch(arg) || IsHelpSwitch(arg)) continue;
        if (!std::any_of(std::begin(kKnownSwitches), std::end(kKnownSwitches),
                         [&](const char* Known) { return IsSwitchFor(arg, Known); }))
            return arg;
    }
    return std::nullopt;
}

bool HelpRequested(const std::vector<std::string>& Args) {
    return std::any_of(Args.begin(), Args.end(), IsHelpSwitch);
}

std::string UsageText() {
    // The folder is appended byte by byte at the end, because char8_t text cannot be added to a
    // std::string directly.
    const std::u8string store = LogStoreFolder().u8string();
    std::string text =
        "Usage: TesselServer [/install [/silent] | /uninstall [/silent] | /console | /help]\n"
        "\n"
#ifdef _WIN32
        "  /install     register the Windows service \"TesselServer\" (automatic start)\n"
        "  /uninstall   remove the service\n"
#else
        "  /install     write the systemd unit TesselServer.service and enable it\n"
        "  /uninstall   disable the unit and remove it\n"
#endif
        "  /silent      with /install or /uninstall: no message on success\n"
        "  /console     run the collector in the foreground (Ctrl+C stops it)\n"
        "  /clickhouse-schema  the ClickHouse table that forwarding (ForwardUrl) inserts into\n"
        "  /help        this text (also /?, -h, --help)\n"
        "\n"
        "Switches start with \"/\" or \"-\", in any case. Without a switch the program runs\n"
        "only under the service manager.\n"
        "\n"
#ifdef _WIN32
        "Port: registry string value HKLM\\Software\\Corvane\\TesselServer\\Port\n"
#else
        "Port: /etc/Corvane/TesselServer.conf, line \"Port = <number>\"\n"
#endif
        "      (1..65535; 514 when not set)\n"
#ifdef _WIN32
        "TcpPort: registry string value HKLM\\Software\\Corvane\\TesselServer\\TcpPort\n"
#else
        "TcpPort: the same file, line \"TcpPort = <number>\"\n"
#endif
        "      (1..65535; no reception over TCP when not set)\n"
#ifndef _WIN32
        "TlsPort: the same file, line \"TlsPort = <number>\", with \"TlsCertificate = <PEM "
        "file>\"\n"
        "      and \"TlsKey = <PEM file>\" (\"TlsClientCA = <PEM file>\": clients need a\n"
        "      certificate from it); no reception over TLS when not set\n"
#endif
        "Store: ";
    text.append(store.begin(), store.end());
    return text + "Tessel.<d>.log (1 Monday .. 7 Sunday)";
}

std::string UnknownSwitchText(const std::string& Arg) {
    return "Unknown switch \"" + Arg + "\".";
}

std::optional<int> AnswerUsage(const std::vector<std::string>& Args) {
    // An unknown switch comes first: a command line with a mistake is never acted on in part.
    if (const std::optional<std::string> unknown = FindUnknownSwitch(Args)) {
        // Exit code 2 keeps a command-line mistake apart from a failed installer action, which
        // returns 1.
        ShowUsageMessage(TMessageKind::mkError, UnknownSwitchText(*unknown) + "\n" + UsageText());
        return 2;
    }
    // Checked before help, so "/clickhouse-schema /help" prints only the schema.
    if (FindCmdLineSwitch(Args, "CLICKHOUSE-SCHEMA")) {
        ShowUsageMessage(TMessageKind::mkInformation, std::string(ClickHouseSchema()));
        return 0;
    }
    if (!HelpRequested(Args)) return std::nullopt;
    ShowUsageMessage(TMessageKind::mkInformation, UsageText());
    return 0;
}

bool IsDesktopMode(const std::string& ServiceName, const std::vector<std::string>& Args) {
    if (FindCmdLineSwitch(Args, "INSTALL")) return false;
    if (FindCmdLineSwitch(Args, "UNINSTALL")) return false;
    if (FindCmdLineSwitch(Args, "CONSOLE")) return false;
    // Reached only without a switch. In the POSIX build this test is always false, so a bare start
    // there always shows the guard.
    if (IsServiceStartPending(ServiceName)) return false;
    return true;
}

std::string InstallFailedText(const std::string& DisplayName, const std::string& Error) {
    return "Service \"" + DisplayName + "\" failed to install with error: \"" + Error + "\"";
}

std::string UninstallFailedText(const std::string& DisplayName, const std::string& Error) {
    return "Service \"" + DisplayName + "\" failed to uninstall with error: \"" + Error + "\"";
}

int RunInstallerAction(TInstallerAction Action, const std::string& DisplayName, bool Silent,
                       const std::function<void()>& Work) {
    const bool install = Action == TInstallerAction::iaInstall;
    try {
        // Only std::exception is caught here; any other thrown type leaves this function without a
        // message.
        Work();
    } catch (const std::exception& e) {
        ShowInstallerMessage(TMessageKind::mkError,
                             install ? InstallFailedText(DisplayName, e.what())
                                     : UninstallFailedText(DisplayName, e.what()));
        return 1;
    }
    // Silent hides only the success message; a failure is always shown.
    if (!Silent)
        ShowInstallerMessage(TMessageKind::mkInformation,
                             install ? kInstalledText : kUninstalledText);
    return 0;
}

} // namespace tessel
