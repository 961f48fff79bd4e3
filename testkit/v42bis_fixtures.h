// Test data and the two sides of our V.42bis as LAPM drives them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "controller/datalink/v42bis.h"

namespace v42 {

using Bytes = std::vector<std::uint8_t>;

// English prose: the licence texts that every Debian system carries
// (about 97 000 characters). Empty when they are missing.
inline Bytes english_text() {
    Bytes text;
    for (const char* name : {"GPL-3", "GPL-2", "LGPL-2.1", "Apache-2.0", "Artistic"}) {
        std::ifstream file(std::string("/usr/share/common-licenses/") + name, std::ios::binary);
        text.insert(text.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return text;
}

inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(gen());
    return b;
}

// Text in which about one character in three is the escape character of the
// moment, which advances by 51 each time it occurs in the data.
inline Bytes escape_dense(const Bytes& text, std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b;
    std::uint8_t esc = 0;
    for (std::size_t i = 0; b.size() < n; ++i) {
        std::uint8_t c = gen() % 3 == 0 ? esc : text[i % text.size()];
        b.push_back(c);
        if (c == esc) esc = static_cast<std::uint8_t>(esc + 51);
    }
    return b;
}

// Both directions afresh with the given parameters; with P0 = 3 the decoder's
// dictionary is the upper half of the arrays.
inline void start(std::uint16_t n2, std::uint8_t n7, std::uint8_t p0 = 3) {
    modem::v42bis_P0 = p0;
    modem::v42bis_N2 = n2;
    modem::v42bis_N7 = n7;
    modem::v42bis_init_variables();
}

// Our sending side: each tick fills one I-frame of at most N401 octets from
// what the computer has sent; a tick that finds nothing more after data sends
// the flush in a frame of its own.
struct Sender {
    std::uint16_t n401 = 128;
    std::vector<Bytes> frames;
    bool oversize = false;  // a frame longer than N401 was built

    void send(const std::uint8_t* p, std::size_t n) {
        while (n != 0) {
            Bytes f(n401 + modem::V42BIS_MAX_CHAR_OCTETS);
            std::uint16_t len = 0;
            std::uint16_t k = modem::v42bis_encode(p, static_cast<std::uint16_t>(std::min<std::size_t>(n, 4096)),
                                                   f.data(), len, n401);
            p += k;
            n -= k;
            oversize |= len > n401;
            f.resize(len);
            if (len != 0) frames.push_back(f);
        }
    }
    void flush() {
        Bytes f(modem::V42BIS_MAX_FLUSH_OCTETS);
        std::uint16_t len = 0;
        modem::v42bis_flush(f.data(), len);
        f.resize(len);
        if (len != 0) frames.push_back(f);
    }
    Bytes stream() const {
        Bytes all;
        for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
        return all;
    }
};

// Drives our encoder (N2 2048, N7 32) through a FLUSH that ETM follows
// before the next codeword: random data fills the dictionary in transparent
// mode, identical characters switch to compressed mode, then random
// characters, which cost more compressed, until the test that returns to
// transparent mode is due; there the sender flushes and sends a character
// that extends the flushed string in the dictionary. `tail` follows. Returns
// all the characters sent, or nothing when the situation was not reached.
inline Bytes flush_then_transparent(Sender& tx, const Bytes& tail) {
    using namespace modem;
    start(2048, 32);
    Bytes sent = random_bytes(3000, 9);
    sent.insert(sent.end(), 300, 'A');
    tx.send(sent.data(), sent.size());
    std::mt19937 gen(4);
    bool flushed = false;
    while (!flushed && sent.size() < 10000) {
        std::uint8_t c = static_cast<std::uint8_t>(gen());
        bool test_due = v42bis_EnTest_count + 1u > v42bis_EnTest_delay;
        bool transparency_wins = 8u * (v42bis_EnTest_count + 1u) + 16 < v42bis_EnCompBits + v42bis_EnC2;
        std::uint16_t extension = child[v42bis_EnSptr] & 0x0FFF;
        if (!v42bis_EnTransparent && test_due && transparency_wins && extension != 0) {
            tx.flush();
            c = symbol[extension];
            flushed = true;
        }
        tx.send(&c, 1);
        sent.push_back(c);
    }
    if (!flushed || !v42bis_EnTransparent) return {};
    tx.send(tail.data(), tail.size());
    tx.flush();
    sent.insert(sent.end(), tail.begin(), tail.end());
    return sent;
}

// Our receiving side: decodes octets into what the computer gets, with the
// DTE transmit ring (4095 free octets) drained whenever the decoder stops for
// room. False on a decoding error.
inline bool receive(const std::uint8_t* p, std::size_t n, Bytes& out, std::uint16_t free = 4095) {
    std::vector<std::uint8_t> ring(free);
    while (n != 0) {
        std::uint16_t count = static_cast<std::uint16_t>(std::min<std::size_t>(n, 4096));
        std::uint16_t delivered = 0;
        std::uint16_t left = modem::v42bis_decode(p, free, count, ring.data(), delivered);
        if (delivered > free) return false;
        out.insert(out.end(), ring.begin(), ring.begin() + delivered);
        if (modem::v42bis_DeError || left == count) return false;
        p += count - left;
        n -= count - left;
    }
    return true;
}

inline bool receive(const Bytes& octets, Bytes& out) { return receive(octets.data(), octets.size(), out); }

}  // namespace v42
