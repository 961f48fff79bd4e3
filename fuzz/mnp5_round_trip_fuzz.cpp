// MNP 5 both ways: any data, in link-transfer frames filled as the link
// fills them (characters while the field holds no more than its size less
// the worst case of a character and the flush, then the flush), decodes to
// the same data. Input: the frame size (16-255 octets), then the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "controller/datalink/mnp5.h"
#include "controller/datalink/rings.h"
#include "fuzz/harness.h"

namespace {

void take_delivered(std::vector<std::uint8_t>& out) {
    auto ring = modem::io_dte_tx_ring();
    ring_get(ring, ring.used(), [&out](std::uint32_t, std::uint8_t b) { out.push_back(b); });
    modem::io_dte_tx_rptr = ring.r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint16_t max = static_cast<std::uint16_t>(16 + data[0] % 240);
    data += 1;
    size -= 1;
    fuzz::start_controller();
    modem::mnp5_ad_frq_init();
    std::vector<std::uint8_t> back;
    std::size_t next = 0;
    while (next < size) {
        std::uint8_t field[256 + modem::MNP5_MAX_CHAR_AND_FLUSH_OCTETS];
        std::uint16_t length = 0;
        while (next < size && length + modem::MNP5_MAX_CHAR_AND_FLUSH_OCTETS <= max)
            modem::mnp5_encode(data[next++], field, length);
        modem::mnp5_encode_flush(field, length);
        if (length > max) __builtin_trap();  // a frame longer than its size
        for (std::uint16_t i = 0; i < length; ++i) {
            modem::mnp5_decode(field[i]);
            take_delivered(back);
        }
        modem::mnp5_decode_frame_end();
    }
    if (back.size() != size) __builtin_trap();
    for (std::size_t i = 0; i < size; ++i)
        if (back[i] != data[i]) __builtin_trap();
    return 0;
}
