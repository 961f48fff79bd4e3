// K56flex connection control: the phase overlays, the host-built slicer and
// training tables, the start-up and data phases, retrains and rate changes,
// and the fall back to V.34.
#include "controller/pcm/k56flex.h"

#include <ostream>
#include "controller/core/reset.h"

#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/pcm_line.h"
#include "controller/pcm/reception_watch.h"
#include "controller/pcm/v90.h"

namespace modem {

using enum K56State;

// Background passes walk a state variable through a K56flex call: load DSP images, answer the
// DSP's requests for tables, train, go on line, and recover from retrains and rate changes. The
// DSP signals through shared memory words. A handshake bit asks for the training or the data-mode
// tables, and the host chooses them from the pad code and the robbed-bit type of the six frame
// positions. The companding law has to be settled before the options are written, since options,
// tables and error checks depend on it. When start-up or a restart fails, control passes to the
// V.34 state machine and this one rests in IN_V34.
K56State dp_56k_state;
// Start of the current wait in dp_now() ticks. A restart stamps it once, so the 20000-tick limit
// covers loading, training tables, data tables and reconnection together.
std::uint16_t k56_timer;
// 0 during the first start-up, 1 for a retrain begun automatically or by the far end, 2 for one
// asked for through dp_56k_retrain_cmd. Only 2 yields IO_MSG_ONLINE on return and
// DP_RETRAIN_REQUESTED on the way to V.34.
std::uint8_t k56_retrain_flag;
std::uint16_t k56_sptr;
std::uint16_t k56_rptr;
std::uint8_t dp_hybrid_disabled;
// Raw robbed-bit type of each frame position as the DSP reported it. Types above 4 are kept here
// too, and the table loaders skip those positions.
std::uint16_t rbs_store[6];
// Number of positions with a nonzero type, later overwritten with the reduced count that
// dp_56k_update_connect_status takes off the line rate.
std::uint16_t rbs_count;
std::uint8_t k56b_MP24;
// 1 for mu-law, 0 for A-law.
std::uint8_t Mu_Law;
// good_ff56_count is shared with the V.90 control (v90.cpp).

std::uint16_t Table_RBS_0[K56_TABLE_WORDS];
std::uint16_t Table_RBS_A[K56_TABLE_WORDS];
std::uint16_t Table_RBS_B[K56_TABLE_WORDS];
std::uint16_t Table_RBS_A_P[K56_TABLE_WORDS];
std::uint16_t Table_RBS_B_P[K56_TABLE_WORDS];

namespace {

constexpr std::uint16_t kPhaseStart = 0xE73B;
constexpr std::uint16_t kEntryK56 = 0xCEE0;
// DSP addresses for the six positions, 14 words apart to match the 14-word training rows.
constexpr std::uint16_t ph4_training_tbl_loc[6] = {10144, 10158, 10172, 10186, 10200, 10214};
constexpr std::uint16_t data_mode_slicer_loc[6] = {8493, 8559, 8782, 8848, 8914, 8980};

constexpr std::uint16_t kPhaseLimit = 20000;

// True for revision 4 as well, so such a board takes the wDspv3 images and the code under
// revision4_board() in addition.
bool third_revision() { return x_dsp_vorn3 != 0; }
bool revision4_board() { return x_dsp_vorn3 == 4; }
bool automatic_rate() { return S[38] == 1 || S[38] == 0xFA; }

// The highest rate index S38 names (n - 1), held at the highest index there
// are tables for: a larger setting would ask the DSP for a rate the host
// cannot decode.
constexpr std::uint16_t kHighestRate = 15;
std::uint16_t rate_limit_from_setting() {
    // S38 = 12 gives 11, and S38 = 40 is held at 15.
    return static_cast<std::uint16_t>(S[38] - 1 > kHighestRate ? kHighestRate : S[38] - 1);
}
std::uint16_t long_phase_limit() { return S[38] == 0xFA ? 30000 : 20000; }
std::uint16_t v34_entry() { return third_revision() ? 0x4228 : 0x42F8; }
std::uint8_t pad_code() { return static_cast<std::uint8_t>(dp_read_dsp_ram(dsp_ram::k56::PAD) & 7); }
// Reads the bit without clearing it. The later write of 0x20 replaces the whole word and so
// removes the request.
bool handshake(std::uint16_t bit) { return (dp_read_dsp_ram(dsp_ram::k56::HANDSHAKE) & bit) != 0; }
void stamp_timers() {
    k56_timer = dp_now();
    dp_timer = dp_now();
    dp_timer1 = dp_now();
}

void hang_up(std::uint8_t termination) {
    dp_state = DP_HANG_UP;
    x_dial_residual = CALL_NO_CARRIER;
    x_status.termination = termination;
}

// Number of bits needed to hold v: 15 gives 4, 16 gives 5 and 0 gives 0.
std::uint16_t bit_length(std::uint16_t v) {
    std::uint16_t n = 0;
    for (; v != 0; v >>= 1) ++n;
    return n;
}

// ------------------------------------------------------------ overlays

void dp_56k_options_init() {
    std::uint16_t law;
    if (automatic_rate()) {
        // Starting ceiling for automatic rate. auto_rate_max_limit_0db raises it to 11 once the
        // line proves to have no pad and no robbed bits.
        dp_write_dsp_ram(dsp_ram::k56::RATE_LIMIT, 10);
        law = 20;
    } else {
        law = 28;
        dp_write_dsp_ram(dsp_ram::k56::RATE_LIMIT, rate_limit_from_setting());
    }
    if (Mu_Law == 1) {
        dp_write_dsp_ram(dsp_ram::PCM_ENABLE, 1);
    } else {
        dp_write_dsp_ram(dsp_ram::PCM_ENABLE, 9);
        // A-law sets the two low bits, turning 20 into 23 and 28 into 31.
        law |= 3;
    }
    dp_write_dsp_ram(dsp_ram::k56::LAW, law);
    dp_write_dsp_ram(dsp_ram::k56::RATE_MASK, 0x3FFF);
    dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, 0x100);
    dp_write_dsp_ram(dsp_ram::PCM_CHOSEN, 1);
    dp_write_dsp_ram(dsp_ram::k56::TRAIN_LEVEL, 0x6000);
    // Error and pad are cleared so that a restart does not act on values left by the previous
    // training.
    dp_write_dsp_ram(dsp_ram::k56::ERROR, 0);
    dp_write_dsp_ram(dsp_ram::k56::PAD, 0);
    dp_write_dsp_ram(dsp_ram::PCM_OPTIONS, S[137] == 6 ? 0xFF00 : 0);
}

// The core and the options once per call, the start-up phases every time.
// False when the DSP did not take one of the images whole (the loading stops
// there).
bool dp_download_56k() {
    // The state itself selects the full load, so the caller must leave START only after this
    // function returns. A restart arrives in another state and skips the core and the options.
    if (dp_56k_state == START) {
        bool core;
        if (third_revision()) {
            core = dp_download_dsp(wDspv3_56k_Core) && dp_download_dsp(wDspv3_56k_MiWk);
        } else {
            dp_modem_command(0x2D, 0, 0);
            dp_modem_command_long(0x2E, 1, 0x39, 9, 0);
            for (std::uint16_t a = dsp_ram::k56::AREA_FIRST; a <= dsp_ram::k56::AREA_LAST; ++a) dp_write_dsp_ram(a, 0);
            core = dp_download_dsp(wDsp56k_Core) && dp_download_dsp(wDsp56k_MiWk);
        }
        if (!core) return false;
        dp_56k_options_init();
    }
    if (third_revision()) {
        return dp_download_dsp(wDspv3_56k_PH31) && dp_download_dsp(wDspv3_56k_PH34C) &&
               dp_download_dsp(wDspv3_56k_PH3WK) && dp_download_dsp(wDspv3_56k_PH32) &&
               dp_download_dsp(wDspv3_56k_PH2) && dp_download_dsp(wDspv3_56k_INIT1) &&
               dp_download_dsp(wDspv3_56k_RAMPOP) && dp_download_dsp(wDspv3_56k_dPop);
    }
    return dp_download_dsp(wDsp56k_PH31) && dp_download_dsp(wDsp56k_PH34C) && dp_download_dsp(wDsp56k_PH3WK) &&
           dp_download_dsp(wDsp56k_PH32) && dp_download_dsp(wDsp56k_PH2) && dp_download_dsp(wDsp56k_INIT1) &&
           dp_download_dsp(wDsp56k_RAMPOP);
}

void dp_56k_startup_cmd(std::uint8_t originate) {
    dp_modem_idle_cmd();
    dp_update_modem_options();
    dp_disable_33600();
    dp_write_dsp_ram(dsp_ram::V34_POWER, 0x3000);
    if (x_line_rate == 18) x_line_rate = 17;
    // The index is held at 17 first, so the largest word from that step is 4 x 17 - 16 = 52 for an
    // index of 17 or 18.
    std::uint16_t rate_word = static_cast<std::uint16_t>(4 * x_line_rate - 16);
    dp_write_dsp_ram(dsp_ram::k56::RATE_WORD, rate_word);
    dp_write_dsp_ram(dsp_ram::V34_RATE_CODE, rate_word);
    // The V.34 masks must be copied before V34_RATE_MASK is overwritten with 0xFFFF below. The
    // copy also replaces the 0x3FFF that dp_56k_options_init wrote.
    dp_write_dsp_ram(dsp_ram::k56::RATE_MASK, dp_read_dsp_ram(dsp_ram::V34_RATE_MASK));
    dp_write_dsp_ram(dsp_ram::k56::RATE_MASK_2, dp_read_dsp_ram(dsp_ram::V34_RATE_MASK_2));
    dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, 0xFFFF);
    dp_write_dsp_ram(dsp_ram::k56::RETRAIN, 0);
    dp_transmit_level(16);
    V34Mode = 0;
    dp_write_dsp_ram(dsp_ram::ENTRY, kEntryK56);
    dp_write_dsp_ram(dsp_ram::RATE_SELECT, 15);
    if (third_revision()) dp_write_dsp_ram(dsp_ram::k56::PHASE_ENTRY, 0xD0FE);
    dp_regwrite(0x34, originate);
    // The command goes out last, when the entry address, masks and rate words are already in
    // place.
    dp_modem_command(0x1B, 0xD0, 0);
}

