// The call state machine: one state handled per 10 ms tick. Every wait is a
// time stamp tested on the next tick.
#include <ostream>

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/country_select.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/blacklist.h"
#include "controller/datapump/caller_id_rx.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dialling.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/fax_tones.h"
#include "controller/datapump/speakerphone.h"
#include "controller/datapump/v8.h"
#include "controller/datapump/v8bis.h"
#include "controller/datapump/voice.h"
#include "controller/pcm/k56flex.h"
#include "controller/pcm/v90.h"

namespace modem {

void dp_start_line_current_watch();

// The limit is S7 times ten units of dp_long_timer, so S7 = 50 passes at 500. The stamp is set
// when dialling ends and when a data call is answered, and connecting() does not renew it, so call
// progress and connecting spend one common allowance.
bool dp_s7_passed() { return x_elapsed_long_time(dp_long_timer) >= S[7] * 10u; }

// S161 = 0 switches the record off. The callers pass 0 for a call that was answered or connected,
// 1 for busy or for a time-out with no ringback heard, and 3 for a time-out after ringback.
void dp_blacklist_record(std::uint32_t result) {
    if (S[161] != 0) dp_update_blacklist(dp_dial_string, result);
}

namespace {

std::uint8_t country() { return S[137]; }
bool speakerphone() { return x_modem_mode == MODE_SPEAKERPHONE; }
bool voice() { return x_modem_mode == MODE_VOICE; }
bool ring_present() { return (dp_read_dsp_ram(dsp_ram::STATUS) & 0x20) != 0; }
bool calling_tone_allowed() { return dp_calling_tone_disable == 0; }
// This and handset_on_hook() test for 1 and for 0, so they are not opposites: any other detector
// value makes both false and no handset transition happens.
bool handset_off_hook() { return dp_local_phone_detect() == 1; }
bool handset_on_hook() { return dp_local_phone_detect() == 0; }
// The two stamps are shared by all states and have no owner. A state that measures time relies on
// whoever entered it to have set the right one.
void stamp_timer() { dp_timer = dp_now(); }
void stamp_timer1() { dp_timer1 = dp_now(); }
bool timer_passed(std::uint32_t ms) { return dp_since(dp_timer.load()) >= ms; }
bool timer1_passed(std::uint32_t ms) { return dp_since(dp_timer1.load()) >= ms; }

// Sets the state only, no timer. The dispatcher picks its case before a handler runs, so the new
// state gets its first turn on the next tick, and the last go() of a tick wins.
void go(CallState state) { dp_state = state; }

// Once dp_timer is ms old: the action, a new stamp, the next state.
void after(std::uint32_t ms, void (*action)(), CallState next) {
    if (!timer_passed(ms)) return;
    // The action comes before the stamp, so the next state's wait starts when the action has been
    // given. A null action makes a plain pause.
    if (action != nullptr) action();
    stamp_timer();
    go(next);
}

// Only records the result. The on-hook command follows on the next tick in DP_HANG_UP, and
// line_clear_wait() then reports the end of the call.
void hang_up(std::uint32_t residual) {
    x_dial_residual = residual;
    go(DP_HANG_UP);
}

// Ends a call whose DSP start-up stalled or whose line was lost.
void end_call(std::uint8_t ud_cause, std::uint32_t residual) {
    // The causes used here are 0x3C for a lost carrier and 0x3F for a retrain that did not finish.
    x_status.ud_termination = ud_cause;
    hang_up(residual);
}

// Called before the ring states, which depend on reading the DSP. It does nothing when S89 is 0 or
// the DSP is awake.
void restart_sleeping_dsp() {
    if (S[89] != 0 && dp_sleep.load() != 0) dp_init_modem();
}

// ------------------------------------------------------------ idle, ring

void idle_entry() {
    // S114 = 10 is a one-shot request to go off hook from idle. It is cleared as it is taken,
    // otherwise the next idle entry would go off hook again.
    if (S[114] == 10) {
        S[114] = 0;
        dp_to_io(IO_MSG_WAIT_CHAR);
        go(DP_OFF_HOOK);
        S[68] = 1;
        x_modem_state = MODEM_OFF_HOOK;
        return;
    }
    dp_dialing_status = 0;
    S[1] = 0;
    // The ring flag and counters are cleared before the interrupt is enabled below; the other way
    // round, a ring arriving in between would be wiped out.
    dp_ring_int = 0;
    dp_count = 0;
    dp_ring_int_count = 0;
    dp_calling_tone_disable = 0;
    // idle() measures from here both its 80 ms polarity hold-off and its 500 ms wait for the DC
    // offset.
    stamp_timer1();
    dp_idle_timer = x_current_time();
    dp_threshold = S[197];
    dp_enable_ring_int();
    dp_invalid_count = 0;
    go(DP_IDLE);
}

void idle() {
    // A polarity reversal counts only 80 ms after idle entry. The flag is not cleared while that
    // runs, so a reversal at 30 ms is still pending here and is taken on the first tick from 80 ms
    // on.
    bool polarity = S[65] != 0 && (S[127] & 0x0F) == 1 && dp_polarity_int.load() != 0 && timer1_passed(80);
    if (polarity) {
        dp_polarity_int = 0;
        restart_sleeping_dsp();
        dp_to_io(IO_MSG_IDLE);
        dp_car_ring_init();
        x_modem_state = MODEM_RINGING;
        stamp_timer();
        go(DP_CAR_WATCH);
    } else {
        // The handset is looked at only when no ring is pending, and only data and voice mode
        // react to it; in the other modes the state stays idle.
        if (dp_ring_int.load() != 0) {
            restart_sleeping_dsp();
            dp_to_io(IO_MSG_IDLE);
            stamp_timer();
            dp_dialing_status = 2;
            if (x_dsp_vorn3 == 4) dp_write_dsp_ram(dsp_ram::ENTRY, 0xE741);
            go(DP_RING_VALIDATE);
        } else if (handset_off_hook()) {
            if (x_modem_mode == MODE_DATA) go(DP_HANDSET_IDLE_DATA);
            else if (voice()) go(DP_HANDSET_TOOK_CALL);
        }
        if (S[161] != 0) dp_blacklist_periodic();
    }
    // The offset is taken once, after 500 ms of idle, and the flag stops later ticks from
    // repeating it. The line current watch uses the value as its zero point, so it must be read
    // while the line is idle.
    if (x_dsp_vorn3 == 4 && dp_dc_offset_flag == 0 && timer1_passed(500)) {
        dp_dc_offset = dp_read_dsp_ram(dsp_ram::LINE_DC_OFFSET);
        dp_dc_offset_flag = 1;
        dp_regwrite(0xAD, 1);
        dp_regwrite(HPR_LINE_MONITOR, 0x80);
    }
}

// A ring interrupt alone is not trusted: the DSP must also show a ring before the modem counts as
// ringing. Otherwise the state falls back to idle.
void validate_ring() {
    if (ring_present()) {
        stamp_timer();
        x_modem_state = MODEM_RINGING;
        if (S[77] != 0 || S[33] != 0) dp_voice_ring_init();
        go(DP_RING_PRESENT);
        return;
    }
    if (voice() && handset_off_hook()) {
        go(DP_HANDSET_TOOK_CALL);
        return;
    }
    // With no ring counted yet the wait is 500 ms; once S1 is nonzero it is 4000 ms. Both run from
    // the interrupt stamp set in idle().
    if ((S[1] == 0 && timer_passed(500)) || timer_passed(4000)) {
        x_modem_state = MODEM_IDLE;
        go(DP_IDLE_ENTRY);
    }
}

// S0 = 0 turns automatic answer off. The test is >=, so a count already past S0 still answers, for
// example S1 = 3 with S0 = 2.
bool may_answer() { return S[0] != 0 && S[1] >= S[0] && !UART_dtr_blocked(); }

void ring_present_step() {
    if (S[77] != 0 || S[33] != 0) dp_voice_ring();
    // While the burst lasts only dp_timer moves, so it marks the last ringing tick. dp_timer1 is
    // renewed on silent ticks further down and so marks the last quiet tick before a burst, which
    // makes its age the burst length.
    if (ring_present()) {
        stamp_timer();
        return;
    }
    // The burst has ended: d is its length.
    std::uint16_t d = dp_since(dp_timer1.load());
    // Country 5 takes caller ID on a short first burst, before any ring is counted. The bounds are
    // exclusive: 250 ms qualifies, 175 or 325 does not.
    if (country() == 5 && (S[80] & 0x80) && S[65] != 0 && S[1] == 0 && d > 175 && d < 325) {
        dp_cid_cmd();
        dp_to_io(IO_MSG_CALLER_ID);
        go(DP_OFF_HOOK);
    }
    // A burst counts from S152 * 10 ms up to 5000 ms. With S152 = 12 a 100 ms click is ignored and
    // a 400 ms burst is accepted.
    if (d >= S[152] * 10u && d <= 5000) {
        // In country 16 bursts of 401 to 599 ms are dropped, so 500 ms is ignored while 400 and
        // 600 pass. The new stamp makes the next burst measure from here.
        if (country() == 16 && d >= 401 && d <= 599) {
            stamp_timer1();
            return;
        }
        stamp_timer();
        UART_ri_on();
        go(DP_BETWEEN_RINGS);
    }
    stamp_timer1();
    // dp_timer is the last ringing tick, so this is the length of the silence. With S147 = 60 the
    // caller is taken to have given up after 6000 ms.
    if (timer_passed(S[147] * 100u)) {
        x_modem_state = MODEM_IDLE;
        UART_ri_off();
        go(DP_IDLE_ENTRY);
    }
}

void between_rings() {
    if (S[77] != 0 || S[33] != 0) dp_voice_ring();
    if (ring_present()) {
        stamp_timer1();
        return;
    }
    // On arrival dp_timer1 still holds the start of the burst, so the wait includes it: with S153
    // = 50 the limit is 1000 ms, and a 400 ms burst leaves 600 ms. Any ring seen in this state
    // starts the wait again.
    if (!timer1_passed(S[153] * 20u)) return;
    // A ring cycle is complete.
    ++S[1];
    if (!(S[77] != 0 && (S[80] & 0x40))) dp_to_at(AT_MSG_RING);
    // Caller ID after the first ring is tested before may_answer(), so it goes first even with S0
    // = 1. Here the low half of S127 must be 0; the value 1 selects the polarity path in idle().
    if ((S[80] & 0x80) && S[65] != 0 && (S[127] & 0x0F) == 0 && S[1] == 1) {
        dp_voice_ring();
        dp_cid_cmd();
        dp_to_io(IO_MSG_CALLER_ID);
        go(DP_OFF_HOOK);
    } else if (may_answer()) {
        x_modem_state = MODEM_ANSWERING;
        go(DP_ANSWER_OFFHOOK);
    } else {
        go(DP_RING_PRESENT);
    }
    UART_ri_off();
    // Both stamps are renewed on every branch, so the next burst and the next silence are measured
    // from the end of this cycle.
    dp_timer = dp_timer1 = dp_now();
}

// Has 3000 ms from the polarity reversal seen in idle() to find the signal; after that the
// reversal is treated as a false start and the state returns to idle.
void car_watch() {
    if (dp_car_ring_detect()) {
        dp_cid_cmd();
        dp_to_io(IO_MSG_CALLER_ID);
        go(DP_OFF_HOOK);
    } else if (timer_passed(3000)) {
        stamp_timer();
        x_modem_state = MODEM_IDLE;
        go(DP_IDLE_ENTRY);
    }
}

// ------------------------------------------------------------ answer

void answer_offhook() {
    // When the off-hook command fails the line was not taken, so the state returns to idle entry
    // directly and skips the hang-up states. dp_dlp_active decides which result is left and which
    // task is told.
    if (!dp_offhook_cmd()) {
        if (dp_dlp_active) {
            x_dial_residual = CALL_DLP_ERROR;
            x_modem_state = MODEM_IDLE;
            dp_to_io(IO_MSG_CARRIER_LOST);
        } else {
            x_dial_residual = CALL_NO_CARRIER;
            dp_to_at(AT_MSG_CALL_END);
        }
        go(DP_IDLE_ENTRY);
        return;
    }
    x_modem_originate = 0;
    UART_ri_off();
    dp_timer = dp_now();
    dp_ocp_timer = dp_now();
    init_cng_detect();
    go(DP_LOOK_FOR_CNG);
}

void look_for_cng() {
    // Zero means the search is still running. Any other value ends it, and the modem mode, not
    // that value, chooses the next step.
    if (look_4_cng() == 0) return;
    if (x_modem_mode == MODE_FAX) {
        stamp_timer();
        go(DP_FAX_SILENCE_BEFORE_CED);
    } else if (voice()) {
        S[68] = 1;
        x_modem_state = MODEM_VOICE_ON_LINE;
        dp_start_tad(0);
        dp_to_at(AT_MSG_OK);
        go(DP_VOICE_ON_LINE);
    } else {
        dp_to_io(IO_MSG_DIAL_WATCH);
        stamp_timer();
        // Starts the S7 allowance for the answering side, while dp_timer above times only the
        // answer delay.
        x_set_current_time(&dp_long_timer);
        go(DP_ANSWER_DELAY);
    }
}

void answer_delay() {
    // With S210 set, S174 * 10 ms come off the 2000 ms: S174 = 50 leaves 1500. A cut of 2000 or
    // more gives 0 instead of wrapping the unsigned subtraction round to a huge delay.
    std::uint32_t limit = 2000;
    if (S[210] != 0) {
        std::uint32_t cut = S[174] * 10u;
        limit = cut < limit ? limit - cut : 0;
    }
    // S28 = 0 skips the delay altogether. The S7 clock is already running, so the delay uses up
    // part of it.
    if (S[28] != 0 && dp_since(dp_timer.load()) <= limit) return;
    // V.8bis gets the first chance; the plain answer follows only if it declines.
    if (dp_v8bis_answer()) {
        go(DP_V8BIS_ANSWER);
    } else {
        dp_answer_cmd();
        go(DP_CONNECTING);
    }
}

// ------------------------------------------------------------ originate

void dialling() {
    // Called again on each tick until dialling reaches a result; other values just leave the state
    // as it is.
    switch (dp_dial()) {
        case DIAL_DONE:
            // The stamps are set at the end of dialling, so the time spent on a long number is not
            // taken from the S7 allowance.
            dp_timer = dp_now();
            dp_ocp_timer = dp_now();
            dp_threshold = S[144];
            x_set_current_time(&dp_long_timer);
            if (S[55] == 3) x_output(OUT_SPEAKER_ON);
            go(DP_DIAL_DONE);
            break;
        case DIAL_COMMAND_MODE:
            go(S[106] == 2 ? DP_OFF_HOOK : DP_COMMAND_MODE_WATCH);
            dp_to_at(AT_MSG_PARSE);
            break;
        case DIAL_FAILED:
            // The result is not set here, unlike in hang_up(), so x_dial_residual keeps whatever
            // value it had.
            go(DP_HANG_UP);
            break;
        default:
            break;
    }
}

void listen_after_dialling() {
    dp_detect_tones_cmd();
    dp_ringback_init();
}

// The called party answered a voice call: the answering machine goes on
// line for the computer.
void voice_call_answered() {
    // Reached from voice_call_progress(), and from dial_done() when there was no number to follow.
    S[68] = 1;
    x_modem_state = MODEM_VOICE_ON_LINE;
    dp_start_tad(0xE0);
    dp_to_at(AT_MSG_OK);
    stamp_timer();
    go(DP_VOICE_ON_LINE);
}

// Runs for one tick and only chooses the path by modem mode. Each path ends at the dp_timer1 stamp
// at the bottom, from which the tone intervals of the next state are counted.
void dial_done() {
    if (x_modem_mode == MODE_FAX) {
        dp_ringback_init();
        // The fax side sends its tone first and listens afterwards: DP_FAX_CALLING_TONE lasts 500
        // ms before the detectors are started.
        dp_fax_cng_tone_cmd();
        go(DP_FAX_CALLING_TONE);
    } else if (speakerphone()) {
        x_modem_state = MODEM_OFF_HOOK;
        if ((dp_read_dsp_ram(dsp_ram::SPK_STATUS) & 0x4000) == 0) {
            dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x9205);
            dp_ringback_init();
        } else {
            dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x1205);
        }
        if (handset_on_hook()) {
            dp_write_dsp_ram(dsp_ram::HANDSET_CONTROL, 0x40);
            go(DP_SPEAKERPHONE_HANDSET_ON_HOOK);
        } else {
            go(DP_SPEAKERPHONE_START);
        }
        dp_to_at(AT_MSG_OK);
    } else if (voice()) {
        // An empty string or a lone T or P holds no digits, so there is no call progress to wait
        // for and the call goes on line at once. "T123" takes the listening path.
        bool tones = dp_dial_string[0] != '\0' && !((dp_dial_string[0] == 'T' || dp_dial_string[0] == 'P') &&
                                                     dp_dial_string[1] == '\0');
        if (tones) {
            listen_after_dialling();
            go(DP_VOICE_CALL_PROGRESS);
        } else {
            voice_call_answered();
        }
    } else {
        if (S[137] == 1 && S[207] == 1) x_output(OUT_LINE_OPTION_B_CLEAR);
        if (S[35] != 0 && calling_tone_allowed()) {
            if (dp_v8bis_voice_originate()) {
                go(DP_V8BIS_VOICE_ORIGINATE);
            } else {
                listen_after_dialling();
                dp_calling_tone_cmd();
                // With S56 = 8 the tone and the listening alternate as two states; otherwise
                // call_progress() runs straight away and holds back its answer test itself.
                go(S[56] == 8 ? DP_CALLING_TONE_PAUSE : DP_CALL_PROGRESS);
            }
        } else {
            listen_after_dialling();
            go(DP_CALL_PROGRESS);
        }
    }
    stamp_timer1();
}

