// Stand-ins: V.80, fax class 1 data, voice data and caller-ID reception are
// not built yet; these modes do nothing and end at once.
#include "controller/datalink/protocols.h"
#include "controller/datalink/v80.h"

namespace modem {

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

void io_voice_init(std::uint32_t) {}
std::uint8_t io_voice_background() { return 0; }

void io_cid_init() {}
std::uint8_t io_rx_cid() { return 0; }

}  // namespace modem
