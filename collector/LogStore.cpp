#include "LogStore.h"

#include "Common.h"
#include "Utf8.h"

#include <cstdint>
#include <cstring>

namespace tessel {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsPlain(unsigned char C) noexcept {
    return (C >= 0x20 && C < 0x80) || C == '\t';
}

} // namespace

void AppendStoredLine(std::string& Out, std::string_view Message) {
    // Senders end a message with a NUL (C strings, Python's handler), a line break, or both.
    if (!Message.empty() && Message.back() == '\0') Message.remove_suffix(1);
    if (!Message.empty() && Message.back() == '\n') {
        Message.remove_suffix(1);
        if (!Message.empty() && Message.back() == '\r') Message.remove_suffix(1);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(Message.data());
    const std::size_t size = Message.size();
    std::size_t i = 0;
    while (i < size) {
        std::size_t j = i;
        // Eight bytes at a time while none is below 0x20 or from 0x80 up (the common case:
        // printable ASCII); the byte loop finds the exact place.
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL, kSpaces = 0x2020202020202020ULL;
        for (std::uint64_t w; j + 8 <= size; j += 8) {
            std::memcpy(&w, p + j, 8);
            if (((w - kSpaces) & ~w & kHigh) | (w & kHigh)) break;
        }
        while (j < size && IsPlain(p[j]))
            ++j;
        Out.append(Message.data() + i, j - i);
        i = j;
        if (i == size) break;
        if (p[i] < 0x20) {
            const unsigned c = p[i++];
            const char escaped[4] = {'#', static_cast<char>('0' + (c >> 6)),
                                     static_cast<char>('0' + ((c >> 3) & 7)),
                                     static_cast<char>('0' + (c & 7))};
            Out.append(escaped, 4);
            continue;
        }
        // A run of bytes from 0x80 up: no ill-formed subpart reaches past it, since every
        // byte below 0x80 ends one.
        while (j < size && p[j] >= 0x80)
            ++j;
        AppendSanitizedUtf8(Out, Message.substr(i, j - i));
        i = j;
    }
}

TDailyLogStore::TDailyLogStore(std::filesystem::path Folder, const TClock& Clock,
                               TEventLog& EventLog)
    : FFolder(std::move(Folder)), FClock(&Clock), FEventLog(&EventLog) {}

TDailyLogStore::~TDailyLogStore() = default;

std::filesystem::path TDailyLogStore::FilePath(int DayOfWeek) const {
    return FFolder / LogFileName(DayOfWeek);
}

void TDailyLogStore::Open() {
    OpenAt(FClock->Now());
}

void TDailyLogStore::Close() noexcept {
    CheckCut();
    FFile.reset();
}

void TDailyLogStore::CheckCut() noexcept {
    if (!FFile || !FFile->CheckCut()) return;
    FCheckedUpTo = FFile->Position();
    try {
        FEventLog->Write(TEventType::etError, "Log file \"" + PathText(FilePath(FCurrDayOfWeek)) +
                                                  "\" was truncated while open; writing goes on "
                                                  "at its new end");
    } catch (const std::exception&) {
        // No memory for the entry: the writing goes on all the same.
    }
}

void TDailyLogStore::OpenAt(const TLocalDateTime& Now) {
    FFile.reset();
    FCurrDayOfWeek = DayOfWeek(Now);
    std::error_code ec;
    std::filesystem::create_directories(FFolder, ec); // a failure shows when the file is made
    const std::filesystem::path path = FilePath(FCurrDayOfWeek);

    // Append to a file last written today; anything else is last week's (or from the
    // future) and starts afresh. The date compared is the one the weekday came from: two
    // readings of the clock on either side of midnight would empty the file just written.
    TLogFileStream::TOpenMode mode = TLogFileStream::TOpenMode::omCreate;
    TFileStamp stamp;
    if (GetFileStamp(path, stamp)) {
        if (SameDate(FileTimeToLocal(stamp.ModTime), Now))
            mode = TLogFileStream::TOpenMode::omAppend;
        else
            TLogFileStream::Delete(path);
    }
    auto file = std::make_unique<TLogFileStream>(path, mode);
    if (file->Position() == 0) file->Write(kByteOrderMark);
    FCheckedUpTo = file->Position();
    FFile = std::move(file);
    SetDayBounds(Now);
}

void TDailyLogStore::SetDayBounds(const TLocalDateTime& Now) {
    FDayStart = LocalToUnixSeconds({Now.Year, Now.Month, Now.Day, 0, 0, 0, 0});
    FDayEnd = LocalToUnixSeconds({Now.Year, Now.Month, Now.Day + 1, 0, 0, 0, 0});
}

void TDailyLogStore::Write(std::string_view Message) {
    FLine.clear();
    AppendStoredLine(FLine, Message);
    FLine += "\r\n";
    try {
        if (!FFile) {
            // None open after a failure: today's file is tried again.
            OpenAt(FClock->Now());
        } else if (const std::int64_t t = FClock->UnixSeconds(); t < FDayStart || t >= FDayEnd) {
            // Another day (or the clock was set): the date decides, from one reading.
            const TLocalDateTime now = FClock->Now();
            if (DayOfWeek(now) != FCurrDayOfWeek)
                OpenAt(now);
            else
                SetDayBounds(now); // the same weekday a week on: the open file goes on
        }
        FFile->Write(FLine); // the whole line in one write, through to the file
    } catch (const std::exception& e) {
        FFile.reset();
        Lose(e.what());
        return;
    }
    if (FFailing) {
        FFailing = false;
        FEventLog->Write(TEventType::etInformation,
                         "writing again; " + std::to_string(FLostInOutage) + " messages were lost");
        FLostInOutage = 0;
        FLostSinceReport = 0;
    }
}

void TDailyLogStore::Lose(const std::string& Why) {
    ++FLostInOutage;
    ++FLostSinceReport;
    ++FLostTotal;
    FLastFailure = Why;
    const auto now = FClock->Ticks();
    // A fault that goes on (full disk under a flood) must not flood the event log too.
    if (FFailing && now - FLastReport < ReportInterval) return;
    if (FFailing) {
        FlushLossReport();
        return;
    }
    FEventLog->Write(TEventType::etError, Why);
    FFailing = true;
    FLastReport = now;
    FLostSinceReport = 0;
}

void TDailyLogStore::FlushLossReport() {
    if (FLostSinceReport == 0) return;
    FEventLog->Write(TEventType::etError, FLastFailure + " (" + std::to_string(FLostSinceReport) +
                                              " messages lost since the last report)");
    FLastReport = FClock->Ticks();
    FLostSinceReport = 0;
}

void TDailyLogStore::CheckFile() {
    CheckCut();
    if (!FFile) return;
    const TLogFileStream::TPlace place = FFile->Place();
    if (place == TLogFileStream::TPlace::fpAtPath) {
        FCheckedUpTo = FFile->Position();
        return;
    }
    const std::filesystem::path path = FilePath(FCurrDayOfWeek);
    std::string saved;
    if (place == TLogFileStream::TPlace::fpRemoved) {
        try {
            saved = FFile->ReadBack(FCheckedUpTo);
        } catch (const std::exception&) {
            // Nothing to save; the entry below still says what happened.
        }
    }
    std::string entry = "Log file \"" + PathText(path) + "\" was " +
                        (place == TLogFileStream::TPlace::fpRemoved ? "deleted" : "moved away") +
                        " while open; writing to a new file at its path";
    try {
        OpenAt(FClock->Now());
        if (!saved.empty()) {
            FFile->Write(saved);
            FCheckedUpTo = FFile->Position();
            entry += " (" + std::to_string(saved.size()) + " bytes written since then kept)";
        }
        FEventLog->Write(TEventType::etError, entry);
    } catch (const std::exception& e) {
        // The next message tries again, and counts as lost if that fails too.
        FFile.reset();
        FEventLog->Write(TEventType::etError, entry);
        FEventLog->Write(TEventType::etError, e.what());
    }
}

} // namespace tessel