// Call progress after dialling in data mode.
void call_progress() {
    // Polled only until the first ringback cycle is counted. The return value is not needed here;
    // the count later tells an unanswered call from one that never rang.
    if (dp_ringback_cycles == 0) dp_ringback_detected();
    // After a calling tone the answer test is held back for 600 ms. With S35 = 0, or with S56 = 8
    // where the pause state has already spent that time, it runs at once.
    bool test_answer = S[35] == 0 || S[56] == 8 || timer1_passed(600);
    if (test_answer && dp_answer_tone_detected()) {
        x_status.ud_call_setup = 7;
        // DP_CONNECTING is the default; a successful V.90 start replaces it within the same tick.
        go(DP_CONNECTING);
        if (dp_vpcm_init()) go(DP_V90);
        else dp_originate_cmd();
        dp_blacklist_record(0);
        return;
    }
    // S46 = 0 turns busy detection off, and a busy call then runs on until S7 ends it.
    if (S[46] != 0 && dp_busy_tone_detected()) {
        dp_blacklist_record(1);
        hang_up(CALL_BUSY);
        return;
    }
    if (dp_s7_passed()) {
        x_status.termination = 2;
        dp_v8_orig_no_ans_msg();
        dp_blacklist_record(dp_ringback_cycles != 0 ? 3 : 1);
        hang_up(CALL_NO_CARRIER);
        return;
    }
    // S38 = 250 tries V.8bis without waiting for the tones. If the attempt does not start, the
    // detectors are set going again, as the call still depends on them.
    if (v8bis_datacall_dualtones_detect() || S[38] == 250) {
        if (dp_v8bis_originate()) {
            go(DP_V8BIS_ORIGINATE);
            return;
        }
        dp_detect_tones_cmd();
    }
    // Both patterns repeat every 2600 ms. Here 2000 ms of listening follow the 600 ms in
    // calling_tone_pause(); the other branch waits 2600 ms in one piece.
    if (S[56] == 8 && S[35] != 0 && timer1_passed(2000)) {
        dp_calling_tone_cmd();
        stamp_timer1();
        go(DP_CALLING_TONE_PAUSE);
    } else if (timer1_passed(2600) && S[35] != 0 && calling_tone_allowed()) {
        dp_calling_tone_cmd();
        stamp_timer1();
    }
}

