// The data-pump task is not built yet: it ignores its mail, and the DSP never
// starts (the result byte of the initialisation stays 0).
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
void v8bis_power_up_init() {}
void v8bis_clear_dsp_ram_from_vcid() {}

}  // namespace modem
