// The data-pump task is not built yet: it ignores its mail, and the DSP never
// starts (the result byte of the initialisation stays 0). Board actions do
// nothing.
#include "controller/datapump/dp_task.h"

namespace modem {

char dp_dial_string[60];
std::uint8_t dp_dc_offset_flag;
std::atomic<std::uint16_t> dp_timer;
std::atomic<std::uint16_t> dp_timer1;
std::uint8_t dp_first_call;
std::uint8_t dp_tad_downloaded;
std::uint8_t dp_fax_downloaded;

std::uint32_t dp_task(std::uint32_t, std::uintptr_t, std::uintptr_t) { return 0; }
void dp_init_blacklist() {}

std::uint8_t rx_v8bis_cl_msg[RX_V8BIS_CL_MSG_SIZE];
std::uint8_t rx_manuf_id_2nd_byte;
// No DSP: the record keeps what the call wrote into it.
void dp_update_diagnostics() {}
void v8bis_clear_dsp_ram_from_vcid() {}

}  // namespace modem
