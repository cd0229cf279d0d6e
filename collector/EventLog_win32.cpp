/*
 * Implements the event log with the Windows event log, registering the source on the first Write
 * and reporting each entry under its type's message ID. The line form may also go to standard
 * error and to the file named by TESSEL_EVENTLOG_FILE. One mutex covers the whole of each Write.
 */
#ifndef _WIN32
#error "EventLog_win32.cpp is for Windows; other systems build EventLog_posix.cpp"
#endif
#include "EventLog.h"

#include "WinText.h"

#include <windows.h>

#include "EventMessages.h"

#include <cstdio>

namespace tessel {

unsigned long EventMessageId(TEventType Type) {
    switch (Type) {
    case TEventType::etError:
        return MSG_TESSEL_ERROR;
    case TEventType::etWarning:
        return MSG_TESSEL_WARNING;
    case TEventType::etInformation:
        break;
    }
    return MSG_TESSEL_INFORMATION;
}

namespace {

class TWindowsEventLog final : public TEventLog {
public:
    TWindowsEventLog(const std::string& Source, bool EchoToStderr)
        : FSource(Utf8ToWide(Source)), FEcho(EchoToStderr) {
        // The size query counts the terminator, so n > 1 means a non-empty value. The second call
        // returns the length without it, so an 8-character name gives n = 9 and a final size of 8.
        const DWORD n = GetEnvironmentVariableW(L"TESSEL_EVENTLOG_FILE", nullptr, 0);
        if (n > 1) {
            FFile.resize(n);
            FFile.resize(GetEnvironmentVariableW(L"TESSEL_EVENTLOG_FILE", FFile.data(), n));
        }
    }
    ~TWindowsEventLog() override {
        if (FHandle) DeregisterEventSource(FHandle);
    }

    void Write(TEventType Type, const std::string& Text) noexcept override {
        try {
            std::lock_guard lock(FMutex);
            // The source is registered on first use.
            if (!FHandle) FHandle = RegisterEventSourceW(nullptr, FSource.c_str());
            const std::wstring wide = Utf8ToWide(Text);
            LPCWSTR strings[1] = {wide.c_str()};
            // Without a handle the entry is not reported, but registration is tried again on the
            // next Write and the echoes still happen.
            if (FHandle)
                ReportEventW(FHandle, static_cast<WORD>(Type), 0, EventMessageId(Type), nullptr, 1,
                             0, strings, nullptr);
            const std::string line = EventLogLine(Type, Text) + "\n";
            if (FEcho) {
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
            }
            if (!FFile.empty()) {
                // FILE_APPEND_DATA puts each line at the end even with other writers, and
                // OPEN_ALWAYS creates the file.
                HANDLE f = CreateFileW(FFile.c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (f != INVALID_HANDLE_VALUE) {
                    DWORD written = 0;
                    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
                    CloseHandle(f);
                }
            }
        } catch (...) {
            // Reporting must never take the collector down.
        }
    }

private:
    std::wstring FSource;
    bool FEcho;
    std::wstring FFile;
    HANDLE FHandle = nullptr;
    std::mutex FMutex;
};

} // namespace

std::unique_ptr<TEventLog> CreateSystemEventLog(const std::string& Source, bool EchoToStderr) {
    return std::make_unique<TWindowsEventLog>(Source, EchoToStderr);
}

} // namespace tessel
