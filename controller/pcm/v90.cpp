// V.90 connection control: follows the DSP through the V.90 start-up phases,
// loads the code overlays it asks for, has the constellations designed,
// starts the host decoder, declares and watches the connection, and hands
// the call to the V.34 path whenever a phase fails or stalls.
#include "controller/pcm/v90.h"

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
#include "controller/pcm/constellation.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/pcm_line.h"
#include "controller/pcm/reception_watch.h"

namespace modem {

using enum VpcmState;

// Set to 1 once the start check finds V.90 chosen. A switch to V.34 through
// dp_vpcm_retrain_cmd_v34 and dp_vpcm_idle set it back to 0.
std::uint8_t dp_vpcm_flag;
VpcmState dp_vpcm_state;
// During start-up, the time of the DSP's last progress; on line, the start of the current
// one-second interval.
std::uint16_t vpcm_timer;
std::uint16_t vpcm_rptr;
// The value vpcm_sptr had before the last recorded change; phase3 uses it to recognise one
// particular step of the DSP.
std::uint16_t prev_vpcm_sptr;
// Why the call left the on-line state: 0 not at all, 1 a retrain for line quality or one the DSP
// reported, 2 one asked for through dp_vpcm_retrain_cmd. It picks dp_state on the way to V.34 and
// the mails sent when the call is back on line.
std::uint8_t vpcm_retrain_flag;
std::uint16_t VpcmRate;
std::uint16_t VpcmMaxRate;
// Noise limit of the data mode: measuring counts readings below it as good, and the on-line check
// counts readings above it as poor.
std::uint16_t VpcmMinDist;
// Half of cpcpt_value[720], held to 32-65535. Kept here because on_line writes it to the DSP again
// every second.
std::uint16_t Min_dist;
// Allows phase3 one repeat of the entry address; raised by dp_vpcm_retrain_cmd_vpcm and cleared
// when used.
std::uint8_t DSP_ER_flag;
std::uint8_t dp_hybrid_downloaded;
std::uint32_t fail;
std::uint16_t good_ff56_count;

namespace {

constexpr std::uint16_t kSptrParameters = 0xD07F;
constexpr std::uint16_t kPhaseTimeout = 5000;

bool vorn3() { return x_dsp_vorn3 != 0; }
bool early_chip() { return x_chip_version == 0 && x_dsp_vorn != 0; }

// The handshake word pairs a request bit from the DSP with the host's answer one bit higher: 0x01
// with 0x02, 0x04 with 0x08, 0x40 with 0x80. Request 0x10 has no answer in its own state; 0x20
// follows once the training constellations are down.
bool handshake_has(std::uint16_t bit) { return (dp_read_dsp_ram(dsp_ram::v90::HANDSHAKE) & bit) != 0; }
void handshake_set(std::uint16_t bit) {
    dp_write_dsp_ram(dsp_ram::v90::HANDSHAKE,
                     static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::v90::HANDSHAKE) | bit));
}
// Measures from the DSP's last progress, not from the start of the phase: dp_vpcm_print_dsp_sptr
// restarts vpcm_timer at every change of start-up state. A phase may therefore last longer than
// the limit as long as the DSP keeps moving.
bool phase_stalled(std::uint16_t limit = kPhaseTimeout) { return dp_since(vpcm_timer) >= limit; }
bool timer_passed(std::uint16_t ms) { return dp_since(dp_timer.load()) >= ms; }

void stamp_timers() {
    vpcm_timer = dp_now();
    dp_timer = dp_now();
    dp_timer1 = dp_now();
}

void no_carrier(std::uint8_t termination) {
    dp_state = DP_HANG_UP;
    x_dial_residual = CALL_NO_CARRIER;
    x_status.termination = termination;
}

// Makes the same test on the idle fill as io_pdm_background, so the data mode agrees with the
// deframer that receives the octets.
void data_mode_by_fill() {
    if (DpIdleFillChar == 0x7E) dp_hdlc_mode();
    else dp_async_user_mode();
}

void v34_entry_point() { dp_write_dsp_ram(dsp_ram::ENTRY, x_dsp_vorn3 != 0 ? 0x4228 : 0x42F8); }

void write_taps(const std::array<std::uint16_t, 21>& taps) {
    dp_write_dsp_array(dsp_ram::v90::TAPS, taps.data(), static_cast<std::uint8_t>(taps.size()));
}

// One overlay in the form for this DSP: the third-revision image or the
// other. False when the DSP did not take the whole image; the loaders stop
// at the first such image.
template <std::size_t A, std::size_t B>
bool load(const std::array<std::uint16_t, A>& third_revision, const std::array<std::uint16_t, B>& other) {
    return vorn3() ? dp_download_dsp(third_revision) : dp_download_dsp(other);
}

bool load_phase3() {
    return load(wDspv3Vpcm_Ph32, wDspVpcm_Ph32) && load(wDspv3Vpcm_P4Tbl, wDspVpcm_P4Tbl) &&
           load(wDspv3Vpcm_PcmSub, wDspVpcm_PcmSub) && load(wDspv3Vpcm_DLoss, wDspVpcm_DLoss);
}

