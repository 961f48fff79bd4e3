// The sending side of the 56K downstream, written for the tests: HDLC and
// start-stop framing into a bit stream, the 1 + x^-5 + x^-23 scrambler, and
// the K56flex frame encoder (shell mapping of eight rings, Q and sign bits,
// robbed-bit positions) that the host decoder inverts.
#pragma once

#include <cstdint>
#include <vector>

#include "controller/datalink/rings.h"
#include "controller/pcm/k56flex.h"

namespace pcmtest {

using Bits = std::vector<std::uint8_t>;  // one bit per element, in line order

// What the deframers delivered into the DCE receive ring, read out.
inline std::vector<std::uint16_t> take_dce_rx() {
    std::vector<std::uint16_t> out;
    auto ring = modem::io_dce_rx_ring();
    modem::ring_get(ring, ring.used(), [&out](std::uint32_t, std::uint16_t e) { out.push_back(e); });
    modem::io_dce_rx_rptr.store(ring.r);
    return out;
}

inline void put_octet(Bits& bits, std::uint8_t octet) {
    for (int i = 0; i < 8; ++i) bits.push_back((octet >> i) & 1);
}

inline std::uint16_t fcs16(const std::vector<std::uint8_t>& octets) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t o : octets) {
        for (int i = 0; i < 8; ++i) {
            bool t = ((crc ^ (o >> i)) & 1) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1);
            if (t) crc ^= 0x8408;
        }
    }
    return static_cast<std::uint16_t>(~crc);
}

// One frame with its FCS (bad_fcs flips one FCS bit), zero-bit stuffed, and
// a closing flag; the opening flag is the caller's.
inline void put_hdlc_frame(Bits& bits, std::vector<std::uint8_t> octets, bool bad_fcs = false) {
    std::uint16_t fcs = fcs16(octets);
    if (bad_fcs) fcs ^= 0x0100;
    octets.push_back(static_cast<std::uint8_t>(fcs));
    octets.push_back(static_cast<std::uint8_t>(fcs >> 8));
    int ones = 0;
    for (std::uint8_t o : octets) {
        for (int i = 0; i < 8; ++i) {
            std::uint8_t b = (o >> i) & 1;
            bits.push_back(b);
            ones = b ? ones + 1 : 0;
            if (ones == 5) {
                bits.push_back(0);
                ones = 0;
            }
        }
    }
    put_octet(bits, 0x7E);
}

inline void put_chars(Bits& bits, const std::vector<std::uint8_t>& chars, int idle_between = 0) {
    for (std::uint8_t c : chars) {
        bits.push_back(0);
        put_octet(bits, c);
        bits.push_back(1);
        for (int i = 0; i < idle_between; ++i) bits.push_back(1);
    }
}

// Packs bits into octets least significant bit first; the last octet is
// filled up with fill bits.
inline std::vector<std::uint8_t> pack(const Bits& bits, std::uint8_t fill = 1) {
    std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < out.size() * 8; ++i) {
        std::uint8_t b = i < bits.size() ? bits[i] : fill;
        out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (b << (i % 8)));
    }
    return out;
}

// The scrambler matching a descrambler whose register starts at 0x1B2:
// s(t) = d(t) ^ s(t-5) ^ s(t-23).
class Scrambler {
public:
    std::uint8_t bit(std::uint8_t d) {
        std::uint8_t s = static_cast<std::uint8_t>(d ^ ((reg_ >> 18) & 1) ^ (reg_ & 1));
        reg_ = (reg_ >> 1) | (std::uint32_t{s} << 22);
        return s;
    }

private:
    std::uint32_t reg_ = 0x1B2;
};

// The K56flex sender for the parameters the decoder was set up with
// (dp_init_decoder): takes data bits, gives symbol bytes, eight per frame.
class K56Encoder {
public:
    // phase: the robbed-bit position of the first symbol.
    explicit K56Encoder(std::uint8_t phase) : phase_(phase) {
        for (int i = 0; i < 8; ++i) sign_free_[i] = modem::k56b_rx_rPatternArray[i];
        for (std::uint16_t g = 0; g < modem::k56b_M; ++g) inverse_[modem::k56b_ringDeorderPtr[g]] = g;
    }

