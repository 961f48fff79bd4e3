// The data-path task (task 3 of the mailbox): the line modes between the
// computer's DTE rings and the line's DCE rings.
#pragma once

#include <cstdint>

#include "controller/datalink/async_data.h"
#include "controller/datalink/protocols.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v16550.h"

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

// Line modes (io_state).
enum : std::uint32_t {
    IO_COMMAND_ENTRY = 0,
    IO_COMMAND = 1,
    IO_GOING_TO_SLEEP = 3,
    IO_WAKING = 4,
    IO_WAIT_CHAR = 5,
    IO_DRAIN = 6,
    IO_ASYNC_DATA = 7,
    IO_DIAL_WATCH = 8,
    IO_V80 = 9,
    IO_FAX = 10,
    IO_VOICE = 11,
    IO_LAPM = 12,
    IO_MNP = 14,
    IO_ANALOG_LOOP = 15,
    IO_DIGITAL_LOOP_LINE = 16,
    IO_DIGITAL_LOOP_IDLE = 17,
    IO_CALLER_ID = 18,
};

// Room in the computer's ring for one result line of the at task with its
// line ends: the longest a data mode ends with, NO CARRIER in words, takes
// 14 bytes. A data path that ends with a result keeps this much free, so
// that its result is never cut.
inline constexpr std::uint32_t IO_RESULT_ROOM = 16;

// The emulated UART's interrupt line.
extern std::uint8_t V16550_IRQ_Number;

extern std::uint32_t io_state;
extern std::uint8_t io_old_state;
// Millisecond clock at the last event of the current state. It holds the
// whole 32-bit clock so that the sleep and voice time-outs, which may exceed
// 65 535 ms, measure correctly; users that compare 16-bit differences may
// keep doing so.
extern std::uint32_t io_timer;
extern std::uint8_t io_dte_rx_last_ch;
extern std::uint8_t io_at_esc_detect;  // 1 in on-line command mode
extern std::uint32_t io_at_esc_state;
extern std::uint32_t io_at_esc_timer;
extern std::uint8_t* io_esc_dte_wptr;
extern std::uint8_t io_send_break_to_remote;
extern std::uint32_t io_dte_inact_timer;  // long time stamp
extern std::uint8_t* io_dte_rx_old_ptr;
extern std::uint8_t* io_dte_tx_old_ptr;

void io_init_task();
void io_periodic_task();
void io_send_break();
std::uint8_t io_at_esc_seq_detected();
void io_detect_inactivity();
void io_sleep();

}  // namespace modem
