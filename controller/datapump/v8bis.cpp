// V.8bis run by the modem: tone signals, the V.21 message channel, the fixed
// capability (CL) and mode-select (MS) messages, and the four exchanges that
// find out whether the other modem offers K56flex or V.70.
#include "controller/datapump/v8bis.h"

#include <algorithm>
#include <iterator>
#include <ostream>
#include "controller/core/reset.h"

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dialling.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/v8.h"
#include "controller/pcm/k56flex.h"

namespace modem {

// Runs the V.8bis exchange as a state machine that the data pump polls, with one background
// function each for originating and answering a data or a voice call. A start function checks the
// S registers and sets the first state; the background function then performs one step per tick,
// mostly through small helpers that wait, act and move on. Signals are a dual tone followed by a
// single tone, after which CL, MS and ACK or NAK travel as HDLC frames over V.21. All four
// exchanges share one state, one state timer and the single LAPM receive frame, so just one can
// run at a time. The outcome is left in S107 for K56flex and in S56 (value 10) for V.70.
V8bisState dp_v8bis_state;
std::uint16_t dp_v8bis_timer;
std::uint16_t dp_v8bis_timer1;
// Bit 0 stands for a K56flex offer and bit 1 for a V.70 offer in the received CL.
std::uint8_t rx_cl;
std::uint8_t rx_v8bis_cl_msg[RX_V8BIS_CL_MSG_SIZE];
std::uint8_t manuf_id_2nd_byte;
std::uint8_t division_code;
std::uint8_t rx_manuf_id_2nd_byte;
std::uint8_t k56_version;

namespace {

constexpr std::uint16_t CARRIER = 0x08;
// A one-octet frame with this value is thrown away by v8bis_get_rx_msg. The NAK the modem itself
// sends is 0x1A and is not affected.
constexpr std::uint8_t NAK_OCTET = 0xFC;
constexpr std::uint16_t MODEM_LEVEL = 10;

struct Tones {
    std::uint16_t dual[4];
    std::uint16_t single[2];
};
// Sine and cosine of the first tone, then of the second, at 7200 samples per second and scaled by
// 16384. Values above 32767 are negative numbers in two's complement: 62652 is -2884.
constexpr std::uint16_t INIT_DUAL[4] = {15273, 5931, 0x3F00, 62652};
constexpr std::uint16_t RESP_DUAL[4] = {16046, 3830, 15265, 59587};
// Indexed by signal code minus 1, sine before cosine. Code 3 has 5606 and 15395, the sine and
// cosine of 20 degrees, which is 400 Hz at 7200 samples per second. Several codes share a tone,
// such as 2, 7 and 8, so the tone alone does not identify the code.
constexpr std::uint16_t SINGLE[V8BIS_SIGNAL_CODES][2] = {
    {8806, 13816},  {13822, 8798}, {5606, 15395}, {5606, 15395},  {16321, 64098},
    {12369, 10745}, {13822, 8798}, {13822, 8798}, {16321, 64098}, {16245, 2129},
};

// Messages by type: MS and CL for K56flex, ACK, NAK, MS and CL for V.70.
constexpr std::uint8_t MS_56K[] = {0x11, 0xC9, 0x80, 0x80, 0x80, 0x07, 0xB5, 0x02, 0x00, 0x94, 0x01, 0x81, 0x82};
// The low four bits carry the message type: 1 for MS, 2 for CL, 4 for ACK and 10 for NAK. The
// parsers test just these bits of octet 0.
constexpr std::uint8_t ACK[] = {0x14};
constexpr std::uint8_t NAK[] = {0x1A};
// Bit 3 of the second octet (0x89) asks the receiver for a NAK if it refuses; the CL below has
// 0x81 and does not ask.
constexpr std::uint8_t MS_V70[] = {0x11, 0x89, 0x80, 0x80, 0x82, 0x09, 0xC6};
constexpr std::uint8_t CL_V70[] = {0x12, 0x81, 0x80, 0x80, 0x82, 0x19, 0xC6};

using enum V8bisState;

// Restarts the timer when it succeeds, so it is true once per period, whereas timed_out leaves the
// timer alone and can be asked repeatedly. A wait of 0 succeeds at once.
bool waited(std::uint16_t ms) {
    if (dp_since(dp_v8bis_timer) < ms) return false;
    dp_v8bis_timer = dp_now();
    return true;
}
bool timed_out(std::uint16_t ms) { return dp_since(dp_v8bis_timer) >= ms; }
// Changing state through this function keeps the state and its entry time together. Setting
// dp_v8bis_state alone would let the new state inherit the elapsed time of the old one and time
// out early.
void go(V8bisState state) {
    dp_v8bis_state = state;
    dp_v8bis_timer = dp_now();
}
bool carrier() { return v8bis_carrier(); }
bool handset_on_hook() { return dp_local_phone_detect() == 0; }

// The received frame: octet i, and its length.
std::uint16_t rx_len() { return lapm_receive_frame.length; }
// Octets past the end read as 0, so the parsers can look at fixed positions of a short frame and
// simply fail their comparisons.
std::uint8_t rx(std::uint16_t i) { return i < rx_len() && i < LAPM_MAX_FRAME ? lapm_receive_frame.octets[i] : 0; }
void rx_clear() { v8bis_rx_clear(); }

// The messages the modem sends by type.
enum Message : std::uint8_t { MSG_MS_K56FLEX, MSG_CL_K56FLEX, MSG_ACK, MSG_NAK, MSG_MS_V70, MSG_CL_V70 };

void send_msg(Message type) {
    // Built on each call because its last octet depends on S108. The constant 0xC1 already sets
    // bits 0, 6 and 7, so only bit 0 of S108 shows, as bit 5: S108 = 0 gives 0xC1 and S108 = 1
    // gives 0xE1.
    std::uint8_t cl_56k[] = {0x12, 0xC1, 0x80, 0x80, 0x80, 0x09, 0xB5, 0x02, 0x00, 0x94, 0x01, 0x81, 0x43, 0x55,
                             static_cast<std::uint8_t>(S[108] << 5 | 0xC1)};
    // The transmitter was started by tx_setup in asynchronous 8-bit mode, so framing has to be
    // switched to HDLC before the first octets are queued.
    dp_hdlc_mode();
    switch (type) {
        case MSG_MS_K56FLEX: v8bis_send_frame(MS_56K, sizeof MS_56K, 4); break;
        case MSG_CL_K56FLEX: v8bis_send_frame(cl_56k, sizeof cl_56k, 4); break;
        case MSG_ACK: v8bis_send_frame(ACK, 1, 4); break;
        case MSG_NAK: v8bis_send_frame(NAK, 1, 4); break;
        case MSG_MS_V70: v8bis_send_frame(MS_V70, sizeof MS_V70, 4); break;
        default: v8bis_send_frame(CL_V70, sizeof CL_V70, 4); break;
    }
}

bool get_ack() {
    // The whole frame must be a single octet with type 4. The frame is released whatever the
    // result, so the caller cannot look at it again.
    bool ack = rx_len() == 1 && (rx(0) & 0x0F) == 4;
    rx_clear();
    return ack;
}
bool nak_required() { return (rx(1) & 0x08) != 0; }

// The channel number belongs to the side, not to the direction: a station uses the same one to
// send and to receive. The station that sends the first tones of an exchange (data answerer, voice
// originator) uses 0, the other one 1.
void rx_setup(std::uint8_t channel) { dp_v8bis_v21_startup(channel, true, MODEM_LEVEL); }
void tx_setup(std::uint8_t channel) { dp_v8bis_v21_startup(channel, false, MODEM_LEVEL); }

v8bis_hold resp_dtones;
void resp_dtones_setup() {
    dp_write_dsp_ram(dsp_ram::DETECTOR_OUT, 40);
    // The two coefficients are the cosines from RESP_DUAL, so the detector listens for the tones
    // that signal codes 7 to 10 begin with.
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF, 3830);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_1, 59587);
    dp_modem_command(0x08, 2, 0);
    resp_dtones = v8bis_hold{};
}
// Both result bits must stay set for more than 150 ms; losing either tone starts the count again.
bool resp_dtones_detect() { return resp_dtones.held((dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) & 0x03) == 0x03, 150); }

