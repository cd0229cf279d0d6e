/*
 * Implements the event log with syslog under the given ident, in the daemon facility and with the
 * process ID. Each entry may also be echoed to standard error and appended to the file named by
 * TESSEL_EVENTLOG_FILE, which is read once at construction.
 */
#ifdef _WIN32
#error "EventLog_posix.cpp is for POSIX systems; Windows builds EventLog_win32.cpp"
#endif
#include "EventLog.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace tessel {

namespace {

class TSyslogEventLog final : public TEventLog {
public:
    TSyslogEventLog(const std::string& Source, bool EchoToStderr)
        : FIdent(Source), FEcho(EchoToStderr) {
        ::openlog(FIdent.c_str(), LOG_PID, LOG_DAEMON);
        if (const char* file = std::getenv("TESSEL_EVENTLOG_FILE"); file && *file) FFile = file;
    }
    ~TSyslogEventLog() override { ::closelog(); }

    void Write(TEventType Type, const std::string& Text) noexcept override {
        const int priority = Type == TEventType::etError     ? LOG_ERR
                             : Type == TEventType::etWarning ? LOG_WARNING
                                                             : LOG_INFO;
        ::syslog(priority, "%s", Text.c_str());
        try {
            const std::string line = EventLogLine(Type, Text) + "\n";
            // The lock keeps echoed lines of concurrent writers whole; syslog itself is called
            // outside it.
            std::lock_guard lock(FMutex);
            if (FEcho) {
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
            }
            if (!FFile.empty()) {
                // The file is opened for each entry, so it may be moved or removed between
                // entries; if it cannot be opened, the line is dropped.
                if (std::FILE* f = std::fopen(FFile.c_str(), "ab")) {
                    std::fwrite(line.data(), 1, line.size(), f);
                    std::fclose(f);
                }
            }
        } catch (...) {
            // Reporting must never take the collector down.
        }
    }

private:
    std::string FIdent; // syslog keeps the pointer
    bool FEcho;
    std::string FFile;
    std::mutex FMutex;
};

} // namespace

std::unique_ptr<TEventLog> CreateSystemEventLog(const std::string& Source, bool EchoToStderr) {
    return std::make_unique<TSyslogEventLog>(Source, EchoToStderr);
}

} // namespace tessel