// ------------------------------------------------------- line and tables

void dp_56k_get_digital_loss_and_rob_bit_status() {
    rbs_count = 0;
    std::int32_t kind[6];
    for (int i = 0; i < 6; ++i) {
        std::uint16_t type = dp_read_dsp_ram(static_cast<std::uint16_t>(dsp_ram::PCM_RBS + i));
        rbs_store[i] = type;
        if (type != 0) ++rbs_count;
        // A type above 4 counts as robbed in rbs_count but enters the map as 0.
        kind[i] = type <= 4 ? type : 0;
    }
    std::uint32_t robbed = robbed_bit_map(kind);
    // Pad codes 1 and 3 both report 3 dB, code 2 reports 6 dB and code 4 reports 2 dB. The codes
    // without a loss of their own report 0.
    static constexpr std::uint8_t kLossDb[8] = {0, 3, 6, 3, 2, 0, 0, 0};
    x_status.digital_loss = kLossDb[pad_code()];
    x_status.robbed_bits = robbed;
}

// False when the phase-4 code did not load whole.
bool dp_56k_download_8level_table() {
    std::uint8_t pad = pad_code();
    for (int i = 0; i < 6; ++i) {
        const std::uint16_t* row = nullptr;
        if (Mu_Law != 1) {
            row = wDsp56k_ADataTb.data();
        } else if (pad <= 4 && rbs_store[i] <= 4) {
            // Five rows per pad code, one for each type: type 2 at pad 3 is row 2 + 5 x 3 = 17.
            // The highest permitted pair, 4 and 4, is row 24. Outside these ranges the row stays
            // null and the position is not written.
            row = wDsp56k_MDataTb[static_cast<std::size_t>(rbs_store[i] + 5 * pad)].data();
        }
        if (row != nullptr) dp_write_dsp_array(ph4_training_tbl_loc[i], row, 14);
    }
    if (third_revision()) return dp_download_dsp(wDspv3_56k_INIT2) && dp_download_dsp(wDspv3_56k_PH4);
    return dp_download_dsp(wDsp56k_INIT2) && dp_download_dsp(wDsp56k_PH4);
}