std::uint8_t single_last;
std::uint8_t singletone_detect(bool answering) {
    std::uint8_t code = v8bis_single_tone_code(answering);
    // A change of code, or silence, restarts the 50 ms count. The count uses dp_v8bis_timer1, so
    // the time-out of the state, kept in dp_v8bis_timer, goes on running meanwhile.
    if (code != single_last || code == 0) {
        single_last = code;
        dp_v8bis_timer1 = dp_now();
        return 0;
    }
    return dp_since(dp_v8bis_timer1) > 50 ? code : 0;
}
void single_setup() {
    v8bis_single_tone_detect_setup();
    single_last = 0;
    dp_v8bis_timer1 = dp_now();
}

// S116 = 1 rules out the exchange for data calls, while the voice starts need S116 to be non-zero.
// S56 = 10 means V.70 is already chosen, so there is nothing left to negotiate.
bool refused() { return S[116] == 1 || S[106] != 1 || S[56] == 10; }

// What the peer of a data call told: its capability message, provider and
// K56flex version belong to that call. Every data call starts without them,
// so that one with no exchange of its own takes the country's line law and
// reports no server.
void forget_peer() {
    std::fill(std::begin(rx_v8bis_cl_msg), std::end(rx_v8bis_cl_msg), std::uint8_t{0});
    rx_cl = 0;
    manuf_id_2nd_byte = 0;
    division_code = 0;
    rx_manuf_id_2nd_byte = 0;
    k56_version = 0;
}

// ------------------------------------------------------------- the steps
//
// The steps every V.8bis exchange of the modem is made of. Each is one tick
// of a state: the caller names the state it leads to, the state a time-out
// leads to, and its own pauses and time-outs (milliseconds since the state
// was entered).

void pause(std::uint16_t ms, V8bisState next) {
    if (waited(ms)) go(next);
}

void send_dual_tone_after(std::uint16_t pause_ms, std::uint8_t code, V8bisState next) {
    if (!waited(pause_ms)) return;
    v8bis_send_dual_tone(code, MODEM_LEVEL);
    go(next);
}

void send_single_tone_after(std::uint16_t pause_ms, std::uint8_t code, V8bisState next) {
    if (!waited(pause_ms)) return;
    v8bis_send_single_tone(code, MODEM_LEVEL);
    go(next);
}

// The single tone of a signal code, held long enough, within limit_ms.
void await_single_tone(bool answering, std::uint8_t code, std::uint16_t limit_ms, V8bisState next,
                       V8bisState timeout) {
    if (singletone_detect(answering) == code) go(next);
    else if (timed_out(limit_ms)) go(timeout);
}

// The V.21 transmitter (or receiver) on the channel, after a pause.
void start_transmitter_after(std::uint16_t pause_ms, std::uint8_t channel, V8bisState next) {
    if (!waited(pause_ms)) return;
    tx_setup(channel);
    go(next);
}

void start_receiver_after(std::uint16_t pause_ms, std::uint8_t channel, V8bisState next) {
    if (!waited(pause_ms)) return;
    rx_setup(channel);
    go(next);
}

// A message once the transmitter has run for the pause.
void send_after(std::uint16_t pause_ms, Message type, V8bisState next) {
    if (!waited(pause_ms)) return;
    send_msg(type);
    go(next);
}

// The message is out once the DCE transmit ring is empty: the receiver
// starts on the channel.
void await_sent(std::uint16_t limit_ms, std::uint8_t channel, V8bisState next, V8bisState timeout) {
    // The receiver start initialises the transmit ring again, so it must wait until the message
    // has left the ring.
    if (io_dce_tx_fifo_empty()) {
        rx_setup(channel);
        go(next);
    } else if (timed_out(limit_ms)) {
        go(timeout);
    }
}

// A reply is out once the ring is empty or the limit has passed; either way
// the receiver starts.
void await_reply_sent(std::uint16_t limit_ms, std::uint8_t channel, V8bisState next) {
    // Unlike await_sent, a time-out here is no failure: the decision has been made, and the
    // exchange goes on to the state that belongs to it.
    if (!io_dce_tx_fifo_empty() && !timed_out(limit_ms)) return;
    rx_setup(channel);
    go(next);
}

void await_carrier(std::uint16_t limit_ms, V8bisState next, V8bisState timeout) {
    if (carrier()) {
        // The frame check mode changes only once a carrier is there; until then the receiver stays
        // in the mode its start gave it.
        dp_hdlc_mode_no_crc();
        go(next);
    } else if (timed_out(limit_ms)) {
        go(timeout);
    }
}

// True when a message has arrived (the caller reads it); without one for
// limit_ms the state becomes timeout.
bool message_within(std::uint16_t limit_ms, V8bisState timeout) {
    // The timer is not restarted by a message the caller finds useless, so limit_ms covers the
    // whole stay in the state. The caller must release the frame, or the same one is seen on the
    // next tick.
    if (v8bis_get_rx_msg()) return true;
    if (timed_out(limit_ms)) go(timeout);
    return false;
}

