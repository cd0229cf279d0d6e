#include "Decode.h"

#include "Exceptions.h"

#include <string>
#include <string_view>

namespace tessel {

void DecodeLines(std::istream& In, std::ostream& Out, const TTesselParser& Parser) {
    TTesselData d;
    std::string line;
    std::string out;
    bool first = true;
    while (std::getline(In, line)) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        out.clear();
        try {
            Parser.ParseRawMessage(line, d);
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
    }
}

} // namespace tessel
