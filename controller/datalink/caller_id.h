// Caller-ID reception: between rings the DSP's FSK receiver hands the octets
// of the caller-ID message to the io task as DCE receive entries. The io task
// assembles a single data message (type 0x04), a multiple data message (type
// 0x80) or a message in the Japanese format, checks it and reports it to the
// computer as DATE=, TIME=, NMBR=, NAME= lines or as a MESG= hexadecimal dump.
#pragma once

#include <cstdint>

#include "controller/datalink/protocols.h"

namespace modem {

// The message from its type octet on, one octet per entry (low byte). A
// message with length octet L takes L + 3 entries (type, length, data,
// checksum); a Japanese one (L & 0x7F) + 9 (four header octets, length, data,
// DLE ETX and the two CRC octets).
inline constexpr int CID_BUF_ENTRIES = 132;
inline constexpr std::uint8_t CID_MAX_LENGTH = CID_BUF_ENTRIES - 3;    // 129
inline constexpr std::uint8_t JCID_MAX_LENGTH = CID_BUF_ENTRIES - 9;   // 123

// The longest report a message can give, framing and line ends included; a
// report is written only when the DTE transmit ring has this much room, so
// that it reaches the computer whole.
inline constexpr std::uint32_t CID_REPORT_MAX = 512;

// Receiver states (io_cid_state).
enum : std::uint32_t {
    CID_J_HEADER = 0,  // Japanese: waiting for the header octet 0x87
    CID_J_DLE = 1,     // Japanese: waiting for DLE (0x90)
    CID_TYPE = 2,      // waiting for the message type (Japanese: 0xC0)
    CID_LENGTH = 3,    // the length octet
    CID_DATA = 4,      // data and check octets
    CID_REPORT = 5,    // complete; waiting for room to report it
};

extern std::uint32_t io_cid_state;
extern std::uint16_t io_dce_buf[CID_BUF_ENTRIES];
extern std::uint8_t io_cid_ptr;       // next entry of io_dce_buf
extern std::uint8_t io_cid_msg_len;   // octets still expected
extern std::uint8_t io_cid_checksum;  // modulo-256 sum so far

// io_cid_init and io_rx_cid are declared with the other io-task modes.
std::uint8_t io_rx_jcid();

// Report writers over the message in io_dce_buf.
void io_process_data();
void io_single_data_msg();
void io_multi_data_msg();
void io_process_jcid_data();

// Writes count octets to the computer: every octet of p (step 0) or the low
// byte of every 16-bit entry of p (step 1). In voice mode a DLE octet is
// doubled so that it cannot be taken for an event code.
void put_msg(const void* p, std::uint8_t count, std::uint8_t step);
// The line end: S3 and S4.
void put_cr_lf();

}  // namespace modem
