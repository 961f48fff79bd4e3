// MNP class 5 compression, run inside MNP link-transfer frames when both
// modems offer it: run-length coding of repeated characters, then adaptive
// frequency coding in which each character is sent as a variable-length token
// for its current rank in a frequency-ordered table.
//
// A token is a 3-bit header n followed by n body bits (one body bit when n is
// 0); rank r has n = the position of its highest one bit (0 for ranks 0 and 1)
// and body = r - 2^n. Rank 255 is sent with eight body bits, seven ones and a
// zero, so that eleven ones never form a token: that pattern is the flush
// mark that pads a frame to an octet boundary.
//
// The tables live in the V.42bis dictionary arrays, which are idle while MNP
// runs: the transmit rank index (character -> rank) in `child`, the transmit
// {count, character} pairs by rank in `symbol`, the receive pairs in `parent`.
#pragma once

#include <array>
#include <cstdint>

namespace modem {

struct mnp5_token {
    std::uint8_t header;  // n
    std::uint8_t body;    // the body bits, left-aligned
};
extern const std::array<mnp5_token, 256> mnp5_token_table;

inline constexpr std::uint8_t MNP5_MAX_REPEAT = 250;  // repeats one count token carries
inline constexpr std::uint8_t MNP5_NO_RUN = 3;        // run-length state: no previous character

// Transmit state: run-length state (3 no previous character, 2 and 1 equal
// characters still to come before counting, 0 counting repeats), the run's
// character and repeats so far; the output octet being filled and the bit of
// it to fill next (0x80 first).
extern std::uint8_t mnp5_run_length_count;
extern std::uint8_t mnp5_run_length_match_char;
extern std::uint8_t mnp5_run_length_repeat_count;
extern std::uint8_t mnp5_tx_token_byte;
extern std::uint8_t mnp5_bitpos;

// Receive state: the same run-length states, the header and body being
// assembled.
extern std::uint8_t mnp5_rx_run_length_count;
extern std::uint8_t mnp5_rx_match_char;
extern std::uint8_t mnp5_rx_header;
extern std::uint8_t mnp5_rx_header_bits;
extern std::uint8_t mnp5_rx_body;
extern std::uint8_t mnp5_rx_body_bits;

// Both directions afresh: rank r holds character r with count 0, run-length
// states 3, bit positions 0x80, the header reader reset.
void mnp5_ad_frq_init();

// The most octets one character and the flush that may follow it add to an
// information field: a frame is filled while it holds no more than its size
// less this.
inline constexpr std::uint16_t MNP5_MAX_CHAR_AND_FLUSH_OCTETS = 5;

// One character from the computer: the run-length step, then the tokens it
// yields appended to `field` (which holds `length` octets).
void mnp5_encode(std::uint8_t c, std::uint8_t* field, std::uint16_t& length);
// Ends a frame: a pending repeat count, then the flush mark when the token
// stream is not octet-aligned; the run-length state returns to 3.
void mnp5_encode_flush(std::uint8_t* field, std::uint16_t& length);

// Decodes every token completed by one received octet into the DTE transmit
// ring (at most 256 characters; the caller makes sure of that room, and the
// write is checked all the same). Returns the number of characters delivered.
std::uint16_t mnp5_decode(std::uint8_t octet);
// A received frame has been decoded to its end: the encoder ended it on an
// octet boundary with the run-length state back at 3, so the decoder does
// the same.
void mnp5_decode_frame_end();

}  // namespace modem