// A received mode select: accepted, the transmitter starts for the ACK;
// refused with a NAK asked for, it starts for the NAK. The frame is read.
void answer_mode_select(bool accepted, std::uint8_t channel, V8bisState ack, V8bisState nak) {
    if (accepted) {
        tx_setup(channel);
        go(ack);
    } else if (nak_required()) {
        tx_setup(channel);
        go(nak);
    }
    rx_clear();
}

}  // namespace

// The condition has to be true at every call from the first true one until more than ms have
// passed. A single false call forgets the start time, so gaps in a tone are not added up.
bool v8bis_hold::held(bool cond, std::uint16_t ms) {
    if (!cond) {
        on = false;
        return false;
    }
    if (!on) {
        on = true;
        since = dp_now();
    }
    return dp_since(since) > ms;
}

// Returns the shared receive frame to the empty state. v8bis_get_rx_msg takes state 1 as a
// complete frame, so a frame not released would be delivered twice.
void v8bis_rx_clear() {
    lapm_receive_frame.state = 0;
    lapm_receive_frame.length = 0;
}

bool v8bis_carrier() { return (dp_read_dsp_ram(dsp_ram::STATUS) & CARRIER) != 0; }

// ------------------------------------------------------------------ signals

void v8bis_send_dual_tone(std::uint8_t code, std::uint16_t level) {
    if (code >= 1 && code <= V8BIS_SIGNAL_CODES) {
        // Codes 1 to 6 begin with the initiating pair and codes 7 to 10 with the responding pair.
        // The four values go to consecutive addresses from TONE1_COS.
        const std::uint16_t* t = code <= 6 ? INIT_DUAL : RESP_DUAL;
        for (int i = 0; i < 4; ++i) dp_write_dsp_ram(static_cast<std::uint16_t>(dsp_ram::TONE1_COS + i), t[i]);
    } else {
        for (int i = 0; i < 4; ++i) dp_write_dsp_ram(static_cast<std::uint16_t>(dsp_ram::TONE1_COS + i), level);
    }
    // The callers send the single tone 400 ms after this one. The extra 5 ms keep the dual tone on
    // until that step takes over, so a tick that comes slightly late leaves no gap.
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, 405);
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, level);
    dp_write_dsp_ram(dsp_ram::TONE2_LEVEL, level);
    dp_modem_command(0x07, 2, 0);
}

void v8bis_send_single_tone(std::uint8_t code, std::uint16_t level) {
    // Ends a dual tone that may still be sounding before the tone registers are rewritten.
    dp_modem_idle_cmd();
    if (code >= 1 && code <= V8BIS_SIGNAL_CODES) {
        dp_write_dsp_ram(dsp_ram::TONE1_COS, SINGLE[code - 1][0]);
        dp_write_dsp_ram(dsp_ram::TONE1_SIN, SINGLE[code - 1][1]);
    }
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, 105);
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, level);
    dp_modem_command(0x07, 1, 0);
}

void v8bis_single_tone_detect_setup() {
    dp_modem_idle_cmd();
    // The coefficients are the cosines of signal codes 1, 2, 3, 5, 6 and 10, the distinct tones of
    // SINGLE, in the order of the result bits that v8bis_single_tone_code decodes.
    static constexpr DspRamWord words[] = {{dsp_ram::DETECTOR_OUT, 40},       {dsp_ram::DETECTOR_COEF, 13816},
                                           {dsp_ram::DETECTOR_COEF_1, 8798},  {dsp_ram::DETECTOR_COEF_2, 15395},
                                           {dsp_ram::DETECTOR_COEF_3, 64098}, {dsp_ram::DETECTOR_COEF_4, 10745},
                                           {dsp_ram::DETECTOR_COEF_5, 2129}};
    dp_write_dsp_block(words, sizeof words / sizeof words[0]);
    dp_modem_command(0x08, 6, 0);
}

std::uint8_t v8bis_single_tone_code(bool answering) {
    // Exactly one bit must be set; two tones at once give 0. Where codes share a tone the role
    // decides: result 8 is code 9 for a side waiting for a response and code 5 for one waiting for
    // an initiating signal.
    switch (dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT)) {
        case 1: return 1;
        case 2: return answering ? 7 : 2;
        case 4: return 3;
        case 8: return answering ? 9 : 5;
        case 16: return 6;
        case 32: return 10;
        default: return 0;
    }
}

void v8bis_clear_dsp_ram_from_vcid() {
    // Both ends of the range are included in the clearing.
    auto clear = [](std::uint16_t from, std::uint16_t to) {
        for (std::uint16_t a = from; a <= to; ++a) dp_write_dsp_ram(a, 0);
    };
    clear(dsp_ram::V8BIS_CLEAR_1_FIRST, dsp_ram::V8BIS_CLEAR_1_LAST);
    clear(dsp_ram::V8BIS_FRAME_LENGTH, dsp_ram::V8BIS_AREA_LAST);
    clear(dsp_ram::V8BIS_CLEAR_2_FIRST, dsp_ram::V8BIS_CLEAR_2_LAST);
    clear(dsp_ram::V8BIS_CLEAR_3_FIRST, dsp_ram::V8BIS_CLEAR_3_LAST);
    clear(dsp_ram::V8BIS_CLEAR_4_FIRST, dsp_ram::V8BIS_CLEAR_4_LAST);
    dp_write_dsp_ram(dsp_ram::V8BIS_TX_STATE, 0);
    dp_write_dsp_ram(dsp_ram::V8BIS_RX_STATE, 0);
}

// ------------------------------------------------------------ message channel

void dp_v8bis_v21_startup(std::uint8_t channel, bool hdlc, std::uint16_t level) {
    // Maps side and direction to the start value of the DSP: channel 0 sends with 0 and receives
    // with 1, channel 1 sends with 3 and receives with 2.
    std::uint8_t value = hdlc ? static_cast<std::uint8_t>(channel + 1) : (channel == 1 ? 3 : 0);
    v8bis_v21_start_value(value, hdlc, level);
}

// Brings up V.21 from idle: empty rings, the V.8bis download, parameters, framing, then the start
// command last, so that the DSP finds everything in place. Any received frame is dropped too, so
// callers must have finished reading it.
void v8bis_v21_start_value(std::uint8_t value, bool hdlc, std::uint16_t level) {
    dp_modem_idle_cmd();
    io_init_dce_tx_fifo();
    io_init_dce_rx_fifo();
    dp_download_V8bis();
    static constexpr DspRamWord words[] = {{dsp_ram::V34_RATE_MASK, 0},  {dsp_ram::MODE_OPTIONS_1, 0},
                                           {dsp_ram::MODE_OPTIONS_2, 0}, {dsp_ram::RATE_SELECT, 0},
                                           {dsp_ram::MODE_BITS, 10240},  {dsp_ram::TRAIN_TIMEOUT, 2000},
                                           {dsp_ram::RX_THRESHOLD, 40}};
    dp_write_dsp_block(words, sizeof words / sizeof words[0]);
    dp_transmit_level(level);
    // The block above sets this word to 0; this later write gives the value that is in force when
    // the channel starts.
    dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_2, 4096);
    dp_regread(0xB0);
    dp_dsp_data_in_progress = 0;
    if (hdlc) dp_hdlc_mode();
    else dp_async_8bit_mode();
    x_line_rate = 2;
    dp_modem_command_long(0x1B, 0xCD, 20, value, 0);
    rx_clear();
}

