// V.42bis both ways: what the encoder makes of any data, in information
// fields of any N401 from 16 octets, with flushes where the computer paused,
// decodes to the same data, for any N2 (512-2048) and N7 (6-32). With P0 = 3
// both dictionaries share the arrays (the decoder's in the upper half); else
// the encoder runs alone (P0 = 1) and the decoder after it (P0 = 2), each in
// the lower half.
//
// Input: N2 (two octets), N7, N401, a mode octet (bit 0: P0 = 3; bits 1-7:
// the characters between pauses, 0 for none), then the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "controller/datalink/v42bis.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const std::uint8_t* p, std::size_t n, std::uint16_t n401, std::size_t burst) {
    Bytes stream;
    std::vector<std::uint8_t> field(n401 + modem::V42BIS_MAX_CHAR_OCTETS + modem::V42BIS_MAX_FLUSH_OCTETS);
    std::size_t since_pause = 0;
    while (n != 0) {
        std::size_t want = n;
        if (burst != 0 && want > burst - since_pause) want = burst - since_pause;
        std::uint16_t length = 0;
        const std::uint16_t taken = modem::v42bis_encode(p, static_cast<std::uint16_t>(want < 4096 ? want : 4096),
                                                         field.data(), length, n401);
        if (length > n401) __builtin_trap();  // an information field longer than N401
        if (taken == 0 && length == 0) __builtin_trap();  // the encoder stalled
        p += taken;
        n -= taken;
        since_pause += taken;
        if (burst != 0 && since_pause == burst) {
            modem::v42bis_flush(field.data(), length);
            since_pause = 0;
        }
        stream.insert(stream.end(), field.begin(), field.begin() + length);
    }
    std::uint16_t length = 0;
    modem::v42bis_flush(field.data(), length);
    stream.insert(stream.end(), field.begin(), field.begin() + length);
    return stream;
}

Bytes decode(const Bytes& stream) {
    Bytes out;
    std::uint8_t ring[4095];
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t rest = stream.size() - at;
        const std::uint16_t count = static_cast<std::uint16_t>(rest < 4096 ? rest : 4096);
        std::uint16_t delivered = 0;
        const std::uint16_t left = modem::v42bis_decode(stream.data() + at, sizeof ring, count, ring, delivered);
        if (modem::v42bis_DeError != 0 || left == count) __builtin_trap();  // our own stream refused
        out.insert(out.end(), ring, ring + delivered);
        at += count - left;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    modem::v42bis_N2 = static_cast<std::uint16_t>(512 + (data[0] | data[1] << 8) % 1537);
    modem::v42bis_N7 = static_cast<std::uint8_t>(6 + data[2] % 27);
    const std::uint16_t n401 = static_cast<std::uint16_t>(16 + data[3] % 240);
    const bool both = data[4] & 1;
    const std::size_t burst = data[4] >> 1;
    data += 5;
    size -= 5;

    modem::v42bis_P0 = both ? 3 : 1;
    modem::v42bis_init_variables();
    const Bytes stream = encode(data, size, n401, burst);
    if (!both) {
        modem::v42bis_P0 = 2;
        modem::v42bis_init_variables();
    }
    const Bytes back = decode(stream);
    if (back.size() != size) __builtin_trap();
    for (std::size_t i = 0; i < size; ++i)
        if (back[i] != data[i]) __builtin_trap();
    return 0;
}