void calling_tone_pause() {
    if (!timer1_passed(600)) return;
    dp_detect_tones_cmd();
    // The listening time in call_progress() counts from this stamp, so it does not include the
    // tone.
    stamp_timer1();
    go(DP_CALL_PROGRESS);
}

// ------------------------------------------------------------ on line

void connecting() {
    // Success is tested before the time limit, so a connection made on the very tick S7 runs out
    // is kept.
    if (dp_dial_connect_success()) {
        x_modem_state = MODEM_ON_LINE;
        dp_timer = dp_timer1 = dp_now();
        dp_to_io(IO_MSG_CONNECT);
        dp_blacklist_record(0);
        go(DP_ON_LINE);
    } else if (dp_s7_passed()) {
        x_status.termination = 3;
        hang_up(CALL_NO_CARRIER);
    }
}

void on_line() {
    // While the carrier is good dp_timer is renewed at each check, which makes the checks 500 ms
    // apart. Once it is lost the stamp stands still, so checks run on each tick and the age shows
    // how long the loss has lasted.
    if (timer_passed(500)) {
        dp_modem_rate();
        if (dp_retrain()) {
            // The remote modem started a retrain.
            dp_disable_workaround();
            ++x_status.remote_retrains;
            dp_bV34WkState = 0;
            dp_count = 1;
            // dp_timer1 starts the stall limit in remote_retrain(). dp_timer is left alone, so the
            // 30 s total there counts from the last good check.
            stamp_timer1();
            dp_to_io(IO_MSG_RETRAIN_START);
            dp_lapm_error_check_init();
            go(DP_REMOTE_RETRAIN);
            return;
        }
        if (dp_carrier_loss()) {
            // Counted from the last good check. With S10 = 14 the carrier may be missing until
            // 1400 ms; with S10 at 5 or less the first failed check ends the call.
            if (timer_passed(S[10] * 100u)) {
                x_status.termination = 1;
                end_call(0x3C, CALL_NO_CARRIER);
                return;
            }
        } else {
            if (S[42] == 1) dp_auto_rate();
            stamp_timer();
        }
    }
    if (S[42] == 1) dp_lapm_auto_rate();
}

