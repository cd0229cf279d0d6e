// tessel-decode: decodes log lines (one raw message per line, from files or standard input)
// and prints the fields, the way the viewer reads the daily log files.
#include "Decode.h"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const tessel::TTesselParser parser;
    if (argc < 2) {
        tessel::DecodeLines(std::cin, std::cout, parser);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cout.flush();
            std::fprintf(stderr, "tessel-decode: cannot open %s\n", argv[i]);
            return 1;
        }
        tessel::DecodeLines(in, std::cout, parser);
    }
    return 0;
}