void auto_rate_max_limit_0db() {
    // Needs the fresh rbs_count, so it has to follow dp_56k_get_digital_loss_and_rob_bit_status.
    if (pad_code() == 0 && rbs_count == 0 && automatic_rate()) dp_write_dsp_ram(dsp_ram::k56::RATE_LIMIT, 11);
}

// The slicer table of each frame position by its robbed-bit type, then the
// decoder. Without tables for the line's rate and pad the DSP is given none
// and the result is false: the caller leaves the 56K data mode. So it is
// when the DSP did not take a table or the data-mode code whole.
bool dp_56k_download_digital_loss() {
    k56b_MP24 = static_cast<std::uint8_t>(dp_read_dsp_ram(dsp_ram::k56::RATE));
    std::uint8_t pad = pad_code();
    bool built = HostSlicerTbl(Mu_Law == 1 ? 1 : 0, pad, k56b_MP24, Table_RBS_0, Table_RBS_A, Table_RBS_B,
                               Table_RBS_A_P, Table_RBS_B_P);
    bool taken = true;
    if (built) {
        std::uint16_t* const by_type[5] = {Table_RBS_0, Table_RBS_A, Table_RBS_B, Table_RBS_A_P, Table_RBS_B_P};
        for (int i = 0; i < 6 && taken; ++i) {
            if (rbs_store[i] > 4) continue;
            std::uint16_t* t = by_type[rbs_store[i]];
            // Positions of the same type share one table, so its destination address is rewritten
            // just before each download.
            t[0] = data_mode_slicer_loc[i];
            // Length counted from t[3]: the highest index, its bit length and the levels. With 16
            // levels t[3] is 15, so t[1] is 18, and the download takes 18 + 3 = 21 words with the
            // header.
            t[1] = static_cast<std::uint16_t>(t[3] + 3);
            t[2] = 0;
            taken = dp_download_dsp(t, static_cast<std::uint16_t>(t[1] + 3));
        }
    }
    io_init_pdm();
    dp_init_decoder();
    // In a fast rate change the data-mode code is still in the DSP, so only the slicer tables are
    // replaced. The caller must therefore stay in RATE_CHANGE until this function has returned.
    if (dp_56k_state != RATE_CHANGE && taken) {
        if (third_revision()) {
            taken = dp_download_dsp(wDspv3_56k_MDATA) && dp_download_dsp(wDspv3_56k_RCHG);
        } else {
            taken = dp_download_dsp(wDsp56k_MDATA) && dp_download_dsp(wDsp56k_RCHG);
        }
    }
    (void)dp_regread(HPR_DP_COUNT);
    (void)dp_regread(HPR_DP_COUNT);
    return built && taken;
}

bool check_error_code() {
    std::uint16_t e = dp_read_dsp_ram(dsp_ram::k56::ERROR);
    // Code 5 is ignored on an A-law line. Any other nonzero code ends the wait in the states that
    // check it.
    return e != 0 && !(e == 5 && Mu_Law != 1);
}

// Polled until the DSP reports the connection in STATUS bit 3. Nothing is written before that.
bool dp_56k_dial_connect_success() {
    if ((dp_read_dsp_ram(dsp_ram::STATUS) & 0x08) == 0) return false;
    dp_write_dsp_ram(dsp_ram::k56::LAW, Mu_Law == 1 ? 12 : 15);
    // The rate reached becomes the limit, so a later fall forward steps up from the rate in use
    // and not from the start-up ceiling.
    dp_write_dsp_ram(dsp_ram::k56::RATE_LIMIT, dp_read_dsp_ram(dsp_ram::k56::RATE));
    return true;
}

