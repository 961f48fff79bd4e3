// Connection control: options and rate limits written into the DSP before a
// call, the dual-port data modes, off hook and on hook, originate and answer,
// the connection test and the rate bookkeeping, retrains and rate changes,
// cleardown, loopbacks, diagnostics and the transmit side.
#include "controller/datapump/connection.h"
#include "controller/core/reset.h"

#include "controller/core/board.h"
#include "controller/core/country_select.h"
#include "controller/core/diagnostics.h"
#include "controller/core/eeprom.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/protocols.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/v8.h"
#include "controller/datapump/v8bis.h"

namespace modem {

// Drives a modem call through DSP RAM writes, DSP commands and board outputs. The S registers are
// turned into rate limits and mode words before originate or answer starts. The connection test is
// then called until the DSP reports data, and records the rates reached in x_status. During the
// call, line quality and LAPM frame errors feed counters that decide when to retrain to another
// rate. Line rates are passed around as small codes, shared through x_line_rate, x_line_rate_tx
// and dp_max_line_rate. Going on hook idles the DSP, stores the call record and signals the event.
std::uint16_t V34Mode;
// Highest line-rate code this connection may climb to; dp_auto_rate asks for a higher rate only
// below it when V34Mode is nonzero.
std::uint32_t dp_max_line_rate;
std::uint16_t wSymbolRate;
std::uint16_t dp_wV34Option;
std::uint16_t dp_wV32bisRcvRate;
// 0 after an upward attempt or an unexpected drop, 1 when climbing is allowed, 2 while a drop
// requested here is still expected. dp_modem_rate turns 2 into 1 when that lower rate appears.
std::uint8_t dp_bFallForward;
// Looks at a good line gathered towards a higher rate; 80 are needed, and a poor or merely not
// good line starts the count again.
std::uint8_t dp_bGoodAuto;
// Error credit from 400 downwards: a look that finds new frames adds 1, a look that finds new
// errors takes 50.
std::uint16_t lapm_counter;
std::uint16_t lapm_frames;
std::uint16_t lapm_errors;

namespace {

bool third_revision() { return x_dsp_vorn3 != 0; }
std::uint16_t idle_entry_word() { return third_revision() ? 0x4228 : 0x42F8; }

// 1 from an off-hook signalled through the diagnostics event until the
// on-hook that ends it is signalled too, whatever the mode of the call.
std::uint8_t off_hook_signalled;

void volume_by_s54() { x_output(S[54] == 3 ? 11 : S[54] == 2 ? 10 : 9); }

// The fill character is kept in DpIdleFillChar as well as sent to the DSP, so both sides agree on
// what goes out when there is no data.
void data_mode(std::uint8_t fill, std::uint8_t mode) {
    DpIdleFillChar = fill;
    dp_modem_command_long(0x29, fill, 1, mode, 0);
}

// RAM 1, RAM 2, the line-rate code and the V.34 rate mask of a rate limit.
struct RateLimit {
    std::uint32_t line_rate;
    std::uint16_t ram1;
    std::uint16_t ram2;
    std::uint16_t mask;
};

// RAM 1 of the V.32bis limits 7-13, without and with automatic rate.
constexpr std::uint16_t kV32Ram1[7][2] = {
    {0x89B0, 0x89B0}, {0x8B90, 0x8BB0}, {0x89D0, 0x8BF0}, {0x8D90, 0x8FF0},
    {0x9990, 0x9FF0}, {0xA990, 0xBFF0}, {0xC990, 0xFFF0},
};

// Limits 7 to 18 map to line-rate code a - 1. For a = 9 with automatic rate the code is 8, top is
// 1 << 3 = 8, and the mask is 0x8000 | 15 = 0x800F, allowing codes 5 to 8; without it the mask is
// just 0x0008, code 8.
RateLimit rate_limit(std::uint8_t a, bool automatic) {
    // V.34 masks: bit n allows line-rate code n + 5; with automatic rate every
    // lower rate and bit 15 as well.
    auto v34_mask = [automatic](std::uint8_t limit) {
        std::uint16_t top = static_cast<std::uint16_t>(1u << (limit - 6));
        return automatic ? static_cast<std::uint16_t>(0x8000u | (top * 2u - 1u)) : top;
    };
    switch (a) {
        case 2: return {4, 0, 0x80, 0};
        case 3: return {2, 0, static_cast<std::uint16_t>(S[58] ? 0x10 : 0x20), 0};
        case 5: return {4, 0, 0x02, 0};
        case 6: return {5, 0, 0x01, v34_mask(6)};
        default: break;
    }
    if (a >= 7 && a <= 13) return {a - 1u, kV32Ram1[a - 7][automatic ? 1 : 0], 0xB1, v34_mask(a)};
    if (a >= 14 && a <= 18) return {a - 1u, 0xFFF0, 0xB1, v34_mask(a)};
    // Limits outside the table (0, 1, 4 and above 18) mean no specific rate was asked for, so S56
    // and S28 choose the top: code 17 here, otherwise 18 or 12.
    if (S[56] == 0 || S[56] == 1 || S[56] == 8 || S[56] == 10) return {17, 0xFFF0, 0xB1, v34_mask(18)};
    return {S[28] ? 18u : 12u, static_cast<std::uint16_t>(automatic ? 0xFFF0 : 0xC990), 0xB1,
            static_cast<std::uint16_t>(automatic ? 0xBFFF : 0x2000)};
}

// The rate limit S37 asks for, within what the DTE rate allows when S111 is
// set.
std::uint8_t requested_limit() {
    // 0 stands for no limit, which is why the DTE limit replaces it below instead of being
    // compared with it. With S16 = 6 the DTE limit is 7: S37 = 0 or 12 becomes 7, while S37 = 5
    // stays 5.
    std::uint8_t a = S[37];
    if (S[111] != 0 && S[16] >= 1 && S[16] <= 9) {
        static constexpr std::uint8_t kByDteRate[10] = {0, 3, 3, 3, 5, 6, 7, 9, 11, 13};
        std::uint8_t limit = kByDteRate[S[16]];
        if (a == 0 || a > limit) a = limit;
    }
    return a;
}

void reset_retrain_counters() {
    dp_bGoodAuto = 0;
    dp_count = 0;
}

}  // namespace

// ------------------------------------------------------------ options

void dp_update_rate() {
    // Everything here derives from this limit and S42. The function only writes DSP RAM and shared
    // variables; the caller issues the command that makes the DSP train.
    std::uint8_t a = requested_limit();
    bool automatic = S[42] != 0;
    RateLimit r = rate_limit(a, automatic);
    wSymbolRate = 0x3FF;
    if (a == 3 && S[137] == 5 && S[58] == 0)
        dp_write_dsp_ram(dsp_ram::RX_THRESHOLD, static_cast<std::uint16_t>(S[201] + 3));
    if (a == 6) wSymbolRate = 1;
    if ((a < 2 || a == 4 || a > 18) && !(S[56] == 0 || S[56] == 1 || S[56] == 8 || S[56] == 10)) wSymbolRate = 0x7FF;
    // Until a connection is up this holds the limit, not a measured rate. dp_init_modem_connection
    // relies on that when it copies it to dp_max_line_rate.
    x_line_rate = r.line_rate;

    std::uint16_t ram2 = r.ram2;
    if (S[43] == 0 && (a == 0 || a >= 7)) ram2 = 0;
    if ((S[117] >> 4) == 3) ram2 = static_cast<std::uint16_t>(ram2 & ~0x80);
    dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_1, r.ram1);
    dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_2, ram2);

    std::uint16_t option = s_get16(93);
    // Bit 3 of the V.34 option word follows whether any MODE_OPTIONS_2 bits survived the two
    // clearings above.
    option = static_cast<std::uint16_t>(ram2 != 0 ? option | 0x0008 : option & ~0x0008);
    option = static_cast<std::uint16_t>(option & ~0x1000);
    std::uint16_t mask = r.mask;
    if (S[28] != 0) {
        // Bits 12 and 13 of the mask are codes 17 and 18. In analog loopback they select symbol
        // word 0x400 and additionally allow bit 11, code 16.
        if (x_modem_state == MODEM_ANALOG_LOOP && (mask & 0x3000)) {
            wSymbolRate = 0x400;
            option |= 0x0800;
            mask |= 0x0800;
        } else if (mask == 1) {
            option = 0;
        } else {
            wSymbolRate = 0x100;
        }
        dp_write_dsp_ram(dsp_ram::V34_SYMBOL_OPTIONS, (wSymbolRate & 0x400) ? 0x21FF : 0x217F);
        dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, wSymbolRate);
        dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, mask);
    } else {
        // An empty mask leaves no V.34 rate to negotiate when S28 is 0.
        dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, 0);
    }
    dp_wV34Option = option;
    dp_write_dsp_ram(dsp_ram::V34_OPTION, dp_wV34Option);
    dp_write_dsp_ram(dsp_ram::RX_FILTER, 0x122);
    dp_write_dsp_ram(dsp_ram::TX_FILTER, 0x123);
}

