// The io task and the emulated UART are not built yet: mail is ignored. The
// character-format setters store into S as the UART code does.
#include "controller/datalink/io_task.h"
#include "controller/datalink/protocols.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"

namespace modem {

std::uint8_t ETC_mode;
std::uint8_t io_at_esc_detect;

std::uint32_t io_task(std::uint32_t, std::uintptr_t, std::uintptr_t) { return 0; }
void V16550_Init() {}
void UART_CopyDteTxData() {}
void UART_cd_on() {}
std::uint8_t UART_dtr_blocked() { return 0; }
void io_sync_power_up_init() {}

std::uint8_t V80_Options[V80_OPTIONS_SIZE];
std::uint8_t lapm_n401 = 128;

void UART_data_bits(std::uint8_t bits) { S[13] = bits; }
void UART_parity(std::uint8_t parity) { S[19] = parity; }
void UART_stop_bits(std::uint8_t stop) {
    S[15] = stop;
    x_send_mail(IO_MSG_LINE_SETTINGS, TASK_IO, 0, 0);
}

}  // namespace modem
