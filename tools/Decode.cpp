/*
 * Parses each raw log line with the given parser and writes its fields, or the parse error, as one
 * output line. Input is read in 64 KiB blocks and cut into lines by a TLineSplitter, which calls
 * the decoding lambda once for each line it finds.
 */
#include "Decode.h"

#include "Exceptions.h"
#include "LineSplitter.h"

#include <string>
#include <string_view>
#include <vector>

namespace tessel {

void DecodeLines(std::istream& In, std::ostream& Out, const TTesselParser& Parser) {
    TTesselData d;
    std::string out;
    // The parsed record and the output buffer live outside the lambda and are reused for every
    // line.
    auto decode = [&](std::string_view Line) {
        out.clear();
        try {
            Parser.ParseRawMessage(Line, d);
            const std::string_view fields[] = {d.TimeString, d.HostName, SeverityNames[d.Severity],
                                               FacilityNames[d.Facility], d.Process};
            for (const std::string_view field : fields)
                out.append(field).append(" | ");
            out.append("pid ").append(std::to_string(d.PID));
            for (const std::string* field : {&d.MsgID, &d.StructData, &d.Text})
                out.append(" | ").append(*field);
        } catch (const Exception& e) {
            // The whole text: it quotes the line, which may hold NUL bytes.
            out.assign("error | ").append(e.Message());
        }
        out.push_back('\n');
        Out.write(out.data(), static_cast<std::streamsize>(out.size()));
    };
    // The lines are found as the viewer finds them in the daily files.
    TLineSplitter splitter;
    std::vector<char> block(64 * 1024);
    while (In) {
        In.read(block.data(), static_cast<std::streamsize>(block.size()));
        // A short last read still reports its bytes here, so that block is fed before the loop
        // test sees the end of the stream.
        const auto got = static_cast<std::size_t>(In.gcount());
        if (got == 0) break;
        splitter.Feed(std::string_view(block.data(), got), decode);
    }
    // Hands on whatever the splitter still holds after the last block.
    splitter.Finish(decode);
}

} // namespace tessel
