// The log files the viewer benchmarks read: a day's log of mixed formats and a log of lines
// the parser rejects, written line by line with CR LF after a byte-order mark, as the
// collector writes them. The same count gives the same bytes on every run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tessel::bench {

// A small linear congruential generator: the same sequence everywhere.
class TBenchRandom {
public:
    std::uint32_t Next() noexcept { return FSeed = FSeed * 1664525u + 1013904223u; }

private:
    std::uint32_t FSeed = 12345;
};

inline constexpr const char* kBenchMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Line I of the mixed log: RFC 3164, RFC 5424 with and without structured data, malformed
// lines (fallback rows) and lines the parser rejects (error rows, one in eight), times spread.
inline int MixedLine(char* Out, std::size_t Size, int I, TBenchRandom& Random) {
    const std::uint32_t r = Random.Next();
    const int month = static_cast<int>(r % 12), day = static_cast<int>(r >> 8) % 28 + 1;
    const int h = static_cast<int>(Random.Next() % 24), m = static_cast<int>(Random.Next() % 60),
              s = static_cast<int>(Random.Next() % 60);
    switch (I % 8) {
    case 0:
    case 1:
        return std::snprintf(Out, Size,
                             "<86>%s %2d %02d:%02d:%02d web01 sshd[%d]: Accepted publickey "
                             "for admin from 10.0.0.5 port 51234 ssh2",
                             kBenchMonths[month], day, h, m, s, 20000 + I % 9000);
    case 2:
        return std::snprintf(Out, Size,
                             "<30>%s %2d %02d:%02d:%02d nas kernel: eth0: link up, 1000Mbps, "
                             "full-duplex",
                             kBenchMonths[month], day, h, m, s);
    case 3:
    case 4:
        return std::snprintf(Out, Size,
                             "<165>1 2026-%02d-%02dT%02d:%02d:%02d.003Z host%d.example.com "
                             "evntslog - ID47 [exampleSDID@32473 iut=\"3\" eventID=\"1011\"] "
                             "An application event log entry %d",
                             month + 1, day, h, m, s, I % 50, I);
    case 5:
        return std::snprintf(Out, Size,
                             "<14>1 2026-%02d-%02dT%02d:%02d:%02d.123456+01:00 fw01 filterlog "
                             "4242 - - block in on em0: 198.51.100.7:443 -> 203.0.113.9 tcp",
                             month + 1, day, h, m, s);
    case 6:
        return std::snprintf(Out, Size, "free text from a device %d without a header", I);
    default:
        return std::snprintf(Out, Size, "<13>1 bad %d", I);
    }
}

// Line I of the rejected log: each line fails a different check of the two parsers (too
// short, PRI, time, PID delimiter, structured data, date format, zone offset).
inline int RejectedLine(char* Out, std::size_t Size, int I, TBenchRandom& Random) {
    const int s = static_cast<int>(Random.Next() % 60);
    switch (I % 7) {
    case 0:
        return std::snprintf(Out, Size, "<13>1 bad %d", I % 100000);
    case 1:
        return std::snprintf(Out, Size, "<%d>Oct 11 22:14:%02d web01 sshd[%d]: bad priority",
                             192 + I % 800, s, I % 30000);
    case 2:
        return std::snprintf(Out, Size, "<34>Oct 11 25:14:%02d mymachine su: no such hour %d", s,
                             I);
    case 3:
        return std::snprintf(Out, Size, "<34>Oct 11 22:14:%02d mymachine su[12x: pid %d", s, I);
    case 4:
        return std::snprintf(Out, Size,
                             "<165>1 2026-12-13T20:15:%02d.003Z host%d.example.com evntslog - "
                             "ID47 [exampleSDID@32473 iut=\"3\" unbalanced",
                             s, I % 50);
    case 5:
        return std::snprintf(Out, Size, "<34>1 2026-12-13T20:15:%02dX fw01 filterlog 4242 - - %d",
                             s, I);
    default:
        return std::snprintf(
            Out, Size, "<14>1 2026-12-13T20:15:%02d+25:00 fw01 filterlog 4242 - - zone %d", s, I);
    }
}

enum class TBenchLog { blMixed, blRejected };

// Writes Lines lines of the chosen log to Path (replacing it); returns the file's size.
inline std::uintmax_t WriteBenchLog(const std::filesystem::path& Path, TBenchLog Kind,
                                    long long Lines) {
    std::FILE* out = std::fopen(Path.string().c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + Path.string());
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    std::fputs("\xEF\xBB\xBF", out);
    TBenchRandom random;
    char line[512];
    for (long long i = 0; i < Lines; ++i) {
        const int at = static_cast<int>(i % 1'000'000'000);
        int n = Kind == TBenchLog::blMixed ? MixedLine(line, sizeof line - 2, at, random)
                                           : RejectedLine(line, sizeof line - 2, at, random);
        line[n++] = '\r';
        line[n++] = '\n';
        std::fwrite(line, 1, static_cast<std::size_t>(n), out);
    }
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + Path.string());
    return std::filesystem::file_size(Path);
}

} // namespace tessel::bench
