// Stand-ins: connection control is not built yet. The idle command only sends
// the DSP its idle command.
#include "controller/datapump/connection.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/extension_handset.h"

namespace modem {

std::uint16_t V34Mode;

void dp_modem_idle_cmd() { dp_modem_command(0x13, 0, 0); }

// The extension-handset watch is not built yet.
void dp_init_local_phone_timer() {}
void dp_init_local_phone_onhook() {}
std::uint8_t dp_local_phone_detect() { return 2; }

}  // namespace modem
