// tessel-search: searches the central store (every collector's messages in ClickHouse) from
// the command line, with the viewer's quick filter, and prints the rows as tessel-decode does.
#include "Search.h"

#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return tessel::RunSearch(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