bool load_phase4() { return load(wDspv3Vpcm_Robb, wDspVpcm_Robb) && load(wDspv3Vpcm_Ph41, wDspVpcm_Ph41); }

bool load_phase4_second() { return load(wDspv3Vpcm_Ph42, wDspVpcm_Ph42); }

bool load_rchg() { return load(wDspv3Vpcm_RCHG, wDspVpcm_RCHG); }

// The start-up words, the entry address and the originate flag are all in place before the command
// is given, which therefore comes last.
void dp_vpcm_startup_cmd(std::uint8_t originate) {
    V34Mode = 0;
    dp_write_dsp_ram(dsp_ram::v90::STARTUP_1, 5);
    dp_write_dsp_ram(dsp_ram::v90::STARTUP_2, 0x36E6);
    dp_write_dsp_ram(dsp_ram::v90::STARTUP_3, x_dsp_vorn3 != 0 ? 0x24E5 : early_chip() ? 0x3909 : 0x37E5);
    dp_write_dsp_ram(dsp_ram::ENTRY, 0xE490);
    dp_write_dsp_ram(dsp_ram::RATE_SELECT, 15);
    dp_regwrite(0x34, originate);
    dp_modem_command(0x1B, 0xD0, 0);
}

// The highest rate index S131 allows when it names one. The setting may be
// changed during the call; 0 (off) then leaves the limit as it stands and
// values beyond the highest index are held there.
void max_rate_from_setting() {
    // S131 is one above the rate index: 10 gives 9, 23 gives 22, and 24 or more is held at 22. The
    // value 1 names no index, and dp_vpcm_options_init deals with it separately.
    if (S[131] < 2) return;
    VpcmMaxRate = static_cast<std::uint16_t>(S[131] - 1 > 22 ? 22 : S[131] - 1);
}

// Runs at the first start-up and again at each V.90 retrain the host starts, and may overwrite
// VpcmMaxRate both times. A caller that wants a lower limit for the retrain must set it after this
// call.
void dp_vpcm_options_init() {
    if (S[131] == 1) {
        VpcmMaxRate = 20;
        dp_write_dsp_ram(dsp_ram::v90::RATE_LIMIT, early_chip() ? 21 : 20);
    } else {
        max_rate_from_setting();
        dp_write_dsp_ram(dsp_ram::v90::RATE_LIMIT, early_chip() ? 29 : 28);
    }
    dp_write_dsp_ram(dsp_ram::PCM_ENABLE, 1);
    dp_transmit_level(S[137] == 16 ? 16 : 14);
    dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, 0x100);
    // init_ll_para must have run before this, since it sets the value sent here to 1; both the
    // start-up and the retrain path keep that order.
    dp_write_dsp_ram(dsp_ram::v90::SR, static_cast<std::uint16_t>(cpcpt_value[718]));
    dp_write_dsp_ram(dsp_ram::v90::GAIN_FLAG, 0);
    dp_write_dsp_ram(dsp_ram::PCM_OPTIONS, 0xFFFF);
}

// init_ll_para also clears fail. Without that, a design failure from an earlier training would end
// the new one in training_design.
void dp_vpcm_retrain_jump() {
    init_ll_para();
    dp_write_dsp_ram(dsp_ram::ENTRY, 0xCED4);
    dp_modem_command(0x1B, 0xCE, 0xC0);
}

void dp_vpcm_to_v34_retrain() {
    // Only this DSP revision was given phase3taps, so only here do the V.34 taps have to be put
    // back.
    if (x_dsp_vorn3 == 4) {
        dp_write_dsp_ram(dsp_ram::v90::TAPS_CONTROL, 0);
        write_taps(V34taps);
    }
    dp_lapm_error_check_init();
    V34Mode = 1;
    dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, 0x3FF);
    if (S[37] == 0) dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, 0x9FFF);
    dp_write_dsp_ram(dsp_ram::PCM_ENABLE, 0);
    dp_transmit_level(10);
    v34_entry_point();
    dp_modem_command(0x1B, 0xCE, 0xC0);
    dp_write_dsp_ram(dsp_ram::RATE_SELECT, 0);
    ++x_status.local_retrains;
}

// Every path into this function has made vpcm_retrain_flag 1 or 2 first. With 0, dp_state would
// stay as it was and no V.34 retrain state would take the call over.
void dp_vpcm_v34_init() {
    V34Mode = 1;
    data_mode_by_fill();
    dp_regread(HPR_DP_COUNT);
    dp_bV34WkState = 0;
    if (vpcm_retrain_flag == 1) dp_state = DP_REMOTE_RETRAIN;
    else if (vpcm_retrain_flag == 2) dp_state = DP_RETRAIN_REQUESTED;
    dp_vpcm_state = IN_V34;
    dp_timer = dp_now();
    dp_timer1 = dp_now();
    dp_regread(HPR_DP_COUNT);
    dp_bGoodAuto = 0;
    dp_count = 0;
}