void v8bis_send_frame(const std::uint8_t* octets, std::uint8_t count, int closing) {
    // 0x7E is the HDLC flag octet. Three flags go before the frame and closing flags after it, so
    // closing must not be more than the 4 entries of this array.
    static constexpr std::uint16_t flags[4] = {0x207E, 0x207E, 0x207E, 0x207E};
    io_write_dce_fifo(3, flags);
    io_tx_hdlc_frame(count, octets);
    io_write_dce_fifo(static_cast<std::uint8_t>(closing), flags);
}

std::uint8_t v8bis_get_rx_msg() {
    // Has to be called on each tick while waiting, since this is what moves octets from the
    // receiver into the frame. Empty frames and the one-octet 0xFC are released here, so the next
    // frame can be collected without the caller noticing.
    lapm_rx_hdlc_frame();
    if (lapm_receive_frame.state != 1) return 0;
    if (rx_len() > 1) return 1;
    if (rx_len() == 1 && rx(0) != NAK_OCTET) return 1;
    rx_clear();
    return 0;
}

// ------------------------------------------------------------------ parsers

namespace {

// Index after the parameter-octet chain that starts at i (the last octet of a
// chain has bit 7 set).
std::uint16_t skip_chain(std::uint16_t i) {
    while (i < rx_len() && (rx(i) & 0x80) == 0) ++i;
    // If the chain runs past the end of the frame the result is beyond rx_len, so callers compare
    // the index with the length before trusting the octet.
    return static_cast<std::uint16_t>(i + 1);
}

// Index after an information field at i: its NPar(1) and SPar(1) chains and
// one NPar(2) chain for each bit set in SPar(1).
std::uint16_t skip_field(std::uint16_t i) {
    i = skip_chain(i);
    // Counts bits 0 to 6 over the whole SPar(1) chain; bit 7 is just the end mark. An octet of
    // 0x83 selects two parameters, so two further chains are skipped, while 0x80 selects none.
    int selected = 0;
    for (std::uint16_t j = i; j < rx_len(); ++j) {
        for (int bit = 0; bit < 7; ++bit) selected += (rx(j) >> bit) & 1;
        if ((rx(j) & 0x80) != 0) break;
    }
    i = skip_chain(i);
    for (int k = 0; k < selected && i < rx_len(); ++k) i = skip_chain(i);
    return i;
}

// A V.70 offer: the octet after the identification field ends its chain and
// the next has the V.70 bit.
std::uint8_t v70_offered() {
    // In the modem's own MS_V70 octets 1 and 2 each end their chain, so i is 3: octet 3 is 0x80
    // and ends its chain, and octet 4 is 0x82 with the V.70 bit. The K56flex messages have 0x80
    // there and fail.
    std::uint16_t i = skip_chain(skip_chain(1));
    if (i + 1 >= rx_len()) return 0;
    return (rx(i) & 0x80) != 0 && (rx(static_cast<std::uint16_t>(i + 1)) & 0x02) != 0 ? 1 : 0;
}

}  // namespace

std::uint8_t get_56k_v8bis_cl_msg() {
    std::uint16_t n = rx_len();
    // Element 0 of the buffer holds the count, which leaves one octet less for the message; a
    // longer one is cut. The copy is made before any check, so a CL that is refused below is kept
    // as well.
    std::uint16_t copy = n < RX_V8BIS_CL_MSG_SIZE - 1 ? n : RX_V8BIS_CL_MSG_SIZE - 1;
    rx_v8bis_cl_msg[0] = static_cast<std::uint8_t>(copy);
    for (std::uint16_t i = 0; i < copy; ++i) rx_v8bis_cl_msg[i + 1] = rx(i);
    if ((rx(0) & 0x0F) != 2 || rx(1) < 0xC0) return 0;
    std::uint8_t id = rx(1);
    // Identification field, then standard-information field.
    std::uint16_t i = skip_field(skip_field(1));
    if ((id & 0x40) != 0) {
        // Non-standard field: its length, the T.35 country, the provider
        // code's length and two bytes, the division.
        ++i;
        if (rx(i) != 0xB5 || rx(i + 1) != 0x02 || rx(i + 3) != 0x94) return 0;
        std::uint8_t first = rx(i + 2);
        std::uint8_t division = rx(i + 4);
        // A first provider byte of 0 goes with any division; otherwise the division has to be 1.
        if (first != 0 && division != 1) return 0;
        manuf_id_2nd_byte = 0x94;
        division_code = division;
        rx_manuf_id_2nd_byte = division == 1 ? 0x4A : 0x20;
        i = static_cast<std::uint16_t>(i + 5);
    }
    if (i >= n) return 0;
    std::uint8_t offer = rx(i);
    // Bit 0 of the capability octet is required. Bit 1 is acceptable only while S131 is 0.
    if ((offer & 0x01) == 0) return 0;
    if ((offer & 0x02) != 0 && S[131] != 0) return 0;
    i = skip_chain(i);
    if (i >= n) return 0;
    std::uint8_t version = rx(i);
    // The low six bits are the version and bit 6 has to be set in a CL: 0x43 gives version 3 and
    // is accepted. The version is stored even when the result is 0.
    k56_version = version & 0x3F;
    return (version & 0x40) != 0 ? 1 : 0;
}

std::uint8_t get_v70_v8bis_cl_msg() {
    if ((rx(0) & 0x0F) != 2 || (rx(1) & 0x80) == 0) return 0;
    return v70_offered();
}

