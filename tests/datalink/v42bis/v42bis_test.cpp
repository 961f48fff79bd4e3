// V.42bis encoder and decoder on their own: parameters, mode switching,
// escapes, flushing, decoder faults and robustness against damaged input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "controller/core/regs.h"
#include "testkit/v42bis_fixtures.h"

namespace {

using v42::Bytes;
using namespace modem;

// Codewords packed least significant bit first, as the encoder packs them.
struct Bits {
    Bytes out;
    std::uint32_t acc = 0;
    int n = 0;

    Bits& put(std::uint32_t value, int width) {
        acc |= value << n;
        n += width;
        for (; n >= 8; n -= 8, acc >>= 8) out.push_back(static_cast<std::uint8_t>(acc));
        return *this;
    }
    Bits& octet(std::uint8_t o) { return put(o, 8); }
    Bits& pad() {
        if (n != 0) out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        n = 0;
        return *this;
    }
};

constexpr std::uint16_t one_char(std::uint8_t c) { return static_cast<std::uint16_t>(V42BIS_N6 + c); }

Bytes text_or(std::size_t n) {
    Bytes t = v42::english_text();
    if (t.empty()) t = v42::escape_dense(Bytes{'t', 'h', 'e', ' ', 'c', 'a', 't', ' '}, n, 1);
    return t;
}

TEST(V42bisParameters, CodewordSizeFollowsDictionarySize) {
    struct Case {
        std::uint16_t n2;
        std::uint8_t n1;
    } cases[] = {{512, 9}, {513, 10}, {1000, 10}, {1024, 10}, {2048, 11}};
    for (auto c : cases) {
        v42::start(c.n2, 32);
        EXPECT_EQ(v42bis_N1, c.n1) << "N2 " << c.n2;
    }
}

// With N2 = 512 no STEPUP is ever sent; with 2048 the codewords grow to 11
// bits on both sides.
TEST(V42bisParameters, CodewordsGrowToN1Only) {
    Bytes t = text_or(40000);
    for (std::uint16_t n2 : {512, 2048}) {
        v42::start(n2, 32);
        v42::Sender tx;
        tx.send(t.data(), t.size());
        tx.flush();
        Bytes got;
        ASSERT_TRUE(v42::receive(tx.stream(), got));
        EXPECT_TRUE(got == t);
        EXPECT_EQ(v42bis_EnC2, v42bis_N1) << "N2 " << n2;
        EXPECT_EQ(v42bis_DeC2, v42bis_N1) << "N2 " << n2;
    }
}

// 200 identical characters: transparent until the first test after the 64th
// character finds compression better; ECM (escape character 0, then 0x00)
// goes into the data and compressed mode holds to the end.
TEST(V42bisModes, IdenticalCharactersSwitchToCompressedOnce) {
    v42::start(2048, 32);
    Bytes a(200, 'A');
    v42::Sender tx;
    tx.send(a.data(), a.size());
    tx.flush();
    Bytes s = tx.stream();
    ASSERT_GE(s.size(), 66u);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 64), Bytes(64, 'A'));
    EXPECT_EQ(s[64], 0x00);
    EXPECT_EQ(s[65], 0x00);
    EXPECT_EQ(v42bis_EnTransparent, 0);
    Bytes got;
    ASSERT_TRUE(v42::receive(s, got));
    EXPECT_EQ(got, a);
    EXPECT_EQ(v42bis_DeTransparent, 0);
}

// The escape character starts at 0: a leading 0x00 goes out as 0x00 EID, and
// the escape character becomes 51 on both sides.
TEST(V42bisModes, EscapeCharacterIsDoubledWithEidAndAdvances) {
    v42::start(2048, 32);
    Bytes data = {0x00, 'a', 51, 'b'};
    v42::Sender tx;
    tx.send(data.data(), data.size());
    EXPECT_EQ(tx.stream(), (Bytes{0x00, 0x01, 'a', 51, 0x01, 'b'}));
    EXPECT_EQ(v42bis_EnEscChar, 102);
    Bytes got;
    ASSERT_TRUE(v42::receive(tx.stream(), got));
    EXPECT_EQ(got, data);
    EXPECT_EQ(v42bis_DeEscChar, 102);

    // RESET (escape character, 0x02) restarts the decoder in the middle of a frame.
    got.clear();
    ASSERT_TRUE(v42::receive(Bytes{'c', 102, 0x02, 'd', 0x00, 0x01}, got));
    EXPECT_EQ(got, (Bytes{'c', 'd', 0x00}));
    EXPECT_EQ(v42bis_DeEscChar, 51);
}

