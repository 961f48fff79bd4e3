// Stand-ins: V.42 LAPM, MNP, V.80, fax class 1 data, voice data and caller-ID
// reception are not built yet. LAPM and MNP never come up, so the io task
// falls back to plain data or clears the call as S56 says; the other modes
// do nothing and end at once.
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/protocols.h"
#include "controller/datalink/v80.h"

namespace modem {

std::uint8_t ETC_mode;

std::uint32_t lapm_state;
std::uint8_t lapm_n401 = 128;
std::uint8_t lapm_local_busy;
void lapm_init() { lapm_state = x_modem_originate == 1 ? 1 : 2; }
std::uint8_t lapm_background(std::uint8_t) { return LAPM_FAILED; }
void lapm_clean_rcv_frame() {}
void lapm_disconnect() {}
void lapm_tx_break() { UART_stop_break(); }
void lapm_reset_timer() { io_timer = x_current_time(); }

std::uint8_t mnp_state;
void mnp_init() { mnp_state = x_modem_originate == 1 ? 2 : 3; }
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

std::uint16_t io_voice_count;
void io_voice_init(std::uint32_t) {}
std::uint8_t io_voice_background() { return 0; }

void io_cid_init() {}
std::uint8_t io_rx_cid() { return 0; }

}  // namespace modem
