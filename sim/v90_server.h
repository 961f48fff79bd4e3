// The downstream transmitter of a V.90 digital modem (the server side of a
// V.90 call): the data bits are scrambled, cut into data frames of six PCM
// symbols, the magnitude bits of a frame modulus-encoded over the six
// positions' point counts and the sign bits coded, with one redundant sign
// bit per frame left to spectral shaping when Sr is 1.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

// The constellation the analogue modem designed and sent to the server.
struct V90Constellation {
    int sr = 1;   // redundant sign bits per frame (0 or 1)
    int drn = 0;  // data rate index: 20 + drn bits per frame
    // Per frame position, the PCM code indexes (0-127) of its points in
    // increasing order.
    std::array<std::vector<std::uint8_t>, 6> codes;
};

class V90DownstreamEncoder {
public:
    explicit V90DownstreamEncoder(const V90Constellation& c);

    int sign_bits() const { return 6 - c_.sr; }
    int magnitude_bits() const { return 14 + c_.drn + c_.sr; }
    int frame_bits() const { return sign_bits() + magnitude_bits(); }

    // Takes data bits (0 or 1, in line order) and returns the PCM octets
    // (bit 7 the sign, bits 0-6 the code index) of every frame completed;
    // bits short of a frame wait for the next call.
    std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& bits);

    // With Sr 1: the first sign of the next frames, one per frame, in place
    // of the shaper's choice (a test takes the shaper's freedom this way).
    void force_redundant_signs(const std::vector<std::uint8_t>& choices) {
        forced_.insert(forced_.end(), choices.begin(), choices.end());
    }

private:
    std::uint8_t scramble(std::uint8_t bit);
    void frame(const std::uint8_t* bits, std::vector<std::uint8_t>& out);

    V90Constellation c_;
    std::uint32_t scrambler_ = 0;  // the last 23 line bits, the newest in bit 0
    std::vector<std::uint8_t> pending_;
    std::uint8_t last_sign_[6] = {};
    std::uint8_t parity_ = 0;    // the odd-position sign chain across frames (Sr = 1)
    std::int64_t running_ = 0;   // the shaper's running sum of the signed code indexes
    std::deque<std::uint8_t> forced_;
};

// The symbol the DSP reports for a received level at a position: bit 7 the
// polarity, bits 0-6 the index of the nearest level of the position's slicer
// table (M - 1, bit count, then the M levels in increasing order).
std::uint8_t slice_symbol(const std::uint16_t* slicer_table, double level, bool negative);

}  // namespace sim
