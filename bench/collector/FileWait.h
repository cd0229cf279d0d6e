// The end of a load tool's run: the time until the collector's file holds every byte sent.
#pragma once

#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

// Polls File's size every 200 us (cheap enough not to steal the collector's CPU) until it
// holds Size bytes, and prints the seconds since Start. A file that has not grown for three
// seconds will not get the rest (messages were dropped): no use waiting out Timeout. Returns
// 0 when the file got there, 1 (saying what it holds on stderr) when not.
inline int WaitForFileSize(const char* File, long long Size,
                           std::chrono::steady_clock::time_point Start, double Timeout) {
    constexpr double kStall = 3.0;
    long long last = -1;
    double grown = 0;
    for (;;) {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        struct stat st {};
        const long long now = ::stat(File, &st) == 0 ? st.st_size : 0;
        if (now >= Size) {
            std::printf("%.6f\n", secs);
            return 0;
        }
        if (now != last) {
            last = now;
            grown = secs;
        }
        if (secs > Timeout || secs - grown > kStall) {
            std::fprintf(stderr, "%lld of %lld bytes in %s\n", now, Size, File);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
