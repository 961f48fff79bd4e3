// Stand-ins: MNP, voice data and caller-ID reception are not built yet. MNP
// never comes up, so the io task falls back to plain data or clears the call
// as S56 says; the other modes do nothing and end at once.
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/protocols.h"

namespace modem {

std::uint8_t mnp_state;
void mnp_init() {
    mnp_init_variables();
    mnp_state = x_modem_originate == 1 ? 2 : 3;
}
void mnp_init_variables() {
    lapm_init_variables();
    mnp_state = 0;
}
// No MNP frame is ever recognised: what the line brought is consumed.
std::uint8_t mnp_read_octet_from_dce_buf() {
    io_dce_rx_rptr.store(io_dce_rx_wptr.load());
    return 0;
}
std::uint8_t mnp_background() { return 0; }
void mnp_disconnect() {}
void mnp_tx_break() { UART_stop_break(); }

std::uint16_t io_voice_count;
void io_voice_init(std::uint32_t) {}
std::uint8_t io_voice_background() { return 0; }

void io_cid_init() {}
std::uint8_t io_rx_cid() { return 0; }

}  // namespace modem