    // Encodes whole frames while data bits remain; the last frame is filled
    // up with 1 bits (idle).
    std::vector<std::uint8_t> encode(const Bits& data) {
        std::vector<std::uint8_t> symbols;
        std::size_t at = 0;
        auto take = [&](int n) {
            std::uint32_t v = 0;
            for (int i = 0; i < n; ++i) {
                std::uint8_t d = at < data.size() ? data[at] : 1;
                ++at;
                v |= std::uint32_t{scrambler_.bit(d)} << i;
            }
            return v;
        };
        while (at < data.size()) encode_frame(take, symbols);
        return symbols;
    }

    // Pads to a whole number of 16-symbol blocks with idle frames.
    std::vector<std::uint8_t> encode_blocks(const Bits& data) {
        std::vector<std::uint8_t> s = encode(data);
        if (s.size() % 16 != 0) {
            std::vector<std::uint8_t> more = encode(Bits(1, 1));
            s.insert(s.end(), more.begin(), more.end());
        }
        return s;
    }

private:
    template <typename Take>
    void encode_frame(Take& take, std::vector<std::uint8_t>& symbols) {
        using namespace modem;
        std::uint16_t qbits[8];
        int Q = 0;
        std::uint8_t ph = phase_;
        for (int i = 0; i < 8; ++i) {
            std::uint16_t qb = k56b_q;
            if (RBS_pattern[ph] != 0 && k56b_MP24 > 2 && qb > 0) --qb;
            qbits[i] = qb;
            Q += (sign_free_[i] != 1 ? 1 : 0) + qb;
            ph = static_cast<std::uint8_t>((ph + 1) % 6);
        }
        int d = 0;
        if (B_frame_56k != 0 && k56b_K + Q > B_frame_56k) d = k56b_K + Q - B_frame_56k;
        std::uint32_t R = take(k56b_K - d) << d;
        std::uint32_t dataQ = take(Q);
        std::uint32_t rings[8];
        shell_map(R, rings);
        int pos = 0;
        for (int i = 0; i < 8; ++i) {
            std::uint8_t sign = 0;
            if (sign_free_[i] != 1) sign = (dataQ >> pos++) & 1;
            std::uint32_t q = (dataQ >> pos) & ((1u << qbits[i]) - 1);
            pos += qbits[i];
            std::uint32_t v = (std::uint32_t{inverse_[rings[i]]} << qbits[i]) | q;
            symbols.push_back(static_cast<std::uint8_t>((sign << 7) | (v & 0x7F)));
            phase_ = static_cast<std::uint8_t>((phase_ + 1) % 6);
        }
        if (k56b_r == 16) sign_free_[7] ^= 1;
    }

    static void pair(std::uint32_t p, std::uint32_t idx, std::uint32_t* a, std::uint32_t* b) {
        std::uint32_t M = modem::k56b_M;
        if (p < M - 1) {
            *a = idx;
            *b = p - idx;
        } else {
            *b = (M - 1) - idx;
            *a = p - *b;
        }
    }

    static void half(std::uint32_t S4, std::uint32_t R4, std::uint32_t* c) {
        using modem::g2;
        std::uint32_t A = 0;
        for (;; ++A) {
            std::uint32_t n = g2[A] * g2[S4 - A];
            if (R4 < n) break;
            R4 -= n;
        }
        pair(A, R4 % g2[A], &c[0], &c[1]);
        pair(S4 - A, R4 / g2[A], &c[2], &c[3]);
    }

    static void shell_map(std::uint32_t R, std::uint32_t* c) {
        using modem::g4;
        using modem::z8;
        std::uint32_t S8 = 0;
        while (z8[S8 + 1] <= R && S8 + 1 <= 8u * (modem::k56b_M - 1)) ++S8;
        std::uint32_t r = R - z8[S8];
        std::uint32_t S4a = 0;
        for (;; ++S4a) {
            std::uint32_t n = g4[S4a] * g4[S8 - S4a];
            if (r < n) break;
            r -= n;
        }
        half(S4a, r % g4[S4a], c);
        half(S8 - S4a, r / g4[S4a], c + 4);
    }

    Scrambler scrambler_;
    std::uint8_t phase_;
    std::uint16_t sign_free_[8];
    std::uint16_t inverse_[16] = {};
};

}  // namespace pcmtest