void retrain_requested() {
    dp_v34_workaround();
    dp_dsp_status = dp_regread(0x32);
    // retrain_running() takes a clear retrain flag as the end, so the DSP gets 100 ms before that
    // test; an earlier look could mistake a retrain not yet begun for a finished one.
    if (timer_passed(100)) go(DP_RETRAIN_RUNNING);
}

void retrain_running() {
    dp_v34_workaround();
    dp_dsp_status = dp_regread(0x32);
    if (!dp_retrain()) {
        // dp_count tells retrain_done() who started the retrain: 1 for this side, 0 for the remote
        // modem.
        dp_count = 1;
        stamp_timer();
        go(DP_RETRAIN_DONE);
    } else if (timer_passed(30000)) {
        end_call(0x3F, CALL_NO_CARRIER);
    }
}

// Two limits work together. Each change of the DSP start-up state renews the stall timer, but only
// during the first 30 s; after that even a changing state runs out. With the 5000 ms stall limit
// the longest retrain is therefore about 35 s.
void remote_retrain() {
    dp_v34_workaround();
    dp_dsp_status = dp_regread(0x32);
    if (!dp_retrain()) {
        stamp_timer();
        dp_count = 0;
        go(DP_RETRAIN_DONE);
        return;
    }
    std::uint16_t w = dp_read_dsp_ram(dsp_ram::STARTUP_STATE);
    if (w != dp_wDspRetrainState && !timer_passed(30000)) {
        // Still making progress.
        dp_wDspRetrainState = w;
        stamp_timer1();
        return;
    }
    std::uint32_t limit = 5000;
    // Country 25 can only lengthen the stall limit: S10 = 80 gives 8000 ms, while S10 = 30 would
    // give 3000 and so stays at 5000.
    if (country() == 25 && S[10] * 100u > limit) limit = S[10] * 100u;
    if (dp_since(dp_timer1.load()) > limit) end_call(0x3F, CALL_NO_CARRIER);
}

void retrain_done() {
    dp_v34_workaround();
    if (!timer_passed(200)) return;
    // Read, change and write back, so that only bit 0x1000 is cleared and the other option bits
    // survive.
    std::uint16_t option = dp_read_dsp_ram(dsp_ram::V34_OPTION);
    dp_write_dsp_ram(dsp_ram::V34_OPTION, static_cast<std::uint16_t>(option & ~0x1000));
    dp_modem_rate();
    // Only a retrain started on this side reports ONLINE. After a remote one the line rate is
    // refreshed in V.34 mode alone, and both kinds end with the RETRAIN_DONE message.
    if (dp_count != 0) {
        dp_get_line_rate();
        dp_to_io(IO_MSG_ONLINE);
    } else if (V34Mode != 0) {
        dp_get_line_rate();
    }
    dp_to_io(IO_MSG_RETRAIN_DONE);
    go(DP_ON_LINE);
}

