// V.42 LAPM up to the established link: the detection phase (ODP and ADP in
// start-stop framing), the switch to HDLC framing, the XID negotiation of the
// LAPM and V.42bis parameters, the SABME/UA exchange, the fallbacks to MNP or
// to plain data, and the release at the end of the call.
#include <cstring>

#include "controller/core/at_task.h"
#include "controller/core/reset.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"

namespace modem {

std::uint8_t ETC_mode;

std::uint32_t lapm_state;
std::uint8_t lapm_retransmit;
std::uint8_t lapm_n401 = 128;
std::uint8_t lapm_k = 8;
std::uint8_t lapm_rx_k = 8;
std::uint16_t lapm_t401 = 2000;
std::uint8_t lapm_extended_fcs;
std::uint8_t lapm_data_dlci;
std::uint16_t* lapm_odp_rptr = io_dce_rx_buff;

namespace {

constexpr std::uint8_t XID_FORMAT = 0x82;
constexpr std::uint8_t XID_NEGOTIATION_GROUP = 0x80;
constexpr std::uint8_t XID_V42BIS_GROUP = 0xF0;
constexpr std::uint16_t V42BIS_N2_DEFAULT = 2048;
constexpr std::uint8_t V42BIS_N7_DEFAULT = 32;
constexpr int PATTERN_REPEATS = 10;
constexpr int PATTERN_OCTETS = 6;

// One repetition of each detection pattern as raw octets: seven idle ones and
// a start bit, the character, then the stop bit and idle ones.
constexpr std::uint8_t kOdp[PATTERN_OCTETS] = {0x7F, 0x11, 0xFF, 0x7F, 0x91, 0xFF};
constexpr std::uint8_t kAdp[PATTERN_OCTETS] = {0x7F, 0x45, 0xFF, 0x7F, 0x43, 0xFF};

// A detector: the received octets that make a pattern, either of two
// sequences. An octet that does not continue the sequence sends the matcher
// back to its start and is not looked at again.
struct Matcher {
    const std::uint8_t* a;
    const std::uint8_t* b;
    int length;
    const std::uint8_t* sequence = nullptr;
    int matched = 0;