void dp_56k_update_connect_status() {
    x_line_rate_tx = dp_read_dsp_ram(dsp_ram::PCM_TX_RATE) + 4u;
    // Receive rate index to line-rate index: 10 becomes 28.
    x_line_rate = dp_read_dsp_ram(dsp_ram::k56::RATE) + 18u;
    if (x_status.robbed_bits != 0 && x_line_rate > 20) {
        std::uint16_t c = rbs_count;
        // Counts of 3 to 5 lose one and 6 loses two, so six robbed positions cost 4 steps: line
        // rate 28 is reported as 24. Counts of 1 and 2 stay as they are.
        if (c > 2) --c;
        if (c > 4) --c;
        rbs_count = c;
        x_line_rate -= c;
    }
    // This setting overrides the computed receive rate, deduction included, so it has to come
    // after it.
    if (S[109] == 100) x_line_rate = 29;
    dp_update_diagnostics();
}

// Progress watch: false when the DSP no longer answers.
bool dp_print_dsp_sptr() {
    std::uint16_t sptr = dp_read_dsp_ram(dsp_ram::STARTUP_STATE);
    // The failure flag is tested before the value is stored, so k56_sptr does not take a word from
    // a failed read.
    if (dp_readram_failed) {
        hang_up(3);
        return false;
    }
    k56_sptr = sptr;
    k56_rptr = dp_read_dsp_ram(dsp_ram::STARTUP_STATE_RX);
    return true;
}

// ------------------------------------------------------------- retrains

void dp_56k_retrain_jump() { dp_modem_command(0x1B, 0xD0, 0x22); }

// Switches the DSP from PCM to V.34 and counts a local retrain. The V.34 entry address is left to
// the callers, which write it after this returns.
void dp_56k_to_v34_retrain() {
    if (revision4_board()) dp_write_dsp_ram(dsp_ram::k56::HYBRID, 1);
    dp_lapm_error_check_init();
    dp_transmit_level(S[184]);
    // Sets the top bit of the K56flex rate mask and leaves the others as they were.
    dp_write_dsp_ram(dsp_ram::k56::RATE_MASK,
                     static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::k56::RATE_MASK) | 0x8000));
    dp_write_dsp_ram(dsp_ram::MODULATION_REQUEST,
                     static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::MODULATION_REQUEST) & 0xDF));
    dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, 0x3FF);
    dp_write_dsp_ram(dsp_ram::PCM_ENABLE, 0);
    dp_write_dsp_ram(dsp_ram::PCM_CHOSEN, 0);
    dp_write_dsp_ram(dsp_ram::k56::V34_FALLBACK, 1);
    dp_write_dsp_ram(dsp_ram::k56::RETRAIN, 0);
    dp_56k_retrain_jump();
    dp_write_dsp_ram(dsp_ram::RATE_SELECT, 0);
    ++x_status.local_retrains;
}

// Hands an established connection to the V.34 state machine as a retrain, whereas to_v34 hands
// over a call that is still connecting.
void dp_56k_v34_init() {
    dp_write_dsp_ram(dsp_ram::ENTRY, v34_entry());
    dp_write_dsp_ram(dsp_ram::V34_POWER, 0x3000);
    V34Mode = 1;
    dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, 0x3FF);
    // A fill character of 0x7E, the HDLC flag, means the link runs framed. The receiver must
    // return to the same mode after the retrain.
    if (DpIdleFillChar == 0x7E) {
        dp_hdlc_mode();
    } else {
        dp_async_user_mode();
    }
    (void)dp_regread(HPR_DP_COUNT);
    dp_bV34WkState = 0;
    dp_state = k56_retrain_flag == 2 ? DP_RETRAIN_REQUESTED : DP_REMOTE_RETRAIN;
    dp_56k_state = IN_V34;
    dp_timer = dp_now();
    dp_timer1 = dp_now();
    (void)dp_regread(HPR_DP_COUNT);
    dp_bGoodAuto = 0;
    dp_count = 0;
}

// Gives up K56flex and finishes the switch to V.34 within this call. It returns 1 for request
// taken.
std::uint8_t dp_56k_retrain_cmd_mir() {
    dp_56k_to_v34_retrain();
    k56_timer = dp_now();
    x_set_current_time(&dp_long_timer);
    dp_56k_v34_init();
    return 1;
}

// Stays with K56flex. It resets the options, makes the DSP restart and leaves the reload to the
// background pass in RESTART_LOAD. RATE_LIMIT is rewritten here, so a caller wanting another limit
// must set it afterwards.
std::uint8_t dp_56k_retrain_cmd_rw() {
    dp_56k_options_init();
    dp_56k_retrain_jump();
    ++x_status.local_retrains;
    k56_timer = dp_now();
    dp_56k_state = RESTART_LOAD;
    return 1;
}

// Changes rate without reloading the start-up phases. The RATE_CHANGE state measures its 2000-tick
// limit from the dp_timer stamp made here.
void dp_56k_fast_rate_change() {
    dp_timer = dp_now();
    dp_modem_command(0x1B, 0xE3, 0x70);
    ++x_status.local_retrains;
    dp_56k_state = RATE_CHANGE;
}

// Looks for a retrain (bit 1) or a rate change (bit 2) begun by the far end. The retrain wins when
// both are set, and only the bit acted on is cleared.
bool k56_retrain_detect() {
    std::uint16_t flags = dp_read_dsp_ram(dsp_ram::STATUS);
    if (flags & 0x02) {
        dp_write_dsp_ram(dsp_ram::STATUS, static_cast<std::uint16_t>(flags & ~0x02));
        ++x_status.remote_retrains;
        dp_56k_state = REMOTE_RETRAIN_LOAD;
        x_set_current_time(&dp_long_timer);
        dp_56k_retrain_jump();
        k56_timer = dp_now();
    } else if (flags & 0x04) {
        dp_timer = dp_now();
        ++x_status.remote_retrains;
        dp_write_dsp_ram(dsp_ram::STATUS, static_cast<std::uint16_t>(flags & ~0x04));
        dp_56k_state = RATE_CHANGE;
    } else {
        return false;
    }
    k56_retrain_flag = 1;
    return true;
}