std::uint8_t get_56k_v8bis_ms_msg() {
    if ((rx(0) & 0x0F) != 1 || rx(1) < 0xC0) return 0;
    // Unlike the CL parser this one expects fixed positions, with no selected parameters ahead of
    // the non-standard field. An MS laid out in any other way is refused.
    if (rx(2) != 0x80 || rx(3) != 0x80 || rx(4) != 0x80 || rx(6) != 0xB5 || rx(7) != 0x02) return 0;
    std::uint8_t provider = rx(9);
    std::uint8_t division = rx(10);
    if (provider != 0x94 && !(provider == 0x4A && division == 1)) return 0;
    manuf_id_2nd_byte = provider;
    rx_manuf_id_2nd_byte = provider;
    if ((rx(11) & 0x01) == 0) return 0;
    std::uint16_t i = skip_chain(11);
    if (i >= rx_len()) return 0;
    std::uint8_t version = rx(i);
    // The opposite of the CL rule: in an MS bit 6 must be clear. The modem's own MS has 0x82 here,
    // which gives version 2.
    if ((version & 0x40) != 0) return 0;
    k56_version = version & 0x3F;
    return 1;
}

std::uint8_t get_v70_v8bis_ms_msg() {
    if ((rx(0) & 0x0F) != 1 || (rx(1) & 0x80) == 0) return 0;
    return v70_offered();
}

// ------------------------------------------------------------------ starts

std::uint8_t dp_v8bis_originate() {
    forget_peer();
    if (dp_version == 57) S[38] = 0;
    // Something must be left to negotiate: K56flex through a non-zero S38 or V.70 through S82 = 1.
    // A result of 0 means no exchange was started and the state was not touched.
    if (refused() || (S[38] == 0 && S[82] != 1)) return 0;
    // S38 = 0xFA skips the exchange and takes K56flex as agreed. Setting rx_cl makes ORIG_DONE
    // follow the same path as after a real CL.
    if (S[38] == 0xFA) {
        rx_cl = 1;
        go(ORIG_DONE);
    } else {
        go(ORIG_START);
    }
    return 1;
}

std::uint8_t dp_v8bis_answer() {
    forget_peer();
    // The answerer needs S38 of at least 100 for K56flex, where the originator needs only a
    // non-zero value. With S38 = 50 it can offer V.70 alone, and so gives up unless S82 is 1.
    if (refused() || (S[38] == 0 && S[82] != 1) || (S[38] < 100 && S[82] != 1)) return 0;
    if (S[38] == 0xFA) {
        S[107] = 1;
        go(ANS_DONE);
    } else {
        go(ANS_START);
    }
    return 1;
}

std::uint8_t dp_v8bis_voice_originate() {
    if (S[116] == 0 || S[106] != 1 || S[85] != 1 || S[56] == 10) return 0;
    go(VOICE_ORIG_START);
    return 1;
}

std::uint8_t dp_v8bis_voice_answer() {
    if (S[116] == 0 || S[106] != 1 || S[56] == 10) return 0;
    go(VOICE_ANS_START);
    return 1;
}

namespace {
v8bis_hold datacall_dualtones;
}  // namespace

std::uint8_t v8bis_datacall_dualtones_detect() {
    v8bis_hold& heard = datacall_dualtones;
    bool allowed = S[38] != 0 || (S[106] == 1 && S[82] != 0 && S[56] != 10);
    // Overrides the permission worked out above. Because permission is part of the held condition,
    // losing it also discards the time already counted.
    if (S[116] == 1 || ((S[56] == 0 || S[56] == 1) && S[82] == 1)) allowed = false;
    if (!heard.held(allowed && dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) == 3072, 150)) return 0;
    // Cleared so that a later detection needs a fresh 150 ms. The detector is then switched to
    // single tones at once, as the second part of the signal follows directly.
    heard = v8bis_hold{};
    single_setup();
    return 1;
}

// ------------------------------------------------------------- data originate

std::uint8_t dp_v8bis_orig_background() {
    switch (dp_v8bis_state) {
        case ORIG_ARM_TONES:
            single_setup();
            go(ORIG_AWAIT_TONE);
            break;
        case ORIG_AWAIT_TONE: {
            std::uint8_t code = singletone_detect(false);
            // Codes 1 and 3 call for a response of a dual and a single tone. Code 6 does not: the
            // answerer goes straight to its CL, so the receiver starts without a pause.
            if (code == 1 || code == 3 || code == 4) go(ORIG_SEND_DUAL_TONE);
            else if (code == 6) go(ORIG_RECEIVER_START);
            else if (timed_out(600)) go(ORIG_FAILED);
            break;
        }
        case ORIG_SEND_DUAL_TONE: send_dual_tone_after(50, 9, ORIG_SEND_SINGLE_TONE); break;
        case ORIG_SEND_SINGLE_TONE: send_single_tone_after(400, 9, ORIG_TONE_PAUSE); break;
        case ORIG_TONE_PAUSE: start_receiver_after(100, 1, ORIG_AWAIT_CL); break;
        case ORIG_RECEIVER_START: start_receiver_after(0, 1, ORIG_AWAIT_CL); break;
        case ORIG_AWAIT_CL:
            rx_cl = 0;
            if (message_within(4000, ORIG_FAILED)) {
                // K56flex is tried first and V.70 only if that fails, so one bit at most is set. A
                // message with neither is dropped and the wait goes on, still limited to 4 s from
                // entering the state.
                if (get_56k_v8bis_cl_msg()) rx_cl |= 1;
                else if (get_v70_v8bis_cl_msg()) rx_cl |= 2;
                rx_clear();
                if (rx_cl != 0) go(ORIG_CHOOSE_MODE);
            }
            break;
        case ORIG_CHOOSE_MODE:
            // An offer counts only if the local registers allow it too. The same K56flex test is
            // repeated when the MS is sent and at the end, so the three must stay alike.
            if ((S[38] != 0 && (rx_cl & 1)) || (S[82] == 1 && (rx_cl & 2))) {
                tx_setup(1);
                go(ORIG_TRANSMITTER_PAUSE);
            } else {
                go(ORIG_FAILED);
            }
            break;
        case ORIG_TRANSMITTER_PAUSE: pause(100, ORIG_SEND_MS); break;
        case ORIG_SEND_MS: send_after(10, S[38] != 0 && (rx_cl & 1) ? MSG_MS_K56FLEX : MSG_MS_V70, ORIG_MS_SENT); break;
        case ORIG_MS_SENT: await_sent(2001, 1, ORIG_AWAIT_CARRIER, ORIG_FAILED); break;
        case ORIG_AWAIT_CARRIER: await_carrier(3000, ORIG_AWAIT_ACK, ORIG_FAILED); break;
        case ORIG_AWAIT_ACK:
            // Only an ACK to the mode select goes on; a NAK, another message
            // or none within 500 ms leaves the ordinary start-up, which the
            // answerer makes as well.
            if (v8bis_get_rx_msg()) go(get_ack() ? ORIG_DONE : ORIG_FAILED);
            else if (timed_out(500)) go(ORIG_FAILED);
            break;
        case ORIG_DONE:
            if (S[38] != 0 && (rx_cl & 1)) {
                S[107] = 1;
                dp_56k_init();
                return 1;
            }
            S[56] = 10;
            return 0;
        case ORIG_FAILED: return 0;
        default:
            S[107] = 0;
            go(ORIG_ARM_TONES);
            break;
    }
    return 1;
}

