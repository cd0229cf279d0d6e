// A whole file's bytes, read or written in one go (empty when it cannot be read), and the
// lines of a stored log file.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessel::testing {

inline std::string ReadBytes(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path& Path, const std::string& Bytes) {
    std::ofstream(Path, std::ios::binary) << Bytes;
}

// The lines of a stored log file: without the byte-order mark and the CR LF ending each.
// Bytes after the last CR LF (never written by the collector) come as one more line,
// "(no CR LF) <bytes>", so that a test comparing lines shows them.
inline std::vector<std::string> StoredLines(std::string File) {
    if (File.rfind("\xEF\xBB\xBF", 0) == 0) File.erase(0, 3);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < File.size();) {
        const std::size_t end = File.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back("(no CR LF) " + File.substr(start));
            break;
        }
        lines.push_back(File.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

} // namespace tessel::testing
