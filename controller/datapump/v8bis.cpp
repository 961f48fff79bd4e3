// V.8bis run by the modem: tone signals, the V.21 message channel, the fixed
// capability (CL) and mode-select (MS) messages, and the four exchanges that
// find out whether the other modem offers K56flex or V.70.
#include "controller/datapump/v8bis.h"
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

std::uint32_t dp_v8bis_state;
std::uint16_t dp_v8bis_timer;
std::uint16_t dp_v8bis_timer1;
std::uint8_t rx_cl;
std::uint8_t rx_v8bis_cl_msg[RX_V8BIS_CL_MSG_SIZE];
std::uint8_t manuf_id_2nd_byte;
std::uint8_t division_code;
std::uint8_t rx_manuf_id_2nd_byte;
std::uint8_t k56_version;

namespace {

constexpr std::uint16_t CARRIER = 0x08;
constexpr std::uint8_t NAK_OCTET = 0xFC;
constexpr std::uint16_t MODEM_LEVEL = 10;

struct Tones {
    std::uint16_t dual[4];
    std::uint16_t single[2];
};
constexpr std::uint16_t INIT_DUAL[4] = {15273, 5931, 0x3F00, 62652};
constexpr std::uint16_t RESP_DUAL[4] = {16046, 3830, 15265, 59587};
constexpr std::uint16_t SINGLE[V8BIS_SIGNAL_CODES][2] = {
    {8806, 13816},  {13822, 8798}, {5606, 15395}, {5606, 15395},  {16321, 64098},
    {12369, 10745}, {13822, 8798}, {13822, 8798}, {16321, 64098}, {16245, 2129},
};

// Messages by type: MS and CL for K56flex, ACK, NAK, MS and CL for V.70.
constexpr std::uint8_t MS_56K[] = {0x11, 0xC9, 0x80, 0x80, 0x80, 0x07, 0xB5, 0x02, 0x00, 0x94, 0x01, 0x81, 0x82};
constexpr std::uint8_t ACK[] = {0x14};
constexpr std::uint8_t NAK[] = {0x1A};
constexpr std::uint8_t MS_V70[] = {0x11, 0x89, 0x80, 0x80, 0x82, 0x09, 0xC6};
constexpr std::uint8_t CL_V70[] = {0x12, 0x81, 0x80, 0x80, 0x82, 0x19, 0xC6};

bool waited(std::uint16_t ms) {
    if (dp_since(dp_v8bis_timer) < ms) return false;
    dp_v8bis_timer = dp_now();
    return true;
}
bool timed_out(std::uint16_t ms) { return dp_since(dp_v8bis_timer) >= ms; }
void go(std::uint32_t state) {
    dp_v8bis_state = state;
    dp_v8bis_timer = dp_now();
}
bool carrier() { return v8bis_carrier(); }
bool handset_on_hook() { return dp_local_phone_detect() == 0; }

// The received frame: octet i, and its length.
std::uint16_t rx_len() { return lapm_receive_frame.length; }
std::uint8_t rx(std::uint16_t i) { return i < rx_len() && i < LAPM_MAX_FRAME ? lapm_receive_frame.octets[i] : 0; }
void rx_clear() { v8bis_rx_clear(); }

void send_msg(std::uint8_t type) {
    std::uint8_t cl_56k[] = {0x12, 0xC1, 0x80, 0x80, 0x80, 0x09, 0xB5, 0x02, 0x00, 0x94, 0x01, 0x81, 0x43, 0x55,
                             static_cast<std::uint8_t>(S[108] << 5 | 0xC1)};
    dp_hdlc_mode();
    switch (type) {
        case 0: v8bis_send_frame(MS_56K, sizeof MS_56K, 4); break;
        case 1: v8bis_send_frame(cl_56k, sizeof cl_56k, 4); break;
        case 2: v8bis_send_frame(ACK, 1, 4); break;
        case 3: v8bis_send_frame(NAK, 1, 4); break;
        case 4: v8bis_send_frame(MS_V70, sizeof MS_V70, 4); break;
        default: v8bis_send_frame(CL_V70, sizeof CL_V70, 4); break;
    }
}

bool get_ack() {
    bool ack = rx_len() == 1 && (rx(0) & 0x0F) == 4;
    rx_clear();
    return ack;
}
bool nak_required() { return (rx(1) & 0x08) != 0; }

void rx_setup(std::uint8_t channel) { dp_v8bis_v21_startup(channel, true, MODEM_LEVEL); }
void tx_setup(std::uint8_t channel) { dp_v8bis_v21_startup(channel, false, MODEM_LEVEL); }

v8bis_hold resp_dtones;
void resp_dtones_setup() {
    dp_write_dsp_ram(dsp_ram::DETECTOR_OUT, 40);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF, 3830);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_1, 59587);
    dp_modem_command(0x08, 2, 0);
    resp_dtones = v8bis_hold{};
}
bool resp_dtones_detect() { return resp_dtones.held((dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) & 0x03) == 0x03, 150); }

