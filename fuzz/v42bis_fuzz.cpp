// The V.42bis decoder on a compressed stream: dictionary size and string
// length from the first two octets, the stream cut into pieces of the sizes
// and with the room the next octets give.
#include <cstddef>
#include <cstdint>

#include "controller/datalink/v42bis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    modem::v42bis_P0 = 3;
    modem::v42bis_N2 = static_cast<std::uint16_t>(512u << (data[0] % 3));
    modem::v42bis_N7 = static_cast<std::uint8_t>(6 + data[1] % 27);
    modem::v42bis_init_variables();
    std::size_t at = 2;
    std::uint8_t out[300];
    while (at < size) {
        const std::uint16_t count = static_cast<std::uint16_t>(size - at < 128 ? size - at : 128);
        const std::uint16_t free = static_cast<std::uint16_t>(33 + data[at] % 256);
        std::uint16_t delivered = 0;
        const std::uint16_t left = modem::v42bis_decode(data + at, free, count, out, delivered);
        if (delivered > free) __builtin_trap();
        if (modem::v42bis_DeError != 0) modem::v42bis_init_variables();
        at += count - left > 0 ? static_cast<std::size_t>(count - left) : 1u;
    }
    return 0;
}
