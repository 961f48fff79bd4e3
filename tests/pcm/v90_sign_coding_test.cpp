// The V.90 server's transmitter (sim) and the host's V.90 decoder checked
// against what V.90's description of the digital modem's encoder says, not
// only against each other.
//
// What the description gives, and what the worked values below are derived
// from by hand:
// - A data frame is six PCM symbols. Its first S = 6 - Sr bits (in line
//   order) are the sign input bits, the next K bits the magnitude input;
//   the modulus encoder takes R0 = the K bits as a number, least significant
//   bit first, and gives each position i the index R_i mod M_i of its point
//   (R_i+1 = R_i div M_i).
// - The signs are differentially coded so that the data does not depend on
//   the polarity of the line: with Sr = 0 each sign bit is the sign input
//   bit XOR the sign of the symbol before it (the chain runs on across
//   frames; before the first frame the sign is 0).
// - With Sr = 1 each frame has one redundant sign bit for spectral shaping:
//   the shaper chooses between two sign patterns for the frame which are
//   each other's complement (the frame and its negative), and the receiver
//   gets the same data whichever it chose.
// The server scrambles what it is given (1 + x^-18 + x^-23); the tests give
// it the bits that scramble to the line bits they want.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "controller/pcm/constellation.h"
#include "controller/pcm/pcm_decoder.h"
#include "controller/pcm/v90.h"
#include "sim/v90_server.h"

namespace {

using namespace modem;

constexpr int kPoints = 8;  // per position: codes 10, 20, ... 80
constexpr int kDrn = 1;

sim::V90Constellation constellation(int sr) {
    sim::V90Constellation c;
    c.sr = sr;
    c.drn = kDrn;
    for (auto& points : c.codes)
        for (int k = 0; k < kPoints; ++k) points.push_back(static_cast<std::uint8_t>(10 * (k + 1)));
    return c;
}

// The scrambler's input for the wanted line bits: in(t) = line(t) XOR
// line(t - 18) XOR line(t - 23), the line before the first bit all 0.
std::vector<std::uint8_t> scrambler_input(const std::vector<std::uint8_t>& line) {
    std::vector<std::uint8_t> in(line.size());
    for (std::size_t t = 0; t < line.size(); ++t)
        in[t] = static_cast<std::uint8_t>(line[t] ^ (t >= 18 ? line[t - 18] : 0) ^ (t >= 23 ? line[t - 23] : 0));
    return in;
}

// One frame's line bits: sign inputs, then K magnitude bits of r.
void put_frame(std::vector<std::uint8_t>& line, const std::vector<std::uint8_t>& signs, std::uint64_t r, int k) {
    line.insert(line.end(), signs.begin(), signs.end());
    for (int i = 0; i < k; ++i) line.push_back(static_cast<std::uint8_t>((r >> i) & 1));
}

// The host decoder's bits (before its descrambler) for PCM octets of the
// test constellation: the symbol is the point's index with the sign in
// bit 7.
std::vector<std::uint8_t> decode(int sr, const std::vector<std::uint8_t>& pcm) {
    VpcmRate = kDrn;
    cpcpt_value[718] = sr;
    for (auto& m : Vpcm_M_Level) m = kPoints;
    dp_init_vpcm_decoder();
    std::vector<std::uint8_t> symbols;
    for (std::uint8_t o : pcm) symbols.push_back(static_cast<std::uint8_t>((o & 0x80) | ((o & 0x7F) / 10 - 1)));
    std::vector<std::uint8_t> out(DP_PCM_WORK_SIZE);
    const std::uint16_t n = dp_demod_cnv(symbols.data(), static_cast<std::uint16_t>(symbols.size()), out.data());
    std::vector<std::uint8_t> bits;
    for (std::uint16_t i = 0; i < n; ++i)
        for (int b = 0; b < 8; ++b) bits.push_back(static_cast<std::uint8_t>((out[i] >> b) & 1));
    return bits;
}

constexpr std::uint8_t kNeg = 0x80;

TEST(V90SignCoding, WithoutRedundancyTheWorkedFramesComeOutAsDerivedByHand) {
    // K = 14 + drn + Sr = 15.
    // Frame 1: sign inputs 1 0 1 1 0 0; R0 = 1234 = octal 2322, so the
    // indexes are 2 2 3 2 0 0 (codes 30 30 40 30 10 10); the signs chain from
    // 0: s0 = 1^0 = 1, s1 = 0^1 = 1, s2 = 1^1 = 0, s3 = 1^0 = 1,
    // s4 = 0^1 = 1, s5 = 0^1 = 1.
    // Frame 2: sign inputs 0 0 0 0 0 1, R0 = 0 (all code 10); from the last
    // sign 1: s = 1 1 1 1 1 0.
    // Frame 3: sign inputs 1 1 1 1 1 1, R0 = 32767 (the top 15 bits): octal
    // 77777 gives indexes 7 7 7 7 7 0; signs alternate from 0: 1 0 1 0 1 0.
    std::vector<std::uint8_t> line;
    put_frame(line, {1, 0, 1, 1, 0, 0}, 1234, 15);
    put_frame(line, {0, 0, 0, 0, 0, 1}, 0, 15);
    put_frame(line, {1, 1, 1, 1, 1, 1}, 32767, 15);
    sim::V90DownstreamEncoder enc(constellation(0));
    ASSERT_EQ(enc.frame_bits(), 21);
    const std::vector<std::uint8_t> want = {
        kNeg | 30, kNeg | 30, 40,        kNeg | 30, kNeg | 10, kNeg | 10,  // frame 1
        kNeg | 10, kNeg | 10, kNeg | 10, kNeg | 10, kNeg | 10, 10,         // frame 2
        kNeg | 80, 80,        kNeg | 80, 80,        kNeg | 80, 10,         // frame 3
    };
    const auto pcm = enc.encode(scrambler_input(line));
    EXPECT_EQ(pcm, want);
    // The decoder hands on whole octets: 56 of the 63 bits.
    const auto bits = decode(0, want);
    ASSERT_EQ(bits.size(), 56u);
    EXPECT_TRUE(std::equal(bits.begin(), bits.end(), line.begin()))
        << "the host decoder recovers the line bits of the worked frames";
}

class V90SignCodingShaped : public ::testing::Test {
protected:
    // 40 frames of random line bits, K = 16.
    void SetUp() override {
        std::mt19937 rng(90);
        for (int f = 0; f < kFrames; ++f) {
            std::vector<std::uint8_t> signs(5);
            for (auto& s : signs) s = static_cast<std::uint8_t>(rng() & 1);
            put_frame(line, signs, rng() & 0xFFFF, 16);
        }
    }
    std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& choices) const {
        sim::V90DownstreamEncoder enc(constellation(1));
        enc.force_redundant_signs(choices);
        return enc.encode(scrambler_input(line));
    }

