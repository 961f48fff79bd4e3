// V.42bis data compression, run by LAPM for each direction of a call: a
// string-matching dictionary coder with a transparent and a compressed mode,
// the control codewords ETM, FLUSH and STEPUP, and the escape commands ECM,
// EID and RESET of transparent mode.
#pragma once

#include <cstdint>

namespace modem {

// Dictionary storage: four arrays indexed by a 12-bit entry number.
//   child:  bits 0-11 first child (0 = none), bits 12-15 bits 8-11 of the parent
//   right:  next sibling (0 = none); siblings are linked in ascending symbol order
//   symbol: last character of the entry's string
//   parent: bits 0-7 of the parent
// The encoder's dictionary is entries 0 .. N2-1; the decoder's is N2 .. 2*N2-1
// when both directions are compressed, else 0 .. N2-1. Entry base+3+c is the
// one-character string c; longer strings start at base+259. While V.42bis is
// idle the same storage serves MNP 5, the fax frame buffer, the voice ADPCM
// scratch, the V.8bis records and the ring-report text.
inline constexpr int V42BIS_DICT_ENTRIES = 4096;
extern std::uint16_t child[V42BIS_DICT_ENTRIES];
extern std::uint16_t right[V42BIS_DICT_ENTRIES];
extern std::uint8_t symbol[V42BIS_DICT_ENTRIES];
extern std::uint8_t parent[V42BIS_DICT_ENTRIES];

// Fixed parameters: bits per character, alphabet, first multi-character entry,
// control codewords.
inline constexpr std::uint16_t V42BIS_N3 = 8;
inline constexpr std::uint16_t V42BIS_N4 = 256;
inline constexpr std::uint16_t V42BIS_N5 = 259;
inline constexpr std::uint16_t V42BIS_N6 = 3;

// Negotiated by the XID exchange; v42bis_init_variables applies them.
// v42bis_P0 bit 0: this modem compresses what it sends; bit 1: it
// decompresses what it receives. N2 is the dictionary size (512-2048), N7 the
// longest string (6-32). LAPM sets them back to P0 0, N2 2048 and N7 32 at
// the start of every call, so that a peer that skips the XID exchange gets no
// values of the last call.
extern std::uint8_t v42bis_P0;
extern std::uint16_t v42bis_N2;
extern std::uint8_t v42bis_N7;
extern std::uint8_t v42bis_N1;  // largest codeword size, from N2

// Encoder state.
extern std::uint16_t v42bis_EnC1;      // next entry to create
extern std::uint16_t v42bis_EnC2;      // codeword size
extern std::uint16_t v42bis_EnC3;      // step-up threshold
extern std::uint16_t v42bis_EnSptr;    // entry of the string being matched, 0 = none
extern std::uint8_t v42bis_EnSlen;
extern std::uint16_t v42bis_EnPreC1;   // entry created last, 0 = none
extern std::uint8_t v42bis_EnTransparent;
extern std::uint8_t v42bis_EnEscChar;
extern std::uint16_t v42bis_EnTest_count;
extern std::uint16_t v42bis_EnTest_delay;
extern std::uint32_t v42bis_EnCompBits;
extern std::uint8_t v42bis_EnDictFull;
extern std::uint8_t v42bis_flushed;    // FLUSH sent since the last character
extern std::uint32_t v42bis_EnBitbuff;
extern std::uint8_t v42bis_EnBitbuff_count;

// Decoder state.
extern std::uint16_t v42bis_DeBase;
extern std::uint16_t v42bis_DeC1;
extern std::uint16_t v42bis_DeC2;
extern std::uint16_t v42bis_DeSptr;    // transparent mode: string being matched
extern std::uint8_t v42bis_DeSlen;     // its length, or the previous codeword's
extern std::uint16_t v42bis_DeCptr;    // compressed mode: entry of the previous codeword
extern std::uint16_t v42bis_DePreC1;
extern std::uint8_t v42bis_DeTransparent;
extern std::uint8_t v42bis_DeEscChar;
extern std::uint8_t v42bis_DeEscMode;
extern std::uint8_t v42bis_DeDictFull;
extern std::uint8_t v42bis_DeBuff_full; // the previous string is N7 long: not extended
extern std::uint8_t v42bis_DeFlushed;   // FLUSH received since the last codeword
extern std::uint32_t v42bis_DeBitbuff;
extern std::uint8_t v42bis_DeBitbuff_count;

// Set by a decoding error; from then on v42bis_decode discards everything
// until v42bis_init_variables runs. The peer's encoder has gone on building a
// dictionary this end no longer follows, so both ends must restart V.42bis
// together: LAPM sends a destructive break (the break path that runs
// v42bis_init_variables at both ends) and restarts its own side.
extern std::uint8_t v42bis_DeError;

// Applies N2 and N7, derives N1 and starts both directions afresh: transparent
// mode, empty dictionaries, escape character 0, 9-bit codewords. Runs after
// every XID negotiation that left compression on and after a destructive
// break.
void v42bis_init_variables();
void v42bis_init_encode();
void v42bis_init_decode();
void v42bis_init_dict(std::uint16_t base);

// The most octets one character can add to an information field (a pending
// partial octet, two STEPUPs, a codeword and ETM, then the character and EID
// in transparent mode), and the most a flush adds.
inline constexpr std::uint16_t V42BIS_MAX_CHAR_OCTETS = 8;
inline constexpr std::uint16_t V42BIS_MAX_FLUSH_OCTETS = 6;

// Encodes characters into the information field `field`, which holds `length`
// octets and may hold `room` (N401): a character is taken only while it is
// sure to fit. Returns the number of characters taken; `length` grows by the
// octets written. With parity and 7 data bits each character passes
// x_parity first.
std::uint16_t v42bis_encode(const std::uint8_t* chars, std::uint16_t count, std::uint8_t* field,
                            std::uint16_t& length, std::uint16_t room);

// Called when the computer has stopped sending: in compressed mode sends the
// pending string and FLUSH, padded to an octet (at most
// V42BIS_MAX_FLUSH_OCTETS octets appended to `field`).
void v42bis_flush(std::uint8_t* field, std::uint16_t& length);

// Decodes received octets into `out`, which has room for `free` characters
// (the free space of the DTE transmit ring), octet by octet while more than 32
// of that room is left; octets of the room past those delivered may be
// overwritten. `delivered` gets the characters written. Returns the
// octets not consumed, which the caller keeps for later; on a decoding error
// the rest is discarded (result 0) and v42bis_DeError is set. With parity and
// 7 data bits the delivered characters have bit 7 cleared.
std::uint16_t v42bis_decode(const std::uint8_t* octets, std::uint16_t free, std::uint16_t count,
                            std::uint8_t* out, std::uint16_t& delivered);

}  // namespace modem