void dp_update_modem_options() {
    // Other modes return with nothing written, so originate, answer and analog loopback set
    // options only in data mode.
    if (x_modem_mode != MODE_DATA) return;
    for (std::uint16_t a = dsp_ram::OPTION_BLOCK_LAST; a >= dsp_ram::OPTION_BLOCK_FIRST; --a) dp_write_dsp_ram(a, 0);
    dp_write_dsp_ram(dsp_ram::RATE_SELECT, 0);
    dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
    dp_write_dsp_ram(dsp_ram::TRAIN_TIMEOUT, 2000);
    // Must precede dp_update_rate, which may replace this threshold with S201 + 3 for limit 3.
    dp_write_dsp_ram(dsp_ram::RX_THRESHOLD, S[201]);
    dp_update_rate();
    std::uint16_t modulation = 0;
    if (S[37] == 2 && S[59] != 0) modulation = 0x10;
    else if (S[37] == 5 && S[58] == 1) modulation = 0x01;
    if (S[53] == 1) modulation |= 0x02;
    else if (S[53] == 2) modulation |= 0x04;
    dp_write_dsp_ram(dsp_ram::MODULATION_REQUEST, modulation);
    dp_async_user_mode();
    dp_write_dsp_ram(dsp_ram::V34_POWER, s_get16(97));
    // Moves bits 5 to 7 of S84 to bits 4 to 6. S84 = 0xC0 gives 0x60, which becomes 0x64 when S56
    // is 2 to 7.
    std::uint16_t v = static_cast<std::uint16_t>((S[84] >> 1) & 0x70);
    if (S[56] >= 2 && S[56] <= 7) {
        if (v == 0x60) v = static_cast<std::uint16_t>(v + 4);
    } else {
        // Replaces the power word just taken from the S registers; that one stays only for S56
        // from 2 to 7.
        dp_write_dsp_ram(dsp_ram::V34_POWER, 0x2333);
    }
    dp_write_dsp_ram(dsp_ram::V8_OPTIONS, v);
    dp_write_dsp_ram(dsp_ram::V34_AUX, 2);
    bool answering_bell = S[37] == 2 && S[59] == 1 && x_modem_originate == 0;
    dp_transmit_level(static_cast<std::uint16_t>(S[184] + (answering_bell ? 1 : 0)));
    dp_write_dsp_ram(dsp_ram::STATUS, 0);
    dp_bV34WkState = 1;
}