std::uint8_t single_last;
std::uint8_t singletone_detect(bool answering) {
    std::uint8_t code = v8bis_single_tone_code(answering);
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

bool refused() { return S[116] == 1 || S[106] != 1 || S[56] == 10; }

}  // namespace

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

void v8bis_rx_clear() {
    lapm_receive_frame.state = 0;
    lapm_receive_frame.length = 0;
}

bool v8bis_carrier() { return (dp_read_dsp_ram(dsp_ram::STATUS) & CARRIER) != 0; }

// ------------------------------------------------------------------ signals

void v8bis_send_dual_tone(std::uint8_t code, std::uint16_t level) {
    if (code >= 1 && code <= V8BIS_SIGNAL_CODES) {
        const std::uint16_t* t = code <= 6 ? INIT_DUAL : RESP_DUAL;
        for (int i = 0; i < 4; ++i) dp_write_dsp_ram(static_cast<std::uint16_t>(dsp_ram::TONE1_COS + i), t[i]);
    } else {
        for (int i = 0; i < 4; ++i) dp_write_dsp_ram(static_cast<std::uint16_t>(dsp_ram::TONE1_COS + i), level);
    }
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, 405);
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, level);
    dp_write_dsp_ram(dsp_ram::TONE2_LEVEL, level);
    dp_modem_command(0x07, 2, 0);
}

void v8bis_send_single_tone(std::uint8_t code, std::uint16_t level) {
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
    static constexpr DspRamWord words[] = {{dsp_ram::DETECTOR_OUT, 40},       {dsp_ram::DETECTOR_COEF, 13816},
                                           {dsp_ram::DETECTOR_COEF_1, 8798},  {dsp_ram::DETECTOR_COEF_2, 15395},
                                           {dsp_ram::DETECTOR_COEF_3, 64098}, {dsp_ram::DETECTOR_COEF_4, 10745},
                                           {dsp_ram::DETECTOR_COEF_5, 2129}};
    dp_write_dsp_block(words, sizeof words / sizeof words[0]);
    dp_modem_command(0x08, 6, 0);
}

std::uint8_t v8bis_single_tone_code(bool answering) {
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
    std::uint8_t value = hdlc ? static_cast<std::uint8_t>(channel + 1) : (channel == 1 ? 3 : 0);
    v8bis_v21_start_value(value, hdlc, level);
}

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
    static constexpr std::uint16_t flags[4] = {0x207E, 0x207E, 0x207E, 0x207E};
    io_write_dce_fifo(3, flags);
    io_tx_hdlc_frame(count, octets);
    io_write_dce_fifo(static_cast<std::uint8_t>(closing), flags);
}

std::uint8_t v8bis_get_rx_msg() {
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
    return static_cast<std::uint16_t>(i + 1);
}

// Index after an information field at i: its NPar(1) and SPar(1) chains and
// one NPar(2) chain for each bit set in SPar(1).
std::uint16_t skip_field(std::uint16_t i) {
    i = skip_chain(i);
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
    std::uint16_t i = skip_chain(skip_chain(1));
    if (i + 1 >= rx_len()) return 0;
    return (rx(i) & 0x80) != 0 && (rx(static_cast<std::uint16_t>(i + 1)) & 0x02) != 0 ? 1 : 0;
}

}  // namespace

std::uint8_t get_56k_v8bis_cl_msg() {
    std::uint16_t n = rx_len();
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
        if (first != 0 && division != 1) return 0;
        manuf_id_2nd_byte = 0x94;
        division_code = division;
        rx_manuf_id_2nd_byte = division == 1 ? 0x4A : 0x20;
        i = static_cast<std::uint16_t>(i + 5);
    }
    if (i >= n) return 0;
    std::uint8_t offer = rx(i);
    if ((offer & 0x01) == 0) return 0;
    if ((offer & 0x02) != 0 && S[131] != 0) return 0;
    i = skip_chain(i);
    if (i >= n) return 0;
    std::uint8_t version = rx(i);
    k56_version = version & 0x3F;
    return (version & 0x40) != 0 ? 1 : 0;
}