// --------------------------------------------------------------- data answer

std::uint8_t dp_v8bis_ans_background() {
    switch (dp_v8bis_state) {
        // The signal 6 sequence asks for no response and joins the normal one at ANS_SEND_CL.
        case ANS_SEND_DUAL_TONE_6: send_dual_tone_after(0, 6, ANS_SEND_SINGLE_TONE_6); break;
        case ANS_SEND_SINGLE_TONE_6: send_single_tone_after(400, 6, ANS_TONE_6_PAUSE); break;
        case ANS_TONE_6_PAUSE: start_transmitter_after(100, 0, ANS_SEND_CL); break;
        case ANS_SEND_DUAL_TONE: send_dual_tone_after(0, 3, ANS_SEND_SINGLE_TONE); break;
        case ANS_SEND_SINGLE_TONE: send_single_tone_after(400, 3, ANS_TONE_PAUSE); break;
        case ANS_TONE_PAUSE:
            if (waited(100)) {
                // The detector can be set up only after the modem's own single tone, since both
                // use the DSP command.
                resp_dtones_setup();
                go(ANS_AWAIT_DUAL_TONE);
            }
            break;
        case ANS_AWAIT_DUAL_TONE:
            if (resp_dtones_detect()) {
                // The response is recognised in two parts: the dual tone first, then the detector
                // is reloaded for the single tone. The state change gives the second part its own
                // 800 ms.
                single_setup();
                go(ANS_AWAIT_SINGLE_TONE);
            } else if (timed_out(800)) {
                go(ANS_FAILED);
            }
            break;
        case ANS_AWAIT_SINGLE_TONE: await_single_tone(true, 9, 800, ANS_TRANSMITTER_START, ANS_FAILED); break;
        case ANS_TRANSMITTER_START: start_transmitter_after(200, 0, ANS_SEND_CL); break;
        // Offers exactly one mode, chosen by S38, and ANS_AWAIT_MS accepts an MS only for that
        // mode. The limit of 100 has to be the same in both places.
        case ANS_SEND_CL: send_after(100, S[38] < 100 ? MSG_CL_V70 : MSG_CL_K56FLEX, ANS_CL_SENT); break;
        case ANS_CL_SENT: await_sent(2000, 0, ANS_AWAIT_CARRIER, ANS_FAILED); break;
        case ANS_AWAIT_CARRIER: await_carrier(5000, ANS_AWAIT_MS, ANS_FAILED); break;
        case ANS_AWAIT_MS:
            if (message_within(5000, ANS_FAILED)) {
                bool v70 = S[38] < 100 && get_v70_v8bis_ms_msg();
                bool k56 = S[38] >= 100 && get_56k_v8bis_ms_msg();
                if (v70) S[56] = 10;
                if (k56) S[107] = 1;
                // S56 and S107 are set before the ACK is sent; ANS_DONE reads them to know which
                // mode was agreed.
                answer_mode_select(v70 || k56, 0, ANS_ACK_PAUSE, ANS_NAK_PAUSE);
            }
            break;
        case ANS_ACK_PAUSE: pause(100, ANS_SEND_ACK); break;
        case ANS_NAK_PAUSE: pause(100, ANS_SEND_NAK); break;
        case ANS_SEND_ACK: send_after(10, MSG_ACK, ANS_ACK_SENT); break;
        case ANS_SEND_NAK: send_after(10, MSG_NAK, ANS_NAK_SENT); break;
        case ANS_ACK_SENT: await_reply_sent(2000, 0, ANS_ACK_SETTLE); break;
        case ANS_NAK_SENT: await_reply_sent(2000, 0, ANS_NAK_SETTLE); break;
        case ANS_ACK_SETTLE: pause(30, ANS_DONE); break;
        case ANS_NAK_SETTLE: pause(30, ANS_FAILED); break;
        case ANS_DONE:
            // S107 is cleared when the exchange starts, so a 1 here comes from an accepted MS or
            // from the S38 = 0xFA shortcut.
            if (S[107] == 1) dp_56k_init();
            return S[56] == 10 ? 0 : 1;
        case ANS_FAILED: return 0;
        default:
            S[107] = 0;
            v8bis_clear_dsp_ram_from_vcid();
            go(ANS_SEND_DUAL_TONE);
            break;
    }
    return 1;
}

// ------------------------------------------------------------ voice originate

void dp_v8bis_voice_orig_background() {
    switch (dp_v8bis_state) {
        case VOICE_ORIG_SEND_DUAL_TONE: send_dual_tone_after(0, 5, VOICE_ORIG_SEND_SINGLE_TONE); break;
        case VOICE_ORIG_SEND_SINGLE_TONE: send_single_tone_after(400, 5, VOICE_ORIG_TONE_PAUSE); break;
        case VOICE_ORIG_TONE_PAUSE: start_receiver_after(100, 0, VOICE_ORIG_AWAIT_CARRIER); break;
        case VOICE_ORIG_AWAIT_CARRIER: await_carrier(3000, VOICE_ORIG_AWAIT_CL, VOICE_ORIG_REFUSED); break;
        case VOICE_ORIG_AWAIT_CL:
            if (message_within(3000, VOICE_ORIG_REFUSED)) {
                bool v70 = get_v70_v8bis_cl_msg();
                rx_clear();
                // A message that is not a V.70 offer leaves the state unchanged, and the 3 s limit
                // goes on counting.
                if (v70) go(VOICE_ORIG_TRANSMITTER_START);
            }
            break;
        case VOICE_ORIG_TRANSMITTER_START: start_transmitter_after(0, 0, VOICE_ORIG_TRANSMITTER_PAUSE); break;
        case VOICE_ORIG_TRANSMITTER_PAUSE: pause(100, VOICE_ORIG_SEND_MS); break;
        case VOICE_ORIG_SEND_MS: send_after(10, MSG_MS_V70, VOICE_ORIG_MS_SENT); break;
        case VOICE_ORIG_MS_SENT: await_sent(2001, 0, VOICE_ORIG_AWAIT_ACK_CARRIER, VOICE_ORIG_REFUSED); break;
        case VOICE_ORIG_AWAIT_ACK_CARRIER:
            await_carrier(5000, VOICE_ORIG_AWAIT_ACK, VOICE_ORIG_REFUSED);
            break;
        case VOICE_ORIG_AWAIT_ACK:
            if (message_within(5000, VOICE_ORIG_REFUSED)) go(get_ack() ? VOICE_ORIG_ACCEPTED : VOICE_ORIG_REFUSED);
            break;
        case VOICE_ORIG_ACCEPTED:
            // S56 = 10 records V.70 for the rest of the call; the call then goes on to call
            // progress.
            S[56] = 10;
            dp_detect_tones_cmd();
            dp_state = DP_CALL_PROGRESS;
            dp_timer1 = dp_now();
            break;
        case VOICE_ORIG_REFUSED:
            // Every failure of the voice exchange ends here and continues as an ordinary call with
            // the calling tone, so a peer without V.8bis costs time but not the call.
            dp_ringback_init();
            dp_calling_tone_cmd();
            dp_state = DP_CALLING_TONE_PAUSE;
            break;
        default: go(VOICE_ORIG_SEND_DUAL_TONE); break;
    }
}