// ------------------------------------------------------------ data modes

void dp_async_user_mode() {
    // The mode byte is built by addition: S13 = 7 gives 0x84, and S19 = 1 adds 0x38 for 0xBC.
    // Because the parts are added and not ORed, S15 set together with S19 = 3 carries: 0x84 + 1 +
    // 1 = 0x86.
    std::uint8_t mode;
    switch (S[13]) {
        case 5: mode = 0x80; break;
        case 6: mode = 0x82; break;
        case 7: mode = 0x84; break;
        default: mode = 0x86; break;
    }
    if (S[15] != 0) mode = static_cast<std::uint8_t>(mode + 0x01);
    static constexpr std::uint8_t kParity[5] = {0, 0x38, 0x30, 0x01, 0x28};
    // Values of S19 above 4 would index past the table, so they add nothing.
    if (S[19] <= 4) mode = static_cast<std::uint8_t>(mode + kParity[S[19]]);
    data_mode(0xFF, mode);
}

void dp_async_8bit_mode() { data_mode(0xFF, 0x87); }
void dp_sync_mode() { data_mode(0xFF, 0x00); }
void dp_sync_mode_mark() { data_mode(0xFF, 0x00); }
void dp_sync_mode_hdlc() { data_mode(0x7E, 0x00); }
void dp_hdlc_mode() { data_mode(0x7E, 0x40); }