// Once a second on line with automatic rate: fall back on poor reception,
// fall forward after 200 quiet seconds below the noise threshold.
void dp_56k_fall_fb_check() {
    std::uint16_t noise = dp_read_dsp_ram(dsp_ram::NOISE);
    x_status.noise_level = noise;
    // A true result ends the check, so one pass does not go on to raise the rate as well.
    if (dp_pcm_reception_step((dp_read_dsp_ram(dsp_ram::k56::RX_QUALITY) & 0x04) != 0, false, dp_56k_retrain_cmd))
        return;
    // Fall forward only recovers speed lost since the first connection, and only with S38 = 1. The
    // other automatic setting, 0xFA, does not climb back.
    if (x_line_rate >= x_status.init_rx_rate || S[38] != 1) return;
    std::uint16_t r = dp_read_dsp_ram(dsp_ram::k56::RATE_LIMIT);
    // Nine thresholds per row, chosen by loss. A 6 dB loss with limit 4 gives index 9 x 2 + 4 - 1
    // = 21.
    int row = x_status.digital_loss == 3 ? 1 : x_status.digital_loss == 6 ? 2 : x_status.digital_loss == 2 ? 3 : 0;
    int index = 9 * row + r - 1;
    // A limit the table has no threshold for never falls forward.
    std::uint32_t threshold = index >= 0 && index < 40 ? dp_56k_thr_table[index] * 120u / 128u : 0;
    if (dp_pcm_fall_forward_due(noise < threshold)) {
        // The new limit is written before the rate-change command.
        dp_write_dsp_ram(dsp_ram::k56::RATE_LIMIT, static_cast<std::uint16_t>(r + 1));
        k56_retrain_flag = 1;
        dp_56k_fast_rate_change();
    }
}

// ------------------------------------------------------------- phases

void connected() {
    x_modem_state = MODEM_ON_LINE;
    dp_56k_state = ON_LINE;
    stamp_timers();
    x_status.connection = 3;
    // Must precede the two assignments below. The receive rate saved there is the ceiling that
    // dp_56k_fall_fb_check climbs back to.
    dp_56k_update_connect_status();
    x_status.init_tx_rate = static_cast<std::uint16_t>(x_line_rate_tx);
    x_status.init_rx_rate = static_cast<std::uint16_t>(x_line_rate);
    dp_update_diagnostics();
    dp_to_io(IO_MSG_CONNECT);
    if (S[55] == 1 || S[55] == 3) x_output(OUT_SPEAKER_OFF);
    dp_count = 0;
    good_ff56_count = 0;
    dp_lapm_error_check_init();
}

// Return from a restart or a rate change. The initial rates are left alone, so the fall-forward
// ceiling stays that of the first connection.
void back_on_line() {
    dp_56k_state = ON_LINE;
    dp_write_dsp_ram(dsp_ram::k56::DATA_CONTROL, 0x40);
    x_modem_state = MODEM_ON_LINE;
    stamp_timers();
    x_status.connection = 3;
    if (DpIdleFillChar == 0x7E) {
        dp_hdlc_mode();
    } else {
        dp_async_user_mode();
    }
    dp_56k_update_connect_status();
    dp_to_io(IO_MSG_RETRAIN_DONE);
    if (k56_retrain_flag == 2) dp_to_io(IO_MSG_ONLINE);
    dp_count = 0;
    good_ff56_count = 0;
    dp_lapm_error_check_init();
}

void restart_failed() {
    // A requested retrain keeps its 2 here, so dp_56k_v34_init still reports it as requested.
    if (k56_retrain_flag == 0) k56_retrain_flag = 1;
    dp_56k_retrain_cmd_mir();
}

void on_line() {
    // Received data is decoded on every pass. The line checks further down run once per 1000
    // ticks.
    dp_decoder();
    if (k56_retrain_detect()) return;
    if (dp_lapm_error_check()) {
        dp_count = 1;
        dp_56k_retrain_cmd(0);
        return;
    }
    if (dp_since(k56_timer) < 1000) return;
    k56_timer = dp_now();
    std::uint16_t level = dp_read_dsp_ram(dsp_ram::RX_LEVEL);
    x_status.rx_level = level;
    // Only a level within this window renews dp_timer1. Outside it the stamp ages, and after S10 x
    // 100 ticks the call is dropped: S10 = 14 allows 1400 ticks.
    if (level >= 0x100 && level <= 0x2FFF) {
        dp_timer1 = dp_now();
    } else if (dp_since(dp_timer1.load()) >= S[10] * 100u) {
        x_status.ud_termination = 60;
        hang_up(1);
        return;
    }
    if (S[42] == 1) dp_56k_fall_fb_check();
}

