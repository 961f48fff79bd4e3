// Fax class 1 data (io state 10): +FTM/+FRM data with DLE shielding, +FTH
// frames collected from the computer, +FRH frames passed to it with their
// FCS regenerated, and the T.31 results of each operation.
#pragma once

#include <cstdint>

#include "controller/datalink/rings.h"

namespace modem {

// io_fax_state: the operation's step.
enum : std::uint32_t {
    FAX_IDLE = 0,
    FAX_RX_DATA = 1,        // +FRM: receive data
    FAX_RX_DATA_LOST = 2,   // +FRM: carrier lost
    FAX_RX_FRAME = 3,       // +FRH: receive a frame
    FAX_RX_FRAME_READY = 4, // received frame ready for the computer
    FAX_TX_DATA = 5,        // +FTM: transmit data
    FAX_TX_COLLECT = 6,     // +FTH: collect a frame from the computer
    FAX_TX_FRAME_READY = 7, // frame ready to send
    FAX_TX_DRAIN = 8,       // waiting for the transmitter to empty
    FAX_WAIT = 9,           // +FRS, or waiting for the data pump's connection
};

// Operation types of io_fax_init (the values of x_fax_state).
enum : std::uint32_t {
    FAX_OP_FTH = 1,
    FAX_OP_FRH = 2,
    FAX_OP_FTM = 3,
    FAX_OP_FRM = 4,
    FAX_OP_WAIT = 5,
};

extern std::uint32_t io_fax_state;

// One HDLC frame as 16-bit entries (low byte the octet). It lies in the
// V.42bis dictionary storage, which fax never uses at the same time.
inline constexpr std::uint16_t IO_FAX_BUF_SIZE = 4096;
extern std::uint16_t* const io_fax_buf;
extern std::uint16_t io_hdlc_byte_count;  // entries in io_fax_buf

// The DCE transmit read pointer at the last progress check.
extern std::uint16_t* io_dce_tx_rptr_old;

// Raw flag octets that close a final frame.
inline constexpr std::uint16_t FAX_CLOSING_FLAGS = 4;
// The longest frame the computer may give: the DCE transmit ring must be
// able to take it whole, with the closing flags of a final frame.
inline constexpr std::uint16_t FAX_TX_FRAME_MAX = DCE_TX_SIZE - 1 - FAX_CLOSING_FLAGS;

std::uint8_t io_fax_sync_dte_to_dce();
std::uint8_t io_fax_sync_dce_to_dte();
std::uint8_t io_fax_hdlc_dte_to_buf();
std::uint8_t io_fax_hdlc_buf_to_dce();
std::uint8_t io_fax_hdlc_dce_to_buf();
std::uint8_t io_fax_hdlc_buf_to_dte();
void io_fax_monitor_dte();
void io_fax_inactivity_check();
void io_fax_sync_tx_ini();

}  // namespace modem