void dp_hdlc_mode_no_crc() {
    // In the earlier-DSP branch no mode command is sent, so the data mode already in force stays
    // and only the fill character and the CRC handling change.
    if (third_revision()) {
        data_mode(0x7E, 0x41);
        return;
    }
    // The earlier DSPs have no such mode: a patch turns the CRC off.
    DpIdleFillChar = 0x7E;
    dp_disable_workaround();
    dp_write_dsp_array(dsp_ram::HDLC_CRC_PATCH, wVibCRCdisable.data(),
                       static_cast<std::uint8_t>(wVibCRCdisable.size()));
    // Written after the patch itself, so the entry word never refers to a half-loaded patch.
    dp_write_dsp_ram(dsp_ram::HDLC_CRC_ENTRY, 0xCEBA);
}

void dp_transmit_level(std::uint16_t level) { dp_write_dsp_ram(dsp_ram::TX_LEVEL, level); }

// ------------------------------------------------------------ hook

bool dp_offhook_cmd() {
    if (x_dsp_vorn3 == 4) dp_write_dsp_ram(dsp_ram::CAR_DETECT, 0x4228);
    dp_dlp_active = 0;
    std::uint16_t start = dp_now();
    // Waits for the ring burst to end before taking the line, but gives up after 3000 ticks so
    // that a stuck ring indication cannot hang the call.
    while (dp_ring_detected() && dp_since(start) < 3000) {
    }
    if (S[210] != 0) x_output(OUT_CODEC_BIT1_CLEAR);
    if (S[55] != 0) {
        volume_by_s54();
        dp_modem_idle_cmd();
        x_output(OUT_SPEAKER_ON);
    }
    x_output(S[207] != 0 ? 73 : 72);
    x_output(S[208] != 0 ? 70 : 71);
    std::uint16_t off_hook = dp_now();
    x_output(OUT_OFF_HOOK);
    if (x_modem_mode == MODE_DATA || x_modem_mode == MODE_FAX) {
        at_init_diagnostics();
        // Marks the new record as unsaved; dp_onhook_cmd stores it once and sets the flag back.
        x_status.saved = 0;
    }
    x_sleep(250);
    // A nonzero input after the settling time means a digital line. The call is abandoned on hook,
    // before off_hook_signalled is set, and the caller gets false.
    if (x_input(78) != 0) {
        dp_onhook_cmd();
        dp_dlp_active = 1;
        if (brevon_show_message_for_digital_line) Show_Digital_Line_Message_To_User();
        return false;
    }
    if (S[210] != 0) {
        // Measured from the moment of going off hook, so the sleep above counts towards the S174 *
        // 10 ticks.
        while (dp_since(off_hook) < S[174] * 10u) {
        }
        x_output(OUT_CODEC_BIT1_SET);
    }
    dp_init_local_phone_timer();
    off_hook_signalled = 1;
    GetAndSignalEvent();
    dp_first_call = 0;
    return true;
}

// Pairs a signalled off-hook with its on-hook event without touching the line or the DSP. Clearing
// the flag keeps a later dp_onhook_cmd from signalling the same off-hook again.
void dp_start_ends_off_hook() {
    if (off_hook_signalled == 0) return;
    off_hook_signalled = 0;
    GetAndSignalEvent();
}

void dp_onhook_cmd() {
    dp_modem_idle_cmd();
    x_output(OUT_SPEAKER_OFF);
    if (S[114] != 0) {
        S[114] = 10;  // the line stays off hook
    } else {
        x_output(OUT_ON_HOOK);
    }
    dp_write_dsp_ram(dsp_ram::ENTRY, idle_entry_word());
    dp_regwrite(HPR_CMD_STATUS, 0xFF);
    dp_regwrite(HPR_DP_HANDSHAKE, 0xFF);
    // Forces a fresh download of the overlays before their next use.
    dp_tad_downloaded = 0;
    dp_fax_downloaded = 0;
    if (S[116] == 1) {
        S[116] = 0;
        S[82] = 0;
    }
    v8bis_app_reset();
    dp_init_local_phone_state();
    // Cleared before dp_update_diagnostics so that the final rates stored are the last known ones;
    // otherwise they would be read again from a DSP that has just been idled.
    V34Mode = 0;
    dp_update_diagnostics();
    // A data or fax call's record is stored; every signalled off-hook, a
    // voice call's too, gets its on-hook signalled.
    bool signal = off_hook_signalled != 0;
    off_hook_signalled = 0;
    if (x_status.saved == 0) {
        x_status.saved = 1;
        ll_save_diagnostics();
        // Both reasons to signal share one flag, so a data call that was also signalled off hook
        // raises a single event.
        signal = true;
    }
    if (signal) GetAndSignalEvent();
    if (S[114] == 0 && x_modem_mode != MODE_SPEAKERPHONE && NTPortClose == 0) dp_run_rom();
}

