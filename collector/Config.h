// The collector's settings, Port (UDP), TcpPort (TCP, off when missing), TlsPort with its
// files (TLS, off when missing) and the forwarding settings (off without ForwardUrl). Windows:
// string values under HKEY_LOCAL_MACHINE\Software\Corvane\TesselServer\ (64-bit view). Elsewhere:
// lines "Port = ...", "TcpPort = ..." and so on of /etc/Corvane/TesselServer.conf, or of the file
// named by TESSEL_CONFIG.
//
// Text: UTF-8.
#pragma once

#include "Exceptions.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// A registry (or configuration) value that cannot be read as asked.
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// A setting that cannot be used; the collector does not start with it.
class EConfigError : public Exception {
public:
    using Exception::Exception;
};

// The text of Port; nothing when the key (file) or the value (line) is missing.
// Windows: a value that is not a string raises ERegistryException "Invalid data type for
// 'Port'". Elsewhere the file holds lines "Key = Value" (blanks around both allowed), blank
// lines and lines starting with '#'; an unknown key, a line that is not a setting, or a Port
// that is not a port number 1..65535 raises EConfigError naming the file, the line and the
// text; a file that exists but cannot be read raises EFileError.
std::optional<std::string> ReadPortSetting();

// The text of TcpPort, by the same rules as Port ("Invalid data type for 'TcpPort'").
std::optional<std::string> ReadTcpPortSetting();

// The text of a cap on stream connections, TcpMaxConnections or TcpMaxConnectionsPerHost, by
// the same rules as TcpPort (the file: a number 1..1000000).
std::optional<std::string> ReadConnectionCapSetting(const char* Name);

// The TLS settings as written; nothing where one is missing.
struct TTlsConfig {
    std::optional<std::string> Port;        // TlsPort
    std::optional<std::string> Certificate; // TlsCertificate: PEM chain file (Windows: a
                                            // thumbprint or a PFX file)
    std::optional<std::string> Key;         // TlsKey: PEM private key file (not on Windows)
    std::optional<std::string> ClientCA;    // TlsClientCA: PEM CA file for mutual TLS
};

// Elsewhere than Windows: the lines TlsPort (a port number, as Port), TlsCertificate, TlsKey
// and TlsClientCA (absolute file names), by the same file rules as Port; a file name that is
// empty or relative raises EConfigError. Windows: the string values TlsPort and
// TlsCertificate (the thumbprint of a certificate in LocalMachine\My or the absolute path of
// a PFX file, checked when the listener loads it); a TlsKey (the key comes with the
// certificate) or a TlsClientCA (no mutual TLS on Windows) raises EConfigError, a value that
// is no string ERegistryException.
TTlsConfig ReadTlsSettings();

// The forwarding settings as written (Linux: lines of the same file; Windows: string values
// beside Port); nothing where one is missing. ForwardPasswordFile must be an absolute file name
// on Linux; the password itself is never a setting.
struct TForwardConfig {
    std::optional<std::string> Url;          // ForwardUrl: forwarding is off without it
    std::optional<std::string> User;         // ForwardUser
    std::optional<std::string> PasswordFile; // ForwardPasswordFile
    std::optional<std::string> Table;        // ForwardTable
    std::optional<std::string> Collector;    // Collector
    std::optional<std::string> BatchRows;    // ForwardBatchRows
    std::optional<std::string> BatchBytes;   // ForwardBatchBytes
    std::optional<std::string> BatchMs;      // ForwardBatchMs
    std::optional<std::string> SpoolMB;      // ForwardSpoolMB
};
TForwardConfig ReadForwardSettings();

// Every setting of the collector as written, read at one time (the service's start).
struct TCollectorConfig {
    std::optional<std::string> Port;
    std::optional<std::string> TcpPort;
    std::optional<std::string> TcpMaxConnections;
    std::optional<std::string> TcpMaxConnectionsPerHost;
    TTlsConfig Tls;
    TForwardConfig Forward;
};
// By the rules of the single readings above; raises as they do.
TCollectorConfig ReadCollectorConfig();

// Whether TLS needs the key as a setting of its own (TlsKey) beside the certificate.
#ifdef _WIN32
inline constexpr bool kTlsKeySetting = false;
#else
inline constexpr bool kTlsKeySetting = true;
#endif

// Text to integer the way the service reads Port: leading spaces skipped, one sign, "$", "x",
// "X", "0x" or "0X" for hexadecimal digits, else decimal digits; anything else, or a number
// that does not fit 32 bits, gives Default.
int StrToIntDef(const std::string& Text, int Default) noexcept;

// Text without the blanks (spaces, tabs) at its start and end.
std::string TrimBlanks(const std::string& Text);

// Text as an error message may quote it: every byte below 0x20 and DEL as "\xHH" (so a NUL
// cannot cut the message and no control byte acts on a terminal), ill-formed UTF-8 as U+FFFD.
std::string EscapeControlBytes(std::string_view Text);

} // namespace tessel