// The loop stands once the DSP has shown its carrier for a second. A DSP
// that never shows it ends the test as a call without carrier would, after
// S7 seconds: the DSP goes idle and the line clear reports NO CARRIER.
void analog_loop() {
    if ((dp_read_dsp_ram(dsp_ram::STATUS) & 0x08) == 0) {
        // Renewed on each tick without the carrier bit, so the 1000 ms below must be unbroken.
        stamp_timer();
        if (dp_s7_passed()) {
            dp_modem_idle_cmd();
            x_dial_residual = CALL_NO_CARRIER;
            go(DP_LINE_CLEAR_WAIT);
        }
    } else if (timer_passed(1000)) {
        dp_to_io(IO_MSG_CONNECT);
        go(DP_OFF_HOOK);
    }
}

// ------------------------------------------------------------ hang-up

void line_clear_wait() {
    // If the line is already clear this ends at once; otherwise it gives up waiting after 1001 ms
    // from the stamp set by the state before.
    if (dp_line_connect() && !timer_passed(1001)) return;
    x_modem_state = MODEM_IDLE;
    // DP_HANG_UP has given this command already, but analog_loop() comes here without passing
    // through that state, so it is needed here too.
    dp_onhook_cmd();
    dp_to_io(IO_MSG_CARRIER_LOST);
    dp_56k_idle();
    dp_vpcm_idle();
    go(DP_IDLE_ENTRY);
}

// ------------------------------------------------------------ fax

void fax_call_progress() {
    // Follows call_progress() without the V.8bis and V.90 paths. The cycle is 3500 ms: 500 ms of
    // calling tone, then 3000 ms of listening.
    if (dp_ringback_cycles == 0) dp_ringback_detected();
    if (dp_answer_tone_detected()) {
        x_status.ud_call_setup = 7;
        dp_fax_startup(0);
        dp_blacklist_record(0);
        stamp_timer();
        go(DP_FAX_CONNECTION);
    } else if (S[46] != 0 && dp_busy_tone_detected()) {
        dp_blacklist_record(1);
        hang_up(CALL_BUSY);
    } else if (dp_s7_passed()) {
        dp_blacklist_record(dp_ringback_cycles != 0 ? 3 : 1);
        hang_up(CALL_NO_CARRIER);
    } else if (timer1_passed(3000)) {
        dp_fax_cng_tone_cmd();
        stamp_timer1();
        go(DP_FAX_CALLING_TONE);
    }
}

void fax_modulation_start() {
    if (!timer1_passed(75)) return;
    dp_fax_startup(0);
    x_modem_state = MODEM_ON_LINE;
    x_line_rate = x_fax_rate;
    if (S[55] == 1 || S[55] == 3) x_output(OUT_SPEAKER_OFF);
    // At rate 2 the CONNECT message is held back for 850 ms in its own state; at other rates it
    // goes out now.
    if (x_fax_rate == 2) {
        stamp_timer();
        go(DP_FAX_CONNECT_DELAY);
    } else {
        dp_to_io(IO_MSG_CONNECT);
        go(DP_OFF_HOOK);
    }
}

void fax_connection() {
    // A provisional rate while the connection is pending. On success x_fax_rate or dp_modem_rate()
    // settles the real one. The wait below is 10 s, or 35 s in country 11.
    x_line_rate = 8;
    if (dp_fax_connect_success()) {
        // Rate 2 goes straight to off hook, as fax_data() does not watch for carrier loss at that
        // rate.
        if (x_fax_rate == 2) {
            x_line_rate = x_fax_rate;
            go(DP_OFF_HOOK);
        } else {
            dp_modem_rate();
            go(DP_FAX_DATA);
        }
        x_modem_state = MODEM_ON_LINE;
        dp_to_io(IO_MSG_CONNECT);
    } else if (timer_passed(country() == 11 ? 35000u : 10000u)) {
        // A fax call that never connected hangs up as the call progress
        // does; a modulation asked for during a call leaves it standing.
        if (x_modem_state == MODEM_DIALLING || x_modem_state == MODEM_ANSWERING) {
            hang_up(CALL_NO_CARRIER);
            return;
        }
        x_modem_state = MODEM_ON_LINE;
        x_dial_residual = CALL_NO_CARRIER;
        dp_to_io(IO_MSG_CARRIER_LOST);
        go(DP_OFF_HOOK);
    }
}

void fax_data() {
    if (x_line_rate == 2) {
        stamp_timer1();
        return;
    }
    if (dp_fax_carrier_loss()) {
        // The DSP goes idle but the line is kept: the end of the carrier ends one fax
        // transmission, not the call.
        dp_modem_idle_cmd();
        x_status.ud_termination = 0x3C;
        x_dial_residual = CALL_NO_CARRIER;
        dp_to_io(IO_MSG_FAX_END);
        go(DP_OFF_HOOK);
    }
}

void fax_silence_wait() {
    // In fax state 5 a nonzero detector result restarts the wait, so real silence is required; in
    // other states this is a plain delay.
    if (x_fax_state == 5 && dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) != 0) stamp_timer();
    // ci_timer1 holds a duration in ms here, whereas ci_wait() uses it as a time stamp. The two
    // uses must not overlap.
    if (timer_passed(ci_timer1)) {
        dp_to_at(AT_MSG_OK);
        dp_to_io(IO_MSG_IDLE);
        go(DP_OFF_HOOK);
    }
}

// ---------------------------------------------------- speakerphone, voice

void speakerphone_dialling() {
    // dp_count is the step: 1 waits S175 * 10 ms and takes the line, 2 waits as long again and
    // sends the first tone, and anything else sends further tones. Ticks that are still waiting
    // return early, so the stamp at the end is set only after a step.
    std::uint32_t flash = S[175] * 10u;
    switch (dp_count) {
        case 1:
            if (!timer_passed(flash)) return;
            dp_spkpn_offhook();
            dp_count = 2;
            break;
        case 2:
            if (!timer_passed(flash)) return;
            dp_count = 0;
            dp_vts();
            break;
        default: {
            // S11 plus ten times the 16-bit register: 95 and 7 give 165 ms. Large values are held
            // to 65535, so 95 and 7000 do not give 70095.
            std::uint32_t gap = S[11] + 10u * s_get16(75);
            if (!timer_passed(gap > 0xFFFF ? 0xFFFF : gap)) return;
            dp_vts();
            break;
        }
    }
    stamp_timer();
}