// ------------------------------------------------------- originate, answer

void dp_originate_cmd() {
    // Idle comes first, then the options, and the start command last: the DSP must find its option
    // words in place when it begins. The second argument is 1 here and 0 when answering.
    dp_modem_idle_cmd();
    dp_update_modem_options();
    dp_modem_command(0x0E, 1, 0);
    dp_v8_originate_msg();
}

void dp_answer_cmd() {
    dp_modem_idle_cmd();
    dp_update_modem_options();
    dp_modem_command(0x0E, 0, 0);
}

void dp_modem_idle_cmd() {
    dp_modem_command(0x13, 0, 0);
    dp_write_dsp_ram(dsp_ram::ENTRY, idle_entry_word());
}

void dp_cleardown_cmd() {
    // With a connection in V.32bis or V.34, the rate words are changed and command 0x02 is issued,
    // the one dp_fast_retrain_cmd uses, so that the cleardown goes through a rate exchange. Slower
    // connections get command 0x12 directly.
    if (dp_read_dsp_ram(dsp_ram::STATUS) & 0x01) return;
    if (x_line_rate > 5 && (dp_read_dsp_ram(dsp_ram::V32_RX_RATES) & 0x110) == 0x110) {
        dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_1, 0x8880);
        dp_modem_command(0x02, 0, 0);
    } else if (x_line_rate > 4 && V34Mode != 0) {
        dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, 0xF000);
        dp_modem_command(0x02, 0, 0);
    } else {
        dp_modem_command(0x12, 0, 0);
    }
}

// ------------------------------------------------------- connection

namespace {
// The DSP's state word at the last look, to patch its code once per change.
std::uint16_t last_state_word;
}  // namespace

// Meant to be called repeatedly while the DSP trains: false means not connected yet. Each call
// also applies the training patch if the state word has just reached one of two values.
bool dp_dial_connect_success() {
    dp_v34_workaround();
    std::uint16_t w = dp_read_dsp_ram(dsp_ram::STARTUP_STATE);
    if (w != last_state_word && (w == 0x9618 || w == 0x9256) && dp_version != 57 && S[107] != 1) {
        if (third_revision()) {
            dp_download_dsp(RT_FIX_VORN3);
            dp_write_dsp_ram(dsp_ram::ENTRY, 0xE600);
        } else {
            dp_download_dsp(RT_FIX);
            dp_write_dsp_ram(dsp_ram::ENTRY, 0xD800);
        }
    }
    // Updated on every look, so a state that persists over many calls triggers only one download.
    last_state_word = w;

    bool carrier = (dp_read_dsp_ram(dsp_ram::CARRIER) & 0x02) != 0;
    bool data = (dp_read_dsp_ram(dsp_ram::STATUS) & 0x08) != 0;
    if (!carrier || !data || (dp_regread(0x32) & 0x10) != 0) return false;
    dp_bGoodAuto = 0;
    dp_bFallForward = 1;
    V34Mode = dp_read_dsp_ram(dsp_ram::V34_RATE_SET);
    // A nonzero V.34 rate set is not enough: both state words must show their final values, which
    // differ between DSP revisions.
    if (V34Mode != 0) {
        if (dp_read_dsp_ram(dsp_ram::STARTUP_STATE) != (third_revision() ? 0x70E8 : 0x70EA)) return false;
        if (dp_read_dsp_ram(dsp_ram::STARTUP_STATE_RX) != (third_revision() ? 0x6B25 : 0x6B69)) return false;
    }
    dp_lapm_error_check_init();
    return dp_init_modem_connection();
}

