// The MNP 5 decoder on a received stream, frames ending where a zero octet
// of the input says, the computer's ring emptied as it fills.
#include <cstddef>
#include <cstdint>

#include "controller/datalink/mnp5.h"
#include "controller/datalink/rings.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::start_controller();
    modem::mnp5_ad_frq_init();
    for (std::size_t i = 0; i < size; ++i) {
        if (modem::io_get_dte_tx_count() < 256) modem::UART_Flush(1);
        if (data[i] == 0 && i + 1 < size && data[i + 1] == 0) {
            modem::mnp5_decode_frame_end();
            ++i;
            continue;
        }
        modem::mnp5_decode(data[i]);
    }
    return 0;
}