void dp_vpcm_retrain_cmd_v34() {
    dp_vpcm_to_v34_retrain();
    vpcm_timer = dp_now();
    x_set_current_time(&dp_long_timer);
    dp_vpcm_v34_init();
    dp_vpcm_flag = 0;
}

// A phase failed during a retrain: the call goes on in V.34.
void to_v34() {
    if (vpcm_retrain_flag == 0) vpcm_retrain_flag = 1;
    dp_vpcm_retrain_cmd_v34();
}

// The load waits for dp_timer, so the overlays go down in a later pass, from retrain_load, and not
// here.
void dp_vpcm_retrain_cmd_vpcm() {
    dp_vpcm_retrain_jump();
    dp_vpcm_options_init();
    vpcm_timer = dp_now();
    dp_timer = dp_now();
    ++x_status.local_retrains;
    dp_vpcm_state = RETRAIN_LOAD;
    DSP_ER_flag = 1;
}

// A rate change loads no overlays: renegotiate waits for request 0x40 and designs new data
// constellations under the VpcmMaxRate in force by then.
void dp_vpcm_fast_rate_change() {
    dp_timer = dp_now();
    dp_modem_command(0x1B, 0xD0, 0);
    dp_vpcm_state = RENEGOTIATE;
    ++x_status.local_retrains;
}

// Each request word is cleared before it is acted on, so one request is counted once. A
// renegotiation leads straight to a new constellation design, while a remote retrain loads the
// phase overlays again. If both are set, only the renegotiation is taken in this pass.
bool vpcm_retrain_detect() {
    if (dp_read_dsp_ram(dsp_ram::v90::RENEGOTIATE) == 1) {
        dp_write_dsp_ram(dsp_ram::v90::RENEGOTIATE, 0);
        dp_timer = dp_now();
        dp_vpcm_state = RENEGOTIATE;
        ++x_status.remote_retrains;
        vpcm_retrain_flag = 1;
        return true;
    }
    if (dp_read_dsp_ram(dsp_ram::v90::REMOTE_RETRAIN) == 1) {
        dp_write_dsp_ram(dsp_ram::v90::REMOTE_RETRAIN, 0);
        dp_vpcm_state = REMOTE_RETRAIN_LOAD;
        ++x_status.remote_retrains;
        x_set_current_time(&dp_long_timer);
        dp_vpcm_retrain_jump();
        vpcm_retrain_flag = 1;
        vpcm_timer = dp_now();
        dp_timer = dp_now();
        return true;
    }
    return false;
}

bool dp_vpcm_dial_connect_success() {
    if ((dp_read_dsp_ram(dsp_ram::STATUS) & 0x08) == 0) return false;
    dp_write_dsp_ram(dsp_ram::v90::RATE_LIMIT, early_chip() ? 13 : 12);
    // Pins the limit to the rate just reached, so a later change goes higher only when a new limit
    // is set, as dp_vpcm_fall_fb_check does one step at a time.
    VpcmMaxRate = VpcmRate;
    std::int32_t half = cpcpt_value[720] / 2;
    // 50 halves to 25 and is raised to 32; 300 gives 150; 200000 halves to 100000 and is cut to
    // 65535, the most the DSP word can hold.
    Min_dist = static_cast<std::uint16_t>(half < 32 ? 32 : half > 0xFFFF ? 0xFFFF : half);
    dp_write_dsp_ram(dsp_ram::v90::MIN_DIST, Min_dist);
    // Requests left over from training are dropped here; otherwise the first on-line pass would
    // take them for new ones.
    dp_write_dsp_ram(dsp_ram::v90::REMOTE_RETRAIN, 0);
    dp_write_dsp_ram(dsp_ram::v90::RENEGOTIATE, 0);
    return true;
}

void dp_vpcm_update_connect_status() {
    x_line_rate_tx = dp_read_dsp_ram(dsp_ram::PCM_TX_RATE) + 4u;
    // Rate index 20 becomes line rate 53. S109 at 100 reports 29 whatever the index is.
    x_line_rate = S[109] == 100 ? 29u : VpcmRate + 33u;
    dp_update_diagnostics();
}

void go_on_line_common() {
    dp_vpcm_state = ON_LINE;
    x_modem_state = MODEM_ON_LINE;
    stamp_timers();
    x_status.connection = 5;
}

// First connection of the call. Only here are the initial rates recorded, and they stay the
// ceiling for falling forward through later retrains, because back_on_line leaves them alone.
void connected() {
    go_on_line_common();
    dp_vpcm_update_connect_status();
    x_status.init_tx_rate = static_cast<std::uint16_t>(x_line_rate_tx);
    x_status.init_rx_rate = static_cast<std::uint16_t>(x_line_rate);
    dp_update_diagnostics();
    x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
    if (S[55] == 1 || S[55] == 3) x_output(OUT_SPEAKER_OFF);
    dp_count = 0;
    good_ff56_count = 0;
    dp_lapm_error_check_init();
}

