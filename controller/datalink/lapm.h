// V.42 LAPM: detection, establishment, parameter negotiation and the data
// phase. The frame buffers, the receive queue, the busy flags, the
// retransmission counter and the protocol timer are shared with MNP, which
// uses them at other times.
//
// Frames travel through the DCE rings as octet sequences from the address on;
// the DSP adds the flags and the FCS, and marks a received frame whose FCS
// failed. Octets of a frame: 0 address, 1 control, 2 second control octet of
// I- and S-frames; information from 3 (I-frames) or 2 (U-frames).
#pragma once

#include <cstdint>

#include "controller/datalink/protocols.h"

namespace modem {

inline constexpr std::uint16_t LAPM_MAX_FRAME = 265;  // address, two control octets, 262 information octets
inline constexpr int LAPM_TX_SLOTS = 9;
inline constexpr int LAPM_RX_QUEUE_SLOTS = 6;
inline constexpr std::uint8_t LAPM_I_HEADER = 3;

// A transmit slot: state 0 free, 1 filled; length counts the octets from the
// address on.
struct lapm_tx_slot {
    std::uint8_t state;
    std::uint16_t length;
    std::uint8_t octets[LAPM_MAX_FRAME];
};

// A received frame, or a slot of the receive queue: state 0 free (consumed),
// 1 a new frame, 2 partly delivered with `remaining` octets still to go.
struct lapm_rx_slot {
    std::uint8_t state;
    std::uint16_t length;
    std::uint16_t remaining;
    std::uint8_t octets[LAPM_MAX_FRAME];
};

// A short frame waiting to be queued for the DSP.
template <int N>
struct lapm_pending_frame {
    std::uint8_t pending;
    std::uint8_t length;
    std::uint8_t octets[N];
};

extern lapm_tx_slot lapm_transmit_frame[LAPM_TX_SLOTS];
extern lapm_rx_slot lapm_receive_frame;
extern lapm_rx_slot lapm_receive_queue[LAPM_RX_QUEUE_SLOTS];
extern lapm_pending_frame<8> lapm_control_frame;  // one S- or U-frame (MNP: LA, LN, LNA, LD)
extern lapm_pending_frame<64> lapm_ui_frame;      // one XID, BRK or BRKACK (MNP: LR)

// Link parameters.
extern std::uint8_t lapm_retransmit;
extern std::uint8_t lapm_k;
// The window the peer may use towards us: what we advertised (15 on the 56K
// and V.90 calls), down to what the peer offered; a received frame up to
// this many behind V(R) is a repetition.
extern std::uint8_t lapm_rx_k;
extern std::uint16_t lapm_t401;
extern std::uint8_t lapm_extended_fcs;
extern std::uint8_t lapm_data_dlci;
extern std::uint16_t* lapm_odp_rptr;

// Sequence state, modulo 128: V(S), V(A), the N(S) of the next frame to put
// on the line, V(R); break sequence bits (0 or 0x80).
extern std::uint8_t lapm_vs;
extern std::uint8_t lapm_va;
extern std::uint8_t lapm_ns;
extern std::uint8_t lapm_vr;
extern std::uint8_t lapm_vsb;
extern std::uint8_t lapm_vrb;

// Flags.
extern std::uint8_t lapm_remote_busy;
extern std::uint8_t lapm_local_busy;
extern std::uint8_t lapm_reject_sent;
extern std::uint8_t lapm_rx_iframe;         // an I-frame waits for acknowledgement
extern std::uint8_t lapm_iframe_on_queue;   // received I-frames wait in the receive queue
extern std::uint8_t lapm_poll;              // a received P bit must be answered with F
extern std::uint8_t lapm_rx_dte_char;       // the encoder has taken characters since its last flush
extern std::uint8_t lapm_rx_pf;             // P/F of the U-frame classified last, mirrored in our answer
extern lapm_tx_slot* lapm_iframe_ptr;       // the slot being filled

// Received frame types (lapm_rx_frame_type).
enum : std::uint8_t {
    LAPM_I = 0x00,
    LAPM_RR = 0x01,
    LAPM_UI = 0x03,
    LAPM_RNR = 0x05,
    LAPM_REJ = 0x09,
    LAPM_DISC = 0x53,
    LAPM_UA = 0x73,
    LAPM_SABME = 0x7F,
    LAPM_XID = 0xAF,
    LAPM_TEST = 0xE3,
    LAPM_NONE = 0xFF,
};

// States of lapm_state.
enum : std::uint32_t {
    LAPM_IDLE = 0,
    LAPM_ODP = 1,           // originator: sending ODP, waiting for ADP
    LAPM_WAIT_ODP = 2,      // answerer: waiting for ODP or an MNP frame
    LAPM_ADP = 3,           // answerer: ADP queued
    LAPM_ADP_SEEN = 4,      // originator: 300 ms before the XID
    LAPM_SABME_SENT = 5,
    LAPM_XID_ANSWERED = 6,  // answerer: waiting for SABME
    LAPM_XID_SENT = 8,
    LAPM_HDLC_WAIT = 9,     // answerer: waiting for XID or SABME
    LAPM_LINK_UP = 10,
    LAPM_REPORT = 12,
    LAPM_DISC_SENT = 14,
    LAPM_CLEARING = 15,
};

// Establishment.
void lapm_init_variables();
void lapm_transmit_odp();
void lapm_transmit_adp();
std::uint8_t lapm_odp_detected();
std::uint8_t lapm_adp_detected();
std::uint8_t lapm_mnp_lr_detected();
void lapm_send_xid(std::uint8_t command);
void lapm_process_xid();
void lapm_process_xid_parameter();
// An XID command in the data state: answered with the parameters in force,
// which stay as they are (the dictionaries of both ends with them).
void lapm_answer_xid_in_data_state();
std::uint8_t lapm_timer_expired(std::uint16_t ms);

// Frames and the data phase.
void lapm_rx_hdlc_frame();
std::uint8_t lapm_rx_frame_type();
void lapm_clear_rx_frame();
std::uint8_t lapm_process_ack(std::uint8_t second_control);
void lapm_send_control_frame(std::uint8_t control, std::uint8_t command, std::uint8_t pf);
lapm_tx_slot* lapm_next_tx_wframe();
void lapm_build_iframe();
// Drops the compressed octets that wait for the next I-frame (the encoder
// starts again).
void lapm_clear_tx_carry();
lapm_tx_slot* lapm_next_tx_rframe();
void lapm_tx_hdlc_frame();
std::uint8_t lapm_decode_iframe(lapm_rx_slot& slot);
void lapm_process_iframe();
// The receive queue, shared with MNP: slots freed, counted, taken and filled
// with a copy of a received frame in the given state.
void lapm_free_rx_slot(lapm_rx_slot& slot);
int lapm_stored_frames();
lapm_rx_slot* lapm_free_queue_slot();
void lapm_copy_rx_slot(lapm_rx_slot& to, const lapm_rx_slot& from, std::uint8_t state);
// The slot to serve next: a partly delivered one, else a stored one whose
// sequence (read from its octets by `sequence`) is `expected`.
lapm_rx_slot* lapm_queued_frame(std::uint8_t (*sequence)(const std::uint8_t* octets), std::uint8_t expected);
// Serves the queue while `decode` uses its slots up, in the order `next`
// gives; when no slot qualifies the whole queue is emptied and the backlog
// flag cleared.
void lapm_serve_queue(lapm_rx_slot* (*next)(), std::uint8_t (*decode)(lapm_rx_slot&));
// A frame's remaining octets to the computer as they are, at most the DTE
// transmit ring's room; bit 7 is cleared with parity and 7 data bits.
void lapm_deliver_plain(lapm_rx_slot& slot);
void lapm_send_break(std::uint8_t brk);
void lapm_process_break();
// Restarts the link variables and V.42bis at this end in the data state,
// keeping N401, k and the received break sequence bit.
void lapm_restart_link();
// Runs one data-state tick.
void lapm_data_state();

// 1 when the received frame is a command: C/R set and we answered, or clear
// and we originated.
std::uint8_t lapm_is_command(std::uint8_t address);
// Our address octet for a command (1) or a response (0).
std::uint8_t lapm_address(std::uint8_t command);

}  // namespace modem
