/*
 * Packs bytes into the sequence layout described in TextPack.h and unpacks them again. PackText
 * walks the input once and hashes each four-byte string into a 4096-entry table of last positions.
 * An earlier occurrence that is checked equal and lies within 65535 bytes becomes a match, and the
 * bytes between matches go out as literals through PutSequence and PutCount. UnpackText reads the
 * same layout back and checks every count, distance and length against the input left and the room
 * in Out. It accepts only a stream that ends in a literals-only sequence filling Out exactly.
 */
#include "TextPack.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessel {

namespace {

constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kMaxDistance = 65535;
constexpr int kHashBits = 12;

std::uint32_t Read32(const char* At) noexcept {
    std::uint32_t value;
    std::memcpy(&value, At, sizeof value);
    return value;
}

std::uint32_t Hash(std::uint32_t Four) noexcept {
    return (Four * 2654435761u) >> (32 - kHashBits);
}

// Writes bytes of 255 followed by one below 255: 300 becomes 255, 45, and 255 becomes 255, 0,
// because a lone 255 would tell the reader to go on.
void PutCount(std::string& Out, std::size_t Count) {
    // The part of a count beyond the nibble's 15.
    while (Count >= 255) {
        Out += static_cast<char>(255);
        Count -= 255;
    }
    Out += static_cast<char>(Count);
}

void PutSequence(std::string& Out, const char* Literals, std::size_t LiteralCount,
                 std::size_t Distance, std::size_t MatchLength) {
    // A MatchLength of 0 marks the last sequence, whose low nibble is 0 and which has no distance
    // after it. Example: 20 literals and a match of 7 give token 0xF3, then a count byte 5, the
    // literals and the two distance bytes.
    const std::size_t extra = MatchLength ? MatchLength - kMinMatch : 0;
    const auto token = static_cast<unsigned char>((LiteralCount < 15 ? LiteralCount : 15) << 4 |
                                                  (extra < 15 ? extra : 15));
    Out += static_cast<char>(token);
    if (LiteralCount >= 15) PutCount(Out, LiteralCount - 15);
    Out.append(Literals, LiteralCount);
    if (!MatchLength) return;
    Out += static_cast<char>(Distance & 0xFF);
    Out += static_cast<char>(Distance >> 8);
    if (extra >= 15) PutCount(Out, extra - 15);
}

} // namespace

void PackText(std::string_view Data, std::string& Out) {
    const char* const begin = Data.data();
    const std::size_t size = Data.size();
    // Positions + 1 of the last four-byte strings seen per hash (0: none).
    std::array<std::uint32_t, std::size_t{1} << kHashBits> seen{};
    std::size_t at = 0;
    std::size_t literalsFrom = 0;
    // A match must leave room to read four bytes at every position it tests.
    const std::size_t last = size >= kMinMatch ? size - kMinMatch : 0;
    while (at < last) {
        const std::uint32_t four = Read32(begin + at);
        // The slot takes this position before the candidate is tested, so the table always points
        // to the newest occurrence and keeps distances short.
        std::uint32_t& slot = seen[Hash(four)];
        const std::size_t candidate = slot;
        slot = static_cast<std::uint32_t>(at + 1);
        // A slot that is empty, too far back for two distance bytes, or a hash collision whose
        // four bytes differ is no match.
        if (candidate == 0 || at + 1 - candidate > kMaxDistance ||
            Read32(begin + candidate - 1) != four) {
            ++at;
            continue;
        }
        const std::size_t from = candidate - 1;
        std::size_t length = kMinMatch;
        // from is below at, so a match may run into the bytes it is matching, as in a repeated
        // run; it stops only at the end of Data.
        while (at + length < size && begin[from + length] == begin[at + length])
            ++length;
        PutSequence(Out, begin + literalsFrom, at - literalsFrom, at - from, length);
        // Remember a position inside the match too, so the next line finds this one.
        if (at + length - 2 < last)
            seen[Hash(Read32(begin + at + length - 2))] =
                static_cast<std::uint32_t>(at + length - 1);
        at += length;
        literalsFrom = at;
    }
    // Empty input gives the single token byte 0, and input of four bytes or fewer goes out as
    // literals only.
    PutSequence(Out, begin + literalsFrom, size - literalsFrom, 0, 0);
}

bool UnpackText(std::string_view Packed, char* Out, std::size_t Size) noexcept {
    const auto* in = reinterpret_cast<const unsigned char*>(Packed.data());
    const unsigned char* const end = in + Packed.size();
    std::size_t out = 0;
    // Adds continuation bytes to Value until one below 255 arrives; false when the input ends
    // first.
    auto count = [&](std::size_t& Value) {
        for (;;) {
            if (in == end) return false;
            const unsigned char more = *in++;
            Value += more;
            if (more != 255) return true;
        }
    };
    while (in < end) {
        const unsigned char token = *in++;
        std::size_t literals = token >> 4;
        if (literals == 15 && !count(literals)) return false;
        // out never passes Size, so Size - out cannot wrap; the literals must be present in Packed
        // and fit in Out.
        if (literals > static_cast<std::size_t>(end - in) || literals > Size - out) return false;
        std::memcpy(Out + out, in, literals);
        in += literals;
        out += literals;
        // Input used up right after the literals is valid only as the final sequence, with a zero
        // match nibble and Out filled exactly.
        if (in == end) return (token & 0x0F) == 0 && out == Size; // the last sequence
        if (end - in < 2) return false;
        const std::size_t distance = in[0] | static_cast<std::size_t>(in[1]) << 8;
        in += 2;
        std::size_t length = token & 0x0F;
        if (length == 15 && !count(length)) return false;
        length += kMinMatch;
        // A distance of 0 or past the bytes already written would read outside Out, and the length
        // must fit the room left.
        if (distance == 0 || distance > out || length > Size - out) return false;
        // Byte by byte where the copy overlaps what it writes (a repeated run).
        const char* from = Out + out - distance;
        if (distance >= length) {
            std::memcpy(Out + out, from, length);
        } else {
            // Example: distance 1 and length 6 repeat the last byte six times, each step reading
            // the byte just written.
            for (std::size_t i = 0; i < length; ++i)
                Out[out + i] = from[i];
        }
        out += length;
    }
    return false; // no last sequence
}

} // namespace tessel
