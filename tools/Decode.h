// The work of tessel-decode, apart from its program entry so it can be tested on streams.
//
// Text: lines are byte strings (UTF-8 as the store writes them) and are written out as they
// are, NUL bytes included.
#pragma once

#include "TesselParser.h"

#include <istream>
#include <ostream>

namespace tessel {

// Reads log lines (one raw message per line, found as the viewer finds them: TLineSplitter)
// and writes one line per message: the decoded fields separated by " | ", or "error | " and
// the whole text of the parse error.
void DecodeLines(std::istream& In, std::ostream& Out, const TTesselParser& Parser);

} // namespace tessel
