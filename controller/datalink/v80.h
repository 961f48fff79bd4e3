// V.80 synchronous access: the options set by the +ESA and +ITF commands and
// the io task's synchronous data path with its in-band EM sequences.
#pragma once

#include <cstdint>

#include "controller/datalink/io_task.h"  // V80_Options

namespace modem {

// V80_Options bytes 0-7 are the eight +ESA parameters (99 = not given);
// bytes 8-9 and 10-11 the +ITF off and on thresholds, u16 low byte first.
// The data path reads byte 1 (0: start in the framed sub-mode) and byte 4
// (1: frames carry an FCS that the DSP adds and checks).
inline constexpr int V80_ITF_OFF = 8;
inline constexpr int V80_ITF_ON = 10;
inline constexpr std::uint8_t V80_NOT_GIVEN = 99;
inline constexpr int V80_OPT_START_MODE = 1;
inline constexpr int V80_OPT_FCS = 4;

// The power-up values of V80_Options.
void v80_default_options();

// In-band characters: the two EM characters that introduce a sequence, and
// the sequences' second characters.
inline constexpr std::uint8_t V80_EM = 0x19;
inline constexpr std::uint8_t V80_EM_HIGH = 0x99;
enum : std::uint8_t {
    V80_MARK = 0xB0,     // transparent sub-mode
    V80_FLAG = 0xB1,     // frame end (good frame)
    V80_ERR = 0xB2,      // received frame ended bad
    V80_EOT = 0xBA,      // end of call
    V80_ECS = 0xBB,      // on-line command mode
    V80_RRN = 0xBC,      // rate renegotiation
    V80_RTN = 0xBD,      // retrain
    V80_RATE = 0xBE,     // rate report or rate limits
};

// The DCE transmit ring is shortened to this many entries while V.80 runs.
inline constexpr std::uint32_t V80_DCE_TX_ENTRIES = 84;

extern std::uint32_t io_sync_state;  // 1 framed sub-mode, 0 transparent
inline constexpr std::uint32_t V80_TRANSPARENT = 0;
inline constexpr std::uint32_t V80_FRAMED = 1;
extern std::uint8_t io_sync_em_char;        // the previous character was EM
extern std::uint8_t v80_esc_char;           // which EM it was
extern std::uint8_t io_hunt_for_last_byte;  // an octet of the frame is held back
extern std::uint16_t io_sync_buffered_byte;  // the held-back entry
extern std::uint8_t v80_set_rate_state;     // 1 or 2 while rate characters are expected
extern std::uint8_t v80_max_tx_rate;        // 99 = no limit
extern std::uint8_t v80_max_rx_rate;
extern std::uint8_t v80_retrain;            // a retrain is in progress
extern std::uint8_t v80_SOF_flag;           // a received frame is being passed on
extern std::uint16_t v80_tx_timer;          // millisecond stamps
extern std::uint16_t v80_rx_timer;

// Rate characters: line-rate codes 4-17 give 0x20-0x2D, every other code
// 0x2E; 0x20-0x2E from the computer give the S37 values 5-19, anything else 0.
std::uint8_t v80_connect_rate_conversion(std::uint32_t line_rate);
std::uint8_t get_user_max_rate(std::uint8_t character);

void io_sync_send_connect_msg();
void set_s37_reg();
void io_tx_dte_to_dce_sync_data();
void io_dce_to_dte_sync_data();

}  // namespace modem
