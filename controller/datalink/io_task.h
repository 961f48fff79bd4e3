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
// The emulated UART's interrupt line.
extern std::uint8_t V16550_IRQ_Number;
void UART_CopyDteTxData();
void UART_cd_on();

// V.80 defaults.
void io_sync_power_up_init();

}  // namespace modem
