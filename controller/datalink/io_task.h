// The data-path task (task 3 of the mailbox).
#pragma once

#include <cstdint>

namespace modem {

std::uint32_t io_task(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2);

// Messages of the io task.
enum : std::uint32_t {
    IO_MSG_INIT = 0,
    IO_MSG_RESET = 1,
    IO_MSG_TICK = 2,
    IO_MSG_LINE_SETTINGS = 3,
    IO_MSG_CALLER_ID = 20,
    IO_MSG_CONNECT = 23,
    IO_MSG_CARRIER_LOST = 24,
    IO_MSG_HANGUP = 25,
    IO_MSG_IDLE = 31,
    IO_MSG_FAX_COMMAND = 32,
    IO_MSG_TEXT = 33,
    IO_MSG_BREAK = 35,
    IO_MSG_ONLINE = 37,
    IO_MSG_DRAIN = 38,
    IO_MSG_WAIT_CHAR = 39,
    IO_MSG_FAX_END = 47,
    IO_MSG_V54_LOOP_START = 48,
    IO_MSG_V54_LOOP_END = 49,
    IO_MSG_VOICE_TX = 74,
    IO_MSG_VOICE_RX = 75,
    IO_MSG_VOICE_TXRX = 79,
    IO_MSG_ONLINE_COMMAND = 98,
    IO_MSG_SLEEP = 100,
    IO_MSG_RETRAIN_START = 129,
    IO_MSG_RETRAIN_DONE = 130,
    IO_MSG_DIAL_WATCH = 133,
};

// The emulated UART's register file is set up by V16550_Init; the serial side
// publishes what it wrote with UART_CopyDteTxData; the carrier-detect lead.
void V16550_Init();
void UART_CopyDteTxData();
void UART_cd_on();
// The computer's character format: data bits (S13), parity code (S19) and
// stop-bit selector (S15, which also re-evaluates the modem-status settings).
void UART_data_bits(std::uint8_t bits);
void UART_parity(std::uint8_t parity);
void UART_stop_bits(std::uint8_t stop);

// 1 while DTR is off and "&D2" is set: calls may not be started.
std::uint8_t UART_dtr_blocked();

// 1 while in on-line command mode (escape seen, call still up).
extern std::uint8_t io_at_esc_detect;

// V.80 defaults.
void io_sync_power_up_init();
// V.80 options: the eight +ESA bytes, then the u16 +ITF thresholds.
inline constexpr int V80_OPTIONS_SIZE = 12;
extern std::uint8_t V80_Options[V80_OPTIONS_SIZE];

}  // namespace modem
