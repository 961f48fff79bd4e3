// V.42bis data compression, run by LAPM for each direction of a call, and its
// dictionary storage. The arrays are shared: while V.42bis is idle other code
// keeps its buffers in them (the V.8bis record and messages among them).
#pragma once

#include <cstdint>

namespace modem {

inline constexpr int V42BIS_DICT_ENTRIES = 4096;

extern std::uint16_t right[V42BIS_DICT_ENTRIES];   // next sibling of an entry
extern std::uint8_t symbol[V42BIS_DICT_ENTRIES];   // last character of an entry's string

// Negotiated by the XID exchange; v42bis_init_variables applies them.
// v42bis_P0 bit 0: this modem compresses what it sends; bit 1: it
// decompresses what it receives. N2 is the dictionary size (512-2048), N7 the
// longest string (6-32).
extern std::uint8_t v42bis_P0;
extern std::uint16_t v42bis_N2;
extern std::uint8_t v42bis_N7;

// Set by a decoding error; from then on v42bis_decode discards everything
// until v42bis_init_variables runs. The peer's encoder has gone on building a
// dictionary this end no longer follows, so both ends must restart V.42bis
// together.
extern std::uint8_t v42bis_DeError;

// Applies N2 and N7 and starts both directions afresh.
void v42bis_init_variables();

// Encodes characters into the information field `field`, which holds `length`
// octets and may hold `room` (N401): a character is taken only while it is
// sure to fit. Returns the number of characters taken; `length` grows by the
// octets written.
std::uint16_t v42bis_encode(const std::uint8_t* chars, std::uint16_t count, std::uint8_t* field,
                            std::uint16_t& length, std::uint16_t room);

// Called when the computer has stopped sending: in compressed mode sends the
// pending string and FLUSH, padded to an octet (at most 6 octets appended).
void v42bis_flush(std::uint8_t* field, std::uint16_t& length);

// Decodes received octets into `out`, which has room for `free` characters,
// octet by octet while more than 32 of that room is left. `delivered` gets the
// characters written. Returns the octets not consumed, which the caller keeps
// for later; on a decoding error the rest is discarded (result 0) and
// v42bis_DeError is set.
std::uint16_t v42bis_decode(const std::uint8_t* octets, std::uint16_t free, std::uint16_t count,
                            std::uint8_t* out, std::uint16_t& delivered);

}  // namespace modem
