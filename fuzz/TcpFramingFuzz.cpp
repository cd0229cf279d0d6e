// Fuzz entry for the TCP framer: the stream is fed whole and in pieces whose sizes come from
// the input itself; both must hand out the same messages and end in the same state, and every
// message must respect the limit. Anything else (a crash, a difference) is a finding.
#include "TcpFraming.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool Condition) {
    if (!Condition) std::abort();
}

constexpr std::size_t kMax = 16; // small, so that cutting is reached often
constexpr std::size_t kMaxCount = 300;

struct TRun {
    std::vector<std::string> Messages;
    std::vector<std::size_t> Lengths;
    std::string Error;
    bool EndsWhole = false;
};

TRun Feed(std::string_view Stream, std::string_view Sizes) {
    tessel::TTcpFramer framer(kMax, kMaxCount);
    TRun run;
    const auto collect = [&](std::string_view M, std::size_t L) {
        Check(!M.empty() && M.size() <= kMax && L >= M.size() && (L > kMax || L == M.size()));
        run.Messages.emplace_back(M);
        run.Lengths.push_back(L);
    };
    std::size_t i = 0;
    while (!Stream.empty()) {
        const std::size_t n = Sizes.empty()
                                  ? Stream.size()
                                  : 1 + static_cast<unsigned char>(Sizes[i++ % Sizes.size()]) % 7;
        const std::string_view piece = Stream.substr(0, n);
        Stream.remove_prefix(piece.size());
        const bool whole = framer.Feed(piece, collect);
        Check(whole == !framer.Broken());
        Check(framer.Buffered() <= kMax);
    }
    run.Error = framer.Error();
    run.EndsWhole = framer.Finish(collect);
    Check(!framer.Broken() && !framer.InFrame() && framer.Buffered() == 0);
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view input(reinterpret_cast<const char*>(Data), Size);
    // Byte 0 says how many of the next bytes choose the piece sizes; the rest is the stream.
    if (input.empty()) return 0;
    const std::size_t count = std::min<std::size_t>(Data[0] % 8, input.size() - 1);
    const std::string_view sizes = input.substr(1, count);
    const std::string_view stream = input.substr(1 + count);
    const TRun whole = Feed(stream, {});
    const TRun pieces = Feed(stream, sizes.empty() ? std::string_view("\x00", 1) : sizes);
    Check(whole.Messages == pieces.Messages && whole.Lengths == pieces.Lengths);
    Check(whole.Error == pieces.Error && whole.EndsWhole == pieces.EndsWhole);
    Check(whole.EndsWhole || !whole.Error.empty() || !stream.empty());
    return 0;
}