bool dp_init_modem_connection() {
    dp_count = 0;
    if (V34Mode != 0) {
        dp_get_line_rate();
        // Code 2 is a rate field of 0, so the DSP has not reported a receive rate yet.
        if (x_line_rate == 2) return false;
        x_status.connection = 2;
        // The highest rate allowed: bit 13 of the mask is code 18, bit 0
        // code 5.
        std::uint16_t mask = static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::V34_RATE_MASK) & V34Mode);
        std::uint32_t code = 18;
        // Shifts the common mask left until its highest usable bit reaches bit 13. A mask of
        // 0x0100 takes five shifts, giving 18 - 5 = 13. Bits 14 and 15 are never tested, and the
        // search stops at 5 even if no bit is set.
        while (code > 5 && (mask & 0x2000) == 0) {
            mask = static_cast<std::uint16_t>(mask << 1);
            --code;
        }
        dp_max_line_rate = code;
    } else {
        // Saved before dp_modem_rate replaces the limit in x_line_rate with the rate actually
        // reached.
        dp_max_line_rate = x_line_rate;
        dp_modem_rate();
        x_status.connection = 1;
        x_line_rate_tx = x_line_rate;
        if (S[43] == 0 && S[42] == 0 && x_line_rate != dp_max_line_rate) return false;
        dp_wV32bisRcvRate = dp_read_dsp_ram(dsp_ram::V32_RX_RATES);
    }
    dp_bFallForward = 1;
    if (x_line_rate >= 6) dp_write_dsp_ram(dsp_ram::V32_RETRAIN, 0);
    if (S[55] == 1 || S[55] == 3) x_output(OUT_SPEAKER_OFF);
    if (x_modem_mode == MODE_DATA) {
        std::uint16_t modulation = dp_read_dsp_ram(dsp_ram::MODULATION);
        S[27] = (S[37] == 2 || modulation == 9 || modulation == 134) ? 1 : 0;
    }
    if ((S[83] == 5 || S[85] == 6) && V34Mode == 0) return false;
    if (wSymbolRate & 0x400) dp_disable_33600();
    x_status.init_tx_rate = static_cast<std::uint16_t>(x_line_rate_tx);
    x_status.init_rx_rate = static_cast<std::uint16_t>(x_line_rate);
    dp_update_diagnostics();
    return true;
}

// Refreshes dp_dsp_status, the copy that dp_retrain and dp_auto_rate judge. During a retrain the
// rate bits are ignored. Otherwise the low four bits plus 2 are the code, so 4 means code 6. With
// V34Mode set only dp_bFallForward changes; the rates come from dp_get_line_rate.
void dp_modem_rate() {
    dp_dsp_status = dp_regread(0x32);
    if (dp_retrain()) return;
    std::uint32_t code = (dp_dsp_status & 0x0Fu) + 2u;
    if (code == x_line_rate) return;
    if (code > x_line_rate) dp_bFallForward = 1;
    else dp_bFallForward = dp_bFallForward == 2 ? 1 : 0;
    if (V34Mode == 0) {
        x_line_rate = x_line_rate_tx = code;
        dp_bGoodAuto = 0;
    }
}

void dp_get_line_rate() {
    // Receive is in bits 0 to 4 and transmit in bits 8 to 12: 0x0C0F gives receive code 17 and
    // transmit code 14.
    std::uint16_t rates = dp_read_dsp_ram(dsp_ram::RATES);
    x_line_rate = (rates & 0x1Fu) + 2u;
    x_line_rate_tx = ((rates >> 8) & 0x1Fu) + 2u;
}

bool dp_carrier_loss() { return (dp_read_dsp_ram(dsp_ram::CARRIER) & 0x02) == 0; }
bool dp_retrain() { return (dp_dsp_status & 0x10) != 0; }
bool dp_line_connect() {
    return (dp_regread(HPR_CONNECT_STATUS) & 0x10) != 0 || (dp_regread(HPR_DATA_STATUS) & 0x04) != 0;
}
bool dp_ring_detected() { return (dp_read_dsp_ram(dsp_ram::STATUS) & 0x20) != 0; }

// ------------------------------------------------------- retrains, rates

void dp_retrain_cmd() {
    dp_lapm_error_check_init();
    // Also puts the limit's code back into x_line_rate, which therefore no longer shows the
    // running rate until it is read again.
    dp_update_rate();
    dp_modem_command(0x0F, 0, 0);
}

void dp_fast_retrain_cmd() {
    dp_lapm_error_check_init();
    dp_update_rate();
    dp_modem_command(0x02, 0, 0);
}

