// TTailReader: the viewer's file source. It follows today's weekday file as the collector
// writes it (appended, cut, replaced, deleted, a new weekday at midnight) and reads another
// weekday's file whole, a slice at a time, decoding each line into a row of the rows it is
// given. It knows no window: each call returns what it read, and its owner (the viewer core)
// updates the window from that.
//
// A row's place (TMessageRows::Place) is the number of the file it was read from, among the
// files this reader has read since its last Restart, above the offset of its line in it; the
// reader gives the stored line of a place back (StoredLine).
//
// Text: paths are std::filesystem::path; lines and rows are UTF-8.
// Threading: every call from one thread. A large read is decoded by that thread and one
// helper thread of the reader's own, each taking parts of the bytes read, and the rows are
// appended in file order before the call returns.
#pragma once

#include "Clock.h"
#include "Common.h"
#include "FileAccess.h"
#include "MessageRows.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

class TLineDecoder;

// The text shown when a file cannot be opened.
inline constexpr std::string_view ErrorOpeningFileFormat = "Error opening Tessel file (%s): %s";

// Where decoded rows go, and the severity range they must lie in (lines the parser rejects
// become error rows whatever the range).
struct TRowTarget {
    TMessageRows& Rows;
    int MinLevel = 0;
    int MaxLevel = 7;
};

// A file read by the reader, as it was when read.
struct TReadFile {
    std::filesystem::path Path;
    TFileIdentity Identity;
    friend bool operator==(const TReadFile&, const TReadFile&) = default;
};

// A line of a file, apart from the rows: found again after the rows were read anew.
struct TLinePlace {
    TReadFile File;
    std::uint64_t Offset = 0;
};

// What one FetchLog did.
struct TFetchResult {
    std::size_t RowsAdded = 0;  // rows appended (shown or not)
    std::size_t TurnedAway = 0; // decoded lines outside the severity range
    // The lines were appended to a file already read in full: news, not a file's first load.
    bool News = false;
    // Time was up before everything was read: FetchLog again soon (the change test then
    // finds the file changed and goes on where this read stopped).
    bool More = false;
};

struct TTailReaderOptions {
    const TClock* Clock = nullptr;     // nullptr: SystemClock()
    std::filesystem::path StoreFolder; // empty: LogStoreFolder()
    // How long one fetch may read before it leaves the rest to the next ones (each reads at
    // least one block, and on to the end of a line).
    std::chrono::milliseconds SliceTime{40};
    // Bytes of whole lines a thread decodes at a time when a read is shared between two
    // threads; a read of no more than this is decoded by the calling thread alone.
    std::size_t LoadPiece = 256 * 1024;
};

class TTailReader {
public:
    explicit TTailReader(TTailReaderOptions Options = {});
    ~TTailReader();
    TTailReader(const TTailReader&) = delete;
    TTailReader& operator=(const TTailReader&) = delete;

    // --- today's file -------------------------------------------------------------------
    // The change test: whether today's file (by the clock's weekday; a new weekday starts
    // its file from the start) holds bytes not yet read. When true, the file stays open for
    // FetchLog, which reads exactly the bytes found here. A file that cannot be opened gives
    // false and the error text to show ("Error opening Tessel file (<path>): <why>").
    bool LogFileChanged(std::string* OpenError = nullptr);
    // --- another weekday's file ---------------------------------------------------------
    // Opens weekday Day's file to read on from where the last slice of it stopped (from its
    // start after StartDay). When the file was replaced since, the rows read from it are
    // removed from Target.Rows and it is read from its start: Replaced says so. False, with
    // the error text, when it cannot be opened.
    void StartDay(int Day) noexcept;
    bool OpenDay(TRowTarget Target, bool& Replaced, std::string* OpenError = nullptr);

    // Reads the bytes the change test (or OpenDay) found and appends their rows to Target.
    // A last line without its break is held back while today's file is followed (the
    // collector is writing it), and read with the rest of another day's file. Errors of
    // reading escape as std::exception; the rows appended so far stay.
    TFetchResult FetchLog(TRowTarget Target);
    void CloseLogFile() noexcept;

