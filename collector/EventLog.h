// The collector's only report channel: the system's event log (Windows: ReportEventW under an
// event source; elsewhere syslog(3) with the source as ident). Every entry carries category 0
// and its text as the only insertion string; on Windows its event ID is the one of its type in
// the program's message table (EventMessages.mc: 1 information, 2 warning, 3 error), whose
// messages show that string as it is.
//
// Text: UTF-8.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel {

enum class TEventType { etError = 1, etWarning = 2, etInformation = 4 };

class TEventLog {
public:
    virtual ~TEventLog() = default;
    virtual void Write(TEventType Type, const std::string& Text) noexcept = 0;
};

// The system's event log under Source. With EchoToStderr every entry is also printed as one
// line "<Type>: <Text>" on standard error (console runs, tests). When the environment variable
// TESSEL_EVENTLOG_FILE names a file, every entry is appended to it as the same line too.
std::unique_ptr<TEventLog> CreateSystemEventLog(const std::string& Source, bool EchoToStderr);

// The line form used on standard error and in the echo file.
std::string EventLogLine(TEventType Type, const std::string& Text);

#ifdef _WIN32
// The message-table ID an entry of this type is reported with (severity bits included).
unsigned long EventMessageId(TEventType Type);
#endif

// Keeps every entry; for tests.
class TRecordingEventLog final : public TEventLog {
public:
    struct TEntry {
        TEventType Type;
        std::string Text;
        bool operator==(const TEntry&) const = default;
    };

    void Write(TEventType Type, const std::string& Text) noexcept override {
        std::lock_guard lock(FMutex);
        FEntries.push_back({Type, Text});
        FChanged.notify_all();
    }
    std::vector<TEntry> Entries() const {
        std::lock_guard lock(FMutex);
        return FEntries;
    }
    // Waits until there are at least Count entries; false on time-out.
    bool WaitForCount(std::size_t Count, std::chrono::milliseconds Timeout) const {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, Timeout, [&] { return FEntries.size() >= Count; });
    }

private:
    mutable std::mutex FMutex;
    mutable std::condition_variable FChanged;
    std::vector<TEntry> FEntries;
};

} // namespace tessel