// Unlike dp_retrain_cmd it leaves the rate options alone and counts the retrain. Both quality
// counters start afresh, so the looks that led here cannot trigger another change at once.
void dp_rate_change_cmd() {
    dp_disable_workaround();
    reset_retrain_counters();
    ++x_status.local_retrains;
    dp_lapm_error_check_init();
    if (x_dsp_vorn3 != 4 && dp_read_dsp_ram(dsp_ram::REMOTE_POWER) > 16) dp_transmit_level(18);
    dp_modem_command(0x0F, 0, 0);
}

// Each call weighs one look at the line. Poor looks raise dp_count and others lower it, so ten
// poor and four better ones leave 6; passing 15 asks for a retrain. Climbing is considered only
// once dp_count is back to 0.
void dp_auto_rate() {
    if (dp_dsp_status & 0x80) {  // line poor
        dp_bGoodAuto = 0;
        if ((V34Mode != 0 || x_line_rate > 6) && ++dp_count > 15) {
            dp_bFallForward = 2;
            dp_rate_change_cmd();
        }
        return;
    }
    if (dp_count != 0) {
        --dp_count;
        return;
    }
    bool allowed = S[56] == 8 ? dp_bFallForward != 0 : (x_modem_ec != 0 && S[125] == 0);
    if (!allowed) return;
    bool higher;
    if (V34Mode != 0) {
        std::uint16_t rates = dp_read_dsp_ram(dsp_ram::V34_RATE_SET);
        // The next code up, x_line_rate + 1, is bit x_line_rate - 4 of the rate set: from code 13,
        // bit 9 must be set, which is code 14. Bit 15 is required too.
        higher = x_line_rate < dp_max_line_rate && x_line_rate >= 4 && (rates & 0x8000) &&
                 (rates & (1u << (x_line_rate - 4))) != 0;
    } else {
        static constexpr std::uint16_t kOffered[4] = {0x1640, 0x1440, 0x1400, 0x1000};
        higher = (dp_wV32bisRcvRate & 0x110) == 0x110 && dp_bFallForward != 0 && x_line_rate >= 6 &&
                 x_line_rate <= 9 && (dp_wV32bisRcvRate & kOffered[x_line_rate - 6]) == kOffered[x_line_rate - 6];
    }
    if (!higher) return;
    if ((dp_dsp_status & 0x40) == 0) {  // line not good
        dp_bGoodAuto = 0;
        return;
    }
    if (++dp_bGoodAuto >= 80) {
        dp_rate_change_cmd();
        // Set after the request: if the rate does not rise, dp_modem_rate leaves it 0 and V.32bis
        // makes no further attempt.
        dp_bFallForward = 0;
    }
}

void dp_lapm_error_check_init() {
    lapm_counter = 400;
    lapm_frames = x_status.rx_frames;
    lapm_errors = x_status.rx_frame_errors;
}

// Returns true when errors outrun good frames. From 400, eight looks with new errors and no new
// frames bring the credit to 0, and the ninth trips and restores 400. Several errors between two
// calls cost only one step.
bool dp_lapm_error_check() {
    // Compared before lapm_errors catches up below, so a new error also restarts the good-line
    // count of dp_auto_rate.
    if (x_status.rx_frame_errors != lapm_errors) dp_bGoodAuto = 0;
    if (lapm_local_busy) {
        // While the local side is busy nothing is charged: the snapshots follow the totals, and
        // the credit is raised to at least 200 for a fair restart.
        if (lapm_counter < 200) lapm_counter = 200;
        lapm_frames = x_status.rx_frames;
        lapm_errors = x_status.rx_frame_errors;
        return false;
    }
    if (S[42] != 1) return false;
    if (x_status.rx_frames != lapm_frames) {
        lapm_frames = x_status.rx_frames;
        if (lapm_counter < 400) ++lapm_counter;
    }
    if (x_status.rx_frame_errors != lapm_errors) {
        lapm_errors = x_status.rx_frame_errors;
        if (lapm_counter < 50) {
            lapm_counter = 400;
            return true;
        }
        lapm_counter = static_cast<std::uint16_t>(lapm_counter - 50);
    }
    return false;
}

