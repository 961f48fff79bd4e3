// MNP 5: the token stream the encoder writes, round trips through the
// decoder across frames, and the decoder on random input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "controller/core/regs.h"
#include "controller/datalink/mnp5.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v42bis.h"
#include "tests/datalink/dsp_line.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int FLUSH_MARK = -1;

// The ranks of a token stream, read bit by bit: 3 header bits n, then one
// body bit for n = 0, n bits for n = 1-6, and for n = 7 seven bits and an
// eighth after seven ones (0: rank 255, 1: the flush mark, which ends the
// octet).
std::vector<int> ranks_of(const Bytes& octets) {
    std::vector<int> ranks;
    std::size_t bit = 0;
    const std::size_t bits = octets.size() * 8;
    auto take = [&](int n) {
        int v = 0;
        for (int i = 0; i < n; ++i, ++bit) v = v << 1 | ((octets[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    };
    while (bit + 4 <= bits) {
        int n = take(3);
        if (n == 0) {
            ranks.push_back(take(1));
        } else if (n < 7) {
            ranks.push_back((1 << n) + take(n));
        } else {
            int body = take(7);
            if (body != 0x7F) {
                ranks.push_back(128 + body);
            } else if (take(1) == 0) {
                ranks.push_back(255);
            } else {
                ranks.push_back(FLUSH_MARK);
                bit = (bit + 7) / 8 * 8;
            }
        }
    }
    return ranks;
}

class Mnp5 : public datalink::DataLinkTest {
protected:
    void SetUp() override {
        DataLinkTest::SetUp();
        mnp5_ad_frq_init();
    }

    // One frame's worth of characters encoded and flushed.
    static Bytes encode(const std::string& text) {
        Bytes field(300);
        std::uint16_t length = 0;
        for (char c : text) mnp5_encode(static_cast<std::uint8_t>(c), field.data(), length);
        mnp5_encode_flush(field.data(), length);
        field.resize(length);
        return field;
    }

    // What the decoder delivered into the DTE transmit ring.
    static Bytes delivered() {
        Bytes out;
        auto ring = io_dte_tx_ring();
        ring_get(ring, ring.used(), [&out](std::uint32_t, std::uint8_t b) { out.push_back(b); });
        io_dte_tx_rptr = ring.r;
        return out;
    }

    // Frames filled as a link-transfer frame is: characters while the field
    // holds no more than `max` less the worst case of a character and the
    // flush, then the flush. Each frame is decoded; the whole comes back.
    Bytes round_trip(const Bytes& data, std::uint16_t max) {
        Bytes back;
        std::size_t next = 0;
        while (next < data.size()) {
            std::uint8_t field[256];
            std::uint16_t length = 0;
            while (next < data.size() && length + MNP5_MAX_CHAR_AND_FLUSH_OCTETS <= max)
                mnp5_encode(data[next++], field, length);
            mnp5_encode_flush(field, length);
            EXPECT_LE(length, max);
            for (std::uint16_t i = 0; i < length; ++i) {
                mnp5_decode(field[i]);
                Bytes d = delivered();
                back.insert(back.end(), d.begin(), d.end());
            }
            mnp5_decode_frame_end();
            octets += length;
        }
        return back;
    }

    std::size_t octets = 0;
};

TEST_F(Mnp5, TokenTable) {
    const struct {
        int rank;
        std::uint8_t header, body;
    } cases[] = {{0, 0, 0x00}, {1, 0, 0x80}, {2, 1, 0x00}, {3, 1, 0x80}, {5, 2, 0x40},
                 {65, 6, 0x04}, {127, 6, 0xFC}, {128, 7, 0x00}, {254, 7, 0xFC}, {255, 7, 0xFE}};
    for (const auto& c : cases) {
        EXPECT_EQ(mnp5_token_table[c.rank].header, c.header) << c.rank;
        EXPECT_EQ(mnp5_token_table[c.rank].body, c.body) << c.rank;
    }
}

TEST_F(Mnp5, RunLengthAndRanksOfTheTokens) {
    const struct {
        const char* name;
        std::string text;
        std::vector<int> ranks;
    } cases[] = {
        // A starts at rank 65 and climbs to the top at once; B, behind it,
        // keeps rank 66.
        {"four A then B", "AAAAB", {65, 0, 0, 1, 66, FLUSH_MARK}},
        {"three A then B: a count of 0", "AAAB", {65, 0, 0, 0, 66, FLUSH_MARK}},
        {"300 A: a count of 250, then afresh", std::string(300, 'A'), {65, 0, 0, 250, 0, 0, 0, 44, FLUSH_MARK}},
        {"a pending count ends the frame", "AAAAAA", {65, 0, 0, 3, FLUSH_MARK}},
        // 9 + 7 bits: octet-aligned, no flush mark.
        {"aligned tokens", "A\x10", {65, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mnp5_ad_frq_init();
        EXPECT_EQ(ranks_of(encode(c.text)), c.ranks);
        EXPECT_EQ(mnp5_run_length_count, MNP5_NO_RUN);
    }
    // 0x41 on an untouched table: header 6 (110), body 000001, then the
    // flush mark of eleven ones and one-bit padding.
    mnp5_ad_frq_init();
    EXPECT_EQ(encode("A"), (Bytes{0xC0, 0xFF, 0xFF}));
}

TEST_F(Mnp5, CountsHalveAtTheTopAndKeepTheirOrder) {
    std::string text;
    for (int i = 0; i < 255; ++i) text += "AB";
    text.pop_back();  // 255 A, 254 B
    Bytes coded = encode(text);
    EXPECT_EQ(symbol[0], 127);
    EXPECT_EQ(symbol[1], 'A');
    EXPECT_EQ(symbol[2], 127);
    EXPECT_EQ(symbol[3], 'B');
    EXPECT_EQ(symbol[4], 0);
    EXPECT_EQ(child[std::uint8_t{'A'}], 0);
    EXPECT_EQ(child[std::uint8_t{'B'}], 1);
    for (int r = 0; r < 256; ++r) EXPECT_EQ(child[symbol[2 * r + 1]], r);
    for (std::uint8_t octet : coded) mnp5_decode(octet);
    Bytes back = delivered();
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
    EXPECT_EQ(parent[0], 127);
    EXPECT_EQ(parent[2], 127);
}

TEST_F(Mnp5, RoundTripsAcrossFrames) {
    std::mt19937 gen(5);
    Bytes runs;
    while (runs.size() < 40000) runs.insert(runs.end(), gen() % 700, static_cast<std::uint8_t>(gen() % 4));
    std::string prose;
    while (prose.size() < 40000) prose += "Line noise is the MNP link's business; the tables are ours.\r\n";
    const struct {
        const char* name;
        Bytes data;
        std::uint16_t max;
        double ratio;  // most coded octets per character
    } cases[] = {
        {"incompressible", datalink::random_bytes(40000, 3), 250, 1.15},
        {"run-heavy", runs, 250, 0.05},
        {"text", Bytes(prose.begin(), prose.end()), 64, 0.7},
        {"small frames", datalink::random_bytes(5000, 4), 64, 1.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mnp5_ad_frq_init();
        octets = 0;
        EXPECT_TRUE(round_trip(c.data, c.max) == c.data);
        EXPECT_LT(static_cast<double>(octets), c.ratio * static_cast<double>(c.data.size()));
    }
}

TEST_F(Mnp5, AFrameEndingOnAnOctetBoundaryRestartsTheRunAtBothEnds) {
    // The first frame's tokens fill two octets exactly, so it carries no
    // flush mark; its last character begins a run that the next frame does
    // not continue.
    Bytes first = encode("A\x10");
    ASSERT_EQ(first.size(), 2u);
    Bytes second = encode("\x10\x10\x10\x10" "B");
    for (std::uint8_t octet : first) mnp5_decode(octet);
    mnp5_decode_frame_end();
    for (std::uint8_t octet : second) mnp5_decode(octet);
    EXPECT_EQ(delivered(), (Bytes{'A', 0x10, 0x10, 0x10, 0x10, 0x10, 'B'}));
}

TEST_F(Mnp5, ParityWithSevenDataBitsClearsBit7OfWhatIsDelivered) {
    S[19] = 2;
    S[13] = 7;
    Bytes coded = encode("\xC1\xC2");
    for (std::uint8_t octet : coded) mnp5_decode(octet);
    EXPECT_EQ(delivered(), (Bytes{0x41, 0x42}));
}

TEST_F(Mnp5, DecoderTakesAnyInput) {
    std::mt19937 gen(9);
    std::uint32_t lost = io_dte_tx_lost;
    for (int round = 0; round < 20; ++round) {
        mnp5_ad_frq_init();
        Bytes noise = datalink::random_bytes(20000, static_cast<unsigned>(round));
        for (std::uint8_t octet : noise) {
            std::uint16_t n = mnp5_decode(octet);
            EXPECT_LE(n, 256);
            delivered();
            if (gen() % 200 == 0) mnp5_decode_frame_end();
        }
        // The receive table stays a permutation of the 256 characters.
        std::vector<int> seen(256);
        for (int r = 0; r < 256; ++r) ++seen[parent[2 * r + 1]];
        for (int c = 0; c < 256; ++c) ASSERT_EQ(seen[c], 1);
    }
    EXPECT_EQ(io_dte_tx_lost, lost);
}

}  // namespace