// Return after a retrain or rate change. The data mode follows the idle fill, since the link may
// already be running HDLC, and the I/O task gets a retrain-done mail instead of a second connect.
void back_on_line() {
    go_on_line_common();
    data_mode_by_fill();
    dp_vpcm_update_connect_status();
    x_send_mail(IO_MSG_RETRAIN_DONE, TASK_IO, 0, 0);
    if (vpcm_retrain_flag == 2) x_send_mail(IO_MSG_ONLINE, TASK_IO, 0, 0);
    dp_count = 0;
    good_ff56_count = 0;
    dp_lapm_error_check_init();
}

// Called once a second. With error control, dp_count rises from 0 to 5 over five poor seconds and
// the sixth retrains; without it the first poor second does. The limit rises by one only when S131
// is 1, the call runs below its initial receive rate and dp_count is back at 0.
void dp_vpcm_fall_fb_check() {
    x_status.noise_level = dp_read_dsp_ram(dsp_ram::NOISE);
    std::uint16_t noise = x_status.noise_level;
    if (dp_pcm_reception_step(noise > VpcmMinDist, x_modem_ec == 0, dp_vpcm_retrain_cmd)) return;
    if (x_line_rate >= x_status.init_rx_rate || S[131] != 1) return;
    // Quiet means noise below a quarter of the limit: with VpcmMinDist at 400, under 100 for 201
    // checks in a row.
    if (dp_pcm_fall_forward_due(noise < (VpcmMinDist >> 2))) {
        VpcmMaxRate = static_cast<std::uint16_t>(VpcmRate + 1);
        vpcm_retrain_flag = 1;
        dp_vpcm_fast_rate_change();
    }
}

// Progress watch: false when the DSP no longer answers (the call then ends).
bool dp_vpcm_print_dsp_sptr() {
    std::uint16_t sptr = dp_read_dsp_ram(dsp_ram::STARTUP_STATE);
    if (dp_readram_failed) {
        no_carrier(3);
        return false;
    }
    std::uint16_t rptr = dp_read_dsp_ram(dsp_ram::STARTUP_STATE_RX);
    // Compared with the recorded state first, so the copy is made once on entering either state
    // and not in every pass spent there.
    if (sptr != vpcm_sptr && (sptr == 0x919C || sptr == 0x955B)) dp_copy_CM_JM();
    if (sptr != vpcm_sptr || rptr != vpcm_rptr) {
        // A change of the receive state alone also comes through here and makes prev_vpcm_sptr
        // equal to the unchanged vpcm_sptr. The earlier state is therefore visible only until the
        // next change of either word.
        prev_vpcm_sptr = vpcm_sptr;
        vpcm_timer = dp_now();
        vpcm_sptr = sptr;
        vpcm_rptr = rptr;
    }
    return true;
}

// Fall-back of the first start-up. No connection has been announced yet, so the call goes to
// DP_CONNECTING in async mode, unlike a failed retrain, which enters a V.34 retrain state.
void fall_back_to_v34() {
    dp_vpcm_to_v34_retrain();
    // What the V.90 decoder delivered before the switch is no data of the
    // V.34 connection: error control starts its detection on an empty ring.
    io_dce_rx_rptr.store(io_dce_rx_wptr.load());
    dp_56k_speaker_cmd();
    dp_state = DP_CONNECTING;
    dp_bV34WkState = 0;
    dp_vpcm_state = IN_V34;
    dp_async_user_mode();
    stamp_timers();
    dp_regread(HPR_DP_COUNT);
}

// The DSP went on in V.34 after a V.90 retrain: the call is not new, so the
// V.34 retrain watch takes it over in the link's data mode and brings it
// back on line as a retrain. The connection state would announce a second
// connect, restart error control in mid-call and time out on the call's
// first S7.
void continue_in_v34() {
    if (vpcm_retrain_flag == 0) vpcm_retrain_flag = 1;
    dp_vpcm_v34_init();
    vpcm_timer = dp_now();
}

// Waits for the outcome of the negotiation. A zero in NO_V90, or 2 in the low bits of PCM_CHOSEN,
// hands the call to V.34, and 1 starts the V.90 phases. Otherwise the state stays and is tried
// again in the next pass until S7 runs out.
void state_no_v90_check() {
    std::uint16_t r = dp_read_dsp_ram(dsp_ram::PCM_CHOSEN) & 3;
    if (dp_read_dsp_ram(dsp_ram::v90::NO_V90) == 0 || r == 2) {
        v34_entry_point();
        dp_write_dsp_ram(dsp_ram::RATE_SELECT, 0);
        dp_async_user_mode();
        dp_state = DP_CONNECTING;
        dp_vpcm_state = IDLE;
        dp_timer = dp_now();
        dp_timer1 = dp_now();
        dp_regread(HPR_DP_COUNT);
    } else if (r == 1) {
        dp_vpcm_options_init();
        dp_disable_33600();
        dp_vpcm_state = PARAMETERS;
        S[107] = 1;
        dp_vpcm_flag = 1;
        // Lets phase3 write its taps once more for this call.
        dp_hybrid_downloaded = 0;
    }
    if (dp_s7_passed()) no_carrier(3);
}

