// TLineDecoder: one stored line into one row, as the viewer shows it. The tail reader decodes
// the weekday files with it and the central source the lines ClickHouse holds, so a row looks
// the same whichever source it came from.
//
// Text: lines are UTF-8 bytes (invalid sequences become U+FFFD here); rows hold UTF-8.
// Threading: one decoder per thread.
#pragma once

#include "Clock.h"
#include "MessageRows.h"
#include "TesselParser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

// A line longer than MaxLineBytes (no collector writes one; a foreign or damaged file may
// hold one) becomes an error row: this text, then its first CutLineShownBytes bytes in
// double quotes and "...". The rest of the line is passed over.
inline constexpr std::size_t MaxLineBytes = std::size_t{1} << 20;
inline constexpr std::size_t CutLineShownBytes = 200;
inline constexpr std::string_view CutLineText = "Line longer than 1 MiB, not shown whole: ";

// Hands rows to the list itself.
struct TRowsSink {
    TMessageRows& Rows;
    void AddDecoded(const TDecodedRow& Row) { Rows.AddDecoded(Row); }
    void AddError(std::string_view Message, std::uint64_t Place) { Rows.AddError(Message, Place); }
};

// Hands rows to a batch marked by a quick filter (nullptr: every row passes).
struct TBatchSink {
    TRowBatch& Batch;
    const TQuickFilter* Filter;
    void AddDecoded(const TDecodedRow& Row) { Batch.AddDecoded(Row, Filter); }
    void AddError(std::string_view Message, std::uint64_t Place) {
        Batch.AddError(Message, Place, Filter);
    }
};

class TLineDecoder {
public:
    explicit TLineDecoder(const TClock& Clock) : FParser(Clock) {}

    // Decodes one line (not empty) into a row of Sink (AddDecoded(const TDecodedRow&),
    // AddError(Message, Place)), unless its severity lies outside MinLevel..MaxLevel: then
    // it returns false. A line the parser rejects becomes an error row whatever the range.
    template <class TSink>
    bool Decode(std::string_view Line, std::uint64_t Place, int MinLevel, int MaxLevel,
                TSink& Sink) {
        TDecodedRow row;
        switch (DecodeRow(Line, Place, MinLevel, MaxLevel, row)) {
        case TOutcome::Row:
            Sink.AddDecoded(row);
            return true;
        case TOutcome::Error:
            Sink.AddError(FError, Place);
            return true;
        case TOutcome::OutOfRange:
            break;
        }
        return false;
    }

    // The error row of a line longer than MaxLineBytes, from its first bytes.
    template <class TSink> void CutLine(std::string_view Start, std::uint64_t Place, TSink& Sink) {
        MakeCutLineError(Start);
        Sink.AddError(FError, Place);
    }

private:
    enum class TOutcome { Row, Error, OutOfRange };
    // The row's views point into the decoder's own fields: valid until the next line.
    TOutcome DecodeRow(std::string_view Line, std::uint64_t Place, int MinLevel, int MaxLevel,
                       TDecodedRow& Row);
    void MakeCutLineError(std::string_view Start);

    TTesselParser FParser;
    TTesselData FData;
    std::string FCleanLine; // the current line with invalid UTF-8 replaced
    std::string FError;
};

} // namespace tessel