    bool step(std::uint8_t octet) {
        if (matched == 0) sequence = octet == a[0] ? a : octet == b[0] ? b : nullptr;
        if (sequence == nullptr || sequence[matched] != octet) {
            matched = 0;
            return false;
        }
        if (++matched < length) return false;
        matched = 0;
        return true;
    }
};

// DC1 with even parity, DC1 with odd parity; or the flags of a peer already
// framing HDLC.
constexpr std::uint8_t kOdpChars[] = {0x11, 0x91, 0x11};
constexpr std::uint8_t kAdpChars[] = {0x45, 0x43, 0x45, 0x43};
constexpr std::uint8_t kFlagChars[] = {0x7E, 0x3F, 0x7E, 0x3F};
Matcher odp_matcher{kOdpChars, kFlagChars, 3};
Matcher adp_matcher{kAdpChars, kFlagChars, 4};

void to_dp(std::uint32_t message) { x_send_mail(message, TASK_DP, 0, 0); }

bool long_setup() { return ETC_mode != 0 || S[56] == 3 || S[107] == 1; }
std::uint8_t retry_limit() { return long_setup() ? 10 : 3; }

std::uint16_t since_stamp() { return static_cast<std::uint16_t>(x_current_time() - io_timer); }

void queue_pattern(const std::uint8_t* pattern) {
    if (io_get_dce_tx_count() < PATTERN_REPEATS * PATTERN_OCTETS) return;
    std::uint16_t entries[PATTERN_REPEATS * PATTERN_OCTETS];
    for (int i = 0; i < PATTERN_REPEATS * PATTERN_OCTETS; ++i)
        entries[i] = static_cast<std::uint16_t>(DCE_FLAG_RAW | pattern[i % PATTERN_OCTETS]);
    io_write_dce_fifo(PATTERN_REPEATS * PATTERN_OCTETS, entries);
}

// The ODP look-ahead position, kept between the ring's read and write
// pointers: a reader that consumed past it moves it along.
std::uint16_t* odp_lookahead(const ring_view<std::uint16_t>& ring) {
    if (lapm_odp_rptr < ring.s || lapm_odp_rptr >= ring.e || ring.distance(ring.r, lapm_odp_rptr) > ring.used())
        return ring.r;
    return lapm_odp_rptr;
}

// A parameter value: its octets, most significant first, kept to 16 bits.
std::uint16_t parameter_value(const std::uint8_t* octets, std::uint8_t length) {
    std::uint16_t v = 0;
    for (std::uint8_t i = 0; i < length; ++i) v = static_cast<std::uint16_t>((v << 8) | octets[i]);
    return v;
}

// Writes identifier, length and the value in one or two octets, leading zero
// octets left out.
int put_parameter(std::uint8_t* out, std::uint8_t id, std::uint16_t value) {
    out[0] = id;
    if (value > 0xFF) {
        out[1] = 2;
        out[2] = static_cast<std::uint8_t>(value >> 8);
        out[3] = static_cast<std::uint8_t>(value);
        return 4;
    }
    out[1] = 1;
    out[2] = static_cast<std::uint8_t>(value);
    return 3;
}

// The V.42bis group of a received XID, from `at` to the frame's end.
void read_v42bis_group(const std::uint8_t* o, int at, int end) {
    static constexpr std::uint8_t kId[] = {0x00, 0x03, 'V', '4', '2'};
    if (at + 3 + 5 > end || o[at] != XID_V42BIS_GROUP || std::memcmp(o + at + 3, kId, sizeof kId) != 0) return;
    int group_end = at + 3 + parameter_value(o + at + 1, 2);
    if (group_end > end) return;
    // An N2 or N7 below the least V.42bis allows cannot be met with ours:
    // compression is declined.
    bool unmet = false;
    for (int i = at + 3 + 5; i + 2 <= group_end;) {
        std::uint8_t id = o[i];
        std::uint8_t length = o[i + 1];
        if (i + 2 + length > group_end) break;
        std::uint16_t v = parameter_value(o + i + 2, length);
        switch (id) {
            case 1: v42bis_P0 = v & 3; break;
            case 2:
                if (v < 512) unmet = true;
                else if (v < v42bis_N2) v42bis_N2 = v;
                break;
            case 3:
                if (v < 6) unmet = true;
                else if (v <= 250 && v < v42bis_N7) v42bis_N7 = static_cast<std::uint8_t>(v);
                break;
            default: break;
        }
        i += 2 + length;
    }
    if (unmet) {
        v42bis_P0 = 0;
        v42bis_N2 = V42BIS_N2_DEFAULT;
        v42bis_N7 = V42BIS_N7_DEFAULT;
    }
    v42bis_init_variables();
}

// A character from the computer during set-up clears the call.
void keystroke_check() {
    std::uint8_t c;
    if (!io_get_dte_rx_char(&c)) return;
    x_status.ud_termination = 80;
    lapm_state = LAPM_FINISHED;
    to_dp(DP_MSG_CLEARDOWN_NO_CARRIER);
}

// Sends what waits, then takes the next received frame: its type, or none.
std::uint8_t next_frame() {
    lapm_tx_hdlc_frame();
    lapm_rx_hdlc_frame();
    return lapm_rx_frame_type();
}

// Drops the received frame the state had no use for. A frame still being
// assembled is kept: its end arrives with a later tick.
void drop_frame(std::uint8_t type) {
    if (type != LAPM_NONE) lapm_clear_rx_frame();
}

// What a state's tick asks for: the keystroke check, none, or giving up.
enum class Step { next, no_keystroke, fail };

Step originator_detection() {
    if (lapm_adp_detected()) {
        io_init_dce_tx_fifo();
        to_dp(DP_MSG_HDLC_MODE);
        lapm_reset_timer();
        lapm_state = LAPM_ADP_SEEN;
        return Step::next;
    }
    if (!long_setup()) {
        if (lapm_timer_expired(2000)) {
            if (S[56] == 5) return Step::fail;
            lapm_state = LAPM_IDLE;
            mnp_init();
            io_state = IO_MNP;
            return Step::no_keystroke;
        }
    } else if (lapm_timer_expired(30000)) {
        return Step::fail;
    }
    if (io_dce_tx_fifo_empty()) lapm_transmit_odp();
    return Step::next;
}

Step answerer_detection() {
    if (ETC_mode != 0) {
        lapm_reset_timer();
        to_dp(DP_MSG_HDLC_MODE);
        lapm_state = LAPM_XID_ANSWERED;
        return Step::next;
    }
    if (lapm_odp_detected()) {
        lapm_transmit_adp();
        lapm_reset_timer();
        lapm_state = LAPM_ADP;
        return Step::next;
    }
    if (S[56] != 5 && S[56] != 3) {
        if (lapm_mnp_lr_detected()) {
            lapm_state = LAPM_IDLE;
            io_state = IO_MNP;
            mnp_state = 3;
            return Step::next;
        }
    } else {
        // Nothing else reads the ring now: what the ODP detector has looked
        // at is done with, so the ring never fills up before ODP arrives.
        io_dce_rx_rptr.store(odp_lookahead(io_dce_rx_ring()));
    }
    if (lapm_timer_expired(5000) && S[56] != 3) return Step::fail;
    return Step::next;
}

void adp_seen() {
    if (!lapm_timer_expired(300)) return;
    lapm_send_xid(1);
    lapm_reset_timer();
    lapm_retransmit = 0;
    lapm_state = LAPM_XID_SENT;
    if (S[107] == 1) {
        dp_update_diagnostics();
        x_status.init_tx_rate = static_cast<std::uint16_t>(x_line_rate_tx);
        x_status.init_rx_rate = static_cast<std::uint16_t>(x_line_rate);
        if ((x_status.connection == 5 || x_status.connection == 3) && V34Mode == 1) x_status.connection = 2;
    }
}

// T401 in the XID and SABME exchanges: the frame again, or give up.
Step retry(void (*again)()) {
    if (!lapm_timer_expired(lapm_t401)) return Step::next;
    if (lapm_retransmit >= retry_limit()) return Step::fail;
    ++lapm_retransmit;
    again();
    lapm_reset_timer();
    return Step::next;
}

void send_xid_command() { lapm_send_xid(1); }
void send_sabme() { lapm_send_control_frame(LAPM_SABME, 1, 1); }

Step xid_sent() {
    std::uint8_t type = next_frame();
    if (type == LAPM_XID) {
        lapm_process_xid();
        send_sabme();
        lapm_reset_timer();
        lapm_retransmit = 0;
        lapm_state = LAPM_SABME_SENT;
        lapm_clear_rx_frame();
        return Step::next;
    }
    drop_frame(type);
    return retry(send_xid_command);
}

Step sabme_sent() {
    std::uint8_t type = next_frame();
    if (type == LAPM_UA || type == LAPM_I) {
        // An I-frame stays pending for the data state.
        if (type == LAPM_UA) lapm_clear_rx_frame();
        lapm_state = LAPM_LINK_UP;
        return Step::next;
    }
    drop_frame(type);
    return retry(send_sabme);
}

void answer_sabme() {
    lapm_send_control_frame(LAPM_UA, 0, lapm_rx_pf);
    lapm_reset_timer();
    lapm_state = LAPM_LINK_UP;
}

Step hdlc_wait() {
    std::uint8_t type = next_frame();
    if (type == LAPM_XID) {
        io_init_dce_tx_fifo();
        lapm_process_xid();
        lapm_reset_timer();
        lapm_state = LAPM_XID_ANSWERED;
    } else if (type == LAPM_SABME) {
        answer_sabme();
    } else {
        if (lapm_timer_expired(5000)) return Step::fail;
        if (lapm_timer_expired(2000)) lapm_transmit_adp();
    }
    drop_frame(type);
    return Step::next;
}

Step xid_answered() {
    std::uint8_t type = next_frame();
    if (type == LAPM_SABME) {
        answer_sabme();
    } else if (type == LAPM_XID) {
        lapm_process_xid();
        lapm_reset_timer();
    } else if (lapm_timer_expired(ETC_mode != 0 || S[107] == 1 ? 30000 : 5000)) {
        lapm_clear_rx_frame();
        return Step::fail;
    }
    drop_frame(type);
    return Step::next;
}

void report_connection() {
    x_modem_ec = v42bis_P0 != 0 ? 2 : 1;
    lapm_state = LAPM_DATA;
    x_send_mail(AT_MSG_CONNECT, TASK_AT, 0, 0);
    if (ETC_mode != 0) to_dp(DP_MSG_RATE_UPDATE);
}

void disc_sent() {
    std::uint8_t type = next_frame();
    drop_frame(type);
    if (type == LAPM_UA || type == LAPM_DISC || lapm_timer_expired(200)) {
        lapm_state = LAPM_FINISHED;
        to_dp(DP_MSG_CLEARDOWN);
    }
}

void clearing() {
    lapm_tx_hdlc_frame();
    if (lapm_timer_expired(100)) {
        lapm_state = LAPM_FINISHED;
        to_dp(DP_MSG_CLEARDOWN_NO_CARRIER);
    }
}

}  // namespace

void lapm_reset_timer() { io_timer = x_current_time(); }

std::uint8_t lapm_timer_expired(std::uint16_t ms) { return since_stamp() >= ms ? 1 : 0; }

void lapm_init_variables() {
    for (auto& slot : lapm_transmit_frame) {
        slot.state = 0;
        slot.length = 0;
    }
    for (auto& slot : lapm_receive_queue) {
        slot.state = 0;
        slot.length = 0;
        slot.remaining = 0;
    }
    lapm_clear_rx_frame();
    lapm_control_frame.pending = 0;
    lapm_ui_frame.pending = 0;
    lapm_n401 = (ETC_mode & 3) == 1 ? 64 : 128;
    lapm_k = 8;
    lapm_rx_k = S[107] == 1 ? 15 : 8;
    lapm_t401 = 2000;
    lapm_data_dlci = 0;
    lapm_vs = lapm_va = lapm_ns = lapm_vr = lapm_vsb = lapm_vrb = 0;
    lapm_remote_busy = lapm_local_busy = lapm_reject_sent = lapm_rx_iframe = 0;
    lapm_iframe_on_queue = lapm_poll = lapm_rx_dte_char = lapm_rx_pf = 0;
    lapm_retransmit = 0;
    lapm_extended_fcs = 0;
    lapm_iframe_ptr = nullptr;
    lapm_clear_tx_carry();
    lapm_state = LAPM_IDLE;
    lapm_odp_rptr = io_dce_rx_rptr.load();
}

void lapm_init() {
    mnp_init_variables();
    lapm_init_variables();
    // A peer that skips the XID exchange gets no compression, whatever the
    // previous call negotiated.
    v42bis_P0 = 0;
    v42bis_N2 = V42BIS_N2_DEFAULT;
    v42bis_N7 = V42BIS_N7_DEFAULT;
    odp_matcher.matched = 0;
    adp_matcher.matched = 0;
    to_dp(DP_MSG_ASYNC8_MODE);
    lapm_state = x_modem_originate == 1 ? LAPM_ODP : LAPM_WAIT_ODP;
    lapm_reset_timer();
}

void lapm_disconnect() {
    if (lapm_state != LAPM_DATA) return;
    lapm_state = LAPM_DISC_SENT;
    for (int i = 0; i < 4; ++i) lapm_send_control_frame(LAPM_DISC, 1, 1);
    lapm_reset_timer();
}

void lapm_transmit_odp() { queue_pattern(kOdp); }
void lapm_transmit_adp() { queue_pattern(kAdp); }

std::uint8_t lapm_adp_detected() {
    std::uint16_t entry;
    while (io_read_dce_fifo(1, &entry) == 1)
        if (adp_matcher.step(static_cast<std::uint8_t>(entry))) return 1;
    return 0;
}

std::uint8_t lapm_odp_detected() {
    auto ring = io_dce_rx_ring();
    std::uint16_t* p = odp_lookahead(ring);
    while (p != ring.w) {
        auto octet = static_cast<std::uint8_t>(*p);
        p = ring.next(p);
        if (odp_matcher.step(octet)) {
            lapm_odp_rptr = io_dce_rx_rptr.load();
            return 1;
        }
    }
    lapm_odp_rptr = p;
    return 0;
}

std::uint8_t lapm_mnp_lr_detected() { return mnp_read_octet_from_dce_buf(); }

void lapm_send_xid(std::uint8_t command) {
    auto& f = lapm_ui_frame;
    if (f.pending) return;
    std::uint8_t* o = f.octets;
    int n = 0;
    o[n++] = lapm_address(command);
    o[n++] = static_cast<std::uint8_t>(LAPM_XID | (!command && lapm_rx_pf ? 0x10 : 0));
    o[n++] = XID_FORMAT;
    o[n++] = XID_NEGOTIATION_GROUP;
    int group_length_at = n;
    n += 2;
    // HDLC optional functions, 16-bit FCS among them.
    static constexpr std::uint8_t kOptional[] = {0x03, 0x03, 0x8A, 0x89, 0x00};
    std::memcpy(o + n, kOptional, sizeof kOptional);
    n += sizeof kOptional;
    std::uint8_t window = lapm_rx_k;
    n += put_parameter(o + n, 5, static_cast<std::uint16_t>(lapm_n401 * 8));
    n += put_parameter(o + n, 6, static_cast<std::uint16_t>(lapm_n401 * 8));
    n += put_parameter(o + n, 7, window);
    n += put_parameter(o + n, 8, window);
    int group_length = n - (group_length_at + 2);
    o[group_length_at] = static_cast<std::uint8_t>(group_length >> 8);
    o[group_length_at + 1] = static_cast<std::uint8_t>(group_length);
    if ((S[57] & 0x02) && (command || v42bis_P0 != 0)) {
        std::uint8_t p0 = command ? 3 : v42bis_P0;
        std::uint16_t n2 = command ? V42BIS_N2_DEFAULT : v42bis_N2;
        std::uint8_t n7 = command ? V42BIS_N7_DEFAULT : v42bis_N7;
        const std::uint8_t group[] = {XID_V42BIS_GROUP, 0x00, 0x0F, 0x00, 0x03, 'V', '4', '2',
                                      0x01, 0x01, p0, 0x02, 0x02, static_cast<std::uint8_t>(n2 >> 8),
                                      static_cast<std::uint8_t>(n2), 0x03, 0x01, n7};
        std::memcpy(o + n, group, sizeof group);
        n += sizeof group;
    }
    f.length = static_cast<std::uint8_t>(n);
    f.pending = 1;
    lapm_tx_hdlc_frame();
    // From here on bit 0 of P0 means that this end compresses what it sends,
    // bit 1 that it decompresses what it receives.
    if (!command && (v42bis_P0 == 1 || v42bis_P0 == 2)) v42bis_P0 ^= 3;
}

void lapm_process_xid() {
    const auto& f = lapm_receive_frame;
    if (f.length < 6 || f.octets[2] != XID_FORMAT || f.octets[3] != XID_NEGOTIATION_GROUP) return;
    lapm_process_xid_parameter();
    if (lapm_is_command(f.octets[0])) lapm_send_xid(0);
}

void lapm_process_xid_parameter() {
    const auto& f = lapm_receive_frame;
    const std::uint8_t* o = f.octets;
    int end = f.length;
    int group_end = 6 + parameter_value(o + 4, 2);
    if (group_end > end) group_end = end;
    // Every parameter is identifier, length, value; one that runs past the
    // group's end ends the reading.
    for (int i = 6; i + 2 <= group_end;) {
        std::uint8_t id = o[i];
        std::uint8_t length = o[i + 1];
        if (i + 2 + length > group_end) break;
        const std::uint8_t* value = o + i + 2;
        std::uint16_t v = parameter_value(value, length);
        switch (id) {
            case 3:
                if (length >= 3) lapm_extended_fcs = value[2] & 0x01;
                break;
            case 5:
            case 6:
                if (v / 8 > 0 && v / 8 < lapm_n401) lapm_n401 = static_cast<std::uint8_t>(v / 8);
                break;
            case 7:
            case 8:
                if (v > 0 && v < lapm_k) lapm_k = static_cast<std::uint8_t>(v);
                if (v > 0 && v < lapm_rx_k) lapm_rx_k = static_cast<std::uint8_t>(v);
                break;
            default: break;
        }
        i += 2 + length;
    }
    v42bis_P0 = 0;
    v42bis_N2 = V42BIS_N2_DEFAULT;
    v42bis_N7 = V42BIS_N7_DEFAULT;
    if (S[57] & 0x02) read_v42bis_group(o, group_end, end);
    // Answering, a command whose N401 is smaller than the longest code of a
    // character is answered without compression. Originating, the response
    // is final: the frames keep the peer's N401 and a character's code may
    // go out in two of them (lapm_build_iframe).
    if (v42bis_P0 != 0 && lapm_n401 < V42BIS_MAX_CHAR_OCTETS && lapm_is_command(o[0])) v42bis_P0 = 0;
}

void lapm_answer_xid_in_data_state() {
    if (lapm_ui_frame.pending) return;
    // P0 is held by direction (bit 0 we compress); the response names the
    // directions as the command's sender does, and lapm_send_xid turns a
    // one-way value back after sending.
    if (v42bis_P0 == 1 || v42bis_P0 == 2) v42bis_P0 ^= 3;
    lapm_send_xid(0);
}

std::uint8_t lapm_background(std::uint8_t new_state) {
    if (new_state != LAPM_KEEP_STATE) lapm_state = new_state;
    Step step = Step::next;
    switch (lapm_state) {
        case LAPM_IDLE: break;
        case LAPM_ODP: step = originator_detection(); break;
        case LAPM_WAIT_ODP: step = answerer_detection(); break;
        case LAPM_ADP:
            if (io_dce_tx_fifo_empty() || lapm_timer_expired(100)) {
                lapm_state = LAPM_HDLC_WAIT;
                to_dp(DP_MSG_HDLC_MODE);
            }
            break;
        case LAPM_ADP_SEEN: adp_seen(); break;
        case LAPM_SABME_SENT: step = sabme_sent(); break;
        case LAPM_XID_ANSWERED: step = xid_answered(); break;
        case LAPM_XID_SENT: step = xid_sent(); break;
        case LAPM_HDLC_WAIT: step = hdlc_wait(); break;
        case LAPM_LINK_UP: lapm_state = LAPM_REPORT; break;
        case LAPM_REPORT: report_connection(); break;
        case LAPM_DATA:
            lapm_data_state();
            step = Step::no_keystroke;
            break;
        case LAPM_DISC_SENT:
            disc_sent();
            step = Step::no_keystroke;
            break;
        case LAPM_CLEARING:
            clearing();
            step = Step::no_keystroke;
            break;
        default: step = Step::no_keystroke; break;
    }
    if (step == Step::fail) return LAPM_FAILED;
    if (step == Step::next) keystroke_check();
    return static_cast<std::uint8_t>(lapm_state);
}

// Every global of this file back to its value at program start.
void lapm_reset_globals() {
    reset_value(ETC_mode);
    reset_value(lapm_state);
    reset_value(lapm_retransmit);
    lapm_n401 = 128;
    lapm_k = 8;
    lapm_rx_k = 8;
    lapm_t401 = 2000;
    reset_value(lapm_extended_fcs);
    reset_value(lapm_data_dlci);
    lapm_odp_rptr = io_dce_rx_buff;
    odp_matcher = Matcher{kOdpChars, kFlagChars, 3};
    adp_matcher = Matcher{kAdpChars, kFlagChars, 4};
}

}  // namespace modem