// When the computer stops sending, the flush sends the pending string and
// FLUSH in a frame of its own, so that the far end has every character.
TEST(V42bisModes, FlushCompletesThePendingString) {
    v42::start(2048, 32);
    Bytes a(200, 'A');
    v42::Sender tx;
    tx.send(a.data(), a.size());
    Bytes got;
    ASSERT_TRUE(v42::receive(tx.stream(), got));
    EXPECT_LT(got.size(), a.size());
    std::size_t frames = tx.frames.size();
    tx.flush();
    ASSERT_EQ(tx.frames.size(), frames + 1);
    ASSERT_TRUE(v42::receive(tx.frames.back(), got));
    EXPECT_EQ(got, a);
    // A second flush without new data adds nothing.
    tx.flush();
    EXPECT_EQ(tx.frames.size(), frames + 1);
}

// A FLUSH followed by ETM before the next codeword: the character after the
// flush ends the flushed string even where the dictionary could extend it,
// and the decoder, now in transparent mode, must end it there too.
TEST(V42bisModes, FlushThenTransparentKeepsDictionariesInStep) {
    v42::Sender tx;
    Bytes sent = v42::flush_then_transparent(tx, text_or(20000));
    ASSERT_FALSE(sent.empty());
    Bytes got;
    ASSERT_TRUE(v42::receive(tx.stream(), got));
    EXPECT_TRUE(got == sent);
}

// Our encoder into our decoder with both directions compressed (the decoder's
// dictionary in the upper half of the arrays), and one direction only (both
// at the start of the arrays, used one after the other).
TEST(V42bisRoundTrip, EncoderAndDecoderAgree) {
    Bytes t = text_or(60000);
    Bytes inputs[] = {t, v42::escape_dense(t, 40000, 3), v42::random_bytes(20000, 5)};
    for (std::uint8_t p0 : {3, 2}) {
        for (std::uint16_t n2 : {512, 1024, 2048}) {
            for (const Bytes& data : inputs) {
                SCOPED_TRACE("P0 " + std::to_string(p0) + " N2 " + std::to_string(n2));
                v42::start(n2, 20, p0 == 3 ? 3 : 1);
                v42::Sender tx;
                tx.send(data.data(), data.size());
                tx.flush();
                EXPECT_FALSE(tx.oversize);
                if (p0 != 3) v42::start(n2, 20, p0);
                Bytes got;
                ASSERT_TRUE(v42::receive(tx.stream(), got));
                EXPECT_TRUE(got == data);
            }
        }
    }
}

// Escape characters late in long strings: each block is "abcdefghijk" and
// then the escape character of the moment (which advances by 51, so the
// blocks come back every 256), and the strings sent come to hold it at every
// place. Decoded an octet at a time, the decoder's escape character is after
// every step the one that follows from the characters delivered so far.
TEST(V42bisRoundTrip, DecoderFollowsTheEscapeCharacterThroughLongStrings) {
    constexpr std::uint8_t step = 51;
    Bytes data;
    std::uint8_t esc = 0;
    for (int block = 0; block < 12 * 256; ++block) {
        for (char c : std::string("abcdefghijk")) data.push_back(static_cast<std::uint8_t>(c));
        data.push_back(esc);
        for (std::size_t i = data.size() - 12; i < data.size(); ++i)
            if (data[i] == esc) esc = static_cast<std::uint8_t>(esc + step);
    }
    Bytes tail = v42::random_bytes(3000, 11);
    data.insert(data.end(), tail.begin(), tail.end());
    for (std::uint8_t n7 : {32, 11}) {
        SCOPED_TRACE("N7 " + std::to_string(n7));
        v42::start(2048, n7);
        v42::Sender tx;
        tx.send(data.data(), data.size());
        tx.flush();
        ASSERT_EQ(v42bis_EnTransparent, 1);
        Bytes s = tx.stream();
        Bytes got;
        std::uint8_t expected = 0;
        std::uint8_t out[4095];
        for (std::size_t pos = 0; pos < s.size(); ++pos) {
            std::uint16_t delivered = 0;
            ASSERT_EQ(v42bis_decode(&s[pos], sizeof out, 1, out, delivered), 0);
            ASSERT_EQ(v42bis_DeError, 0);
            for (std::uint16_t i = 0; i < delivered; ++i) {
                got.push_back(out[i]);
                if (out[i] == expected) expected = static_cast<std::uint8_t>(expected + step);
            }
            ASSERT_EQ(v42bis_DeEscChar, expected) << "after " << got.size() << " characters";
        }
        EXPECT_TRUE(got == data);
    }
}