    static constexpr int kFrames = 40;
    std::vector<std::uint8_t> line;
};

TEST_F(V90SignCodingShaped, TheShapersChoiceNegatesItsFrameAndNeverChangesTheData) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> random_choice(kFrames);
    for (auto& c : random_choice) c = static_cast<std::uint8_t>(rng() & 1);
    const std::vector<std::vector<std::uint8_t>> choices = {
        std::vector<std::uint8_t>(kFrames, 0), std::vector<std::uint8_t>(kFrames, 1), random_choice, {}};
    const auto base = encode(choices[0]);
    ASSERT_EQ(base.size(), 6u * kFrames);
    for (std::size_t k = 0; k < choices.size(); ++k) {
        SCOPED_TRACE(k);
        const auto pcm = encode(choices[k]);
        for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i] & 0x7F, base[i] & 0x7F) << "magnitudes at " << i;
        EXPECT_EQ(decode(1, pcm), line);
    }

    // Two encodings that differ only in frame j's choice: frame j is negated
    // whole, the frames before it are the same.
    for (int j : {0, 1, 17, kFrames - 1}) {
        SCOPED_TRACE(j);
        std::vector<std::uint8_t> other = choices[0];
        other[static_cast<std::size_t>(j)] = 1;
        const auto pcm = encode(other);
        for (int i = 0; i < 6 * j; ++i) ASSERT_EQ(pcm[static_cast<std::size_t>(i)], base[static_cast<std::size_t>(i)]);
        for (int i = 6 * j; i < 6 * j + 6; ++i)
            EXPECT_EQ(pcm[static_cast<std::size_t>(i)], base[static_cast<std::size_t>(i)] ^ kNeg) << "symbol " << i;
    }
}

TEST_F(V90SignCodingShaped, ThePolarityOfTheLineDoesNotMatter) {
    auto pcm = encode({});
    for (auto& o : pcm) o ^= kNeg;
    const auto bits = decode(1, pcm);
    ASSERT_EQ(bits.size(), line.size());
    // The chains start from signs 0 at both ends, which the inversion does
    // not touch: the first two frames may differ, nothing after them.
    const std::size_t from = 2 * 21;
    EXPECT_TRUE(std::equal(bits.begin() + static_cast<std::ptrdiff_t>(from), bits.end(),
                           line.begin() + static_cast<std::ptrdiff_t>(from)));

    sim::V90DownstreamEncoder enc(constellation(0));
    std::vector<std::uint8_t> plain_line;
    std::mt19937 rng(3);
    for (int f = 0; f < 20; ++f) {
        std::vector<std::uint8_t> signs(6);
        for (auto& s : signs) s = static_cast<std::uint8_t>(rng() & 1);
        put_frame(plain_line, signs, rng() & 0x7FFF, 15);
    }
    auto unshaped = enc.encode(scrambler_input(plain_line));
    for (auto& o : unshaped) o ^= kNeg;
    const auto plain_bits = decode(0, unshaped);
    EXPECT_NE(plain_bits[0], plain_line[0]) << "only the first sign leans on the 0 before the frames";
    EXPECT_TRUE(std::equal(plain_bits.begin() + 1, plain_bits.end(), plain_line.begin() + 1));
}

}  // namespace