// -------------------------------------------------------------- voice answer

namespace {

// A CI or a ring while a voice call waits: S1 counts it and the call is
// answered once S1 reaches a non-zero S0.
void count_ring() {
    ++S[1];
    // With S0 = 2 the first CI makes S1 equal to 1 and nothing happens; the second makes it 2 and
    // the call is answered. S0 = 0 turns automatic answering off.
    if (S[0] != 0 && S[1] >= S[0]) {
        x_modem_state = 3;
        dp_state = DP_ANSWER_OFFHOOK;
    }
}

bool voice_handset_down() {
    // Replacing the handset ends the wait for both listening states. When this returns true
    // dp_state has already changed, so the caller must do nothing more in that tick.
    if (!handset_on_hook()) return false;
    dp_onhook_cmd();
    dp_state = DP_IDLE_ENTRY;
    x_modem_state = MODEM_IDLE;
    return true;
}

}  // namespace

void dp_v8bis_voice_ans_background() {
    switch (dp_v8bis_state) {
        case VOICE_ANS_CI_LISTEN:
            if (voice_handset_down()) break;
            if (v8_ci_sequence_detected()) {
                // Each CI restarts the 4 s, so listening ends 4 s after the last one and not after
                // the first.
                dp_v8bis_timer = dp_now();
                count_ring();
            } else if (timed_out(4000)) {
                go(VOICE_ANS_START);
            }
            break;
        case VOICE_ANS_AWAIT_DUAL_TONE:
            if (voice_handset_down()) break;
            if (v8bis_handset_dualtones_detect()) {
                dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
                dp_modem_idle_cmd();
                x_output(OUT_SPEAKER_OFF);
                dp_offhook_cmd();
                // The single tone follows the dual tone directly, so its detector is armed in the
                // same tick.
                single_setup();
                go(VOICE_ANS_AWAIT_SINGLE_TONE);
            } else if (dp_v8_tone_detected()) {
                // The other end may use V.8 instead of V.8bis. Its CI tones move the modem to the
                // V.21 receiver, which reads the call function.
                v8_ci_ans_init();
                go(VOICE_ANS_CI_LISTEN);
            }
            break;
        case VOICE_ANS_AWAIT_SINGLE_TONE:
            // Here the modem waits for an initiating signal, hence false: the tone shared by codes
            // 5 and 9 is read as 5, the code the voice originator sends. Failures in this exchange
            // lead back to listening.
            await_single_tone(false, 5, 600, VOICE_ANS_TRANSMITTER_START, VOICE_ANS_START);
            break;
        case VOICE_ANS_TRANSMITTER_START: start_transmitter_after(200, 1, VOICE_ANS_SEND_CL); break;
        case VOICE_ANS_SEND_CL: send_after(100, MSG_CL_V70, VOICE_ANS_CL_SENT); break;
        case VOICE_ANS_CL_SENT: await_sent(2000, 1, VOICE_ANS_AWAIT_CARRIER, VOICE_ANS_START); break;
        case VOICE_ANS_AWAIT_CARRIER: await_carrier(5000, VOICE_ANS_AWAIT_MS, VOICE_ANS_START); break;
        case VOICE_ANS_AWAIT_MS:
            if (message_within(5000, VOICE_ANS_START)) {
                bool v70 = get_v70_v8bis_ms_msg();
                if (v70) S[56] = 10;
                answer_mode_select(v70, 1, VOICE_ANS_ACK_PAUSE, VOICE_ANS_NAK_PAUSE);
            }
            break;
        case VOICE_ANS_ACK_PAUSE: pause(100, VOICE_ANS_SEND_ACK); break;
        case VOICE_ANS_NAK_PAUSE: pause(100, VOICE_ANS_SEND_NAK); break;
        case VOICE_ANS_SEND_ACK: send_after(10, MSG_ACK, VOICE_ANS_REPLY_SENT); break;
        case VOICE_ANS_SEND_NAK: send_after(10, MSG_NAK, VOICE_ANS_REPLY_SENT); break;
        // ACK and NAK share this state, since VOICE_ANS_DONE tells them apart by S56. A time-out
        // goes on to the same end, without the 30 ms pause.
        case VOICE_ANS_REPLY_SENT: await_sent(2000, 1, VOICE_ANS_SETTLE, VOICE_ANS_DONE); break;
        case VOICE_ANS_SETTLE: pause(30, VOICE_ANS_DONE); break;
        case VOICE_ANS_DONE:
            // After a NAK S56 is not 10 and listening simply resumes. After an agreement the call
            // is answered at once for any non-zero S0, without comparing it with S1.
            if (S[56] == 10) {
                dp_to_at(AT_MSG_RING);
                ++S[1];
                if (S[0] != 0) {
                    x_modem_state = 3;
                    dp_state = DP_ANSWER_OFFHOOK;
                }
            }
            go(VOICE_ANS_START);
            break;
        // Does nothing on purpose of the table: the state lasts until something else sets another
        // one.
        case VOICE_ANS_HOLD: break;
        default:
            // Reached from VOICE_ANS_START and from any state outside the voice answer group, so
            // each failed attempt sets up the dual tone detector again.
            x_modem_state = 4;
            v8bis_handset_dualtones_detection_setup();
            go(VOICE_ANS_AWAIT_DUAL_TONE);
            break;
    }
}