// Data-mode constellations: design, load, decoder start. True when the
// design succeeded. A rate-change overlay that did not load whole is not
// announced to the DSP.
bool load_data_constellations(bool with_rchg) {
    std::uint8_t ok = dp_download_cp();
    // The ring and deframers are emptied before the decoder is set up, so that no symbols from
    // before the design reach it. Answer 0x80 follows only when all of this is done.
    io_init_pdm();
    dp_init_vpcm_decoder();
    dp_regread(HPR_DP_COUNT);
    dp_regread(HPR_DP_COUNT);
    if (with_rchg && !load_rchg()) return false;
    handshake_set(0x80);
    return ok != 0 && fail == 0;
}

// ------------------------------------------------------ the states

void parameters() {
    if (vpcm_sptr == kSptrParameters) {
        std::uint16_t result = dp_read_dsp_ram(dsp_ram::v90::STARTUP_RESULT);
        // The power word must be written before the state moves on, as PHASE3 does not look at
        // this result.
        if (result == 5 || result == 6) dp_write_dsp_ram(dsp_ram::V34_POWER, 0x2400);
        dp_write_dsp_ram(dsp_ram::V34_STARTUP_FLAGS,
                         static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::V34_STARTUP_FLAGS) & ~0x1000u));
        dp_vpcm_state = PHASE3;
    } else if (phase_stalled()) {
        dp_vpcm_state = TO_V34;
    }
}

// A phase of a retrain failed: the call goes on in V.34; a phase of the
// first start-up failed: the fall-back state.
void phase_failed(bool retrain) {
    if (retrain) to_v34();
    else dp_vpcm_state = TO_V34;
}

// An overlay the DSP did not take whole is not announced and never runs:
// the phase fails as a failed constellation design does.
void overlay_failed(bool retrain) {
    dp_vpcm_get_digital_loss_and_rob_bit_status();
    phase_failed(retrain);
}

// The phase-3 overlays once the DSP asks for them with V.90 chosen.
void phase3(bool retrain) {
    // The cases are tried in order: V.34 chosen during a retrain, overlays requested, a repeat of
    // the entry address, then the stall. The stall comes last so that a request arriving late is
    // still served.
    if (!retrain && x_dsp_vorn3 == 4 && dp_hybrid_downloaded == 0 && vpcm_sptr == kSptrParameters) {
        write_taps(phase3taps);
        dp_hybrid_downloaded = 1;
    }
    if (retrain && dp_read_dsp_ram(dsp_ram::PCM_CHOSEN) == 0) {
        dp_vpcm_get_digital_loss_and_rob_bit_status();
        continue_in_v34();
    } else if (handshake_has(0x01) && dp_read_dsp_ram(dsp_ram::PCM_CHOSEN) == 1) {
        if (!load_phase3()) return overlay_failed(retrain);
        handshake_set(0x02);
        if (retrain) vpcm_timer = dp_now();
        dp_vpcm_state = retrain ? RETRAIN_PHASE4 : PHASE4;
    } else if (retrain && vpcm_sptr == 0x9618 && prev_vpcm_sptr == 0x984A && DSP_ER_flag) {
        dp_write_dsp_ram(dsp_ram::ENTRY, 0xCED4);
        DSP_ER_flag = 0;
    } else if (phase_stalled()) {
        dp_vpcm_get_digital_loss_and_rob_bit_status();
        phase_failed(retrain);
    }
}

void phase4(bool retrain) {
    if (handshake_has(0x04)) {
        if (!load_phase4()) return overlay_failed(retrain);
        handshake_set(0x08);
        dp_vpcm_state = retrain ? RETRAIN_PHASE4_SECOND : PHASE4_SECOND;
    } else if (phase_stalled(retrain ? 7000 : kPhaseTimeout)) {
        dp_vpcm_get_digital_loss_and_rob_bit_status();
        phase_failed(retrain);
    }
}

// No answer bit is set after this overlay; the DSP's next sign is the request word that
// training_design waits for.
void phase4_second(bool retrain) {
    if (handshake_has(0x10)) {
        if (!load_phase4_second()) return overlay_failed(retrain);
        dp_timer = dp_now();
        dp_vpcm_state = retrain ? RETRAIN_TRAINING_DESIGN : TRAINING_DESIGN;
    }
    if (phase_stalled()) {
        dp_vpcm_get_digital_loss_and_rob_bit_status();
        phase_failed(retrain);
    }
}

void training_design(bool retrain) {
    // The request word is cleared before the design starts, so the same request cannot be taken
    // twice. Answer 0x20 is given only after the training constellations have been sent.
    if (dp_read_dsp_ram(dsp_ram::v90::TRAIN_REQUEST) == 0x5678) {
        dp_write_dsp_ram(dsp_ram::v90::TRAIN_REQUEST, 0);
        dp_download_cpt();
        dp_vpcm_get_digital_loss_and_rob_bit_status();
        handshake_set(0x20);
        dp_timer = dp_now();
        dp_vpcm_state = retrain ? RETRAIN_DATA_CONSTELLATIONS : DATA_CONSTELLATIONS;
    }
    // Tested after the block above, so a failure raised by this pass's dp_download_cpt counts at
    // once and replaces the state just set.
    if (phase_stalled() || fail != 0) {
        dp_vpcm_get_digital_loss_and_rob_bit_status();
        phase_failed(retrain);
    }
}