void training() {
    dp_decoder();
    // dp_count is a running balance that goes up when the quality bit is clear and down, not below
    // 0, when it is set. It must reach 13 to connect, so 13 clear passes in a row from zero
    // suffice.
    if (dp_read_dsp_ram(dsp_ram::k56::RX_QUALITY) & 0x04) {
        if (dp_count != 0) --dp_count;
    } else {
        ++dp_count;
    }
    // The time limit is tested before the count. With S42 = 1 the call moves to V.34 after 200
    // ticks even if the balance has just been reached; otherwise training may go on until the S7
    // time has passed.
    if (dp_since(k56_timer) >= 200) {
        if (S[42] == 1) {
            dp_56k_state = TO_V34;
            dp_count = 1;
            return;
        }
        if (dp_s7_passed()) {
            hang_up(3);
            return;
        }
    }
    if (dp_count > 12) connected();
}

// The K56flex code did not load whole at the start: it is never started,
// and the call goes on with this end's ordinary start-up.
void not_started() {
    S[107] = 0;
    dp_56k_state = IDLE;
    if (x_modem_originate != 0) dp_originate_cmd();
    else dp_answer_cmd();
    dp_state = DP_CONNECTING;
    stamp_timers();
}

// Leaves K56flex during start-up or a failed table load. The V.34 side continues in DP_CONNECTING,
// as for a call not yet established.
void to_v34() {
    dp_56k_to_v34_retrain();
    // What the K56flex decoder delivered before the switch is no data of the
    // V.34 connection: error control starts its detection on an empty ring.
    io_dce_rx_rptr.store(io_dce_rx_wptr.load());
    dp_write_dsp_ram(dsp_ram::ENTRY, v34_entry());
    dp_56k_speaker_cmd();
    dp_state = DP_CONNECTING;
    dp_bV34WkState = 0;
    dp_56k_state = IN_V34;
    dp_async_user_mode();
    dp_write_dsp_ram(dsp_ram::V34_POWER, 0x3000);
    stamp_timers();
    (void)dp_regread(HPR_DP_COUNT);
}

}  // namespace

// ------------------------------------------------------------ tables

bool HostSlicerTbl(std::uint8_t law, std::uint8_t pad, std::uint8_t rate, std::uint16_t* t0, std::uint16_t* tA,
                   std::uint16_t* tB, std::uint16_t* tAP, std::uint16_t* tBP) {
    // These checks guard the table indexes below. A-law is accepted with pad codes 0 to 2 only,
    // and pad codes 1, 3 and 4 stop at rate 13.
    if (law > 1 || rate < 1 || rate > 15 || pad > 4 || (law == 0 && pad > 2) ||
        ((pad == 1 || pad == 3 || pad == 4) && rate > 13)) {
        return false;
    }
    const std::uint16_t* lens = pad == 0 ? Len_0dB : pad == 2 ? Len_6dB : Len_3dB;
    std::uint16_t L = lens[rate - 1];
    // A list of length 0 has no levels to build a table from.
    if (L == 0) return false;
    std::uint16_t n = static_cast<std::uint16_t>((L + 1) / 2);
    // Above rate 2 a robbed position carries half the levels of an unrobbed one: 16 levels in t0
    // give 8 in the others. At rates 1 and 2 the numbers are equal.
    std::uint16_t m = rate <= 2 ? n : static_cast<std::uint16_t>(n / 2);
    // Pad codes 3 and 4 share the code lists of pad code 1. Pad 4 at rate 5 reads entry 16 + 4 =
    // 20.
    const std::uint8_t* list = CONSTBL_ADDR_TBL[static_cast<std::size_t>(16 * (pad <= 2 ? pad : 1) + rate - 1)];
    // First 128-entry column of uLinTbl for this pad. Pad 2 gives 8, so unrobbed levels come from
    // column 8 and the four robbed types from columns 9 to 12.
    int b = pad == 0 ? 0 : 5 * pad - 2;

    t0[3] = static_cast<std::uint16_t>(n - 1);
    t0[4] = bit_length(static_cast<std::uint16_t>(n - 1));
    std::uint16_t* robbed[4] = {tA, tB, tAP, tBP};
    for (std::uint16_t* t : robbed) {
        t[3] = static_cast<std::uint16_t>(m - 1);
        t[4] = bit_length(static_cast<std::uint16_t>(m - 1));
    }
    int j = 0;
    for (int k = 0; k < n; ++k) {
        // The codes are read swapped in pairs, in the order 1, 0, 3, 2. The mask leaves a code of
        // 0-127 that fits the level tables.
        std::uint8_t c = static_cast<std::uint8_t>(list[k ^ 1] & 0x7F);
        std::uint16_t v = law == 0 ? aI2LinTbl[c] : uLinTbl[static_cast<std::size_t>(128 * b + c)];
        t0[5 + k] = v;
        // Skipping odd k thins the robbed tables to every second level. j counts the levels kept,
        // so they are stored without gaps.
        if (rate > 2 && (k & 1) != 0) continue;
        for (int r = 0; r < 4; ++r) {
            std::uint16_t w = 0;
            if (law == 1) {
                // At pad code 3 the tables tB and tBP take the unrobbed level instead of one from
                // a column of their own.
                w = (pad == 3 && (r == 1 || r == 3)) ? v : uLinTbl[static_cast<std::size_t>(128 * (b + 1 + r) + c)];
            }
            robbed[r][5 + j] = w;
        }
        ++j;
    }
    return true;
}