// The decoder stops while 32 or fewer characters of room are left and goes on
// with the octets it left over.
TEST(V42bisRoundTrip, DecoderWaitsForRoom) {
    Bytes t = text_or(30000);
    v42::start(1024, 32);
    v42::Sender tx;
    tx.send(t.data(), t.size());
    tx.flush();
    Bytes s = tx.stream();
    Bytes got;
    std::uint8_t out[40];
    std::size_t pos = 0;
    std::mt19937 gen(2);
    while (pos < s.size()) {
        std::uint16_t free = static_cast<std::uint16_t>(33 + gen() % 8);
        std::uint16_t count = static_cast<std::uint16_t>(std::min<std::size_t>(s.size() - pos, 128));
        std::uint16_t delivered = 0;
        std::uint16_t left = v42bis_decode(&s[pos], free, count, out, delivered);
        ASSERT_LE(delivered, free);
        ASSERT_LT(left, count);
        got.insert(got.end(), out, out + delivered);
        pos += count - left;
    }
    ASSERT_EQ(v42bis_DeError, 0);
    EXPECT_TRUE(got == t);
    std::uint16_t delivered = 7;
    EXPECT_EQ(v42bis_decode(s.data(), 32, 5, out, delivered), 5);
    EXPECT_EQ(delivered, 0);
}

// With parity and 7 data bits the encoder takes each character through the
// parity generator and the decoder hands out 7 bits.
TEST(V42bisRoundTrip, SevenBitParity) {
    std::uint8_t s13 = S[13], s19 = S[19];
    S[13] = 7;
    S[19] = 2;  // even
    Bytes t = text_or(10000);
    t.resize(10000);
    v42::start(2048, 32);
    v42::Sender tx;
    tx.send(t.data(), t.size());
    tx.flush();
    Bytes got;
    ASSERT_TRUE(v42::receive(tx.stream(), got));
    S[13] = s13;
    S[19] = s19;
    for (auto& c : t) c &= 0x7F;
    EXPECT_TRUE(got == t);
}

// A codeword is valid below N2 wherever the decoder's dictionary lies: with
// both directions compressed the decoder's entries are N2..2*N2-1 and the
// codeword N2-1 is still good. The entry the decoder takes next is not yet
// known to the encoder: a codeword naming it is an error, also once entries
// are reused.
TEST(V42bisDecoderFaults, HighestCodewordIsValidAndNextEntryIsNot) {
    v42::start(512, 32);
    ASSERT_EQ(v42bis_DeBase, 512);
    Bits b;
    b.octet(0x00).octet(0x00);  // escape character, ECM
    Bytes expect;
    for (int c = 0; c <= 253; ++c) {
        b.put(one_char(static_cast<std::uint8_t>(c)), 9);
        expect.push_back(static_cast<std::uint8_t>(c));
    }
    b.put(511, 9);  // the string "\xFC\xFD", the last entry of a full dictionary
    expect.push_back(252);
    expect.push_back(253);
    // 259 has been reused for the string after "\xFD"; 260 is taken next.
    b.put(260, 9).pad();
    Bytes got;
    EXPECT_FALSE(v42::receive(b.out, got));
    EXPECT_EQ(got, expect);
    EXPECT_EQ(v42bis_DeDictFull, 1);
    EXPECT_EQ(v42bis_DeC1 - v42bis_DeBase, 260);
    EXPECT_EQ(v42bis_DeError, 1);
}

