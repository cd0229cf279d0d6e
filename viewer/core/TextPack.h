// A small, fast byte compressor for the row texts the viewer keeps: log lines repeat
// themselves (hosts, programs, message shapes), and a block of rows packed together takes a
// fraction of its size, while unpacking a block runs at memory speed.
//
// Format: a run of sequences, each a token byte (high nibble: literal count, low nibble:
// match length - 4; 15 in either means more count bytes follow, each adding up to 255, the
// first below 255 ending them), the literals, then a two-byte little-endian distance back
// (1..65535) and the extra match-length bytes. The last sequence has literals only: its
// token's low nibble is 0 and no distance follows.
//
// Text: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

// Appends the packed form of Data to Out.
void PackText(std::string_view Data, std::string& Out);

// Unpacks Packed into Out, which has room for exactly Size bytes (the size that was packed).
// False when Packed is not a packing of Size bytes.
bool UnpackText(std::string_view Packed, char* Out, std::size_t Size) noexcept;

} // namespace tessel
