// Stand-ins: MNP, V.80 and fax class 1 data are not built yet. MNP never
// comes up, so the io task falls back to plain data or clears the call as S56
// says; the other modes do nothing and end at once.
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/protocols.h"
#include "controller/datalink/v80.h"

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

// The synchronous data path's power-up step: the V.80 options return to
// their defaults.
void io_sync_power_up_init() { v80_default_options(); }
void io_sync_init() {}
void io_sync_disconnect() {}
void io_sync_on_line() {}
void io_sync_retrain_done(std::uint8_t) {}
void io_sync_background() {}

void io_fax_init(std::uint32_t) {}
std::uint8_t io_fax_background() { return 0; }
void io_fax_disconnect() {}

}  // namespace modem