// Each damaged stream is an error: the rest of the frame is discarded, and
// later frames too until V.42bis is restarted.
TEST(V42bisDecoderFaults, DamagedStreams) {
    struct Case {
        const char* name;
        std::uint16_t n2;
        Bits stream;
        Bytes before;  // delivered ahead of the fault
    };
    Bits ecm;
    ecm.octet(0x00).octet(0x00);
    Case cases[] = {
        {"entry never created", 512, Bits(ecm).put(one_char('a'), 9).put(300, 9), {'a'}},
        {"entry about to be created", 512, Bits(ecm).put(one_char('a'), 9).put(V42BIS_N5, 9), {'a'}},
        {"codeword at N2", 1000, Bits(ecm).put(2, 9).put(1000, 10), {}},
        {"STEPUP beyond N1", 512, Bits(ecm).put(one_char('a'), 9).put(2, 9), {'a'}},
        {"unknown escape command", 2048, Bits().octet('x').octet(0x00).octet(0x03), {'x'}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        v42::start(c.n2, 32);
        c.stream.put(one_char('z'), 9).pad();  // would be 'z' if decoding went on
        Bytes got;
        EXPECT_FALSE(v42::receive(c.stream.out, got));
        EXPECT_EQ(got, c.before);
        EXPECT_EQ(v42bis_DeError, 1);

        Bytes later;
        EXPECT_FALSE(v42::receive(Bytes{'q', 'r'}, later));
        EXPECT_TRUE(later.empty());

        v42bis_init_variables();
        EXPECT_TRUE(v42::receive(Bytes{'q', 'r'}, later));
        EXPECT_EQ(later, (Bytes{'q', 'r'}));
    }
}

// A decoding error in the middle of a call: frames the peer sent before it
// restarted are discarded; after both ends restart the data flows again.
TEST(V42bisDecoderFaults, BothEndsRestartTogether) {
    Bytes t = text_or(30000);
    v42::start(2048, 32);
    v42::Sender tx;
    tx.send(t.data(), 15000);
    tx.flush();
    Bytes got;
    ASSERT_TRUE(v42::receive(tx.stream(), got));
    ASSERT_EQ(v42bis_DeTransparent, 0);
    Bits bad;
    bad.put(static_cast<std::uint16_t>(v42bis_DeC1 - v42bis_DeBase), v42bis_DeC2).pad();
    ASSERT_FALSE(v42::receive(bad.out, got));

    tx.frames.clear();
    tx.send(&t[15000], 5000);
    tx.flush();
    std::size_t before = got.size();
    EXPECT_FALSE(v42::receive(tx.stream(), got));
    EXPECT_EQ(got.size(), before);

    v42bis_init_variables();  // the destructive break, at both ends
    tx.frames.clear();
    tx.send(&t[20000], t.size() - 20000);
    tx.flush();
    Bytes after;
    ASSERT_TRUE(v42::receive(tx.stream(), after));
    EXPECT_TRUE(after == Bytes(t.begin() + 20000, t.end()));
}

// Random codeword streams, biased towards codewords the decoder accepts so
// that dictionaries fill and entries are reused, and valid streams with bits
// flipped: the decoder never writes past the room it is given and never
// reads or writes outside its arrays (checked under the address sanitizer).
TEST(V42bisDecoderFuzz, RandomCodewordStreams) {
    std::mt19937 gen(12345);
    const std::uint16_t sizes[] = {512, 700, 1024, 2048};
    for (int round = 0; round < 300; ++round) {
        std::uint16_t n2 = sizes[gen() % 4];
        v42::start(n2, static_cast<std::uint8_t>(6 + gen() % 27), gen() % 2 ? 3 : 2);
        Bits b;
        std::uint8_t out[4096];
        for (int step = 0; step < 3000; ++step) {
            std::uint16_t free = static_cast<std::uint16_t>(gen() % 2 ? 4095 : 33 + gen() % 64);
            if (v42bis_DeTransparent) {
                std::uint32_t r = gen() % 100;
                if (r < 5) {
                    b.octet(v42bis_DeEscChar).octet(static_cast<std::uint8_t>(gen() % 4));
                } else {
                    b.octet(static_cast<std::uint8_t>(gen()));
                }
            } else {
                std::uint32_t r = gen() % 100;
                std::uint16_t width = v42bis_DeC2;
                std::uint16_t used = static_cast<std::uint16_t>(v42bis_DeC1 - v42bis_DeBase);
                std::uint16_t cw;
                if (r < 60)
                    cw = one_char(static_cast<std::uint8_t>(gen()));
                else if (r < 88)
                    cw = static_cast<std::uint16_t>(V42BIS_N5 + gen() % (v42bis_DeDictFull ? n2 - V42BIS_N5 : std::max<int>(1, used - V42BIS_N5)));
                else if (r < 94)
                    cw = static_cast<std::uint16_t>(gen() % 3);
                else
                    cw = static_cast<std::uint16_t>(gen() & ((1u << width) - 1));
                b.put(cw & ((1u << width) - 1), width);
                if (cw < 2) b.pad();
            }
            if (b.out.empty()) continue;
            std::uint16_t delivered = 0;
            std::uint16_t left = v42bis_decode(b.out.data(), free, static_cast<std::uint16_t>(b.out.size()), out, delivered);
            ASSERT_LE(delivered, free);
            b.out.erase(b.out.begin(), b.out.end() - left);
            if (v42bis_DeError) {
                v42bis_init_decode();
                b = Bits();
            }
        }
    }

    Bytes t = text_or(20000);
    v42::start(1024, 32);
    v42::Sender tx;
    tx.send(t.data(), std::min<std::size_t>(t.size(), 20000));
    tx.flush();
    const Bytes clean = tx.stream();
    for (int round = 0; round < 200; ++round) {
        Bytes s = clean;
        for (int i = 0; i < 1 + round % 8; ++i) s[gen() % s.size()] ^= static_cast<std::uint8_t>(1u << (gen() % 8));
        v42::start(1024, 32);
        Bytes got;
        v42::receive(s, got);
    }
}

}  // namespace