// V.8bis dual tones and the V.8 call indicator heard during a voice call.
void detections() {
    // Both detectors are polled on each call, and if both report, the second decides the state.
    // Callers run on afterwards, so they must not assume the state is unchanged.
    if (v8bis_dualtones_detect()) go(DP_V8BIS_DTE);
    if (dp_v8_tone_detected()) go(DP_VOICE_CI_SETUP);
}

// Returns true once the state has changed, so the caller can stop. The speakerphone is shut down
// before the handset takes over.
bool handset_takes_call() {
    if (!handset_off_hook()) return false;
    dp_stop_fdsp();
    go(DP_HANDSET_TOOK_CALL);
    return true;
}

void speakerphone_on_hook_handset() {
    detections();
    dp_detect_fax_data();
    // The state is compared again because detections() may have moved it on; without the test that
    // transition would be overwritten.
    if (!handset_takes_call() && dp_state == DP_SPEAKERPHONE_HANDSET_ON_HOOK) go(DP_SPEAKERPHONE_CHOOSE_DUPLEX);
}

void speakerphone_running() {
    detections();
    dp_detect_fax_data();
    handset_takes_call();
}

void speakerphone_start() {
    detections();
    // Fax and data detection is limited to calls with a ring counted, and to the first 10 s after
    // dp_timer1.
    if (S[1] > 0 && !timer1_passed(10000)) dp_detect_fax_data();
    if (handset_on_hook()) {
        dp_write_dsp_ram(dsp_ram::HANDSET_CONTROL, 0x40);
        go(DP_SPEAKERPHONE_HANDSET_ON_HOOK);
    }
}

void speakerphone_duplex() {
    detections();
    if (handset_takes_call()) return;
    // Below 2, S31 waits for dp_cancellation() before the switch and keeps looking for fax or data
    // meanwhile. From 2 up the switch is made at once.
    if (S[31] < 2) {
        dp_detect_fax_data();
        if (dp_cancellation()) {
            dp_switch_fdsp();
            go(DP_SPEAKERPHONE_RUNNING);
        }
    } else {
        dp_switch_hdsp();
        go(DP_SPEAKERPHONE_RUNNING);
        if (S[106] == 2) v8bis_init();
    }
}

void handset_took_call() {
    // The handset now holds the line, so the modem lets go of it. DP_HANDSET_CALL then only waits
    // for the handset to be put down.
    dp_onhook_cmd();
    S[68] = 0;
    x_modem_state = MODEM_OFF_HOOK;
    x_modem_mode = MODE_VOICE;
    go(DP_HANDSET_CALL);
}

void voice_call_progress() {
    // Here a true result is taken as the answer to the call, whereas the data and fax paths use
    // only the cycle count. The time-out gives NO ANSWER instead of NO CARRIER.
    if (dp_ringback_detected()) {
        voice_call_answered();
    } else if (S[46] != 0 && dp_busy_tone_detected()) {
        hang_up(CALL_BUSY);
    } else if (dp_s7_passed()) {
        hang_up(CALL_NO_ANSWER);
    }
}

void voice_on_line() {
    if (dp_tones_detected()) stamp_timer();
    else dp_silence_detected();
    if (handset_off_hook()) go(DP_HANDSET_TOOK_CALL);
}

// ------------------------------------------------------------ V.8, V.8bis

void handset_idle_data() {
    x_modem_state = MODEM_OFF_HOOK;
    dp_dialing_status = 1;
    // S106 picks the watch: 0 listens for V.8 tones, 2 leaves V.8bis to the computer, and other
    // values let the modem try V.8bis itself, with the plain watch as fallback.
    if (S[106] == 0) {
        dp_detect_v8_tones_cmd();
        go(DP_HANDSET_WATCH);
    } else if (S[106] == 2) {
        v8bis_init();
        go(DP_V8BIS_DTE);
    } else {
        go(dp_v8bis_voice_answer() ? DP_V8BIS_VOICE_ANSWER : DP_HANDSET_WATCH);
    }
    // Stays 1 while the handset is up; handset_back_on_hook() clears it.
    S[116] = 1;
}

// Undoes handset_idle_data(). After a true result the caller must return at once, or it could
// overwrite the move to idle.
bool handset_back_on_hook() {
    if (!handset_on_hook()) return false;
    S[116] = 0;
    dp_onhook_cmd();
    x_modem_state = MODEM_IDLE;
    go(DP_IDLE_ENTRY);
    return true;
}

void handset_watch() {
    if (handset_back_on_hook()) return;
    if (S[106] == 0) {
        if (dp_v8_tone_detected()) go(DP_CI_ANSWER_SETUP);
    } else if (S[106] == 2) {
        v8bis_reset();
        go(DP_V8BIS_DTE);
    } else if (dp_v8bis_voice_answer()) {
        go(DP_V8BIS_VOICE_ANSWER);
    }
}

void ci_watch() {
    if (handset_back_on_hook()) return;
    if (v8_ci_sequence_detected()) {
        // Each V.8 call indicator sequence counts as a ring, so S0 = 2 answers on the second one.
        ++S[1];
        if (S[0] != 0 && S[1] >= S[0]) {
            x_modem_state = MODEM_ANSWERING;
            go(DP_ANSWER_OFFHOOK);
        }
    }
}

void ci_wait() {
    // Each sequence renews the stamp, so the message is sent only after 5 s without one. The state
    // is not changed here.
    if (v8_ci_sequence_detected()) ci_timer1 = dp_now();
    else if (dp_since(ci_timer1) >= 5000) dp_to_self(DP_MSG_VOICE_OFFHOOK);
}

// ------------------------------------------------------- line current

void line_current_watch() {
    if (country() == 20) {
        // Country 20 needs the energy at 0x400 or more for 50 ms without a break before the offset
        // is written; a lower reading starts the 50 ms again.
        if (dp_read_dsp_ram(dsp_ram::WIDE_ENERGY) >= 0x400) {
            if (timer1_passed(50))
                dp_write_dsp_ram(dsp_ram::LINE_DC_OFFSET, static_cast<std::uint16_t>(S[219] + dp_dc_offset));
        } else {
            stamp_timer1();
        }
    }
    // A count of 0 means the line current has settled, and from then on a zero reading reports off
    // hook. While it is nonzero the count is of consecutive readings above 3.
    if (dp_invalid_count == 0) {
        if (dp_read_dsp_ram(dsp_ram::LINE_CURRENT) == 0) dp_to_self(DP_MSG_OFFHOOK);
    } else {
        if (dp_read_dsp_ram(dsp_ram::LINE_CURRENT) > 3)
            ++dp_invalid_count;
        else dp_invalid_count = 1;
    }
    std::uint16_t age = dp_since(dp_invalid_timer);
    // Starting at 1, five good readings in a row bring the count to 6, about 50 ms at one per
    // tick. The result is accepted only 15 to 100 ms after the watch began.
    if (dp_invalid_count > 5 && age >= 15 && age <= 100) {
        dp_write_dsp_ram(dsp_ram::LINE_HOOK_CONTROL, 0x1000);
        dp_modem_command(0x11, 0, 0);
        dp_invalid_count = 0;
    }
}

}  // namespace