const char* v8bis_state_name(V8bisState state) {
    // There is no default, which lets compilers warn when a new state has no name here. Values
    // outside the enumeration fall through to the question mark.
    switch (state) {
        case V8bisState::ORIG_START: return "originate start";
        case V8bisState::ORIG_ARM_TONES: return "originate arm tones";
        case V8bisState::ORIG_AWAIT_TONE: return "originate await tone";
        case V8bisState::ORIG_SEND_DUAL_TONE: return "originate send dual tone";
        case V8bisState::ORIG_SEND_SINGLE_TONE: return "originate send single tone";
        case V8bisState::ORIG_TONE_PAUSE: return "originate tone pause";
        case V8bisState::ORIG_RECEIVER_START: return "originate receiver start";
        case V8bisState::ORIG_AWAIT_CL: return "originate await CL";
        case V8bisState::ORIG_CHOOSE_MODE: return "originate choose mode";
        case V8bisState::ORIG_TRANSMITTER_PAUSE: return "originate transmitter pause";
        case V8bisState::ORIG_SEND_MS: return "originate send MS";
        case V8bisState::ORIG_MS_SENT: return "originate MS sent";
        case V8bisState::ORIG_AWAIT_CARRIER: return "originate await carrier";
        case V8bisState::ORIG_AWAIT_ACK: return "originate await ACK";
        case V8bisState::ORIG_FAILED: return "originate failed";
        case V8bisState::ORIG_DONE: return "originate done";
        case V8bisState::ANS_START: return "answer start";
        case V8bisState::ANS_SEND_DUAL_TONE_6: return "answer send dual tone 6";
        case V8bisState::ANS_SEND_SINGLE_TONE_6: return "answer send single tone 6";
        case V8bisState::ANS_TONE_6_PAUSE: return "answer tone 6 pause";
        case V8bisState::ANS_SEND_DUAL_TONE: return "answer send dual tone";
        case V8bisState::ANS_SEND_SINGLE_TONE: return "answer send single tone";
        case V8bisState::ANS_TONE_PAUSE: return "answer tone pause";
        case V8bisState::ANS_AWAIT_DUAL_TONE: return "answer await dual tone";
        case V8bisState::ANS_AWAIT_SINGLE_TONE: return "answer await single tone";
        case V8bisState::ANS_TRANSMITTER_START: return "answer transmitter start";
        case V8bisState::ANS_SEND_CL: return "answer send CL";
        case V8bisState::ANS_CL_SENT: return "answer CL sent";
        case V8bisState::ANS_AWAIT_CARRIER: return "answer await carrier";
        case V8bisState::ANS_AWAIT_MS: return "answer await MS";
        case V8bisState::ANS_ACK_PAUSE: return "answer ACK pause";
        case V8bisState::ANS_SEND_ACK: return "answer send ACK";
        case V8bisState::ANS_NAK_PAUSE: return "answer NAK pause";
        case V8bisState::ANS_SEND_NAK: return "answer send NAK";
        case V8bisState::ANS_ACK_SENT: return "answer ACK sent";
        case V8bisState::ANS_ACK_SETTLE: return "answer ACK settle";
        case V8bisState::ANS_NAK_SENT: return "answer NAK sent";
        case V8bisState::ANS_NAK_SETTLE: return "answer NAK settle";
        case V8bisState::ANS_FAILED: return "answer failed";
        case V8bisState::ANS_DONE: return "answer done";
        case V8bisState::VOICE_ORIG_START: return "voice originate start";
        case V8bisState::VOICE_ORIG_SEND_DUAL_TONE: return "voice originate send dual tone";
        case V8bisState::VOICE_ORIG_SEND_SINGLE_TONE: return "voice originate send single tone";
        case V8bisState::VOICE_ORIG_TONE_PAUSE: return "voice originate tone pause";
        case V8bisState::VOICE_ORIG_AWAIT_CARRIER: return "voice originate await carrier";
        case V8bisState::VOICE_ORIG_AWAIT_CL: return "voice originate await CL";
        case V8bisState::VOICE_ORIG_TRANSMITTER_START: return "voice originate transmitter start";
        case V8bisState::VOICE_ORIG_TRANSMITTER_PAUSE: return "voice originate transmitter pause";
        case V8bisState::VOICE_ORIG_SEND_MS: return "voice originate send MS";
        case V8bisState::VOICE_ORIG_MS_SENT: return "voice originate MS sent";
        case V8bisState::VOICE_ORIG_AWAIT_ACK_CARRIER: return "voice originate await ACK carrier";
        case V8bisState::VOICE_ORIG_AWAIT_ACK: return "voice originate await ACK";
        case V8bisState::VOICE_ORIG_ACCEPTED: return "voice originate accepted";
        case V8bisState::VOICE_ORIG_REFUSED: return "voice originate refused";
        case V8bisState::VOICE_ANS_START: return "voice answer start";
        case V8bisState::VOICE_ANS_CI_LISTEN: return "voice answer CI listen";
        case V8bisState::VOICE_ANS_AWAIT_DUAL_TONE: return "voice answer await dual tone";
        case V8bisState::VOICE_ANS_AWAIT_SINGLE_TONE: return "voice answer await single tone";
        case V8bisState::VOICE_ANS_TRANSMITTER_START: return "voice answer transmitter start";
        case V8bisState::VOICE_ANS_SEND_CL: return "voice answer send CL";
        case V8bisState::VOICE_ANS_CL_SENT: return "voice answer CL sent";
        case V8bisState::VOICE_ANS_AWAIT_CARRIER: return "voice answer await carrier";
        case V8bisState::VOICE_ANS_AWAIT_MS: return "voice answer await MS";
        case V8bisState::VOICE_ANS_ACK_PAUSE: return "voice answer ACK pause";
        case V8bisState::VOICE_ANS_SEND_ACK: return "voice answer send ACK";
        case V8bisState::VOICE_ANS_NAK_PAUSE: return "voice answer NAK pause";
        case V8bisState::VOICE_ANS_SEND_NAK: return "voice answer send NAK";
        case V8bisState::VOICE_ANS_REPLY_SENT: return "voice answer reply sent";
        case V8bisState::VOICE_ANS_SETTLE: return "voice answer settle";
        case V8bisState::VOICE_ANS_DONE: return "voice answer done";
        case V8bisState::VOICE_ANS_HOLD: return "voice answer hold";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, V8bisState state) {
    return out << v8bis_state_name(state) << " (" << static_cast<std::uint32_t>(state) << ")";
}

// Every global of this file back to its value at program start.
void v8bis_reset_globals() {
    // The hold timers and the last tone code are private to this file, so this is the one place
    // where they can be reset together with the public state. A new global has to be added here
    // too.
    reset_value(datacall_dualtones);
    reset_value(dp_v8bis_state);
    reset_value(dp_v8bis_timer);
    reset_value(dp_v8bis_timer1);
    reset_value(rx_cl);
    reset_value(rx_v8bis_cl_msg);
    reset_value(manuf_id_2nd_byte);
    reset_value(division_code);
    reset_value(rx_manuf_id_2nd_byte);
    reset_value(k56_version);
    reset_value(resp_dtones);
    reset_value(single_last);
}

}  // namespace modem