void dp_lapm_auto_rate() {
    if (!dp_lapm_error_check()) return;
    if (V34Mode != 0) dp_write_dsp_ram(dsp_ram::V34_POWER, 0x2000);
    // Below code 7 no lower rate is sought; only the V.34 power word has been changed.
    if (x_line_rate < 7) return;
    dp_bFallForward = 2;
    dp_bV34WkState = 7;
    dp_rate_change_cmd();
    dp_state = DP_REMOTE_RETRAIN;
    dp_timer1 = dp_now();
    std::uint16_t option = dp_read_dsp_ram(dsp_ram::V34_OPTION);
    // Changes the DSP's copy only. dp_wV34Option keeps its bits, and the next dp_update_rate
    // writes a newly built word over this one.
    dp_write_dsp_ram(dsp_ram::V34_OPTION, static_cast<std::uint16_t>((option | 0x10) & ~0x08));
    dp_lapm_error_check_init();
}

// ------------------------------------------------------- loopbacks

void dp_analog_loopback_cmd() {
    std::uint8_t s42 = S[42];
    std::uint8_t s43 = S[43];
    // Both registers are zeroed just while the options are computed, so the loopback trains at a
    // fixed rate, and the user's settings are put back afterwards.
    S[42] = 0;
    S[43] = 0;
    dp_update_modem_options();
    dp_modem_command(0x0C, 0, 0);
    S[42] = s42;
    S[43] = s43;
}

void dp_rem_digital_loop_cmd() { dp_to_io(IO_MSG_V54_LOOP_START); }
void dp_v54_terminate_cmd() { dp_to_io(IO_MSG_V54_LOOP_END); }

// ------------------------------------------------------- diagnostics

void dp_update_diagnostics() {
    if (V34Mode != 0) dp_get_line_rate();
    x_status.final_tx_rate = static_cast<std::uint16_t>(x_line_rate_tx);
    x_status.final_rx_rate = static_cast<std::uint16_t>(x_line_rate);
    x_status.noise_level = dp_read_dsp_ram(dsp_ram::NOISE);
    x_status.ec_mode = x_modem_ec;
    x_status.rx_level = dp_read_dsp_ram(dsp_ram::RX_LEVEL);
    x_status.tx_level = dp_read_dsp_ram(dsp_ram::TX_LEVEL);
    x_status.round_trip_delay = dp_read_dsp_ram(dsp_ram::ROUND_TRIP_DELAY);
    x_status.near_echo = dp_read_dsp_ram(dsp_ram::NEAR_ECHO);
    x_status.far_echo = dp_read_dsp_ram(dsp_ram::FAR_ECHO);
    x_status.tx_symbol_index = dp_read_dsp_ram(dsp_ram::V34_TX_SYMBOL);
    x_status.rx_symbol_index = dp_read_dsp_ram(dsp_ram::V34_RX_SYMBOL);
    x_status.dial_residual = x_dial_residual;
}

// ------------------------------------------------------- transmit side

bool dp_tx_fifo_empty() {
    // Asking has a side effect: the idle fill becomes 0 and stays so until a data mode is set
    // again.
    DpIdleFillChar = 0;
    return dp_dsp_data_in_progress.load() == 0 && (dp_read_dsp_ram(dsp_ram::DATA_READY) & 0x8000) != 0;
}

void dp_start_transmit() {
    // Writes the count only when no transfer is running, so one in progress is not disturbed.
    if (dp_dsp_data_in_progress.load() == 0) dp_regwrite(HPR_DP_COUNT, 0);
}

void dp_56k_speaker_cmd() {
    if (S[55] == 0) {
        // Silence is made by zero volume in the DSP; the speaker output itself is not switched off
        // here.
        dp_write_dsp_ram(dsp_ram::SPEAKER_VOLUME, 0);
        return;
    }
    volume_by_s54();
    x_output(OUT_SPEAKER_ON);
}

// Every global of this file back to its value at program start.
void connection_reset_globals() {
    reset_value(last_state_word);
    reset_value(off_hook_signalled);
    reset_value(V34Mode);
    reset_value(dp_max_line_rate);
    reset_value(wSymbolRate);
    reset_value(dp_wV34Option);
    reset_value(dp_wV32bisRcvRate);
    reset_value(dp_bFallForward);
    reset_value(dp_bGoodAuto);
    reset_value(lapm_counter);
    reset_value(lapm_frames);
    reset_value(lapm_errors);
}

}  // namespace modem
