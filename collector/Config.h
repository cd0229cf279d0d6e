// The collector's settings, Port (UDP) and TcpPort (TCP, off when missing). Windows: string
// values under HKEY_LOCAL_MACHINE\Software\Corvane\TesselServer\ (64-bit view). Elsewhere:
// lines "Port = ..." and "TcpPort = ..." of /etc/Corvane/TesselServer.conf, or of the file
// named by TESSEL_CONFIG.
//
// Text: UTF-8.
#pragma once

#include "Exceptions.h"

#include <optional>
#include <string>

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

// Text to integer the way the service reads Port: leading spaces skipped, one sign, "$", "x",
// "X", "0x" or "0X" for hexadecimal digits, else decimal digits; anything else, or a number
// that does not fit 32 bits, gives Default.
int StrToIntDef(const std::string& Text, int Default) noexcept;

} // namespace tessel
