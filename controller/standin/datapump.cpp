// The data-pump task is not built yet: it ignores its mail, and the DSP never
// starts (the result byte of the initialisation stays 0). Board actions and
// the power-management event enable do nothing.
#include "controller/datapump/dp_task.h"
#include "controller/datapump/pci_config.h"

namespace modem {

char dp_dial_string[60];
std::uint8_t dp_dc_offset_flag;

std::uint32_t dp_task(std::uint32_t, std::uintptr_t, std::uintptr_t) { return 0; }
void dp_init_blacklist() {}

std::uint16_t V34Mode;
std::uint8_t rx_v8bis_cl_msg[RX_V8BIS_CL_MSG_SIZE];
std::uint8_t rx_manuf_id_2nd_byte;
// No DSP: the record keeps what the call wrote into it.
void dp_update_diagnostics() {}
std::uint8_t dp_ring_int_count;
void x_output(std::uint8_t) {}
std::uint8_t x_input(std::uint8_t) { return 0; }
// The card's power-management event is left as it is.
void PciPME_enable(std::uint8_t) {}

}  // namespace modem
