// The data-pump task is not built yet: it ignores its mail, and the DSP never
// starts (the result byte of the initialisation stays 0). Board actions do
// nothing.
#include "controller/datapump/dp_task.h"

namespace modem {

char dp_dial_string[60];
std::uint8_t dp_dc_offset_flag;

std::uint32_t dp_task(std::uint32_t, std::uintptr_t, std::uintptr_t) { return 0; }
void dp_init_blacklist() {}

std::uint8_t dp_ring_int_count;
std::uint16_t V34Mode;
void x_output(std::uint8_t) {}
void v8bis_power_up_init() {}

}  // namespace modem
