// V.90 downstream transmitter.
#include "sim/v90_server.h"

#include <cmath>
#include <cstdlib>

namespace sim {

V90DownstreamEncoder::V90DownstreamEncoder(const V90Constellation& c) : c_(c) {}

// The downstream scrambler: 1 + x^-18 + x^-23, self-synchronising.
std::uint8_t V90DownstreamEncoder::scramble(std::uint8_t bit) {
    std::uint8_t out = static_cast<std::uint8_t>((bit ^ (scrambler_ >> 17) ^ (scrambler_ >> 22)) & 1);
    scrambler_ = ((scrambler_ << 1) | out) & 0x7FFFFF;
    return out;
}

std::vector<std::uint8_t> V90DownstreamEncoder::encode(const std::vector<std::uint8_t>& bits) {
    for (std::uint8_t b : bits) pending_.push_back(scramble(b & 1));
    std::vector<std::uint8_t> out;
    const auto n = static_cast<std::size_t>(frame_bits());
    std::size_t at = 0;
    for (; at + n <= pending_.size(); at += n) frame(pending_.data() + at, out);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

void V90DownstreamEncoder::frame(const std::uint8_t* bits, std::vector<std::uint8_t>& out) {
    // The sign bits come first in the frame, then the K magnitude bits,
    // each field least significant bit first.
    const int s = sign_bits();
    std::uint8_t u[6] = {};
    for (int i = 0; i < s; ++i) u[i] = bits[i];
    std::uint64_t r = 0;  // K is at most 14 + 22 + 1 bits
    for (int i = magnitude_bits() - 1; i >= 0; --i) r = (r << 1) | bits[s + i];

    // Modulus encoding: K_i = R_i mod M_i, R_i+1 = R_i div M_i.
    std::uint8_t code[6];
    for (int i = 0; i < 6; ++i) {
        const auto& points = c_.codes[static_cast<std::size_t>(i)];
        const auto m = static_cast<unsigned>(points.size());
        code[i] = points[static_cast<std::size_t>(r % m)];
        r /= m;
    }

    std::uint8_t sign[6];
    if (c_.sr == 0) {
        // Each sign is the previous symbol's sign changed by its data bit.
        std::uint8_t previous = last_sign_[5];
        for (int i = 0; i < 6; ++i) previous = sign[i] = static_cast<std::uint8_t>(u[i] ^ previous);
    } else {
        // Five data bits: those of the odd positions run through a parity
        // chain, the even ones pass; the first sign is the redundant one, and
        // its choice sets the pattern the others are changed by relative to
        // the previous frame.
        static constexpr std::uint8_t kPattern[4][6] = {
            {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 0}, {0, 1, 0, 1, 0, 1}};
        std::uint8_t t[6] = {};
        t[1] = static_cast<std::uint8_t>(u[0] ^ parity_);
        t[2] = u[1];
        t[3] = static_cast<std::uint8_t>(u[2] ^ t[1]);
        t[4] = u[3];
        t[5] = static_cast<std::uint8_t>(u[4] ^ t[3]);
        parity_ = t[5];
        // Spectral shaping, simply: of the two frames the redundant bit
        // allows, send the one that keeps the running sum nearer zero.
        std::int64_t best = 0;
        int first = 0, last = 1;
        if (!forced_.empty()) {
            first = last = forced_.front() & 1;
            forced_.pop_front();
        }
        for (int s0 = first; s0 <= last; ++s0) {
            std::uint8_t trial[6];
            trial[0] = static_cast<std::uint8_t>(s0);
            const int row = 2 * last_sign_[0] + s0;
            for (int j = 1; j < 6; ++j) trial[j] = static_cast<std::uint8_t>(t[j] ^ last_sign_[j] ^ kPattern[row][j]);
            std::int64_t sum = running_;
            for (int j = 0; j < 6; ++j) sum += trial[j] != 0 ? code[j] : -code[j];
            if (s0 == first || std::abs(sum) < std::abs(best)) {
                best = sum;
                for (int j = 0; j < 6; ++j) sign[j] = trial[j];
            }
        }
        running_ = best;
    }
    for (int i = 0; i < 6; ++i) {
        last_sign_[i] = sign[i];
        out.push_back(static_cast<std::uint8_t>((sign[i] << 7) | code[i]));
    }
}

std::uint8_t slice_symbol(const std::uint16_t* table, double level, bool negative) {
    const int m = table[0] + 1;
    int best = 0;
    for (int j = 1; j < m; ++j)
        if (std::fabs(table[2 + j] - level) < std::fabs(table[2 + best] - level)) best = j;
    return static_cast<std::uint8_t>((negative ? 0x80 : 0) | best);
}

}  // namespace sim
