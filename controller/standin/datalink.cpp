// The io task and the emulated UART are not built yet: mail is ignored.
#include "controller/datalink/io_task.h"
#include "controller/datalink/protocols.h"

namespace modem {

std::uint8_t ETC_mode;
std::uint8_t V16550_IRQ_Number;

std::uint32_t io_task(std::uint32_t, std::uintptr_t, std::uintptr_t) { return 0; }
void V16550_Init() {}
void UART_CopyDteTxData() {}
void UART_cd_on() {}
void io_sync_power_up_init() {}

}  // namespace modem
