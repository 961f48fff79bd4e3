// The data a test call carries: blocks of English-like text, which V.42bis
// compresses, in turns with blocks of random octets, which it sends as they
// are (as long as the text blocks unless random_block says otherwise).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace testkit {

inline std::string call_data(std::size_t size, unsigned seed, std::size_t block = 64 * 1024,
                             std::size_t random_block = 0) {
    if (random_block == 0) random_block = block;
    static const char* const kWords[] = {"the ", "modem ", "line ", "carrier ", "frame ", "window ", "of ",
                                         "and ", "to ",    "data ",  "call ",     "rate ",  "a ",      "is ",
                                         "compression ", "dictionary ", "error ", "control ", "\r\n", "in "};
    std::mt19937 random(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        const bool text = out.size() % (block + random_block) < block;
        const std::size_t end = std::min(size, out.size() + (text ? block : random_block));
        while (out.size() < end) {
            if (text) out += kWords[random() % std::size(kWords)];
            else out.push_back(static_cast<char>(random() & 0xFF));
        }
        out.resize(end);
    }
    return out;
}

}  // namespace testkit