std::uint8_t get_v70_v8bis_cl_msg() {
    if ((rx(0) & 0x0F) != 2 || (rx(1) & 0x80) == 0) return 0;
    return v70_offered();
}

std::uint8_t get_56k_v8bis_ms_msg() {
    if ((rx(0) & 0x0F) != 1 || rx(1) < 0xC0) return 0;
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
    if (dp_version == 57) S[38] = 0;
    if (refused() || (S[38] == 0 && S[82] != 1)) return 0;
    if (S[38] == 0xFA) {
        rx_cl = 1;
        go(18);
    } else {
        go(0);
    }
    return 1;
}

std::uint8_t dp_v8bis_answer() {
    if (refused() || (S[38] == 0 && S[82] != 1) || (S[38] < 100 && S[82] != 1)) return 0;
    if (S[38] == 0xFA) {
        S[107] = 1;
        go(42);
    } else {
        go(19);
    }
    return 1;
}

std::uint8_t dp_v8bis_voice_originate() {
    if (S[116] == 0 || S[106] != 1 || S[85] != 1 || S[56] == 10) return 0;
    go(45);
    return 1;
}

std::uint8_t dp_v8bis_voice_answer() {
    if (S[116] == 0 || S[106] != 1 || S[56] == 10) return 0;
    go(59);
    return 1;
}

namespace {
v8bis_hold datacall_dualtones;
}  // namespace

std::uint8_t v8bis_datacall_dualtones_detect() {
    v8bis_hold& heard = datacall_dualtones;
    bool allowed = S[38] != 0 || (S[106] == 1 && S[82] != 0 && S[56] != 10);
    if (S[116] == 1 || ((S[56] == 0 || S[56] == 1) && S[82] == 1)) allowed = false;
    if (!heard.held(allowed && dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) == 3072, 150)) return 0;
    heard = v8bis_hold{};
    single_setup();
    return 1;
}

// ------------------------------------------------------------- data originate

std::uint8_t dp_v8bis_orig_background() {
    switch (dp_v8bis_state) {
        case 1:
            single_setup();
            go(3);
            break;
        case 3: {
            std::uint8_t code = singletone_detect(false);
            if (code == 1 || code == 3 || code == 4) go(4);
            else if (code == 6) go(7);
            else if (timed_out(600)) go(17);
            break;
        }
        case 4:
            if (waited(50)) {
                v8bis_send_dual_tone(9, MODEM_LEVEL);
                go(5);
            }
            break;
        case 5:
            if (waited(400)) {
                v8bis_send_single_tone(9, MODEM_LEVEL);
                go(6);
            }
            break;
        case 6:
            if (!waited(100)) break;
            [[fallthrough]];
        case 7:
            rx_setup(1);
            go(9);
            break;
        case 9:
            rx_cl = 0;
            if (v8bis_get_rx_msg()) {
                if (get_56k_v8bis_cl_msg()) rx_cl |= 1;
                else if (get_v70_v8bis_cl_msg()) rx_cl |= 2;
                rx_clear();
                if (rx_cl != 0) go(10);
            } else if (timed_out(4000)) {
                go(17);
            }
            break;
        case 10:
            if ((S[38] != 0 && (rx_cl & 1)) || (S[82] == 1 && (rx_cl & 2))) {
                tx_setup(1);
                go(11);
            } else {
                go(17);
            }
            break;
        case 11:
            if (waited(100)) go(12);
            break;
        case 12:
            if (waited(10)) {
                send_msg(S[38] != 0 && (rx_cl & 1) ? 0 : 4);
                go(13);
            }
            break;
        case 13:
            if (io_dce_tx_fifo_empty()) {
                rx_setup(1);
                go(15);
            } else if (timed_out(2001)) {
                go(17);
            }
            break;
        case 15:
            if (carrier()) {
                dp_hdlc_mode_no_crc();
                go(16);
            } else if (timed_out(3000)) {
                go(17);
            }
            break;
        case 16:
            if (v8bis_get_rx_msg() || timed_out(500)) {
                get_ack();
                go(18);
            }
            break;
        case 18:
            if (S[38] != 0 && (rx_cl & 1)) {
                S[107] = 1;
                dp_56k_init();
                return 1;
            }
            S[56] = 10;
            return 0;
        case 17: return 0;
        default:
            S[107] = 0;
            go(1);
            break;
    }
    return 1;
}

