// The V.42bis decoder on a compressed stream. The first octets give the
// dictionary size (512-2048), the longest string (6-32) and which directions
// run (P0 2 or 3: the decoder's dictionary in the lower or the upper half);
// the stream is cut into pieces of the sizes and with the room the next
// octets give. A decoder that takes no octet while it has room has stalled:
// the link would stop there for good.
#include <cstddef>
#include <cstdint>

#include "controller/datalink/v42bis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    modem::v42bis_N2 = static_cast<std::uint16_t>(512 + (data[0] | data[1] << 8) % 1537);
    modem::v42bis_N7 = static_cast<std::uint8_t>(6 + data[2] % 27);
    modem::v42bis_P0 = data[3] & 1 ? 3 : 2;
    modem::v42bis_init_variables();
    std::size_t at = 4;
    std::uint8_t out[300];
    while (at < size) {
        const std::uint16_t count = static_cast<std::uint16_t>(size - at < 128 ? size - at : 128);
        const std::uint16_t free = static_cast<std::uint16_t>(33 + data[at] % 256);
        std::uint16_t delivered = 0;
        const std::uint16_t left = modem::v42bis_decode(data + at, free, count, out, delivered);
        if (delivered > free || left > count) __builtin_trap();
        if (modem::v42bis_DeError != 0) {
            modem::v42bis_init_variables();
        } else if (left == count) {
            __builtin_trap();  // room for more than 32 characters, and nothing taken
        }
        at += count - left > 0 ? static_cast<std::size_t>(count - left) : 1u;
    }
    return 0;
}
