// tessel-unit-text PROGRAM: prints the systemd unit that `TesselServer /install` writes for
// PROGRAM, so the package ships the very same text.
#include "Installer.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
        return 2;
    }
    std::fputs(tessel::SystemdUnitText(argv[1]).c_str(), stdout);
    return 0;
}