// --------------------------------------------------------------- data answer

std::uint8_t dp_v8bis_ans_background() {
    switch (dp_v8bis_state) {
        case 20:
            v8bis_send_dual_tone(6, MODEM_LEVEL);
            go(21);
            break;
        case 21:
            if (waited(400)) {
                v8bis_send_single_tone(6, MODEM_LEVEL);
                go(22);
            }
            break;
        case 22:
            if (waited(100)) {
                tx_setup(0);
                go(29);
            }
            break;
        case 23:
            v8bis_send_dual_tone(3, MODEM_LEVEL);
            go(24);
            break;
        case 24:
            if (waited(400)) {
                v8bis_send_single_tone(3, MODEM_LEVEL);
                go(25);
            }
            break;
        case 25:
            if (waited(100)) {
                resp_dtones_setup();
                go(26);
            }
            break;
        case 26:
            if (resp_dtones_detect()) {
                single_setup();
                go(27);
            } else if (timed_out(800)) {
                go(41);
            }
            break;
        case 27:
            if (singletone_detect(true) == 9) go(28);
            else if (timed_out(800)) go(41);
            break;
        case 28:
            if (waited(200)) {
                tx_setup(0);
                go(29);
            }
            break;
        case 29:
            if (waited(100)) {
                send_msg(S[38] < 100 ? 5 : 1);
                go(30);
            }
            break;
        case 30:
            if (io_dce_tx_fifo_empty()) {
                rx_setup(0);
                go(31);
            } else if (timed_out(2000)) {
                go(41);
            }
            break;
        case 31:
            if (carrier()) {
                dp_hdlc_mode_no_crc();
                go(32);
            } else if (timed_out(5000)) {
                go(41);
            }
            break;
        case 32:
            if (v8bis_get_rx_msg()) {
                bool v70 = S[38] < 100 && get_v70_v8bis_ms_msg();
                bool k56 = S[38] >= 100 && get_56k_v8bis_ms_msg();
                if (v70) S[56] = 10;
                if (k56) S[107] = 1;
                if (v70 || k56) {
                    tx_setup(0);
                    go(33);
                } else if (nak_required()) {
                    tx_setup(0);
                    go(35);
                }
                rx_clear();
            } else if (timed_out(5000)) {
                go(41);
            }
            break;
        case 33:
        case 35:
            if (waited(100)) go(dp_v8bis_state + 1);
            break;
        case 34:
        case 36:
            if (waited(10)) {
                send_msg(dp_v8bis_state == 34 ? 2 : 3);
                go(dp_v8bis_state == 34 ? 37 : 39);
            }
            break;
        case 37:
        case 39:
            if (io_dce_tx_fifo_empty() || timed_out(2000)) {
                rx_setup(0);
                go(dp_v8bis_state + 1);
            }
            break;
        case 38:
        case 40:
            if (waited(30)) go(dp_v8bis_state == 38 ? 42 : 41);
            break;
        case 42:
            if (S[107] == 1) dp_56k_init();
            return S[56] == 10 ? 0 : 1;
        case 41: return 0;
        default:
            S[107] = 0;
            v8bis_clear_dsp_ram_from_vcid();
            go(23);
            break;
    }
    return 1;
}

// ------------------------------------------------------------ voice originate