const char* call_state_name(CallState state) {
    // There is no default label, so compilers that warn about unhandled enumerators can point out
    // a state added without a name. Values outside the list give "?".
    switch (state) {
        case DP_NONE: return "none";
        case DP_IDLE_ENTRY: return "idle entry";
        case DP_IDLE: return "idle";
        case DP_RING_VALIDATE: return "ring validate";
        case DP_DIALLING: return "dialling";
        case DP_ANALOG_LOOP: return "analog loop";
        case DP_ANSWER_DELAY: return "answer delay";
        case DP_ANSWER_OFFHOOK: return "answer off hook";
        case DP_LOOK_FOR_CNG: return "look for CNG";
        case DP_CALL_PROGRESS: return "call progress";
        case DP_RETRAIN_REQUESTED: return "retrain requested";
        case DP_RETRAIN_RUNNING: return "retrain running";
        case DP_CONNECTING: return "connecting";
        case DP_ON_LINE: return "on line";
        case DP_DIAL_DONE: return "dial done";
        case DP_RING_PRESENT: return "ring present";
        case DP_BETWEEN_RINGS: return "between rings";
        case DP_CALLING_TONE_PAUSE: return "calling tone pause";
        case DP_OFF_HOOK: return "off hook";
        case DP_OFF_HOOK_LIMITED: return "off hook limited";
        case DP_FAX_CALLING_TONE: return "fax calling tone";
        case DP_FAX_SILENCE_BEFORE_CED: return "fax silence before CED";
        case DP_FAX_CED: return "fax CED";
        case DP_FAX_PAUSE_AFTER_CED: return "fax pause after CED";
        case DP_FAX_CALL_PROGRESS: return "fax call progress";
        case DP_FAX_MODULATION_START: return "fax modulation start";
        case DP_FAX_CONNECTION: return "fax connection";
        case DP_FAX_CONNECT_DELAY: return "fax connect delay";
        case DP_FAX_DATA: return "fax data";
        case DP_FAX_SILENCE_WAIT: return "fax silence wait";
        case DP_HANG_UP: return "hang up";
        case DP_LINE_CLEAR_WAIT: return "line clear wait";
        case DP_SPEAKERPHONE_DIALLING: return "speakerphone dialling";
        case DP_SPEAKERPHONE_HANDSET_ON_HOOK: return "speakerphone handset on hook";
        case DP_SPEAKERPHONE_RUNNING: return "speakerphone running";
        case DP_SPEAKERPHONE_START: return "speakerphone start";
        case DP_SPEAKERPHONE_CHOOSE_DUPLEX: return "speakerphone choose duplex";
        case DP_SPEAKERPHONE_RUNNING_2: return "speakerphone running 2";
        case DP_HANDSET_TOOK_CALL: return "handset took call";
        case DP_HANDSET_CALL: return "handset call";
        case DP_VOICE_CALL_PROGRESS: return "voice call progress";
        case DP_VOICE_ON_LINE: return "voice on line";
        case DP_VOICE_TX_DRAIN: return "voice transmit drain";
        case DP_REMOTE_RETRAIN: return "remote retrain";
        case DP_RETRAIN_DONE: return "retrain done";
        case DP_HANDSET_IDLE_DATA: return "handset idle data";
        case DP_HANDSET_WATCH: return "handset watch";
        case DP_CI_ANSWER_SETUP: return "CI answer setup";
        case DP_CI_WATCH: return "CI watch";
        case DP_VOICE_CI_SETUP: return "voice CI setup";
        case DP_VOICE_CI_WAIT: return "voice CI wait";
        case DP_V8BIS_DTE: return "V.8bis DTE";
        case DP_V8BIS_VOICE_ANSWER: return "V.8bis voice answer";
        case DP_V8BIS_VOICE_ORIGINATE: return "V.8bis voice originate";
        case DP_V8BIS_ANSWER: return "V.8bis answer";
        case DP_V8BIS_ORIGINATE: return "V.8bis originate";
        case DP_K56FLEX: return "K56flex";
        case DP_V90: return "V.90";
        case DP_CAR_WATCH: return "CAR watch";
        case DP_COMMAND_MODE_WATCH: return "command mode watch";
        case DP_COMMAND_MODE_CI: return "command mode CI";
        case DP_LINE_CURRENT_WATCH: return "line current watch";
    }
    return "?";
}

// The number is printed as well, so a state without a name can still be told apart.
std::ostream& operator<<(std::ostream& out, CallState state) {
    return out << call_state_name(state) << " (" << static_cast<std::uint32_t>(state) << ")";
}

void dp_start_line_current_watch() {
    // Lowers the idle offset by four per unit of S220: 5 takes off 20. The cast keeps 16 bits, so
    // an offset of 10 becomes 0xFFF6, which is -10 in two's complement. S220 = 0 leaves the DSP
    // value alone.
    if (S[220] != 0) dp_write_dsp_ram(dsp_ram::LINE_DC_OFFSET, static_cast<std::uint16_t>(dp_dc_offset - 4u * S[220]));
    dp_invalid_timer = dp_now();
    // Starts as not settled; with 0 line_current_watch() would report off hook at the first zero
    // reading.
    dp_invalid_count = 1;
    if (country() == 20) {
        dp_modem_command(0x08, 1, 0);
        stamp_timer1();
    }
    go(DP_LINE_CURRENT_WATCH);
}