// Sources in falling priority: a forced setting in S108, the law bit in the received capability
// message, then the country. A message byte of 0 is taken as no information; 0x20 selects A-law
// and 0x01 mu-law.
void check_Mu_law_A_law() {
    std::uint8_t v = rx_v8bis_cl_msg[rx_manuf_id_2nd_byte == 0x4A ? 15 : 16];
    if (S[108] == 22) {
        Mu_Law = 1;
    } else if (S[108] == 33) {
        Mu_Law = 0;
    } else if (v != 0) {
        Mu_Law = (v & 0x20) == 0 ? 1 : 0;
    } else {
        Mu_Law = mu_law_country(MuLawCountries::K56flex, S[137]) ? 1 : 0;
    }
}

// ------------------------------------------------------------ interface

void dp_56k_init() {
    dp_state = DP_K56FLEX;
    k56_timer = dp_now();
    dp_56k_state = START;
}

void dp_56k_idle() {
    S[107] = 0;
    // The DSP is sent back to its ROM only if K56flex was active, so repeated calls leave an idle
    // modem alone.
    if (dp_56k_state != IDLE) {
        x_modem_state = MODEM_IDLE;
        dp_run_rom();
    }
    dp_56k_state = IDLE;
}

void dp_test_56k_rom() { dp_run_rom(); }

// Type 0 is the automatic fall back, 1 a full retrain and any other value a rate change. The
// result is 0 when K56flex is not running the connection. A request made before the line is up, or
// during a retrain, starts nothing new but still returns 1.
std::uint8_t dp_56k_retrain_cmd(std::uint8_t type) {
    if (dp_56k_state == IDLE || dp_56k_state == IN_V34) return 0;
    if (dp_56k_state != ON_LINE) {
        if (type != 0) dp_to_io(IO_MSG_ONLINE);
        return 1;
    }
    if (type == 0) {
        k56_retrain_flag = 1;
        std::uint16_t r = dp_read_dsp_ram(dsp_ram::k56::RATE);
        // Steps down to the next lower of 10, 7 and 3: rate 12 goes to 10, rate 10 to 7 and rate 5
        // to 3. From 3 or below the result is 0, and V.34 takes over.
        std::uint16_t limit = r > 10 ? 10 : r > 7 ? 7 : r > 3 ? 3 : 0;
        if (x_modem_ec == 0 || limit == 0) {
            dp_56k_retrain_cmd_mir();
        } else {
            dp_56k_retrain_cmd_rw();
            // Has to follow the retrain call, whose options setup writes its own RATE_LIMIT.
            dp_write_dsp_ram(dsp_ram::k56::RATE_LIMIT, limit);
        }
    } else if (type == 1) {
        k56_retrain_flag = 2;
        if (S[38] != 0) {
            dp_56k_retrain_cmd_rw();
        } else {
            dp_56k_retrain_cmd_mir();
        }
    } else {
        k56_retrain_flag = 2;
        if (!automatic_rate()) dp_write_dsp_ram(dsp_ram::k56::RATE_LIMIT, rate_limit_from_setting());
        dp_56k_fast_rate_change();
    }
    return 1;
}

namespace {

// The phase-4 training tables once the DSP asks for them, at the first
// start-up or a restart.
void training_tables() {
    bool first = dp_56k_state == TRAINING_TABLES;
    // Done at most once per call, and only when the DSP has reached the phase start.
    // dp_hybrid_disabled remembers it.
    if (first && revision4_board() && dp_hybrid_disabled == 0 && k56_sptr == kPhaseStart) {
        dp_write_dsp_ram(dsp_ram::k56::HYBRID, 0);
        dp_hybrid_disabled = 1;
    }
    if (handshake(0x04)) {
        dp_56k_get_digital_loss_and_rob_bit_status();
        if (!dp_56k_download_8level_table()) {
            dp_56k_state = TO_V34;
            return;
        }
        if (first) {
            auto_rate_max_limit_0db();
            dp_timer = dp_now();
            dp_56k_state = DATA_TABLES;
        } else {
            dp_56k_state = RESTART_DATA_TABLES;
        }
    } else if (dp_since(k56_timer) >= kPhaseLimit || check_error_code()) {
        // The line picture is read even on failure, so the status shows the loss and robbed bits
        // found before the switch to V.34.
        dp_56k_get_digital_loss_and_rob_bit_status();
        dp_56k_state = TO_V34;
    }
}

}  // namespace