void data_constellations(bool retrain) {
    if (handshake_has(0x40)) {
        bool ok = load_data_constellations(true);
        if (!retrain) dp_timer = dp_now();
        // A design that succeeded is still given up when the DSP reports noise above 0x650 (1616).
        if (ok && dp_read_dsp_ram(dsp_ram::PCM_NOISE) <= 0x650) {
            dp_vpcm_state = retrain ? RECONNECTING : DECODER_SETTLE;
            // From here on each state must run the decoder in every pass. The ring holds at most
            // 74 unread blocks, 1184 symbols, which at 8000 a second is 148 ms; after that,
            // incoming blocks are dropped.
            dp_vpcm_decoder();
        } else {
            phase_failed(retrain);
        }
    } else if (phase_stalled()) {
        phase_failed(retrain);
    }
}

// The decoder runs for half a second before the connection test begins.
void decoder_settle() {
    dp_vpcm_decoder();
    if (timer_passed(500)) {
        dp_vpcm_state = CONNECTING;
        dp_timer1 = dp_now();
    }
}

void connecting() {
    dp_vpcm_decoder();
    if (dp_vpcm_dial_connect_success()) {
        dp_vpcm_state = MEASURING;
        dp_async_user_mode();
        vpcm_timer = dp_now();
        dp_timer = dp_now();
        dp_count = 0;
    } else if (phase_stalled()) {
        dp_vpcm_state = TO_V34;
    }
}

// Each pass takes one noise reading, and dp_count goes up for a good one and down for a bad one.
// Thirteen more good than bad connect the call. After 400 ms without that, S42 at 1 gives up V.90;
// otherwise measuring goes on until S7 runs out.
void measuring() {
    dp_vpcm_decoder();
    x_status.noise_level = dp_read_dsp_ram(dsp_ram::NOISE);
    if (x_status.noise_level < VpcmMinDist) {
        if (dp_count < 0xFF) ++dp_count;
    } else if (dp_count != 0) {
        --dp_count;
    }
    if (timer_passed(400)) {
        if (S[42] == 1) {
            dp_vpcm_state = TO_V34;
            // Keeps the test at the end of this function from connecting in the same pass, which
            // would overwrite TO_V34 if the count had just reached 13.
            dp_count = 1;
        } else if (dp_s7_passed()) {
            no_carrier(3);
        }
    }
    if (dp_count > 12) connected();
}

void on_line() {
    dp_vpcm_decoder();
    if (vpcm_retrain_detect()) return;
    if (dp_lapm_error_check()) {
        dp_count = 1;
        dp_vpcm_retrain_cmd(0);
        return;
    }
    // The decoder and the retrain checks above run in every pass; what follows runs once a second.
    if (dp_since(vpcm_timer) < 1000) return;
    dp_write_dsp_ram(dsp_ram::v90::MIN_DIST, Min_dist);
    vpcm_timer = dp_now();
    x_status.rx_level = dp_read_dsp_ram(dsp_ram::RX_LEVEL);
    bool out_of_range = x_status.rx_level >= 0x3000 || x_status.rx_level < 0x100;
    if (out_of_range) {
        // S10 counts tenths of a second. With S10 at 14 the limit is 1400 ms, but the level is
        // read once a second, so a lost signal ends the call at the second bad reading, about 2000
        // ms after the last good one.
        if (dp_since(dp_timer1.load()) >= S[10] * 100u) {
            no_carrier(1);
            x_status.ud_termination = 60;
            return;
        }
    } else {
        dp_timer1 = dp_now();
    }
    if (S[42] == 1) dp_vpcm_fall_fb_check();
}

// Gives the DSP 10 ms after the retrain command before code is loaded. The state is not START
// here, so dp_download_vpcm leaves the core alone and loads only the phase overlays.
void retrain_load() {
    if (!timer_passed(10)) return;
    if (!dp_download_vpcm()) return overlay_failed(true);
    dp_vpcm_state = RETRAIN_PHASE3;
}

// The two failures end differently: a design that fails sends the call to V.34, while a DSP that
// never asks for constellations gets a full V.90 retrain.
void renegotiate() {
    if (handshake_has(0x40)) {
        bool ok = load_data_constellations(false);
        dp_timer = dp_now();
        if (ok) {
            dp_vpcm_state = RECONNECTING;
            dp_vpcm_decoder();
        } else {
            dp_count = 1;
            dp_vpcm_retrain_cmd_v34();
        }
    } else if (phase_stalled()) {
        dp_count = 1;
        dp_vpcm_retrain_cmd_vpcm();
    }
}

void reconnecting() {
    dp_vpcm_decoder();
    if (dp_vpcm_dial_connect_success()) back_on_line();
    else if (phase_stalled()) to_v34();
}

