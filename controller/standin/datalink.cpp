// The io task and the emulated UART are not built yet: mail is ignored.
#include "controller/datalink/io_task.h"
#include "controller/datalink/protocols.h"

namespace modem {

std::uint8_t ETC_mode;
std::uint8_t io_at_esc_detect;

std::uint32_t io_task(std::uint32_t, std::uintptr_t, std::uintptr_t) { return 0; }
void V16550_Init() {}
void UART_CopyDteTxData() {}
void UART_cd_on() {}
std::uint8_t UART_dtr_blocked() { return 0; }
void io_sync_power_up_init() {}

}  // namespace modem