    // Forgets every file read: the next change test reads today's file from its start,
    // and no place of a row read so far is known any more.
    void Restart() noexcept;

    // --- places -------------------------------------------------------------------------
    // The line at Place (of a row read since the last Restart), as it stands in its file
    // now, made valid UTF-8; empty when the file no longer holds it.
    std::string StoredLine(std::uint64_t Place) const;
    // The line a place stands for, to be found again after a Restart.
    std::optional<TLinePlace> LineOf(std::uint64_t Place) const;
    // The place that Line has now, when the last fetch read it (NoPlace otherwise).
    std::uint64_t PlaceIfRead(const TLinePlace& Line) const noexcept;

    // --- read state, for diagnostics and tests -----------------------------------------
    bool IsCurrentDayOfWeek(int& Today) const;
    std::filesystem::path TodayLogPath() const; // the file for FCurrDayOfWeek
    int CurrDayOfWeek() const noexcept { return FCurrDayOfWeek; }
    std::int64_t LastLogSize() const noexcept { return FLastLogSize; }
    std::int64_t ReadFrom() const noexcept { return FReadFrom; }
    std::int64_t ReadLength() const noexcept { return FReadLength; }
    const std::filesystem::path& StoreFolder() const noexcept { return FStoreFolder; }

private:
    class TLoadHelper;
    // Where bytes of whole lines handed to decoding were read.
    struct TReadPart {
        std::int64_t Offset;    // of the first byte in the file
        std::uint64_t File;     // the file's number in the rows' places
        bool FileStart = false; // the fetch's first line: a byte-order mark is looked for
        bool Last = false;      // ends with the file's last line, ended or not
    };
    void ForgetLogFile() noexcept;
    bool LogTailUnchanged();
    void KeepLogTail(std::int64_t End);
    std::size_t DecodeLines(TRowTarget& Target, std::string_view Data, const TReadPart& Part);
    template <class TSink>
    std::size_t DecodePiece(TLineDecoder& Decoder, const TRowTarget& Target, std::string_view Data,
                            const TReadPart& Part, TSink& Sink) const;
    std::uint64_t PlaceOf(std::uint64_t File, std::int64_t Offset) const noexcept;
    std::uint64_t PlaceFileNumber();
    std::filesystem::path DayPath(int Day) const;

    const TClock* FClock;
    std::filesystem::path FStoreFolder;
    std::chrono::milliseconds FSliceTime;
    std::size_t FLoadPiece;
    std::unique_ptr<TLineDecoder> FDecoder; // the calling thread's
    std::unique_ptr<TLoadHelper> FHelper;   // made at the first read shared between threads
    std::vector<TRowBatch> FBatches;        // the rows of each piece of a shared read
    std::string FReadBuffer;                // bytes read whose lines are not whole yet

    // Open from a true change test (or OpenDay) to CloseLogFile.
    std::unique_ptr<TLogStream> FLogStream;
    int FReadingDay = 0;            // the weekday of the file opened; 0: today's
    TFileTime FLastLogModTime;      // UTC; a value no file has when nothing was read
    std::int64_t FLastLogSize = 0;  // end of the last line handed on
    TFileIdentity FLastLogIdentity; // of the file last read
    std::string FLastLogTail;       // its last bytes before FLastLogSize, when known
    std::int64_t FReadFrom = 0;
    std::int64_t FReadLength = 0;
    int FCurrDayOfWeek = -1;
    int FDay = 0; // the other weekday StartDay chose

    std::vector<TReadFile> FPlaceFiles; // files that rows were read from
    std::uint64_t FLastFile = NoPlace;  // the file number of the last fetch
    std::int64_t FLastReadEnd = 0;      // where it stopped
    bool FInCutLine = false;            // the last read ended inside a cut line
    bool FLoading = false;              // reading a file from its start, a slice a fetch
};

} // namespace tessel