// Runs one step of the current state per pass. First start-up and retrain share their phase
// functions, with the argument choosing the next state and the way a failure ends. IDLE and IN_V34
// have nothing to do here.
void run_background_state() {
    switch (dp_vpcm_state) {
        case START: state_no_v90_check(); break;
        case PARAMETERS: parameters(); break;
        case PHASE3: phase3(false); break;
        case RETRAIN_PHASE3: phase3(true); break;
        case PHASE4: phase4(false); break;
        case RETRAIN_PHASE4: phase4(true); break;
        case PHASE4_SECOND: phase4_second(false); break;
        case RETRAIN_PHASE4_SECOND: phase4_second(true); break;
        case TRAINING_DESIGN: training_design(false); break;
        case RETRAIN_TRAINING_DESIGN: training_design(true); break;
        case DATA_CONSTELLATIONS: data_constellations(false); break;
        case RETRAIN_DATA_CONSTELLATIONS: data_constellations(true); break;
        case DECODER_SETTLE: decoder_settle(); break;
        case CONNECTING: connecting(); break;
        case MEASURING: measuring(); break;
        case ON_LINE: on_line(); break;
        case TO_V34: fall_back_to_v34(); break;
        case RETRAIN_LOAD:
        case REMOTE_RETRAIN_LOAD: retrain_load(); break;
        case RENEGOTIATE: renegotiate(); break;
        case RECONNECTING: reconnecting(); break;
        default: break;
    }
}

}  // namespace

void init_ll_para() {
    ll_para[36] = 2000;
    ll_para[37] = static_cast<std::int32_t>(brevon_dspMseFac);
    ll_para[32] = 0;
    ll_para[38] = 2;
    cpcpt_value[718] = 1;
    fail = 0;
    digloss_detect_ok = 1;
}

// dp_vpcm_state decides how much is loaded: in START the DSP is idled and gets the core first, in
// other states only the four overlays at the end. A caller wanting the whole set must enter START
// before the call.
bool dp_download_vpcm() {
    if (dp_vpcm_state == START) {
        dp_modem_idle_cmd();
        bool core;
        if (vorn3()) {
            dp_write_dsp_ram(dsp_ram::v90::HANDSHAKE, 0);
            core = dp_download_dsp(wDspv3Vpcm_dPop) && dp_download_dsp(wDspv3Vpcm_Mi2RT) &&
                   dp_download_dsp(wDspv3Vpcm_ComSec) && dp_download_dsp(wDspv3Vpcm_V90Wk1) &&
                   dp_download_dsp(wDspv3Vpcm_Core2);
        } else {
            // The counter is wider than a DSP address, so the loop would end even if the area
            // reached 0xFFFF.
            for (std::uint32_t a = dsp_ram::v90::AREA_FIRST; a <= dsp_ram::v90::AREA_LAST; ++a)
                dp_write_dsp_ram(static_cast<std::uint16_t>(a), 0);
            core = dp_download_dsp(wDspVpcm_Core) && dp_download_dsp(wDspVpcm_Mi2RT) &&
                   dp_download_dsp(wDspVpcm_ComSec) && dp_download_dsp(wDspVpcm_V90Wk1);
        }
        if (!core) return false;
    }
    return load(wDspv3Vpcm_Mi2Wk, wDspVpcm_Mi2Wk) && load(wDspv3Vpcm_Ph31, wDspVpcm_Ph31) &&
           load(wDspv3Vpcm_TrnTb, wDspVpcm_TrnTb) && load(wDspv3Vpcm_Diltbl, wDspVpcm_Diltbl);
}

// Returns 1 when the V.90 start-up is under way and 0 when the caller should originate in the
// ordinary way. The start-up command is given only after the whole load has succeeded.
std::uint8_t dp_vpcm_init() {
    if (S[56] == 8 || S[131] == 0 || dp_version == 57) return 0;
    vpcm_retrain_flag = 0;
    x_set_current_time(&dp_long_timer);
    vpcm_timer = dp_now();
    dp_vpcm_state = START;
    if (!dp_download_vpcm()) {
        // V.90 code that did not load whole is never started: the call
        // goes on with the ordinary originate.
        dp_vpcm_state = IDLE;
        return 0;
    }
    dp_update_modem_options();
    dp_vpcm_startup_cmd(x_modem_originate != 0 ? 1 : 0);
    init_ll_para();
    return 1;
}

void dp_vpcm_background() {
    // On line the progress watch is skipped, because it restarts vpcm_timer at each change of DSP
    // state and would upset the one-second interval that on_line measures with the same timer.
    if (dp_vpcm_state != ON_LINE && !dp_vpcm_print_dsp_sptr()) return;
    run_background_state();
}

