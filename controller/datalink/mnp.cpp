// MNP up to the established link and its release: the LR exchange and the
// parameter negotiation, the switch to HDLC framing, the connect report, the
// hang-up and the tick of every state.
#include <algorithm>

#include "controller/core/at_task.h"
#include "controller/core/reset.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/mnp.h"
#include "controller/datalink/mnp5.h"
#include "controller/datapump/dp_task.h"

namespace modem {

// Runs an MNP link from the first LR to the final LD as a state machine on mnp_state, one step per
// call of mnp_background. mnp_init picks the side: the originator sends LR, answers the peer's LR
// with an LA and, for service class 3, waits before switching to HDLC framing, while the answerer
// waits for LR, replies with its own and waits for the LA. Both paths meet in start_data, which
// reports the connection. The waits share LAPM's one protocol timer, so a step that begins a new
// wait restarts it. A return of 0 from the tick means that set-up has failed.
std::uint8_t mnp_state;
std::uint8_t mnp_framing_mode = 3;
std::uint8_t mnp_negotiated_mode = 2;
std::uint8_t mnp_k = 8;
std::uint16_t mnp_max_info_octets = MNP_MAX_BLOCK;
std::uint8_t mnp_data_opt_flag = 1;
std::uint8_t mnp_stream_opt_flag = 1;
std::uint8_t mnp_fixed_field_opt_flag = 1;
std::uint8_t mnp_data_compression;
std::uint8_t mnp_negotiated_service;
std::uint8_t mnp_rx_framing_mode;
std::uint8_t mnp_rx_k;
std::uint8_t mnp_rx_data_opt_flag;
std::uint8_t mnp_rx_stream_opt_flag;
std::uint8_t mnp_rx_fixed_field_opt_flag;
std::uint8_t mnp_rx_data_compression;
std::uint8_t mnp_vs;
std::uint8_t mnp_vr;
std::uint8_t mnp_ns;
std::uint8_t mnp_last_ack;
std::uint8_t mnp_sk;
std::uint8_t mnp_rk;
std::uint8_t mnp_vsa;
std::uint8_t mnp_vra;
std::uint8_t mnp_attention_type = 3;
std::uint8_t mnp_disconnect_code;
std::uint8_t mnp_first_lt_flag = 1;
std::uint8_t mnp_seq_recover_flag = 1;
std::uint8_t mnp_retransmit;
std::uint8_t mnp_hdlc_on;
std::uint16_t mnp_flow_timer;
std::uint32_t mnp_rx_octet_state;

namespace {

constexpr std::uint16_t LR_WAIT_MS = 1000;       // originator: for the answerer's LR
constexpr std::uint16_t ANSWER_WAIT_MS = 5000;   // answerer: for LR, then for LA
constexpr std::uint16_t TO_HDLC_MS = 400;        // originator: after its LA, before HDLC framing
constexpr std::uint16_t START_DATA_MS = 300;     // answerer: after the LA, before the data state
// How long LD is repeated, tick after tick, after a requested hang-up; clearing uses the shorter
// time below.
constexpr std::uint16_t HANGUP_LD_MS = 200;
constexpr std::uint16_t CLEARING_LD_MS = 100;

// LD reasons.
constexpr std::uint8_t LD_UNEXPECTED_FRAME = 1;
constexpr std::uint8_t LD_BAD_LR_CONSTANT = 2;
constexpr std::uint8_t LD_BAD_SERVICE_CLASS = 3;

void to_dp(std::uint32_t message) { x_send_mail(message, TASK_DP, 0, 0); }

// The block size of S121 within what the frame lengths allow.
std::uint16_t block_size() { return std::clamp<std::uint16_t>(S[121], MNP_MIN_BLOCK, MNP_MAX_BLOCK); }

std::uint8_t next_frame() {
    mnp_rx_data();
    return mnp_rx_frame_type();
}

// Gives up: an LD goes out and the io task falls back or clears the call.
std::uint8_t fail_with_ld() {
    // The LD carries mnp_disconnect_code, so a caller with a reason to give stores it before
    // coming here.
    mnp_tx_control_frame(MNP_LD);
    return 0;
}

void send_lr() {
    mnp_build_lr_frame();
    mnp_send();
}

void to_hdlc() {
    to_dp(DP_MSG_HDLC_MODE);
    // From here on frames leave in HDLC framing, so anything meant for octet framing has to be out
    // already.
    mnp_hdlc_on = 1;
}

// Both ends: the link is up; the peer hears our LA and the computer the
// connection.
void start_data() {
    mnp_state = MNP_DATA;
    mnp_first_lt_flag = 0;
    mnp_tx_control_frame(MNP_LA);
    mnp_reset_flow_timer();
    // Set ahead of the mail, so that the service number is in place when the AT task handles the
    // connection.
    x_modem_ec = mnp_negotiated_service;
    x_send_mail(AT_MSG_CONNECT, TASK_AT, 0, 0);
}

// Waits for the answerer's LR. Frames of other types are ignored here, and only the timer ends the
// wait.
std::uint8_t originator_lr_sent() {
    std::uint8_t type = next_frame();
    if (type == MNP_LR) {
        if (!mnp_negotiate_params()) return fail_with_ld();
        mnp_tx_la(0, 0);
        // MNP_TO_HDLC measures its 400 ms from this restart, that is, from the LA just sent.
        lapm_reset_timer();
        mnp_state = mnp_negotiated_mode == 3 ? MNP_TO_HDLC : MNP_LINK_UP;
        return 1;
    }
    if (!lapm_timer_expired(LR_WAIT_MS)) return 1;
    ++mnp_retransmit;
    // The limit counts LRs sent, including the first. With 2, the first timeout makes the count 1
    // and sends LR again, and the second makes it 2 and gives up after about two seconds; with 5
    // it takes about five.
    std::uint8_t limit = S[56] == 2 || S[56] == 7 ? 5 : 2;
    if (mnp_retransmit < limit) {
        mnp_state = MNP_SEND_LR;
        return 1;
    }
    mnp_retransmit = 0;
    // State 0 has no case in mnp_background, so further ticks do nothing.
    mnp_state = 0;
    return 0;
}

std::uint8_t answerer_wait_lr() {
    std::uint8_t type = next_frame();
    if (type == MNP_LR) {
        if (!mnp_negotiate_params()) return fail_with_ld();
        // Negotiation comes first, so this LR is built after our parameters have been reduced to
        // what both ends support.
        send_lr();
        lapm_reset_timer();
        mnp_state = MNP_ANSWER_LR_SENT;
        return 1;
    }
    if (type != MNP_NO_FRAME) {
        mnp_disconnect_code = LD_UNEXPECTED_FRAME;
        return fail_with_ld();
    }
    // Silence ends the attempt without an LD, unlike a frame of the wrong type.
    return lapm_timer_expired(ANSWER_WAIT_MS) ? 0 : 1;
}

std::uint8_t answerer_lr_sent() {
    std::uint8_t type = next_frame();
    if (type == MNP_LA) {
        mnp_retransmit = 0;
        mnp_vra = mnp_vsa = mnp_vr = mnp_vs = 1;
        // The window is saved in mnp_sk before mnp_k is cleared below; MNP_LA_RECEIVED restores it
        // from there. A window of 8 thus becomes credit 8 and mnp_k 0, then 8 again once data
        // starts.
        mnp_sk = mnp_rk = mnp_k;
        // The switch precedes the LA below, which therefore already leaves in HDLC framing.
        if (mnp_negotiated_mode == 3) to_hdlc();
        mnp_k = 0;  // no link-transfer frame before the data state
        mnp_tx_control_frame(MNP_LA);
        mnp_reset_flow_timer();
        lapm_reset_timer();
        mnp_state = MNP_LA_RECEIVED;
        return 1;
    }
    // A repeated LR is answered each time, since the peer may have missed ours. Silence earns one
    // resend only: with no frame at all, LR goes out again after 5 s and LD after 5 s more.
    if (type == MNP_LR || (type == MNP_NO_FRAME && lapm_timer_expired(ANSWER_WAIT_MS) && mnp_retransmit == 0)) {
        send_lr();
        ++mnp_retransmit;
        lapm_reset_timer();
        return 1;
    }
    if (type != MNP_NO_FRAME || lapm_timer_expired(ANSWER_WAIT_MS)) return fail_with_ld();
    return 1;
}

}  // namespace

void mnp_init_variables() {
    lapm_init_variables();
    mnp_state = 0;
    mnp_framing_mode = 3;
    mnp_negotiated_mode = 2;
    mnp_k = 8;
    mnp_max_info_octets = block_size();
    mnp_data_opt_flag = mnp_stream_opt_flag = mnp_fixed_field_opt_flag = 1;
    // Only bit 0 of S57 decides whether compression is offered.
    mnp_data_compression = S[57] & 0x01;
    mnp_rx_framing_mode = mnp_rx_k = 0;
    mnp_rx_data_opt_flag = mnp_rx_stream_opt_flag = mnp_rx_fixed_field_opt_flag = mnp_rx_data_compression = 0;
    mnp_vs = mnp_vr = mnp_ns = mnp_last_ack = 0;
    mnp_sk = mnp_rk = 0;
    mnp_vsa = mnp_vra = 0;
    mnp_attention_type = 3;
    mnp_disconnect_code = 0;
    mnp_first_lt_flag = 1;
    mnp_seq_recover_flag = 1;
    mnp_retransmit = 0;
    mnp_hdlc_on = 0;
    mnp_rx_octet_state = 0;
    mnp_owed_control_frames = 0;
}

void mnp_init() {
    mnp_init_variables();
    io_init_dce_tx_fifo();
    // The LR exchange uses octet framing on both sides, whatever service class is agreed later.
    to_dp(DP_MSG_ASYNC8_MODE);
    if (x_modem_originate == 1) {
        send_lr();
        mnp_state = MNP_LR_SENT;
    } else {
        mnp_state = MNP_WAIT_LR;
    }
    lapm_reset_timer();
}

// Only requests the hang-up: the LDs and the message to the datapump come from later ticks of
// mnp_background.
void mnp_disconnect() {
    mnp_state = MNP_HANGUP;
    lapm_reset_timer();
}

void mnp_tx_break() {
    // Attention has a meaning only on an established link.
    if (mnp_state == MNP_DATA) mnp_tx_control_frame(MNP_LN);
    // Done in every state, even when no attention was sent.
    UART_stop_break();
}

// Narrows our offer in place to what both ends support, using the mnp_rx_ values of the received
// LR. A further run can only narrow it more, so mnp_init_variables has to restore the full offer
// before a new call.
std::uint8_t mnp_negotiate_params() {
    const auto& f = lapm_receive_frame;
    const std::uint8_t* o = f.octets;
    // The length test comes first because octets up to index 4 are read below.
    if (f.length < 5 || o[2] != 0x02) {
        mnp_disconnect_code = LD_BAD_LR_CONSTANT;
        return 0;
    }
    if (o[3] != 0x01 || o[4] != 0x06) return 0;
    if (mnp_rx_framing_mode != 2 && mnp_rx_framing_mode != 3) {
        if (x_modem_originate == 1) mnp_disconnect_code = LD_BAD_SERVICE_CLASS;
        return 0;
    }
    mnp_negotiated_mode = std::min(mnp_rx_framing_mode, mnp_framing_mode);
    // A zero window from the peer leaves ours unchanged; otherwise the smaller wins, so 4 against
    // our 8 gives 4.
    if (mnp_rx_k != 0) mnp_k = std::min(mnp_rx_k, mnp_k);
    mnp_data_opt_flag &= mnp_rx_data_opt_flag;
    mnp_stream_opt_flag &= mnp_rx_stream_opt_flag;
    mnp_fixed_field_opt_flag &= mnp_rx_fixed_field_opt_flag;
    mnp_data_compression &= mnp_rx_data_compression;
    // Our LR offers 64 information octets; more only under the stream option
    // both ends offered.
    mnp_max_info_octets = mnp_stream_opt_flag ? block_size() : MNP_MIN_BLOCK;
    if (mnp_data_compression) {
        // The coding adapts to the data, so both ends must start from the same fresh tables.
        mnp5_ad_frq_init();
        mnp_negotiated_service = 6;
    } else if (mnp_stream_opt_flag || mnp_fixed_field_opt_flag) {
        mnp_negotiated_service = 5;
    } else {
        mnp_negotiated_service = mnp_negotiated_mode == 3 ? 4 : 3;
    }
    return 1;
}

std::uint8_t mnp_background() {
    switch (mnp_state) {
        case MNP_SEND_LR:
            send_lr();
            lapm_reset_timer();
            mnp_state = MNP_LR_SENT;
            return 1;
        case MNP_LR_SENT: return originator_lr_sent();
        case MNP_TO_HDLC:
            // The LA must have left the FIFO completely, or its tail would go out after the change
            // of framing.
            if (io_dce_tx_fifo_empty() && lapm_timer_expired(TO_HDLC_MS)) {
                to_hdlc();
                mnp_state = MNP_LINK_UP;
            }
            return 1;
        case MNP_LINK_UP:
            mnp_vsa = mnp_vra = mnp_vs = mnp_vr = 1;
            mnp_sk = mnp_rk = mnp_k;
            start_data();
            return 1;
        case MNP_WAIT_LR: return answerer_wait_lr();
        case MNP_ANSWER_LR_SENT: return answerer_lr_sent();
        case MNP_LA_RECEIVED:
            if (lapm_timer_expired(START_DATA_MS)) {
                mnp_k = mnp_sk;
                start_data();
            }
            return 1;
        case MNP_DATA: mnp_data_state(); return 1;
        case MNP_HANGUP:
        case MNP_CLEARING: {
            mnp_tx_control_frame(MNP_LD);
            // Read before mnp_state changes, because it selects both the wait and the message sent
            // afterwards.
            bool hangup = mnp_state == MNP_HANGUP;
            if (lapm_timer_expired(hangup ? HANGUP_LD_MS : CLEARING_LD_MS)) {
                mnp_state = MNP_FINISHED;
                to_dp(hangup ? DP_MSG_HANGUP_IO : DP_MSG_CLEARDOWN_NO_CARRIER);
            }
            return 1;
        }
        default: return 1;
    }
}

// Every global of this file back to its value at program start.
void mnp_reset_globals() {
    reset_value(mnp_state);
    mnp_framing_mode = 3;
    mnp_negotiated_mode = 2;
    mnp_k = 8;
    // Unlike mnp_init_variables, this ignores S121; the register takes effect at the next
    // initialisation.
    mnp_max_info_octets = MNP_MAX_BLOCK;
    mnp_data_opt_flag = 1;
    mnp_stream_opt_flag = 1;
    mnp_fixed_field_opt_flag = 1;
    reset_value(mnp_data_compression);
    reset_value(mnp_negotiated_service);
    reset_value(mnp_rx_framing_mode);
    reset_value(mnp_rx_k);
    reset_value(mnp_rx_data_opt_flag);
    reset_value(mnp_rx_stream_opt_flag);
    reset_value(mnp_rx_fixed_field_opt_flag);
    reset_value(mnp_rx_data_compression);
    reset_value(mnp_vs);
    reset_value(mnp_vr);
    reset_value(mnp_ns);
    reset_value(mnp_last_ack);
    reset_value(mnp_sk);
    reset_value(mnp_rk);
    reset_value(mnp_vsa);
    reset_value(mnp_vra);
    mnp_attention_type = 3;
    reset_value(mnp_disconnect_code);
    mnp_first_lt_flag = 1;
    mnp_seq_recover_flag = 1;
    reset_value(mnp_retransmit);
    reset_value(mnp_hdlc_on);
    reset_value(mnp_flow_timer);
    reset_value(mnp_rx_octet_state);
}

}  // namespace modem
