// The V.90 downstream decoder against a test-side encoder: mixed-radix
// magnitude coding over six moduli, sign coding with and without the
// redundant shaping bit, frame carry-over between passes and the
// self-synchronising descrambler.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "controller/pcm/constellation.h"
#include "controller/pcm/pcm_decoder.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/v90.h"

namespace {

using namespace modem;

// Encoder of the frames the decoder expects: per frame the sign field and
// then K magnitude bits, taken from a bit stream least significant bit first.
class FrameEncoder {
public:
    explicit FrameEncoder(int sr) : sr_(sr) {}

    // Six symbols for one frame carrying sign field u and magnitude d.
    std::vector<std::uint8_t> frame(std::uint8_t u, std::uint64_t d, std::mt19937& rng) {
        std::uint8_t s[6];
        if (sr_ == 0) {
            s[0] = static_cast<std::uint8_t>((u & 1) ^ prev_[5]);
            for (int k = 1; k < 6; ++k) s[k] = static_cast<std::uint8_t>(((u >> k) & 1) ^ s[k - 1]);
        } else {
            static constexpr std::uint8_t pattern[4][6] = {
                {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 0}, {0, 1, 0, 1, 0, 1}};
            std::uint8_t t[6];
            t[1] = static_cast<std::uint8_t>((u & 1) ^ ppj_);
            t[2] = (u >> 1) & 1;
            t[3] = static_cast<std::uint8_t>(((u >> 2) & 1) ^ t[1]);
            t[4] = (u >> 3) & 1;
            t[5] = static_cast<std::uint8_t>(((u >> 4) & 1) ^ t[3]);
            ppj_ = t[5];
            // The first sign is free: the shaper's choice.
            s[0] = static_cast<std::uint8_t>(rng() & 1);
            int row = 2 * prev_[0] + s[0];
            for (int j = 1; j < 6; ++j) s[j] = static_cast<std::uint8_t>(t[j] ^ prev_[j] ^ pattern[row][j]);
        }
        std::vector<std::uint8_t> y(6);
        for (int i = 0; i < 6; ++i) {
            y[i] = static_cast<std::uint8_t>((d % Vpcm_M_Level[i]) | (s[i] << 7));
            d /= Vpcm_M_Level[i];
            prev_[i] = s[i];
        }
        return y;
    }

private:
    int sr_;
    std::uint8_t prev_[6] = {};
    std::uint8_t ppj_ = 0;
};

struct Bits {
    std::vector<std::uint8_t> bytes;
    int n = 0;
    void put(std::uint64_t v, int count) {
        for (int i = 0; i < count; ++i, ++n) {
            if (n % 8 == 0) bytes.push_back(0);
            bytes.back() = static_cast<std::uint8_t>(bytes.back() | (((v >> i) & 1) << (n % 8)));
        }
    }
};

void set_up(std::uint16_t rate, int sr, std::uint16_t m) {
    VpcmRate = rate;
    cpcpt_value[718] = sr;
    for (auto& level : Vpcm_M_Level) level = m;
    ppj1_5 = 1;  // left over from an earlier call: the start clears it
    dp_init_vpcm_decoder();
}

// Frames from random data; returns the symbols and the expected octets.
void make_frames(int frames, int sr, std::vector<std::uint8_t>& symbols, Bits& expect, std::uint32_t seed) {
    std::mt19937 rng(seed);
    FrameEncoder enc(sr);
    int k = vpcm_rx_K_size;
    for (int f = 0; f < frames; ++f) {
        std::uint8_t u = static_cast<std::uint8_t>(rng() & ((1u << (6 - sr)) - 1));
        std::uint64_t d = ((static_cast<std::uint64_t>(rng()) << 32) | rng()) & ((std::uint64_t{1} << k) - 1);
        auto y = enc.frame(u, d, rng);
        symbols.insert(symbols.end(), y.begin(), y.end());
        expect.put(u, 6 - sr);
        expect.put(d, k);
    }
}

TEST(V90Decoder, RoundTripOverRatesSignCodingsAndWideModuli) {
    struct Case {
        std::uint16_t rate;
        int sr;
        std::uint16_t m;
    };
    // The top rate with 91 points per position needs place values beyond
    // 32 bits (91^5 > 2^32) and takes five magnitude bits from the high half.
    const Case cases[] = {{1, 1, 7}, {6, 0, 11}, {14, 1, 32}, {18, 0, 41}, {22, 1, 91}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        set_up(c.rate, c.sr, c.m);
        EXPECT_EQ(num_sign_bits, 6 - c.sr);
        EXPECT_EQ(vpcm_rx_K_size, c.rate + c.sr + 14);
        std::vector<std::uint8_t> symbols;
        Bits expect;
        make_frames(40, c.sr, symbols, expect, c.rate);
        std::vector<std::uint8_t> out(DP_PCM_WORK_SIZE);
        std::uint16_t b = dp_demod_cnv(symbols.data(), static_cast<std::uint16_t>(symbols.size()), out.data());
        ASSERT_EQ(b, expect.n / 8);
        out.resize(b);
        expect.bytes.resize(b);
        EXPECT_EQ(out, expect.bytes);
    }
}

TEST(V90Decoder, IncompleteFrameCarriesOverToTheNextPass) {
    set_up(10, 1, 18);
    std::vector<std::uint8_t> symbols;
    Bits expect;
    make_frames(6, 1, symbols, expect, 7);  // 36 symbols
    std::vector<std::uint8_t> out(DP_PCM_WORK_SIZE);
    std::uint16_t b = dp_demod_cnv(symbols.data(), 16, out.data());
    EXPECT_EQ(old_K_bytes_num, 4);
    b = static_cast<std::uint16_t>(b + dp_demod_cnv(symbols.data() + 16, 16, out.data() + b));
    EXPECT_EQ(old_K_bytes_num, 2);
    b = static_cast<std::uint16_t>(b + dp_demod_cnv(symbols.data() + 32, 1, out.data() + b));
    EXPECT_EQ(old_K_bytes_num, 3) << "a pass too short to complete a frame keeps collecting";
    b = static_cast<std::uint16_t>(b + dp_demod_cnv(symbols.data() + 33, 3, out.data() + b));
    EXPECT_EQ(old_K_bytes_num, 0);
    out.resize(b);
    expect.bytes.resize(b);
    EXPECT_EQ(out, expect.bytes);
}

TEST(V90Decoder, DescramblerUndoesTheScramblerInWordsAndAnOddByte) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> plain(33), line;
    for (auto& p : plain) p = static_cast<std::uint8_t>(rng());
    std::uint32_t reg = 0x1B2;  // the last 23 line bits, oldest in bit 0
    for (std::uint8_t p : plain) {
        std::uint8_t o = 0;
        for (int i = 0; i < 8; ++i) {
            std::uint32_t bit = ((p >> i) & 1) ^ (reg & 1) ^ ((reg >> 5) & 1);
            o = static_cast<std::uint8_t>(o | (bit << i));
            reg = (reg >> 1) | (bit << 22);
        }
        line.push_back(o);
    }
    descramLong = 0x1B2;
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
        auto w = descramword_pcm(static_cast<std::uint16_t>(line[i] | (line[i + 1] << 8)));
        got.push_back(static_cast<std::uint8_t>(w));
        got.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    got.push_back(descrambyte_pcm(line.back()));
    EXPECT_EQ(got, plain);
}

TEST(V90Decoder, PassDrainsTheRingAcrossItsEnd) {
    set_up(10, 1, 16);
    io_init_pdm();
    io_pdm_rx_rptr = io_pdm_rx_eptr - 32;
    io_pdm_rx_wptr = io_pdm_rx_sptr + 48;
    dp_vpcm_decoder();
    EXPECT_EQ(io_pdm_rx_rptr, io_pdm_rx_wptr.load());
    EXPECT_EQ(old_K_bytes_num, 80 % 6);
    dp_vpcm_decoder();  // empty ring: nothing happens
    EXPECT_EQ(old_K_bytes_num, 80 % 6);
}

}  // namespace