// Type 0 is a retrain for line quality, 1 a requested retrain, 2 a requested rate change. Returns
// 0 when V.90 does not have the call. If V.90 has it but is not on line, nothing is started, and a
// requested type is answered at once with IO_MSG_ONLINE.
std::uint8_t dp_vpcm_retrain_cmd(std::uint8_t type) {
    if (dp_vpcm_state == IDLE || dp_vpcm_state == IN_V34) return 0;
    if (dp_vpcm_state != ON_LINE) {
        if (type != 0) x_send_mail(IO_MSG_ONLINE, TASK_IO, 0, 0);
        return 1;
    }
    if (type == 0) {
        vpcm_retrain_flag = 1;
        if (x_modem_ec == 0) {
            dp_vpcm_retrain_cmd_v34();
        } else if (VpcmRate > 2) {
            // Each retrain for quality steps the limit down: rate 20 goes to 18, 18 to 14, 14 to 8
            // and 8 to 2. From 2 or below the call goes to V.34.
            std::uint16_t limit = VpcmRate > 18 ? 18 : VpcmRate > 14 ? 14 : VpcmRate > 8 ? 8 : 2;
            dp_vpcm_retrain_cmd_vpcm();
            // Set after the retrain command, since dp_vpcm_options_init inside it writes its own
            // limit.
            VpcmMaxRate = limit;
        } else {
            dp_write_dsp_ram(dsp_ram::V34_POWER, 0x2400);
            dp_vpcm_retrain_cmd_v34();
        }
    } else if (type == 1) {
        vpcm_retrain_flag = 2;
        if (S[131] != 0) dp_vpcm_retrain_cmd_vpcm();
        else dp_vpcm_retrain_cmd_v34();
    } else if (type == 2) {
        vpcm_retrain_flag = 2;
        if (S[131] != 1) max_rate_from_setting();
        dp_vpcm_fast_rate_change();
    }
    return 1;
}

void dp_vpcm_idle() {
    S[107] = 0;
    dp_vpcm_flag = 0;
    // The DSP is returned to its ROM code only if V.90 was in use, which includes a call that has
    // moved on to V.34; the state must therefore be tested before it is cleared.
    if (dp_vpcm_state != IDLE) {
        x_modem_state = MODEM_IDLE;
        dp_run_rom();
    }
    dp_vpcm_state = IDLE;
}

void dp_vpcm_get_digital_loss_and_rob_bit_status() {
    Mu_Law = (dp_read_dsp_ram(dsp_ram::v90::LAW) & 1) == 0 ? 1 : 0;
    if (ll_para[38] == 1) {
        x_status.digital_loss = 0;
    } else {
        // Scales the measured gain so that 16384 is 1000, in 64 bits because the product can
        // exceed 32. A gain of 8192 gives 500 and a loss of 6 dB, 11585 gives 707 and 3 dB, 13000
        // gives 793 and 2 dB, and 16384 gives no loss.
        std::int32_t g = static_cast<std::int32_t>(static_cast<std::int64_t>(ll_para[32]) * 1000 / 16384);
        x_status.digital_loss = g < 630 ? 6 : g < 745 ? 3 : g < 840 ? 2 : 0;
    }
    x_status.robbed_bits = robbed_bit_map(&ll_para[10]);
}

// A new state needs its case here, or it is printed as a question mark. With no default label, a
// compiler that checks enum switches can point out the gap.
const char* vpcm_state_name(VpcmState state) {
    switch (state) {
        case VpcmState::IDLE: return "idle";
        case VpcmState::IN_V34: return "in V.34";
        case VpcmState::START: return "start";
        case VpcmState::PHASE3: return "phase3";
        case VpcmState::PHASE4: return "phase4";
        case VpcmState::PHASE4_SECOND: return "phase4 second";
        case VpcmState::TRAINING_DESIGN: return "training design";
        case VpcmState::DATA_CONSTELLATIONS: return "data constellations";
        case VpcmState::RETRAIN_LOAD: return "retrain load";
        case VpcmState::RETRAIN_PHASE4: return "retrain phase4";
        case VpcmState::RETRAIN_PHASE4_SECOND: return "retrain phase4 second";
        case VpcmState::RETRAIN_TRAINING_DESIGN: return "retrain training design";
        case VpcmState::RETRAIN_DATA_CONSTELLATIONS: return "retrain data constellations";
        case VpcmState::ON_LINE: return "on line";
        case VpcmState::CONNECTING: return "connecting";
        case VpcmState::MEASURING: return "measuring";
        case VpcmState::TO_V34: return "to V.34";
        case VpcmState::RETRAIN_PHASE3: return "retrain phase3";
        case VpcmState::RENEGOTIATE: return "renegotiate";
        case VpcmState::RECONNECTING: return "reconnecting";
        case VpcmState::REMOTE_RETRAIN_LOAD: return "remote retrain load";
        case VpcmState::DECODER_SETTLE: return "decoder settle";
        case VpcmState::PARAMETERS: return "parameters";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, VpcmState state) {
    return out << vpcm_state_name(state) << " (" << static_cast<std::uint32_t>(state) << ")";
}

// Every global of this file back to its value at program start.
void v90_reset_globals() {
    reset_value(dp_vpcm_flag);
    reset_value(dp_vpcm_state);
    reset_value(vpcm_timer);
    reset_value(vpcm_rptr);
    reset_value(prev_vpcm_sptr);
    reset_value(vpcm_retrain_flag);
    reset_value(VpcmRate);
    reset_value(VpcmMaxRate);
    reset_value(VpcmMinDist);
    reset_value(Min_dist);
    reset_value(DSP_ER_flag);
    reset_value(dp_hybrid_downloaded);
    reset_value(fail);
    reset_value(good_ff56_count);
}

}  // namespace modem