void dp_v8bis_voice_orig_background() {
    switch (dp_v8bis_state) {
        case 46:
            v8bis_send_dual_tone(5, MODEM_LEVEL);
            go(47);
            break;
        case 47:
            if (waited(400)) {
                v8bis_send_single_tone(5, MODEM_LEVEL);
                go(48);
            }
            break;
        case 48:
            if (waited(100)) {
                rx_setup(0);
                go(49);
            }
            break;
        case 49:
            if (carrier()) {
                dp_hdlc_mode_no_crc();
                go(50);
            } else if (timed_out(3000)) {
                go(58);
            }
            break;
        case 50:
            if (v8bis_get_rx_msg()) {
                bool v70 = get_v70_v8bis_cl_msg();
                rx_clear();
                if (v70) go(51);
            } else if (timed_out(3000)) {
                go(58);
            }
            break;
        case 51:
            tx_setup(0);
            go(52);
            break;
        case 52:
            if (waited(100)) go(53);
            break;
        case 53:
            if (waited(10)) {
                send_msg(4);
                go(54);
            }
            break;
        case 54:
            if (io_dce_tx_fifo_empty()) {
                rx_setup(0);
                go(55);
            } else if (timed_out(2001)) {
                go(58);
            }
            break;
        case 55:
            if (carrier()) {
                dp_hdlc_mode_no_crc();
                go(56);
            } else if (timed_out(5000)) {
                go(58);
            }
            break;
        case 56:
            if (v8bis_get_rx_msg()) go(get_ack() ? 57 : 58);
            else if (timed_out(5000)) go(58);
            break;
        case 57:
            S[56] = 10;
            dp_detect_tones_cmd();
            dp_state = DP_CALL_PROGRESS;
            dp_timer1 = dp_now();
            break;
        case 58:
            dp_ringback_init();
            dp_calling_tone_cmd();
            dp_state = DP_CALLING_TONE_PAUSE;
            break;
        default: go(46); break;
    }
}

// -------------------------------------------------------------- voice answer

namespace {

// A CI or a ring while a voice call waits: S1 counts it and the call is
// answered once S1 reaches a non-zero S0.
void count_ring() {
    ++S[1];
    if (S[0] != 0 && S[1] >= S[0]) {
        x_modem_state = 3;
        dp_state = DP_ANSWER_OFFHOOK;
    }
}

bool voice_handset_down() {
    if (!handset_on_hook()) return false;
    dp_onhook_cmd();
    dp_state = DP_IDLE_ENTRY;
    x_modem_state = MODEM_IDLE;
    return true;
}

}  // namespace

void dp_v8bis_voice_ans_background() {
    switch (dp_v8bis_state) {
        case 60:
            if (voice_handset_down()) break;
            if (v8_ci_sequence_detected()) {
                dp_v8bis_timer = dp_now();
                count_ring();
            } else if (timed_out(4000)) {
                go(59);
            }
            break;
        case 61:
            if (voice_handset_down()) break;
            if (v8bis_handset_dualtones_detect()) {
                dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
                dp_modem_idle_cmd();
                x_output(OUT_SPEAKER_OFF);
                dp_offhook_cmd();
                single_setup();
                go(63);
            } else if (dp_v8_tone_detected()) {
                v8_ci_ans_init();
                go(60);
            }
            break;
        case 63:
            if (singletone_detect(false) == 5) go(64);
            else if (timed_out(600)) go(59);
            break;
        case 64:
            if (waited(200)) {
                tx_setup(1);
                go(65);
            }
            break;
        case 65:
            if (waited(100)) {
                send_msg(5);
                go(66);
            }
            break;
        case 66:
            if (io_dce_tx_fifo_empty()) {
                rx_setup(1);
                go(67);
            } else if (timed_out(2000)) {
                go(59);
            }
            break;
        case 67:
            if (carrier()) {
                dp_hdlc_mode_no_crc();
                go(68);
            } else if (timed_out(5000)) {
                go(59);
            }
            break;
        case 68:
            if (v8bis_get_rx_msg()) {
                if (get_v70_v8bis_ms_msg()) {
                    S[56] = 10;
                    tx_setup(1);
                    go(69);
                } else if (nak_required()) {
                    tx_setup(1);
                    go(71);
                }
                rx_clear();
            } else if (timed_out(5000)) {
                go(59);
            }
            break;
        case 69:
        case 71:
            if (waited(100)) go(dp_v8bis_state + 1);
            break;
        case 70:
        case 72:
            if (waited(10)) {
                send_msg(dp_v8bis_state == 70 ? 2 : 3);
                go(73);
            }
            break;
        case 73:
            if (io_dce_tx_fifo_empty()) {
                rx_setup(1);
                go(74);
            } else if (timed_out(2000)) {
                go(75);
            }
            break;
        case 74:
            if (waited(30)) go(75);
            break;
        case 75:
            if (S[56] == 10) {
                dp_to_at(AT_MSG_RING);
                ++S[1];
                if (S[0] != 0) {
                    x_modem_state = 3;
                    dp_state = DP_ANSWER_OFFHOOK;
                }
            }
            go(59);
            break;
        case 76: break;
        default:
            x_modem_state = 4;
            v8bis_handset_dualtones_detection_setup();
            go(61);
            break;
    }
}

// Every global of this file back to its value at program start.
void v8bis_reset_globals() {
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
