// MNP classes 2 to 4: link establishment with LR frames in octet framing
// (SYN DLE STX ... DLE ETX, CRC-16), an optional switch of the DSP to HDLC
// framing (service class 3), numbered link-transfer frames acknowledged by LA
// frames with credits, LN/LNA for a break and LD to end the link. MNP 5
// (mnp5.h) runs inside the link-transfer frames when both ends offer it.
//
// MNP uses LAPM's buffers (lapm.h) at other times than LAPM: the transmit
// slots for link-transfer frames, `lapm_receive_frame` and the receive queue,
// `lapm_control_frame` for LA, LN, LNA and LD, `lapm_ui_frame` for LR, the
// busy flags, `lapm_retransmit` and the protocol timer.
//
// Frame octets are numbered from the length indicator LI, which counts the
// header octets after itself: 0 LI, 1 type, then the header and the data.
#pragma once

#include <cstdint>

#include "controller/datalink/lapm.h"

namespace modem {

// Offered and negotiated parameters.
extern std::uint8_t mnp_framing_mode;     // service class offered: 3 HDLC framing, 2 octet framing
extern std::uint8_t mnp_negotiated_mode;  // service class in use
extern std::uint8_t mnp_k;                // window in frames
extern std::uint16_t mnp_max_info_octets; // largest information field we send
extern std::uint8_t mnp_data_opt_flag;
extern std::uint8_t mnp_stream_opt_flag;
extern std::uint8_t mnp_fixed_field_opt_flag;  // short link-transfer and LA headers
extern std::uint8_t mnp_data_compression;      // MNP 5
extern std::uint8_t mnp_negotiated_service;    // x_modem_ec: 3 MNP 2, 4 MNP 3, 5 MNP 4, 6 MNP 5

// The peer's LR parameters.
extern std::uint8_t mnp_rx_framing_mode;
extern std::uint8_t mnp_rx_k;
extern std::uint8_t mnp_rx_data_opt_flag;
extern std::uint8_t mnp_rx_stream_opt_flag;
extern std::uint8_t mnp_rx_fixed_field_opt_flag;
extern std::uint8_t mnp_rx_data_compression;

// Sequence state, modulo 256: next sequence for a new frame, next expected
// in-order sequence, the sequence of the last frame put on the line, the last
// one the peer acknowledged; send and receive credit; attention sequences
// sent and expected.
extern std::uint8_t mnp_vs;
extern std::uint8_t mnp_vr;
extern std::uint8_t mnp_ns;
extern std::uint8_t mnp_last_ack;
extern std::uint8_t mnp_sk;
extern std::uint8_t mnp_rk;
extern std::uint8_t mnp_vsa;
extern std::uint8_t mnp_vra;

extern std::uint8_t mnp_attention_type;   // carried in LN
extern std::uint8_t mnp_disconnect_code;  // reason carried in the next LD
extern std::uint8_t mnp_first_lt_flag;    // the receiver stays in octet framing until the link is up
extern std::uint8_t mnp_seq_recover_flag; // an in-sequence link-transfer frame arrived: send an LA
extern std::uint8_t mnp_retransmit;       // LR retries
extern std::uint8_t mnp_hdlc_on;          // the DSP frames HDLC: frames leave in HDLC framing
extern std::uint16_t mnp_flow_timer;      // millisecond stamp of the last LA sent
extern std::uint32_t mnp_rx_octet_state;  // octet-framing receiver state 0-6
// Control frames owed behind the one waiting in lapm_control_frame: bit n
// for frame type n (LA, LN, LNA).
extern std::uint8_t mnp_owed_control_frames;

// Frame types, and the results of mnp_rx_frame_type besides them.
enum : std::uint8_t {
    MNP_LR = 1,
    MNP_LD = 2,
    MNP_LT = 4,
    MNP_LA = 5,
    MNP_LN = 6,
    MNP_LNA = 7,
    MNP_NO_FRAME = 0xFE,  // nothing ready, or a frame not usable
    MNP_UNKNOWN = 0xFF,   // a frame of another type
};

// States of mnp_state.
enum : std::uint8_t {
    MNP_SEND_LR = 1,         // originator: send LR (again)
    MNP_LR_SENT = 2,         // originator: waiting for the answerer's LR
    MNP_WAIT_LR = 3,         // answerer: waiting for LR
    MNP_LA_RECEIVED = 4,     // answerer: 300 ms before the data state
    MNP_ANSWER_LR_SENT = 5,  // answerer: waiting for LA
    MNP_TO_HDLC = 6,         // originator: switching the DSP to HDLC framing
    MNP_LINK_UP = 7,         // originator: start data
    MNP_DATA = 8,
    MNP_HANGUP = 9,          // hang-up requested: sending LD
    MNP_CLEARING = 10,       // LD received or too many retransmissions: sending LD
    MNP_FINISHED = 11,
};

inline constexpr std::uint16_t MNP_MIN_BLOCK = 64;
// The link-transfer frame with its longest header stays within an 8-bit
// length.
inline constexpr std::uint16_t MNP_MAX_BLOCK = 250;

// Set-up.
std::uint8_t mnp_negotiate_params();  // 1 when the received LR is acceptable
void mnp_build_lr_frame();

// Frames out.
void mnp_build_control_frame(std::uint8_t type);  // LD, LA, LN or LNA into lapm_control_frame
void mnp_tx_control_frame(std::uint8_t type);     // built and sent
// An LA with the given sequence and credit, built and sent.
void mnp_tx_la(std::uint8_t sequence, std::uint8_t credit);
// Sends one frame in the framing in use: the pending LR, the pending control
// frame, else the next link-transfer frame while the peer takes them.
void mnp_send();
void mnp_tx_octet_frame();
void mnp_tx_hdlc_frame();
lapm_tx_slot* mnp_next_tx_wframe();
lapm_tx_slot* mnp_next_tx_rframe();
void mnp_build_lt_frame();
std::uint16_t mnp_crc(std::uint8_t octet, std::uint16_t crc);

// Frames in.
void mnp_rx_data();
std::uint8_t mnp_rx_frame_type();
std::uint8_t mnp_decode_lt_frame(lapm_rx_slot& slot);  // 1 when the slot is used up
lapm_rx_slot* mnp_get_frame_from_queue();
void mnp_process_lt_frame();
// Attention type 1: both ends start the link variables and MNP 5 afresh.
void mnp_restart_link();

// The LA timer.
void mnp_reset_flow_timer();
std::uint8_t mnp_flow_timer_expired(std::uint16_t ms);

// Runs one data-state tick.
void mnp_data_state();

}  // namespace modem
