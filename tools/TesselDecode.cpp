// tessel-decode: decodes log lines (one raw message per line, from files or standard input)
// and prints the fields, the way the viewer reads the daily log files.
#include "Exceptions.h"
#include "TesselParser.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void Decode(std::istream& In, const tessel::TTesselParser& Parser) {
    tessel::TTesselData d;
    std::string line;
    bool first = true;
    while (std::getline(In, line)) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        try {
            Parser.ParseRawMessage(line, d);
            std::printf("%s | %s | %s | %s | %s | pid %d | %s | %s | %s\n", d.TimeString.c_str(),
                        d.HostName.c_str(), tessel::SeverityNames[d.Severity].data(),
                        tessel::FacilityNames[d.Facility].data(), d.Process.c_str(), d.PID,
                        d.MsgID.c_str(), d.StructData.c_str(), d.Text.c_str());
        } catch (const tessel::Exception& e) {
            std::printf("error | %s\n", e.what());
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const tessel::TTesselParser parser;
    if (argc < 2) {
        Decode(std::cin, parser);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "tessel-decode: cannot open %s\n", argv[i]);
            return 1;
        }
        Decode(in, parser);
    }
    return 0;
}