// The three calls at the top run on each tick whatever the state. The handlers must return
// quickly, since a wait inside one would hold them up as well.
void dp_periodic_task() {
    x_update_minute_clock();
    dp_led_task();
    ll_brevon_check_eeprom_write();
    switch (dp_state) {
        case DP_IDLE_ENTRY: idle_entry(); break;
        case DP_IDLE: idle(); break;
        case DP_RING_VALIDATE: validate_ring(); break;
        case DP_DIALLING: dialling(); break;
        case DP_ANALOG_LOOP: analog_loop(); break;
        case DP_ANSWER_DELAY: answer_delay(); break;
        case DP_ANSWER_OFFHOOK: answer_offhook(); break;
        case DP_LOOK_FOR_CNG: look_for_cng(); break;
        case DP_CALL_PROGRESS: call_progress(); break;
        case DP_RETRAIN_REQUESTED: retrain_requested(); break;
        case DP_RETRAIN_RUNNING: retrain_running(); break;
        case DP_CONNECTING: connecting(); break;
        case DP_ON_LINE: on_line(); break;
        case DP_DIAL_DONE: dial_done(); break;
        case DP_RING_PRESENT: ring_present_step(); break;
        case DP_BETWEEN_RINGS: between_rings(); break;
        case DP_CALLING_TONE_PAUSE: calling_tone_pause(); break;
        case DP_OFF_HOOK_LIMITED:
            if (dp_s7_passed()) go(DP_HANG_UP);
            break;
        case DP_FAX_CALLING_TONE:
            if (timer1_passed(500)) {
                dp_detect_tones_cmd();
                stamp_timer1();
                go(DP_FAX_CALL_PROGRESS);
            }
            break;
        // The three fax answer steps add up to 4975 ms: 2000 of silence, 2900 of tone and 75 of
        // pause.
        case DP_FAX_SILENCE_BEFORE_CED: after(2000, dp_fax_ced_tone_cmd, DP_FAX_CED); break;
        case DP_FAX_CED: after(2900, dp_modem_idle_cmd, DP_FAX_PAUSE_AFTER_CED); break;
        case DP_FAX_PAUSE_AFTER_CED: after(75, nullptr, DP_FAX_MODULATION_START); break;
        case DP_FAX_CALL_PROGRESS: fax_call_progress(); break;
        case DP_FAX_MODULATION_START: fax_modulation_start(); break;
        case DP_FAX_CONNECTION: fax_connection(); break;
        case DP_FAX_CONNECT_DELAY:
            if (timer_passed(850)) {
                dp_to_io(IO_MSG_CONNECT);
                go(DP_OFF_HOOK);
            }
            break;
        case DP_FAX_DATA: fax_data(); break;
        case DP_FAX_SILENCE_WAIT: fax_silence_wait(); break;
        case DP_HANG_UP:
            dp_onhook_cmd();
            // line_clear_wait() counts its 1001 ms from this stamp, so it must be set in the tick
            // that releases the line.
            stamp_timer();
            go(DP_LINE_CLEAR_WAIT);
            break;
        case DP_LINE_CLEAR_WAIT: line_clear_wait(); break;
        case DP_SPEAKERPHONE_DIALLING: speakerphone_dialling(); break;
        case DP_SPEAKERPHONE_HANDSET_ON_HOOK:
        case DP_SPEAKERPHONE_CHOOSE_DUPLEX:
            if (dp_state == DP_SPEAKERPHONE_CHOOSE_DUPLEX) speakerphone_duplex();
            else speakerphone_on_hook_handset();
            break;
        case DP_SPEAKERPHONE_RUNNING:
        case DP_SPEAKERPHONE_RUNNING_2: speakerphone_running(); break;
        case DP_SPEAKERPHONE_START: speakerphone_start(); break;
        case DP_HANDSET_TOOK_CALL: handset_took_call(); break;
        case DP_HANDSET_CALL:
            if (handset_on_hook()) {
                x_modem_state = MODEM_IDLE;
                go(DP_IDLE_ENTRY);
            }
            break;
        case DP_VOICE_CALL_PROGRESS: voice_call_progress(); break;
        case DP_VOICE_ON_LINE: voice_on_line(); break;
        case DP_VOICE_TX_DRAIN:
            // Waits until the voice buffer is empty before reporting the end, so that the last
            // samples are not cut off.
            if (io_voice_count == 0) dp_to_self(DP_MSG_VOICE_END);
            break;
        case DP_REMOTE_RETRAIN: remote_retrain(); break;
        case DP_RETRAIN_DONE: retrain_done(); break;
        case DP_HANDSET_IDLE_DATA: handset_idle_data(); break;
        case DP_HANDSET_WATCH: handset_watch(); break;
        case DP_CI_ANSWER_SETUP:
            v8_ci_ans_init();
            go(DP_CI_WATCH);
            break;
        case DP_CI_WATCH: ci_watch(); break;
        case DP_VOICE_CI_SETUP:
            dp_stop_fdsp();
            v8_ci_ans_init();
            // Starts the 5 s of ci_wait(), which would otherwise measure from an old value.
            ci_timer1 = dp_now();
            go(DP_VOICE_CI_WAIT);
            break;
        case DP_VOICE_CI_WAIT: ci_wait(); break;
        case DP_V8BIS_DTE: v8bis_dte_control_background(); break;
        case DP_V8BIS_VOICE_ANSWER: dp_v8bis_voice_ans_background(); break;
        case DP_V8BIS_VOICE_ORIGINATE: dp_v8bis_voice_orig_background(); break;
        case DP_V8BIS_ANSWER:
            // Zero means V.8bis ended without taking the call, so the ordinary answer follows.
            if (dp_v8bis_ans_background() == 0) {
                dp_answer_cmd();
                go(DP_CONNECTING);
            }
            break;
        case DP_V8BIS_ORIGINATE:
            if (dp_v8bis_orig_background() == 0) {
                // Call progress needs its tone detectors again after V.8bis. The S7 clock is not
                // restarted here, so the attempt counts against it.
                dp_detect_tones_cmd();
                go(DP_CALL_PROGRESS);
            }
            break;
        case DP_K56FLEX: dp_56k_background(); break;
        case DP_V90: dp_vpcm_background(); break;
        case DP_CAR_WATCH: car_watch(); break;
        case DP_COMMAND_MODE_WATCH:
            if (S[83] == 5) {
                v8_ci_ans_init();
                go(DP_COMMAND_MODE_CI);
            }
            break;
        // The result is dropped: this state only keeps the detector running and makes no
        // transition of its own.
        case DP_COMMAND_MODE_CI: v8_ci_sequence_detected(); break;
        case DP_LINE_CURRENT_WATCH:
            if (x_dsp_vorn3 == 4) line_current_watch();
            break;
        // Off hook has no work per tick, so it lasts until something outside this switch changes
        // the state.
        default: break;
    }
}

}  // namespace modem
