/*
 * Reads the collector's settings from a text file of "Key = Value" lines, named by TESSEL_CONFIG
 * or else a fixed default path. Every reading of one key loads the whole file again and checks
 * every line, so a bad line anywhere fails the reading of any key. The last line carrying the
 * wanted key supplies its value. A missing file gives nothing for every key, while other file
 * errors and bad lines raise.
 */
#ifdef _WIN32
#error "Config_posix.cpp is for POSIX systems; Windows builds Config_win32.cpp"
#endif
#include "Config.h"

#include "SystemError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tessel {

namespace {

// Unlike TrimBlanks, this also strips '\r', so lines of a file saved with CRLF endings compare as
// if written with LF.
std::string_view Trim(std::string_view Text) {
    const auto blank = [](char C) { return C == ' ' || C == '\t' || C == '\r'; };
    while (!Text.empty() && blank(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && blank(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

// "Text", its control bytes escaped (built step by step: GCC 12 sees a false overlap in
// literal + string).
std::string Quoted(std::string_view Text) {
    std::string out;
    out.reserve(Text.size() + 2);
    out += '"';
    out += EscapeControlBytes(Text);
    out += '"';
    return out;
}

// Exists turns false only when the file is absent (ENOENT); any other failure to open or read
// raises a file error.
std::string ReadWholeFile(const std::string& Path, bool& Exists) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(Path.c_str(), "rb"),
                                                         std::fclose);
    Exists = true;
    if (!file) {
        if (errno == ENOENT) {
            Exists = false;
            return {};
        }
        RaiseFileError("Cannot read file", Path, static_cast<unsigned long>(errno));
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    // errno is cleared so that, after a failing fread, it names that failure; if fread set none,
    // EIO is reported instead.
    errno = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0)
        text.append(buf, n);
    if (std::ferror(file.get()))
        RaiseFileError("Cannot read file", Path, static_cast<unsigned long>(errno ? errno : EIO));
    return text;
}

} // namespace

namespace {

constexpr const char* kPortKeys[] = {"Port", "TcpPort", "TlsPort"};
constexpr const char* kFileKeys[] = {"TlsCertificate", "TlsKey", "TlsClientCA",
                                     "ForwardPasswordFile"};
// Checked where they are used (ForwardSettings.h), with the setting's name.
constexpr const char* kTextKeys[] = {"ForwardUrl",     "ForwardUser",      "ForwardTable",
                                     "Collector",      "ForwardBatchRows", "ForwardBatchBytes",
                                     "ForwardBatchMs", "ForwardSpoolMB"};
constexpr const char* kCapKeys[] = {"TcpMaxConnections", "TcpMaxConnectionsPerHost"};

bool OneOf(const std::string& Key, const auto& Keys) {
    for (const char* k : Keys)
        if (Key == k) return true;
    return false;
}

std::optional<std::string> ReadSetting(const std::string& Wanted) {
    const char* over = std::getenv("TESSEL_CONFIG");
    // An empty TESSEL_CONFIG counts as unset.
    const std::string path = (over && *over) ? over : "/etc/Corvane/TesselServer.conf";
    bool exists;
    std::string text = ReadWholeFile(path, exists);
    if (!exists) return std::nullopt;
    // Editors on Windows start a UTF-8 file with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

    const auto fail = [&](int Line, const std::string& What) -> void {
        throw EConfigError("Configuration file \"" + path + "\", line " + std::to_string(Line) +
                           ": " + What);
    };
    std::optional<std::string> result;
    std::size_t start = 0;
    // Line numbers count every line, blank or comment, from 1, so messages point at the line an
    // editor shows. A final line without '\n' is read too.
    for (int number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        // The first '=' splits key from value, so a value such as a URL may itself contain '='.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            fail(number, Quoted(line) + " is not a setting (Port = <number>)");
        const std::string key(Trim(line.substr(0, eq)));
        const std::string value(Trim(line.substr(eq + 1)));
        if (OneOf(key, kPortKeys)) {
            // The same text-to-integer rules as the registry value, but nothing falls back to
            // the default: a port that is written must be one.
            const int n = StrToIntDef(value, 0);
            if (n < 1 || n > 65535) fail(number, Quoted(value) + " is not a port number 1..65535");
        } else if (OneOf(key, kCapKeys)) {
            const int n = StrToIntDef(value, 0);
            if (n < 1 || n > 1000000) fail(number, Quoted(value) + " is not a number 1..1000000");
        } else if (OneOf(key, kFileKeys)) {
            // The service's working folder is no place to look for a file.
            if (value.empty() || value.front() != '/')
                fail(number, Quoted(value) + " is not an absolute file name");
        } else if (!OneOf(key, kTextKeys)) {
            fail(number, "unknown key " + Quoted(key));
        }
        if (key == Wanted) result = value; // the last line of a key counts
    }
    return result;
}

} // namespace

std::optional<std::string> ReadPortSetting() {
    return ReadSetting("Port");
}

std::optional<std::string> ReadTcpPortSetting() {
    return ReadSetting("TcpPort");
}

std::optional<std::string> ReadConnectionCapSetting(const char* Name) {
    return ReadSetting(Name);
}

// Each field is a separate reading, so the file is opened and checked nine times; a change to it
// between readings can mix old and new values.
TForwardConfig ReadForwardSettings() {
    TForwardConfig f;
    f.Url = ReadSetting("ForwardUrl");
    f.User = ReadSetting("ForwardUser");
    f.PasswordFile = ReadSetting("ForwardPasswordFile");
    f.Table = ReadSetting("ForwardTable");
    f.Collector = ReadSetting("Collector");
    f.BatchRows = ReadSetting("ForwardBatchRows");
    f.BatchBytes = ReadSetting("ForwardBatchBytes");
    f.BatchMs = ReadSetting("ForwardBatchMs");
    f.SpoolMB = ReadSetting("ForwardSpoolMB");
    return f;
}

TTlsConfig ReadTlsSettings() {
    TTlsConfig tls;
    tls.Port = ReadSetting("TlsPort");
    tls.Certificate = ReadSetting("TlsCertificate");
    tls.Key = ReadSetting("TlsKey");
    tls.ClientCA = ReadSetting("TlsClientCA");
    return tls;
}

} // namespace tessel