void dp_56k_background() {
    // On line the start-up state words are not polled. In the other states a failed read hangs up
    // and ends the pass.
    if (dp_56k_state != ON_LINE && !dp_print_dsp_sptr()) return;
    switch (dp_56k_state) {
        case START:
            x_set_current_time(&dp_long_timer);
            // Must run before the download, because the options written there depend on Mu_Law.
            check_Mu_law_A_law();
            if (!dp_download_56k()) {
                not_started();
                break;
            }
            dp_56k_startup_cmd(1);
            dp_56k_state = TRAINING_TABLES;
            k56_retrain_flag = 0;
            dp_hybrid_disabled = 0;
            break;
        case TRAINING_TABLES:
        case RESTART_TRAINING_TABLES: training_tables(); break;
        case DATA_TABLES:
            if (handshake(0x10)) {
                dp_timer = dp_now();
                // The stamp above starts both the 500-tick settling time and the limit of the
                // CONNECTING state.
                dp_56k_state = dp_56k_download_digital_loss() ? DATA_TABLES_SETTLE : TO_V34;
            } else if (dp_since(dp_timer.load()) >= long_phase_limit() || check_error_code()) {
                dp_56k_state = TO_V34;
            }
            break;
        case DATA_TABLES_SETTLE:
            if (dp_since(dp_timer.load()) >= 500) {
                // Tells the DSP that the tables are in place. The restart and rate-change paths
                // send the same word without the settling time.
                dp_write_dsp_ram(dsp_ram::k56::HANDSHAKE, 0x20);
                dp_56k_state = CONNECTING;
            }
            break;
        case CONNECTING:
            if (dp_56k_dial_connect_success()) {
                dp_56k_state = TRAINING;
                dp_write_dsp_ram(dsp_ram::k56::DATA_CONTROL, 0x40);
                dp_async_user_mode();
                dp_count = 0;
                k56_timer = dp_now();
            } else if (dp_since(dp_timer.load()) >= long_phase_limit()) {
                dp_56k_state = TO_V34;
            }
            break;
        case TRAINING:
            training();
            break;
        case ON_LINE:
            on_line();
            break;
        case TO_V34:
            to_v34();
            break;
        case RESTART_LOAD:
        case REMOTE_RETRAIN_LOAD:
            // Leaves the DSP 10 ticks after the restart command before its code is replaced.
            if (dp_since(k56_timer) >= 10) {
                if (!dp_download_56k()) {
                    restart_failed();
                    break;
                }
                dp_write_dsp_ram(dsp_ram::ENTRY, kEntryK56);
                dp_56k_state = dp_56k_state == RESTART_LOAD ? RESTART_TRAINING_TABLES : REMOTE_RETRAIN;
            }
            break;
        case RESTART_DATA_TABLES:
            if (handshake(0x10)) {
                if (!dp_56k_download_digital_loss()) {
                    restart_failed();
                    break;
                }
                dp_write_dsp_ram(dsp_ram::k56::HANDSHAKE, 0x20);
                dp_56k_state = RECONNECTING;
            } else if (dp_since(k56_timer) >= kPhaseLimit || check_error_code()) {
                restart_failed();
            }
            break;
        case RATE_CHANGE:
            if (handshake(0x10)) {
                // Types and pad are read again, since the tables for the new rate are built from
                // them.
                dp_56k_get_digital_loss_and_rob_bit_status();
                if (!dp_56k_download_digital_loss()) {
                    dp_count = 1;
                    // A rate change that fails or takes too long is followed by a full K56flex
                    // restart, not by an immediate switch to V.34.
                    dp_56k_retrain_cmd_rw();
                    break;
                }
                dp_write_dsp_ram(dsp_ram::k56::HANDSHAKE, 0x20);
                dp_56k_state = RECONNECTING;
            } else if (dp_since(dp_timer.load()) >= 2000 || check_error_code()) {
                dp_count = 1;
                dp_56k_retrain_cmd_rw();
            }
            break;
        case RECONNECTING:
            if (dp_56k_dial_connect_success()) {
                back_on_line();
            } else if (dp_since(k56_timer) >= kPhaseLimit) {
                restart_failed();
            }
            break;
        case REMOTE_RETRAIN:
            // The DSP's start-up state shows which way the far end went: this value, which depends
            // on the revision, leads to V.34, and the phase start leads back to K56flex training.
            if (k56_sptr == (third_revision() ? 0x719 : 0x717)) {
                dp_56k_v34_init();
            } else if (k56_sptr == kPhaseStart) {
                dp_write_dsp_ram(dsp_ram::ENTRY, kEntryK56);
                dp_56k_state = RESTART_TRAINING_TABLES;
            } else if (dp_s7_passed()) {
                hang_up(3);
            }
            break;
        default:
            break;
    }
}

const char* k56_state_name(K56State state) {
    switch (state) {
        case K56State::IDLE: return "idle";
        case K56State::IN_V34: return "in V.34";
        case K56State::START: return "start";
        case K56State::TRAINING_TABLES: return "training tables";
        case K56State::DATA_TABLES: return "data tables";
        case K56State::TRAINING: return "training";
        case K56State::ON_LINE: return "on line";
        case K56State::CONNECTING: return "connecting";
        case K56State::TO_V34: return "to V.34";
        case K56State::RESTART_LOAD: return "restart load";
        case K56State::RESTART_TRAINING_TABLES: return "restart training tables";
        case K56State::RESTART_DATA_TABLES: return "restart data tables";
        case K56State::RATE_CHANGE: return "rate change";
        case K56State::RECONNECTING: return "reconnecting";
        case K56State::REMOTE_RETRAIN_LOAD: return "remote retrain load";
        case K56State::REMOTE_RETRAIN: return "remote retrain";
        case K56State::DATA_TABLES_SETTLE: return "data tables settle";
    }
    // Reached only for a value outside the enumeration. With no default label, the compiler can
    // warn when a new state has no name.
    return "?";
}

std::ostream& operator<<(std::ostream& out, K56State state) {
    return out << k56_state_name(state) << " (" << static_cast<std::uint32_t>(state) << ")";
}

// Every global of this file back to its value at program start.
void k56flex_reset_globals() {
    // good_ff56_count is absent here because it is not defined in this file.
    reset_value(dp_56k_state);
    reset_value(k56_timer);
    reset_value(k56_retrain_flag);
    reset_value(k56_sptr);
    reset_value(k56_rptr);
    reset_value(dp_hybrid_disabled);
    reset_value(rbs_store);
    reset_value(rbs_count);
    reset_value(k56b_MP24);
    reset_value(Mu_Law);
    reset_value(Table_RBS_0);
    reset_value(Table_RBS_A);
    reset_value(Table_RBS_B);
    reset_value(Table_RBS_A_P);
    reset_value(Table_RBS_B_P);
}

}  // namespace modem
