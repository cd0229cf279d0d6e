// Finding the lines of a daily log file, apart from reading it: the viewer's tail reader and
// tessel-decode feed it the bytes they read, in blocks of any size, and get the same lines.
//
// A line ends at LF, at CR LF, or at a lone CR; empty lines are not handed on. A byte-order
// mark at the start of the first line is not part of it. A line that runs on past a block is
// kept until its end comes, up to a limit: a line longer than MaxLine bytes is handed on cut
// to its first MaxLine bytes (LineCut() tells), at once, and its other bytes are passed over
// up to its end, so a line of any length costs no more memory than the limit and the bytes
// passed over count as consumed (reading can go on after them in a later run).
//
// Text: byte strings; lines are handed on as they are, NUL bytes included.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessel {

class TLineSplitter {
public:
    explicit TLineSplitter(std::size_t MaxLine = SIZE_MAX) : FMaxLine(MaxLine) {}

    // The data begins inside a line that was handed on cut (InsideCutLine() was true where
    // the last run stopped): its bytes up to its end are passed over.
    void ContinueCutLine() noexcept {
        FSkipping = true;
        FFirstLine = false;
    }
    // Bytes of a cut line are being passed over: the data fed so far ended inside it.
    bool InsideCutLine() const noexcept { return FSkipping; }
    // The bytes kept of a line whose end has not come yet (0 when the data fed so far ends
    // at a line's end, or inside a cut line).
    std::size_t PartLineSize() const noexcept { return FPending.size(); }
    // During OnLine: the line is the first MaxLine bytes of a longer one.
    bool LineCut() const noexcept { return FLineCut; }

    // Hands every complete, non-empty line of Data, which continues the bytes fed before, to
    // OnLine(std::string_view). The view is valid during the call only.
    template <class F> void Feed(std::string_view Data, F&& OnLine) {
        std::size_t at = 0;
        while (at < Data.size()) {
            if (FSkipLf) {
                // The last line ended at a CR: an LF right after it belongs to that end.
                FSkipLf = false;
                if (Data[at] == '\n') {
                    ++at;
                    FConsumed = FFed + static_cast<std::int64_t>(at);
                    continue;
                }
            }
            const std::size_t end = FindLineEnd(Data, at);
            if (FSkipping) {
                // The rest of a cut line: passed over, and consumed with it.
                if (end == std::string_view::npos) {
                    at = Data.size();
                    FConsumed = FFed + static_cast<std::int64_t>(at);
                    break;
                }
                FSkipping = false;
                FSkipLf = Data[end] == '\r';
                at = end + 1;
                FConsumed = FFed + static_cast<std::int64_t>(at);
                continue;
            }
            if (end == std::string_view::npos) {
                if (FPending.empty()) FPendingStart = FFed + static_cast<std::int64_t>(at);
                const std::size_t room = FMaxLine - FPending.size();
                if (Data.size() - at <= room) {
                    FPending.append(Data.substr(at));
                    break;
                }
                // Over the limit before its end: handed on cut now, the rest passed over.
                FPending.append(Data.substr(at, room));
                at += room;
                FLineStart = FPendingStart;
                HandCut(FPending, OnLine);
                FPending.clear();
                FSkipping = true;
                FConsumed = FFed + static_cast<std::int64_t>(at);
                continue;
            }
            std::string_view line = Data.substr(at, end - at);
            FLineStart = FFed + static_cast<std::int64_t>(at);
            bool cut = line.size() > FMaxLine;
            if (!FPending.empty()) {
                const std::size_t room = FMaxLine - FPending.size();
                cut = line.size() > room;
                FPending.append(line.substr(0, room));
                line = FPending;
                FLineStart = FPendingStart;
            }
            FSkipLf = Data[end] == '\r';
            at = end + 1;
            FConsumed = FFed + static_cast<std::int64_t>(at);
            if (cut)
                HandCut(line.substr(0, FMaxLine), OnLine);
            else
                Hand(line, OnLine);
            FPending.clear();
        }
        FFed += static_cast<std::int64_t>(Data.size());
    }

    // The end of the input: a last line without its line break is handed on as well.
    template <class F> void Finish(F&& OnLine) {
        FLineStart = FPendingStart;
        if (!FPending.empty()) Hand(std::string_view(FPending), OnLine);
        FPending.clear();
        FSkipping = false;
        FConsumed = FFed;
    }

    // Bytes fed up to the end of the last complete line, its line break included: where
    // reading goes on when a line was cut off by the end of the data.
    std::int64_t Consumed() const noexcept { return FConsumed; }

    // During OnLine: where the line handed on begins in the bytes fed.
    std::int64_t LineStart() const noexcept { return FLineStart; }

    // The bytes to be fed continue a file past its first line (a part of it read apart): no
    // byte-order mark is looked for.
    void ContinueFile() noexcept { FFirstLine = false; }

private:
    // Position of the first CR or LF at or after At, or npos. Lines end in CR LF, so one
    // search for LF and a second for CR within the line are two fast scans.
    static std::size_t FindLineEnd(std::string_view Data, std::size_t At) noexcept {
        const char* begin = Data.data() + At;
        const std::size_t left = Data.size() - At;
        const void* lf = std::memchr(begin, '\n', left);
        const std::size_t span =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : left;
        const void* cr = std::memchr(begin, '\r', span);
        if (cr) return At + static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
        return lf ? At + span : std::string_view::npos;
    }

    template <class F> void Hand(std::string_view Line, F& OnLine) {
        if (FFirstLine) {
            FFirstLine = false;
            if (Line.substr(0, 3) == "\xEF\xBB\xBF") {
                Line.remove_prefix(3);
                FLineStart += 3;
            }
        }
        if (!Line.empty()) OnLine(Line);
    }

    template <class F> void HandCut(std::string_view Line, F& OnLine) {
        FLineCut = true;
        Hand(Line, OnLine);
        FLineCut = false;
    }

    std::size_t FMaxLine;
    bool FSkipping = false; // passing over the rest of a cut line
    bool FLineCut = false;
    std::string FPending; // the start of a line that runs on past the data fed so far
    std::int64_t FPendingStart = 0;
    std::int64_t FLineStart = 0;
    std::int64_t FFed = 0;
    std::int64_t FConsumed = 0;
    bool FSkipLf = false;
    bool FFirstLine = true;
};

} // namespace tessel
