// The data-pump task's messages: DSP start, call-control requests, data
// modes, voice and speakerphone requests, DSP debugging, sleep and wake.
#include "controller/datapump/dp_task.h"
#include "controller/core/reset.h"

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/eeprom.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/blacklist.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/caller_id_rx.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dialling.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_mailbox.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/factory_tests.h"
#include "controller/datapump/fax_tones.h"
#include "controller/datapump/speakerphone.h"
#include "controller/datapump/v8bis.h"
#include "controller/datapump/voice.h"
#include "controller/pcm/k56flex.h"
#include "controller/pcm/v90.h"

namespace modem {

// Carries out the requests other tasks mail to the data pump: dp_task picks a handler by message
// number, and the handler gives the line and DSP commands at once. What has to follow later is
// left behind as a call state in dp_state, mostly with a stamp in dp_timer, while the tick message
// runs dp_periodic_task. The handlers share the mode, modem state and S registers with the rest of
// the firmware, and the dial string, dp_dialing_status and dp_redial with the dialler. Answers go
// back through the buffer p1 points to; the DSP RAM read and write also use the return value. The
// init message sets the variables before it starts the DSP.
CallState dp_state;
// Only the low 16 bits of the clock are kept, and dp_since takes the difference modulo 65 536. A
// stamp of 65 000 read when the low bits show 464 still gives 1000 ms, but a wait beyond 65 535 ms
// needs one of the 32-bit stamps.
std::atomic<std::uint16_t> dp_timer;
std::atomic<std::uint16_t> dp_timer1;
std::uint32_t dp_long_timer;
// The dialler holds a new data or fax call back until 6000 ms after this stamp. It needs all 32
// bits: a 16-bit difference would start from 0 again every 65 536 ms and make a long idle time
// look short.
std::uint32_t dp_idle_timer;
std::uint16_t dp_ocp_timer;
std::uint16_t dp_invalid_timer;
std::uint16_t ci_timer1;
std::uint8_t dp_count;
std::uint8_t dp_threshold;
// Outside the speakerphone the dialler reads it like this: 0 goes off hook and waits for the dial
// tone, 1 goes off hook and starts with the characters, other values go straight to the
// characters. A 3, set by V or by a switch to pulse dialling in the speakerphone, makes the end of
// the string go back to the speakerphone.
std::uint32_t dp_dialing_status;
std::uint8_t dp_calling_tone_disable;
// Set for a repeated number and when a stored number was expanded. The dialler then sends the
// "Dialing..." text once, before its next character, and clears the flag.
std::uint8_t dp_redial;
// Nonzero lets a call skip the dialler's 6 s wait, since after a start there is no earlier call to
// keep away from.
std::uint8_t dp_first_call;
// Outlives the call so that "L" can dial it again. The dialler edits it in place, putting stored
// numbers where S=n stood, and play_tones uses it as its buffer as well, so a pointer into it is
// good only until the next text is copied.
char dp_dial_string[DP_DIAL_STRING_SIZE];
std::uint8_t dp_dlp_active;
std::uint16_t dp_dc_offset;
std::uint8_t dp_dc_offset_flag;
std::uint8_t dp_invalid_count;
std::uint16_t dp_wDspRetrainState;
std::uint8_t DpIdleFillChar;
std::uint8_t dp_tad_downloaded;
std::uint8_t dp_fax_downloaded;
std::uint8_t dp_vt_cntrl;
std::uint8_t dp_fdsp_record;
std::uint8_t dp_dsp_status;
std::uint8_t dp_blacklist_initialized;

// The line-current watch of the board with the second codec variant.
void dp_start_line_current_watch();

namespace {

bool speakerphone() { return x_modem_mode == MODE_SPEAKERPHONE; }
bool voice() { return x_modem_mode == MODE_VOICE; }

std::uint8_t* bytes(std::uintptr_t p) { return reinterpret_cast<std::uint8_t*>(p); }
// Low byte first, whatever the byte order of the processor, and read bytewise so that p may be
// odd: the bytes 0x34 0x12 give 0x1234. put16 is the reverse. Neither checks for null, unlike
// reply_byte.
std::uint16_t get16(std::uintptr_t p) { return static_cast<std::uint16_t>(bytes(p)[0] | (bytes(p)[1] << 8)); }
void put16(std::uintptr_t p, std::uint16_t v) {
    bytes(p)[0] = static_cast<std::uint8_t>(v);
    bytes(p)[1] = static_cast<std::uint8_t>(v >> 8);
}
// A sender that wants no answer may pass 0 for p1.
void reply_byte(std::uintptr_t p, std::uint8_t v) {
    if (p != 0) bytes(p)[0] = v;
}

// Copies a text into the dial string, at most 59 characters and the
// terminator.
void copy_dial_string(std::uintptr_t p) {
    const char* text = reinterpret_cast<const char*>(p);
    int n = 0;
    // A null pointer copies nothing, and the terminator below then leaves an empty dial string
    // instead of the previous number.
    if (text != nullptr) {
        while (n < DP_DIAL_STRING_SIZE - 1 && text[n] != '\0') {
            dp_dial_string[n] = text[n];
            ++n;
        }
    }
    dp_dial_string[n] = '\0';
}

// Tells the sender through p1 whether the DSP came up, 1 or 0. The modem state becomes idle in
// both cases; the options are loaded and applied only after a successful start.
void start_dsp(std::uintptr_t p1) {
    // The DSP is given 15 more tries, 100 ms apart at first and 10 ms less
    // each time down to 10 ms.
    const std::uint8_t family = x_dsp_vorn;
    bool started = dp_init_modem_try();
    std::uint16_t wait = 100;
    for (int retry = 0; !started && retry < 15; ++retry) {
        x_sleep(wait);
        // The waits run 100, 90 and so on down to 10, then stay at 10: 550 ms for the first ten
        // and 50 ms for the last five, 600 ms in all besides the tries themselves. Without the
        // test the value would reach 0 and then wrap to 65 526.
        if (wait > 10) wait = static_cast<std::uint16_t>(wait - 10);
        started = dp_init_modem_try();
    }
    if (!started) dp_keep_dsp_family(family);
    if (started) {
        reply_byte(p1, 1);
        // This call overwrites S registers, which is why dp_select_country saves two of them
        // around it. The stored options therefore have to be loaded after it, and
        // dp_update_modem_options comes last to work from the final values.
        x_init_modem_options();
        ll_load_modem_options();
        x_output(OUT_INIT);
        dp_update_modem_options();
    } else {
        reply_byte(p1, 0);
    }
    x_modem_state = MODEM_IDLE;
}

void reset() {
    // While dp_sleep is set, the speakerphone stop and the on-hook command are both left out.
    if (dp_sleep.load() == 0) {
        if (speakerphone()) dp_stop_fdsp();
        dp_onhook_cmd();
    }
    dp_deinit_modem();
    x_modem_mode = MODE_DATA;
    x_fax_state = 0;
    dp_state = DP_OFF_HOOK;
}

// Only prepares the call; dp_dial walks the string afterwards, one step per call. dp_dial_reset is
// needed for every new string, or the dialler would keep its old position and skip its one-time
// preparation. dp_dialing_status is left as it is, so it still decides whether the line must be
// taken off hook.
void dial(std::uintptr_t p1) {
    dp_state = DP_DIALLING;
    dp_dial_reset();
    x_modem_state = MODEM_DIALLING;
    x_modem_originate = 1;
    const char* text = reinterpret_cast<const char*>(p1);
    // Only the exact text "L" repeats the last number; "L1" is copied as a new string. With
    // nothing stored, "L" leaves dp_redial alone and the empty string is dialled.
    if (text != nullptr && text[0] == 'L' && text[1] == '\0') {
        if (dp_dial_string[0] != '\0') dp_redial = 1;
    } else {
        copy_dial_string(p1);
    }
    dp_timer = dp_now();
    dp_to_io(IO_MSG_DIAL_WATCH);
}

void off_hook(std::uintptr_t p1) {
    // A refused off-hook changes the states only when dp_dlp_active is set, and that flag is also
    // the answer. On success p1 is not written at all.
    if (!dp_offhook_cmd()) {
        reply_byte(p1, dp_dlp_active);
        if (dp_dlp_active) {
            x_modem_state = MODEM_IDLE;
            dp_state = DP_IDLE_ENTRY;
        }
        return;
    }
    x_modem_state = MODEM_OFF_HOOK;
    if (voice()) {
        x_modem_state = MODEM_VOICE_ON_LINE;
        dp_start_tad(0);
        // The mode is looked at again because the voice state is right only if it is still voice
        // after dp_start_tad. Otherwise the normal off-hook states below are used.
        if (voice()) {
            dp_state = DP_VOICE_ON_LINE;
            return;
        }
    }
    dp_ocp_timer = dp_now();
    // One of three follow-ups: the line-current watch for DSP variant 4, the limited off-hook
    // state timed by the 32-bit dp_long_timer when S173 is nonzero, or the plain off-hook state.
    if (x_dsp_vorn3 == 4) {
        dp_start_line_current_watch();
    } else if (S[173] != 0) {
        dp_state = DP_OFF_HOOK_LIMITED;
        x_set_current_time(&dp_long_timer);
    } else {
        dp_state = DP_OFF_HOOK;
    }
}

// A failed dial attempt counts in the blacklist when a hang-up interrupts it.
void blacklist_hangup_step() {
    // Both hang-up handlers call this before they change the modem state or the mode. Later the
    // test for MODEM_DIALLING would fail and the attempt would go uncounted, and a speakerphone
    // call would already look like a data call.
    if (S[161] != 0 && !speakerphone() && x_modem_state == MODEM_DIALLING) dp_update_blacklist(dp_dial_string, 1);
}

// The immediate hang-up: it puts the line on hook without a cleardown and goes directly to the
// idle entry, whereas hangup_io may clear down first and waits for the line.
void hangup() {
    dp_56k_idle();
    dp_vpcm_idle();
    blacklist_hangup_step();
    if (speakerphone()) {
        dp_stop_fdsp();
        // With the mode back to data, the voice() test further down is false, so dp_stop_tad does
        // not run for a speakerphone call.
        x_modem_mode = MODE_DATA;
    }
    dp_onhook_cmd();
    if (voice()) {
        dp_stop_tad();
        x_modem_mode = MODE_DATA;
    }
    S[68] = 0;
    x_modem_state = MODEM_IDLE;
    dp_state = DP_IDLE_ENTRY;
    x_fax_state = 0;
}

void hangup_io() {
    blacklist_hangup_step();
    if (speakerphone()) {
        dp_stop_fdsp();
        dp_onhook_cmd();
        x_modem_mode = MODE_DATA;
        x_modem_state = MODEM_IDLE;
        dp_state = DP_IDLE_ENTRY;
    } else {
        // Only an established data connection has a far modem to clear down with, and a nonzero
        // S114 turns that off. In every other case the line is dropped at once. Both ways then go
        // through DP_LINE_CLEAR_WAIT, with CALL_OK as the result to report.
        if (x_modem_state == MODEM_ON_LINE && x_modem_mode == MODE_DATA && S[114] == 0) dp_cleardown_cmd();
        else dp_onhook_cmd();
        dp_state = DP_LINE_CLEAR_WAIT;
        x_dial_residual = CALL_OK;
        dp_timer = dp_now();
    }
    x_fax_state = 0;
}

void v54_end() {
    // The loops end differently: the analog loop and the idle digital loop return the modem to
    // idle, while a remote loop and a digital loop on the line go back to the connection they were
    // started from.
    switch (x_modem_state) {
        case MODEM_ANALOG_LOOP:
        case MODEM_DIGITAL_LOOP_IDLE:
            x_dial_residual = CALL_OK;
            x_modem_state = MODEM_IDLE;
            dp_state = DP_LINE_CLEAR_WAIT;
            dp_modem_idle_cmd();
            break;
        case MODEM_REMOTE_LOOP:
            x_modem_state = MODEM_ON_LINE;
            dp_v54_terminate_cmd();
            break;
        case MODEM_DIGITAL_LOOP_LINE:
            x_modem_state = MODEM_ON_LINE;
            dp_to_io(IO_MSG_ONLINE_COMMAND);
            break;
        default:
            break;
    }
}

void cleardown(std::uint32_t residual) {
    // Unlike hangup_io this does not look at the modem state: S114 alone chooses between a
    // cleardown and dropping the line.
    if (S[114] == 0) dp_cleardown_cmd();
    else dp_onhook_cmd();
    dp_state = DP_LINE_CLEAR_WAIT;
    dp_timer = dp_now();
    x_dial_residual = residual;
    if (residual == CALL_NO_CARRIER) x_status.termination = 1;
}

void ec_retrain() {
    if (dp_state == DP_V90) {
        dp_vpcm_retrain_cmd(0);
    } else if (dp_56k_retrain_cmd(0) == 0 && x_line_rate >= 5 && dp_state == DP_ON_LINE) {
        dp_rate_change_cmd();
    }
}

// Retrain (type 1) or renegotiation (type 2) asked for by the computer.
void retrain(std::uint8_t type) {
    if (dp_state == DP_V90) {
        dp_vpcm_retrain_cmd(type);
    } else if (dp_56k_retrain_cmd(type) == 0) {
        if (type == 1) dp_retrain_cmd();
        else dp_fast_retrain_cmd();
        // Reached only when dp_56k_retrain_cmd returned 0. A V.90 connection, or one where that
        // command returned nonzero, keeps its own state.
        dp_state = DP_RETRAIN_REQUESTED;
    }
    dp_timer = dp_now();
}

void fax_start() {
    // A repeated start at the rate already running is ignored, so that the data phase in progress
    // is not torn down and trained again.
    if (dp_state == DP_FAX_DATA && x_line_rate == x_fax_rate) return;
    // +FRH after a frame that was not the burst's last: the next frame
    // follows its flags at once, so the V.21 receiver keeps running and the
    // connection is reported from its carrier. A restart here would lose
    // the frame it came in the middle of.
    bool receiving = dp_state == DP_OFF_HOOK && x_fax_state == 2 && x_fax_rate == 2 && dp_fax_v21_receiving();
    if (!receiving) {
        dp_modem_idle_cmd();
        dp_fax_startup(0);
    }
    dp_state = DP_FAX_CONNECTION;
    dp_timer = dp_now();
}

void fax_abort() {
    dp_fax_v21_rx = 0;
    dp_state = DP_OFF_HOOK;
    x_fax_state = 0;
    dp_modem_idle_cmd();
    // The clock is read once, so both stamps are equal.
    dp_timer = dp_timer1 = dp_now();
    if (S[51] == 0) UART_cd_on();
    else UART_cd_off();
}

void voice_end() {
    if (speakerphone()) {
        // The speakerphone is started again through its own message, unless a recording is on.
        // dp_to_self sends p2 as 0, so voice_offhook will also give the off-hook command.
        if (dp_fdsp_record == 0) dp_to_self(DP_MSG_VOICE_OFFHOOK);
    } else if (x_modem_state == MODEM_VOICE_ON_LINE) {
        dp_tad_idle();
        dp_state = DP_VOICE_ON_LINE;
    } else {
        dp_stop_tad();
        x_modem_state = MODEM_IDLE;
        dp_state = DP_IDLE_ENTRY;
        x_output(OUT_CODEC_POWER_DOWN);
    }
    dp_vt_cntrl = 0;
}

// The answering-machine starts: control byte, modem state, call state.
void tad_mode(std::uint32_t message) {
    struct TadStart {
        std::uint32_t message;
        std::uint8_t ctl;
        std::uint32_t modem_state;
        CallState state;
        bool stamp;
    };
    // The control byte does not identify a row: 0x40 belongs to 56, 71 and 73, and 56 leads to
    // another modem state than the other two. That is why the search goes by message number. A new
    // row also needs its case label in dp_task, or it is never reached.
    static constexpr TadStart kStarts[] = {
        {53, 0x10, MODEM_TAD_LOCAL, DP_OFF_HOOK, false},          {54, 0x20, MODEM_TAD_LOCAL, DP_OFF_HOOK, false},
        {55, 0x30, MODEM_TAD, DP_OFF_HOOK, false},                {56, 0x40, MODEM_TAD, DP_OFF_HOOK, false},
        {58, 0xA0, MODEM_VOICE_ON_LINE, DP_VOICE_ON_LINE, true},  {59, 0xC0, MODEM_VOICE_ON_LINE, DP_VOICE_ON_LINE, false},
        {60, 0xE0, MODEM_VOICE_ON_LINE, DP_VOICE_ON_LINE, false}, {61, 0xF0, MODEM_VOICE_ON_LINE, DP_VOICE_ON_LINE, true},
        {62, 0x50, MODEM_TAD, DP_OFF_HOOK, false},                {63, 0x80, MODEM_VOICE_ON_LINE, DP_VOICE_ON_LINE, true},
        {71, 0x40, MODEM_VOICE_ON_LINE, DP_VOICE_ON_LINE, true},  {72, 0x30, MODEM_VOICE_ON_LINE, DP_VOICE_ON_LINE, true},
        {73, 0x40, MODEM_VOICE_ON_LINE, DP_VOICE_ON_LINE, true},
    };
    for (const TadStart& s : kStarts) {
        if (s.message != message) continue;
        dp_start_tad(s.ctl);
        x_modem_state = s.modem_state;
        dp_state = s.state;
        // Rows without the stamp leave dp_timer at its old value.
        if (s.stamp) dp_timer = dp_now();
        return;
    }
}

void fclass() {
    if (speakerphone()) {
        dp_stop_fdsp();
        dp_state = DP_OFF_HOOK;
    } else if (voice()) {
        dp_stop_tad();
        // For any other modem state, such as MODEM_TAD_LOCAL, dp_state stays as it was.
        if (x_modem_state == MODEM_TAD || x_modem_state == MODEM_VOICE_ON_LINE) dp_state = DP_OFF_HOOK;
    }
    // A ringing state is kept, so a class change while a call comes in does not lose the ring.
    if (x_modem_state != MODEM_RINGING) x_modem_state = MODEM_IDLE;
    x_output(OUT_CODEC_POWER_DOWN);
}

// p1, when given, receives 1 when the line refused the off-hook (a digital
// line).
void voice_offhook(std::uintptr_t p1, std::uintptr_t p2) {
    dp_stop_tad();
    dp_timer1 = dp_now();
    // A p2 of 1 means the line is already held. The dialler sends it at the end of a string that
    // had left the speakerphone; a second off-hook is then skipped.
    if (p2 != 1 && !dp_offhook_cmd()) {
        reply_byte(p1, 1);
        return;
    }
    S[116] = 1;
    dp_start_hdsp_tone_det();
    dp_state = DP_SPEAKERPHONE_START;
}

void cid_end() {
    dp_cid_disable();
    dp_timer = dp_timer1 = dp_now();
    // Automatic answer needs S0 nonzero, at least S0 rings counted in S1, and no block from DTR.
    // With S0 = 2 the second ring answers; after the first, S1 = 1 sends the call back to ring
    // validation.
    if (S[0] != 0 && S[1] >= S[0] && !UART_dtr_blocked()) {
        x_modem_state = MODEM_ANSWERING;
        dp_state = DP_ANSWER_OFFHOOK;
        UART_ri_off();
    } else {
        dp_state = DP_RING_VALIDATE;
    }
}

void sleep(std::uint8_t ring_wake) {
    dp_state = DP_IDLE;
    dp_count = 0;
    // Cleared before sleeping because wake() tests it: a value left from an earlier ring would
    // keep the machine from going through its idle entry.
    dp_ring_int = 0;
    dp_calling_tone_disable = 0;
    if (ring_wake) dp_enable_ring_int();
    dp_sleep_mode(ring_wake);
}

// The DSP-debugging requests bring a sleeping idle machine back through its
// idle entry.
void wake_idle() {
    if (dp_state == DP_IDLE) dp_state = DP_IDLE_ENTRY;
}

void v8bis_command() {
    // Setup is done once, on the first command of a data-mode off-hook with S106 at 2. In
    // DP_V8BIS_DTE, and in the other cases, the command goes to v8bis_in_cmd_state instead, so a
    // later command does not set up the detection again.
    bool setup = S[106] == 2 && x_modem_mode == MODE_DATA && x_modem_state == MODEM_OFF_HOOK &&
                 dp_state != DP_V8BIS_DTE && dp_state != DP_HANDSET_IDLE_DATA;
    if (setup) {
        v8bis_dte_cmd_tones_detection_setup();
        dp_state = DP_V8BIS_DTE;
    } else {
        v8bis_in_cmd_state();
    }
}

// ------------------------------------------------------ the messages

void init(std::uintptr_t p1) {
    dp_init_variables();
    start_dsp(p1);
    // Runs even when the DSP did not start, since the line's state must be signalled correctly
    // either way.
    dp_start_ends_off_hook();
}

void answer() {
    dp_state = DP_ANSWER_OFFHOOK;
    x_modem_state = MODEM_ANSWERING;
    dp_timer = dp_now();
}

void analog_loop() {
    x_modem_state = MODEM_ANALOG_LOOP;
    dp_state = DP_ANALOG_LOOP;
    dp_timer = dp_now();
    x_set_current_time(&dp_long_timer);
    dp_analog_loopback_cmd();
    dp_async_8bit_mode();
}

void digital_loop() {
    x_modem_state = MODEM_DIGITAL_LOOP_IDLE;
    dp_state = DP_OFF_HOOK;
    dp_to_io(IO_MSG_CONNECT);
}

void digital_loop_online() {
    x_modem_state = MODEM_DIGITAL_LOOP_LINE;
    dp_to_io(IO_MSG_CONNECT);
}

void remote_loop() {
    x_modem_state = MODEM_REMOTE_LOOP;
    dp_rem_digital_loop_cmd();
}

void fax_idle() {
    dp_fax_v21_rx = 0;
    dp_modem_idle_cmd();
    dp_state = DP_FAX_MODULATION_START;
    dp_timer = dp_now();
}

// p1[0]: the silence to wait for, in 10 ms.
void fax_silence(std::uintptr_t p1) {
    dp_fax_v21_rx = 0;
    dp_modem_idle_cmd();
    dp_fax_silence_detect();
    dp_state = DP_FAX_SILENCE_WAIT;
    dp_timer = dp_now();
    // A byte of 20 gives 200 ms. The largest, 255, gives 2550 and fits the 16 bits; a null p1
    // means no silence time.
    ci_timer1 = static_cast<std::uint16_t>((p1 != 0 ? bytes(p1)[0] : 0) * 10u);
}

void play_tones(std::uintptr_t p1) {
    copy_dial_string(p1);
    dp_vts_ptr = dp_dial_string;
    dp_timer = dp_now();
    dp_vts();
}

void speakerphone_gain(std::uintptr_t p1) {
    // The value sits in bytes 2 and 3 of the message buffer, low byte first. p1 must not be null.
    s_set16(62, get16(p1 + 2));
    dp_set_speakerphone_gain();
}

void speakerphone_to_tad() {
    dp_stop_fdsp();
    x_modem_state = MODEM_VOICE_ON_LINE;
    x_modem_mode = MODE_VOICE;
    dp_start_tad(0);
    dp_state = DP_VOICE_ON_LINE;
}

void voice_volume() {
    if (speakerphone()) {
        dp_set_speakerphone_gain();
    } else if (voice()) {
        dp_set_tad_speaker_gain();
        // 0x40 and 0xE0 are the control bytes tad_mode passes for messages 56, 71, 73 and 60. Only
        // with these is the transmitter started again after the new gain.
        if (dp_vt_cntrl == 0x40 || dp_vt_cntrl == 0xE0) dp_start_transmit();
    }
}

void mic_gain() {
    if (speakerphone()) {
        // An S68 of 5 makes the request do nothing in the speakerphone; hangup() sets S68 back to
        // 0.
        if (S[68] != 5) dp_set_spk_mic_gain();
    } else {
        dp_set_tad_mic_gain();
    }
}

void factory_test(std::uintptr_t p1, std::uintptr_t p2) {
    S[89] = 0;
    // The buffer serves both ways: the test gets it as input, and its 16-bit result then replaces
    // bytes 2 and 3, so it must hold at least four bytes. p2 is the test number.
    put16(p1 + 2, dp_test_cmd(static_cast<std::uint16_t>(p2), bytes(p1)));
}

void wake() {
    dp_init_modem();
    // A nonzero dp_ring_int leaves dp_state untouched, so that a ring is not discarded by the idle
    // entry.
    if (dp_ring_int.load() == 0) dp_state = DP_IDLE_ENTRY;
}

void constellation_point(std::uintptr_t p1) {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    dp_read_constellation(&x, &y);
    put16(p1, x);
    put16(p1 + 2, y);
}

// The DSP-debugging requests answer in p1 and wake an idle machine.
// The result is 1 when the DSP did not answer the read.
std::uint32_t ram_read(std::uintptr_t p1) {
    put16(p1 + 2, dp_read_dsp_ram(get16(p1)));
    // Bytes 2 and 3 are filled in even after a failed read, so the sender must check the result
    // before using them. The flag is copied right after the read it belongs to.
    std::uint32_t failed = dp_readram_failed;
    wake_idle();
    return failed;
}

// The result is 1 when the DSP did not take the write.
std::uint32_t ram_write(std::uintptr_t p1) {
    bool taken = dsp_ram_write(get16(p1), get16(p1 + 2));
    wake_idle();
    return taken ? 0 : 1;
}

void dsp_version(std::uintptr_t p1) {
    put16(p1, dp_dsp_version());
    wake_idle();
}

void dsp_checksum(std::uintptr_t p1) {
    put16(p1, dp_dsp_checksum());
    wake_idle();
}

void rate_update() {
    dp_update_rate();
    dp_init_modem_connection();
}

void v8bis_new() {
    dp_state = DP_V8BIS_DTE;
    v8bis_new_cmd();
}

void voice_stop() {
    // Posted as mail to this task rather than called, so the stop is handled as a message of its
    // own. In data and fax mode nothing is sent.
    if (speakerphone()) dp_to_self(DP_MSG_HANGUP);
    else if (voice()) dp_to_self(DP_MSG_VOICE_END);
}

void reinit() {
    dp_init_modem();
    dp_enable_ring_int();
}

}  // namespace

void dp_init_variables() {
    x_modem_state = MODEM_IDLE;
    x_dial_residual = CALL_OK;
    dp_state = DP_IDLE_ENTRY;
    dp_calling_tone_disable = 0;
    dp_wDspRetrainState = 0;
    DpIdleFillChar = 0;
    // A repeated init message must not empty the blacklist, so the list is set up only the first
    // time. dp_select_country rebuilds it without this check.
    if (!dp_blacklist_initialized) {
        dp_init_blacklist();
        dp_blacklist_initialized = 1;
    }
    dp_polarity_int = 0;
    dp_init_local_phone_state();
    dp_tad_downloaded = 0;
    dp_fax_downloaded = 0;
    dp_vt_cntrl = 0;
    dp_fdsp_record = 0;
    dp_init_led_task();
    v8bis_power_up_init();
    dp_redial = 0;
    dp_first_call = 1;
}

void dp_init_ring_detect() {
    // A nonzero S187 halves both times and asks for 5 cycles instead of 2. With S150 at 40 the DSP
    // gets 20 and 5 cycles, otherwise 40 and 2; an odd value is rounded down.
    if (S[187] != 0) {
        dp_write_dsp_ram(dsp_ram::RING_ON, static_cast<std::uint16_t>(S[150] / 2));
        dp_write_dsp_ram(dsp_ram::RING_OFF, static_cast<std::uint16_t>(S[151] / 2));
        dp_write_dsp_ram(dsp_ram::RING_CYCLES, 5);
    } else {
        dp_write_dsp_ram(dsp_ram::RING_ON, S[150]);
        dp_write_dsp_ram(dsp_ram::RING_OFF, S[151]);
        dp_write_dsp_ram(dsp_ram::RING_CYCLES, 2);
    }
}

void dp_select_country() {
    x_test_mode_on = 0;
    // S87 and S88 have to survive the reload of the defaults, and they are put back before the
    // save so that the stored options contain them.
    std::uint8_t s87 = S[87];
    std::uint8_t s88 = S[88];
    x_init_modem_options();
    S[87] = s87;
    S[88] = s88;
    ll_save_modem_options();
    x_output(OUT_INIT);
    dp_init_ring_detect();
    dp_to_self(DP_MSG_HANGUP);
    dp_set_faldren_gain();
    dp_init_blacklist();
}

// Returns 0 for everything except a DSP RAM read or write, where 1 reports failure. Unknown
// numbers are ignored. p1 is a buffer address for many messages, and several handlers use it
// without a null check.
std::uint32_t dp_task(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2) {
    switch (message) {
        case DP_MSG_INIT: init(p1); break;
        case DP_MSG_RESET: reset(); break;
        case DP_MSG_TICK: dp_periodic_task(); break;
        case DP_MSG_ASYNC_MODE:
        case DP_MSG_ASYNC_MODE2: dp_async_user_mode(); break;
        case DP_MSG_DIAL: dial(p1); break;
        case DP_MSG_ANSWER: answer(); break;
        case DP_MSG_OFFHOOK: off_hook(p1); break;
        case DP_MSG_HANGUP: hangup(); break;
        case DP_MSG_HANGUP_IO: hangup_io(); break;
        case DP_MSG_V54_END: v54_end(); break;
        case DP_MSG_ANALOG_LOOP: analog_loop(); break;
        case DP_MSG_DIGITAL_LOOP: digital_loop(); break;
        case DP_MSG_DIGITAL_LOOP_ONLINE: digital_loop_online(); break;
        case DP_MSG_REMOTE_LOOP: remote_loop(); break;
        case DP_MSG_SPEAKER: x_output(OUT_SPEAKER_ON); break;
        case DP_MSG_SPEAKER_OFF: x_output(OUT_SPEAKER_OFF); break;
        case DP_MSG_VOLUME_HIGH: x_output(OUT_VOLUME_HIGH); break;
        case DP_MSG_VOLUME_MEDIUM: x_output(OUT_VOLUME_MEDIUM); break;
        case DP_MSG_VOLUME_LOW: x_output(OUT_VOLUME_LOW); break;
        case DP_MSG_CLEARDOWN: cleardown(CALL_OK); break;
        case DP_MSG_CLEARDOWN_NO_CARRIER: cleardown(CALL_NO_CARRIER); break;
        case DP_MSG_EC_RETRAIN: ec_retrain(); break;
        case DP_MSG_FAX_IDLE: fax_idle(); break;
        case DP_MSG_FAX_START: fax_start(); break;
        case DP_MSG_FAX_ABORT: fax_abort(); break;
        case DP_MSG_FAX_SILENCE: fax_silence(p1); break;
        case DP_MSG_VOICE_END:
        case DP_MSG_VOICE_END2: voice_end(); break;
        case 53: case 54: case 55: case 56: case 58: case 59: case 60: case 61: case 62: case 63:
        case 71: case 72: case 73:
            tad_mode(message);
            break;
        case DP_MSG_FCLASS: fclass(); break;
        case DP_MSG_VTS: play_tones(p1); break;
        case DP_MSG_VOICE_OFFHOOK: voice_offhook(p1, p2); break;
        case DP_MSG_SPK_GAIN: speakerphone_gain(p1); break;
        case DP_MSG_MUTE_OFF: dp_mute_fdsp(0); break;
        case DP_MSG_MUTE_ON: dp_mute_fdsp(1); break;
        case DP_MSG_SPK_TO_TAD: speakerphone_to_tad(); break;
        case DP_MSG_VOICE_VOLUME: voice_volume(); break;
        case DP_MSG_MIC_GAIN: mic_gain(); break;
        case DP_MSG_VOICE_LEVEL:
            // The level byte is offset by 0x12: 3 is written as 0x15.
            dp_write_dsp_ram(dsp_ram::VOICE_LEVEL, static_cast<std::uint16_t>(bytes(p1)[0] + 0x12));
            break;
        case DP_MSG_CID_END: cid_end(); break;
        case DP_MSG_TEST: factory_test(p1, p2); break;
        case DP_MSG_SLEEP: sleep(1); break;
        case DP_MSG_RING_WAIT: sleep(0); break;
        case DP_MSG_WAKE: wake(); break;
        // The register number is in byte 0, and the value read goes into byte 1.
        case DP_MSG_REG_READ: bytes(p1)[1] = dp_regread(bytes(p1)[0]); break;
        case DP_MSG_REG_WRITE: dp_regwrite(bytes(p1)[0], bytes(p1)[1]); break;
        case DP_MSG_RAM_READ: return ram_read(p1);
        case DP_MSG_CONSTELLATION: constellation_point(p1); break;
        case DP_MSG_RAM_WRITE: return ram_write(p1);
        case DP_MSG_DSP_VERSION: dsp_version(p1); break;
        case DP_MSG_DSP_CHECKSUM: dsp_checksum(p1); break;
        case DP_MSG_RETRAIN:
            if (x_line_rate >= 5) retrain(1);
            break;
        case DP_MSG_RATE_UPDATE: rate_update(); break;
        case DP_MSG_RENEGOTIATE:
            // Renegotiation needs a line rate code of at least 6, a full retrain only 5, so at
            // exactly 5 just the retrain is carried out.
            if (x_line_rate >= 6) retrain(2);
            break;
        case DP_MSG_SHOW_BLACKLIST: dp_show_blacklist(); break;
        case DP_MSG_START_TX: dp_start_transmit(); break;
        case DP_MSG_ASYNC8_MODE: dp_async_8bit_mode(); break;
        case DP_MSG_SYNC_HDLC_MODE: dp_sync_mode_hdlc(); break;
        case DP_MSG_HDLC_MODE: dp_hdlc_mode(); break;
        case DP_MSG_HDLC_NOCRC_MODE: dp_hdlc_mode_no_crc(); break;
        case DP_MSG_SYNC_MARK_MODE: dp_sync_mode_mark(); break;
        case DP_MSG_V8BIS_NEW: v8bis_new(); break;
        case DP_MSG_V8BIS_RX_RESET: v8bis_rx_reset(); break;
        case DP_MSG_V8BIS_CMD: v8bis_command(); break;
        case DP_MSG_TX_EMPTY: reply_byte(p1, dp_tx_fifo_empty() ? 1 : 0); break;
        case DP_MSG_MAY_SLEEP: reply_byte(p1, dp_blacklist_calls != 0 ? 1 : 0); break;
        case DP_MSG_VOICE_STOP: voice_stop(); break;
        case DP_MSG_REINIT: reinit(); break;
        case DP_MSG_VOICE_TX: reply_byte(p1, dp_dualport_vc_Tx()); break;
        case DP_MSG_VOICE_RX: reply_byte(p1, dp_dualport_vc_Rc()); break;
        case DP_MSG_VOICE_TXRX: reply_byte(p1, dp_dualport_vc_dualplex_Tx_Rx()); break;
        case DP_MSG_SELECT_COUNTRY: dp_select_country(); break;
        default: break;
    }
    return 0;
}

// Every global of this file back to its value at program start.
void dp_task_reset_globals() {
    reset_value(dp_state);
    reset_value(dp_timer);
    reset_value(dp_timer1);
    reset_value(dp_long_timer);
    reset_value(dp_idle_timer);
    reset_value(dp_ocp_timer);
    reset_value(dp_invalid_timer);
    reset_value(ci_timer1);
    reset_value(dp_count);
    reset_value(dp_threshold);
    reset_value(dp_dialing_status);
    reset_value(dp_calling_tone_disable);
    reset_value(dp_redial);
    reset_value(dp_first_call);
    reset_value(dp_dial_string);
    reset_value(dp_dlp_active);
    reset_value(dp_dc_offset);
    reset_value(dp_dc_offset_flag);
    reset_value(dp_invalid_count);
    reset_value(dp_wDspRetrainState);
    reset_value(DpIdleFillChar);
    reset_value(dp_tad_downloaded);
    reset_value(dp_fax_downloaded);
    reset_value(dp_vt_cntrl);
    reset_value(dp_fdsp_record);
    reset_value(dp_dsp_status);
    // With the flag back at 0, the next dp_init_variables sets the blacklist up again.
    reset_value(dp_blacklist_initialized);
}

}  // namespace modem
