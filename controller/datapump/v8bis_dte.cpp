// V.8bis under the computer's control: +A8T names a signal and up to two
// messages, the data pump sends them and listens, and every signal or
// message that arrives goes to the computer as +A8R. Also the handset and
// data dual-tone detectors both V.8bis engines use.
#include <new>
#include <ostream>

#include "controller/core/regs.h"
#include "controller/core/reset.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/fax_tones.h"
#include "controller/datapump/speakerphone.h"
#include "controller/datapump/v8.h"
#include "controller/datapump/v8bis.h"

namespace modem {

// Runs V.8bis exchanges for the computer as a state machine that v8bis_dte_control_background
// moves by at most one step per call. v8bis_new_cmd starts the sending path, from tones through
// V.21 frames to listening for the answer, while watch starts the listening path on speakerphone
// mode, a waiting command or a lifted handset. What arrives is collected as hex text in one shared
// record and goes out through report, which then resets the engine. The record lies in the array
// right and the two messages in symbol, so v8bis_power_up_init must run before anything that calls
// rec().
static_assert(sizeof(v8bis_record) <= sizeof right && alignof(v8bis_record) <= alignof(std::uint16_t));
// Both message buffers are cut from symbol, one after the other, so two full slots must fit in the
// dictionary's entry count.
static_assert(2 * V8BIS_MSG_SIZE <= V42BIS_DICT_ENTRIES);

V8bisDteState v8bis_state;
v8bis_record* v8bis_ptr;
std::uint8_t* v8bis_msg1;
std::uint8_t* v8bis_msg2;

namespace {

constexpr std::uint8_t NAK_OCTET = 0xFC;

// There is no null check here: the pointer is null until v8bis_power_up_init. The reset functions
// that test v8bis_ptr do so before they call this.
v8bis_record& rec() { return *v8bis_ptr; }

v8bis_hold data_dtones, fax_dtones, cmd_dtones, ans_tone;
bool fax_armed;

void rx_clear() { v8bis_rx_clear(); }
// The poll itself drives reception: lapm_rx_hdlc_frame has to run first, or the state tested here
// would never move to 1 on its own. Call it before frame_arriving or frame_is_nak, which look at
// the same frame.
bool frame_ready() {
    lapm_rx_hdlc_frame();
    return lapm_receive_frame.state == 1;
}
// A frame is being received: octets wait in the ring, or the receiver has
// taken the first ones of a frame not yet complete.
bool frame_arriving() {
    return io_get_dce_rx_count() != 0 || (lapm_receive_frame.state == 0 && lapm_receive_frame.length != 0);
}
bool frame_is_nak() { return lapm_receive_frame.length == 1 && lapm_receive_frame.octets[0] == NAK_OCTET; }
bool carrier() { return v8bis_carrier(); }
// Only an exchange begun from a lifted handset has voice_call set. On other calls the handset
// state is ignored, so a phone that was never lifted doesn't count as put down.
bool handset_down() { return rec().voice_call != 0 && dp_local_phone_detect() == 0; }
std::uint16_t level() { return S[184]; }

using enum V8bisDteState;

// Restamping tone_timer on every change is what lets after() and the dp_since tests measure from
// the entry to a state. Code that writes v8bis_state directly must set the timer itself if the
// next state reads it.
void to(V8bisDteState state) {
    v8bis_state = state;
    rec().tone_timer = dp_now();
}
// Doesn't wait: it returns false until the time has passed, and the caller tries again at the next
// poll. On success the timer restarts, so one period gives one true.
bool after(std::uint16_t ms) {
    if (dp_since(rec().tone_timer) < ms) return false;
    rec().tone_timer = dp_now();
    return true;
}

// The order matters: v8bis_a8r_msg reads signal, rx_length and rx_text, and v8bis_reset clears the
// first two.
void report() {
    v8bis_a8r_msg();
    v8bis_reset();
}

// The V.21 channel of the DTE engine: HDLC, level S184 - 2.
void v21_startup(bool transmit) {
    // The responding flag swaps the channels, so that each side sends where the other listens: the
    // initiating side sends with 1 and receives with 0, the responding side sends with 2 and
    // receives with 3.
    std::uint8_t value = transmit ? (rec().responding ? 2 : 1) : (rec().responding ? 3 : 0);
    v8bis_v21_start_value(value, true, static_cast<std::uint16_t>(S[184] - 2));
    rec().v21_running = 1;
    x_modem_state = 6;
    rec().rx_length = 0;
}

void msg_xmit(const std::uint8_t* buffer, std::uint8_t count) { v8bis_send_frame(buffer, count, 3); }

// Forgets any partly held tone and makes v8bis_dualtones_detect set up its detector again. The
// matching flag for the data detector, data_armed, is in the record and is cleared separately.
void clear_detectors() {
    data_dtones = fax_dtones = cmd_dtones = ans_tone = v8bis_hold{};
    fax_armed = false;
}

}  // namespace

void v8bis_power_up_init() {
    // Builds a zeroed record in the storage of right without allocating. From here on, a write to
    // right as an array would overwrite the record.
    v8bis_ptr = ::new (static_cast<void*>(right)) v8bis_record{};
    v8bis_msg1 = symbol;
    v8bis_msg2 = symbol + V8BIS_MSG_SIZE;
    S[106] = 1;
    for (std::uint8_t& option : V8bis_Options) option = 0;
    v8bis_state = WATCH;
    clear_detectors();
}

void v8bis_clear_dsp_ram() {
    // The bounds of both ranges are inclusive. The counter has 16 bits, so a last address of 65535
    // would make it wrap and the loop never end.
    for (std::uint16_t a = dsp_ram::V8BIS_DTE_CLEAR_1_FIRST; a <= dsp_ram::V8BIS_DTE_CLEAR_1_LAST; ++a)
        dp_write_dsp_ram(a, 0);
    for (std::uint16_t a = dsp_ram::V8BIS_DTE_CLEAR_2_FIRST; a <= dsp_ram::V8BIS_DTE_CLEAR_2_LAST; ++a)
        dp_write_dsp_ram(a, 0);
}

// A lighter reset than v8bis_app_reset1: it stops timers, detectors and reception but keeps the
// roles, the message counts, voice_call and command_waiting.
void v8bis_init() {
    v8bis_record& r = rec();
    v8bis_state = WATCH;
    r.tone_timer = r.phase_timer = r.ci_timer = 0;
    for (std::uint16_t& t : r.detector_timer) t = 0;
    r.armed = r.data_armed = 0;
    r.rx_length = 0;
    r.rx_text[0] = 0;
    clear_detectors();
    rx_clear();
    dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
}

// Wipes the whole record except the two roles, the last reported signal and the saved mode. The
// message counts become zero, so messages still queued are not sent, and armed becomes zero, so a
// later v8bis_reset ends the exchange instead of listening again.
void v8bis_app_reset1() {
    if (v8bis_ptr == nullptr) return;
    v8bis_record& r = rec();
    std::uint8_t initiating = r.initiating, responding = r.responding, last = r.last_reported;
    std::uint8_t saved = r.saved_mode;
    r = v8bis_record{};
    r.initiating = initiating;
    r.responding = responding;
    r.last_reported = last;
    r.saved_mode = saved;
    v8bis_state = WATCH;
    clear_detectors();
    rx_clear();
    dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
    v8bis_clear_dsp_ram();
    if (S[106] == 1 && S[56] == 10) S[56] = 6;
}

// Also forgets the roles and the last signal, which v8bis_app_reset1 carries over. The null test
// is repeated because the early return in v8bis_app_reset1 leaves only that function.
void v8bis_app_reset() {
    v8bis_app_reset1();
    if (v8bis_ptr == nullptr) return;
    rec().initiating = rec().responding = 0;
    rec().last_reported = 0;
}

// A signal or at least one message means there is something to send, and the engine starts at
// SEND_DUAL_TONE from whatever state it was in. With nothing to send, the command instead ends an
// exchange under way, in a manner that depends on how it began.
void v8bis_new_cmd() {
    v8bis_record& r = rec();
    if (V8bis_Options[0] != 0 || r.msg1_count != 0 || r.msg2_count != 0) {
        if (x_modem_mode == MODE_SPEAKERPHONE) {
            dp_stop_fdsp();
        } else if (r.voice_call) {
            dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
            dp_modem_idle_cmd();
            dp_offhook_cmd();
            x_output(OUT_SPEAKER_OFF);
        }
        x_modem_state = MODEM_OFF_HOOK;
        S[116] = 1;
        to(SEND_DUAL_TONE);
        // While armed is set, v8bis_reset goes back to LISTEN_SETUP rather than closing the
        // exchange, so the engine keeps listening after each report.
        r.armed = 1;
        return;
    }
    if (dp_state != DP_V8BIS_DTE) return;
    x_modem_state = MODEM_OFF_HOOK;
    if (x_modem_mode == MODE_SPEAKERPHONE) {
        dp_to_self(DP_MSG_VOICE_OFFHOOK);
        v8bis_app_reset1();
    } else if (r.voice_call) {
        dp_onhook_cmd();
        S[116] = 0;
        dp_state = DP_IDLE_ENTRY;
        x_modem_state = MODEM_IDLE;
        v8bis_app_reset1();
    } else if (r.command_waiting) {
        v8bis_app_reset1();
        // The reset has just cleared this flag. Setting it again makes watch() load the
        // command-state detectors at the next poll.
        rec().command_waiting = 1;
    }
}

// Can be called before power-up: the frame receiver is cleared in any case and the record only if
// it exists. The collected text and its length stay, as v8bis_a8r_msg calls this before
// v8bis_reset clears the length.
void v8bis_rx_reset() {
    rx_clear();
    if (v8bis_ptr != nullptr) rec().nak_received = 0;
}

// Loads the detector for command state, where the line is watched for the dual tone and an answer
// tone together. V8bis_Options[1] chooses the dual-tone pair through words 2 and 3, and the other
// words are the same for both.
void v8bis_dte_cmd_tones_detection_setup() {
    if (S[106] != 2) return;
    dp_write_dsp_ram(dsp_ram::DETECTOR_OUT, 40);
    bool responding_set = V8bis_Options[1] != 0;
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_2, responding_set ? 3830 : 5931);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_3, responding_set ? 59587 : 62652);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_6, 61296);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF, 9397);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_1, 6924);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_4, 8433);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_5, 10745);
    dp_modem_command(0x08, 7, 0);
    rec().command_waiting = 1;
    rec().armed = 1;
    cmd_dtones = ans_tone = v8bis_hold{};
    // watch() calls to(COMMAND_TONES) right after this, so the state set here lasts only when
    // another caller did the set-up. watch() then does it once more, because command_waiting is
    // set.
    v8bis_state = WATCH;
}

// Only leaves a request: watch() acts on it at the next background poll. The state test keeps it
// from disturbing an exchange already under way.
void v8bis_in_cmd_state() {
    if (x_modem_state == MODEM_OFF_HOOK && v8bis_state == WATCH && dp_state == DP_V8BIS_DTE) rec().command_waiting = 1;
}

// Has two outcomes. With armed clear, and V.8bis owning the data pump, the exchange is over and
// the engine returns to WATCH. Otherwise it drops what was received and goes to LISTEN_SETUP to
// wait for the next signal or message.
void v8bis_reset() {
    v8bis_record& r = rec();
    dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
    if (dp_state == DP_V8BIS_DTE && r.armed == 0) {
        if (x_modem_mode == MODE_SPEAKERPHONE) dp_to_self(DP_MSG_VOICE_OFFHOOK);
        v8bis_app_reset1();
        rec().v21_running = 0;
        return;
    }
    v8bis_state = LISTEN_SETUP;
    r.rx_length = 0;
    r.signal = 0;
    rx_clear();
    if (x_modem_mode == MODE_SPEAKERPHONE) {
        r.tone_timer = r.phase_timer = dp_now();
        // With voice_call clear, await_dual_tone uses the data detector in place of the handset
        // one.
        r.voice_call = 0;
    } else {
        r.tone_timer = r.phase_timer = 0;
        // Makes v8bis_data_dualtones_detect load its coefficients again the next time it runs.
        r.data_armed = 0;
    }
}

// Appends the received frame to the text as hex and returns the new text position. A NAK sets only
// its flag and leaves the position as it was. Octets that no longer fit in the text are dropped
// without notice.
std::uint16_t save_rx_data(std::uint16_t position) {
    v8bis_record& r = rec();
    std::uint16_t n = lapm_receive_frame.length;
    if (frame_is_nak()) {
        r.nak_received = 1;
    } else {
        for (std::uint16_t i = 0; i < n && i < LAPM_MAX_FRAME; ++i) {
            // Each octet needs room for two characters, and the test comes before either buffer is
            // written.
            if (position + 2 > V8BIS_TEXT_SIZE) break;
            std::uint8_t o = lapm_receive_frame.octets[i];
            // Halving the position keeps the raw octets contiguous across the comma between
            // messages. Three octets fill text 0 to 5 and raw 0 to 2; the comma takes position 6,
            // and the next octet at position 7 goes to raw 7 / 2 = 3.
            r.rx_raw[position / 2] = o;
            position = static_cast<std::uint16_t>(position + dp_hex_to_hexascii(r.rx_text + position, o));
        }
    }
    // The frame may be released only now, since its length and octets were read above. Callers
    // that need frame_is_nak must ask before calling this function.
    rx_clear();
    return position;
}

// Sends the line only when S106 is 2, but updates the roles and the last signal in any case.
// Signal 6 with message octets 41 42 gives "+A8R: 6,4142", and without a message "+A8R: 6".
void v8bis_a8r_msg() {
    v8bis_record& r = rec();
    if (S[106] == 2) {
        dp_report_voice_event(0x58);
        // The longest head is 8 fixed characters, the two digits of 10 and a comma, 11 in all. It
        // is sent by length, so there is no terminator.
        char head[12];
        std::uint16_t n = 0;
        for (char c : {static_cast<char>(S[3]), static_cast<char>(S[4]), '+', 'A', '8', 'R', ':', ' '}) head[n++] = c;
        if (r.signal >= 10) {
            head[n++] = '1';
            head[n++] = '0';
        } else {
            head[n++] = static_cast<char>('0' + r.signal);
        }
        if (r.rx_length != 0) head[n++] = ',';
        dp_send_text(head, n);
        if (r.rx_length != 0) dp_send_text(r.rx_text, r.rx_length);
        const char end[] = {static_cast<char>(S[3]), static_cast<char>(S[4])};
        dp_send_text(end, sizeof end);
        dp_report_voice_event(0x2E);
    }
    r.last_reported = r.signal;
    // Unless this side already responds, it counts as the initiating side after a report, which
    // changes the signal set that await_signal asks for next.
    if (r.responding == 0) r.initiating = 1;
    v8bis_rx_reset();
}

// --------------------------------------------------------- tone detectors

std::uint16_t measure_eng(std::uint16_t now, std::uint16_t old) {
    v8bis_record& r = rec();
    std::uint32_t value = now;
    ++r.eng_readings;
    if (r.eng_readings <= 200) value = (value + old) / 2;
    if (value < r.eng_min) r.eng_min = static_cast<std::uint16_t>(value);
    if (value > r.eng_max) r.eng_max = static_cast<std::uint16_t>(value);
    if (r.eng_readings < 200) r.eng_floor = r.eng_min;
    // The limits are renewed at reading 200 and then every 4096 readings. With a minimum of 30 and
    // a maximum of 5000 the spread exceeds 100 to 1, so the floor becomes 300 and the ceiling
    // 2500. With a minimum of 100 they stay at 100 and 5000.
    if (r.eng_readings >= 200 && (r.eng_readings - 200u) % 4096u == 0) {
        if (100u * r.eng_min < r.eng_max) {
            r.eng_floor = static_cast<std::uint16_t>(10u * r.eng_min);
            r.eng_ceiling = static_cast<std::uint16_t>(r.eng_max / 2);
        } else {
            r.eng_floor = r.eng_min;
            r.eng_ceiling = r.eng_max;
        }
        // The extremes restart crossed over, so that new readings pull them apart. The minimum
        // thus never exceeds 4000, and ten times it still fits in 16 bits.
        r.eng_min = 4000;
        r.eng_max = 20;
    }
    std::uint32_t w = 50;
    if (value < r.eng_floor) w = 1;
    else if (value > r.eng_ceiling && value > old) w = 10;
    return static_cast<std::uint16_t>((value * w + std::uint32_t{old} * (100 - w)) / 100);
}

// Starts the handset detector from nothing: the pump is idled and the mode bits cleared before the
// download, and the mode is switched on only when filter and flags are in place. The energy
// statistics must restart here too, as measure_eng relies on these starting limits.
void v8bis_handset_dualtones_detection_setup() {
    v8bis_record& r = rec();
    dp_modem_idle_cmd();
    dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
    dp_download_V8bis();
    for (std::uint16_t i = 0; i < v8bis_iircoef.size(); ++i)
        dp_write_dsp_ram(static_cast<std::uint16_t>(dsp_ram::V8BIS_FILTER + i), v8bis_iircoef[i]);
    dp_write_dsp_ram(dsp_ram::V8BIS_FRAME_LENGTH, 576);
    dp_write_dsp_ram(dsp_ram::V8BIS_RX_READY, 0);
    dp_write_dsp_ram(dsp_ram::V8BIS_RX_ENABLE, 1);
    r.eng_min = 4000;
    r.eng_max = 20;
    r.eng_floor = 0;
    r.eng_ceiling = 0;
    r.eng_readings = 0;
    r.eng_total = 0;
    r.hits = 0;
    dp_write_dsp_ram(dsp_ram::MODE_BITS, 32);
    static constexpr DspRamWord words[] = {{dsp_ram::DETECTOR_OUT, 40},       {dsp_ram::DETECTOR_COEF_4, 8433},
                                           {dsp_ram::DETECTOR_COEF_5, 10745}, {dsp_ram::DETECTOR_COEF, 9397},
                                           {dsp_ram::DETECTOR_COEF_1, 6924},  {dsp_ram::DETECTOR_COEF_2, 58451},
                                           {dsp_ram::DETECTOR_COEF_3, 52014}};
    dp_write_dsp_block(words, sizeof words / sizeof words[0]);
    dp_modem_command(0x08, 6, 0);
    v8_ci_tone_state = 0;
}

// Both tones must stand above the smoothed total energy and lie close together for three results
// in a row. A poll with no new result returns 0 and leaves the run of hits alone.
std::uint8_t v8bis_handset_dualtones_detect() {
    v8bis_record& r = rec();
    if (dp_read_dsp_ram(dsp_ram::V8BIS_RX_READY) == 0) return 0;
    std::uint16_t base = V8bis_Options[1] == 1 ? dsp_ram::V8BIS_ENERGY_RESPONDING : dsp_ram::V8BIS_ENERGY;
    std::uint16_t e1 = dp_read_dsp_ram(base);
    std::uint16_t e2 = dp_read_dsp_ram(static_cast<std::uint16_t>(base + 2));
    std::uint16_t total = dp_read_dsp_ram(static_cast<std::uint16_t>(base + 4));
    r.eng_total = measure_eng(total, r.eng_total);
    // The flag is given back only after all three energies are read, so they belong to one result.
    dp_write_dsp_ram(dsp_ram::V8BIS_RX_READY, 0);
    std::uint32_t noise = r.eng_total != 0 ? r.eng_total : 1;
    std::uint32_t a = e1 / noise, b = e2 / noise;
    std::uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
    // Whole-number ratios are compared. With noise 100, energies of 900 and 300 give 9 and 3, and
    // 9 < 12 passes; 1200 and 300 give 12 and 3 and fail. A tone weaker than the noise gives 0 and
    // fails too.
    if (lo != 0 && hi < 4 * lo) {
        if (++r.hits > 2) {
            r.hits = 0;
            return 1;
        }
    } else {
        r.hits = 0;
    }
    return 0;
}

// Sets up the detector on the first call and afterwards only polls it. Clearing data_armed is the
// way to have the coefficients loaded again, for instance after another detector has used the same
// words.
std::uint8_t v8bis_data_dualtones_detect() {
    v8bis_record& r = rec();
    if (r.data_armed == 0) {
        bool responding_set = V8bis_Options[1] == 1;
        dp_write_dsp_ram(dsp_ram::DETECTOR_OUT, 40);
        dp_write_dsp_ram(dsp_ram::DETECTOR_COEF, responding_set ? 3830 : 5931);
        dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_1, responding_set ? 59587 : 62652);
        dp_modem_command(0x08, 2, 0);
        r.data_armed = 1;
        data_dtones = v8bis_hold{};
    }
    // The low two bits stand for one tone each, so both must be present together, and for 50 ms.
    return data_dtones.held((dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) & 0x03) == 0x03, 50) ? 1 : 0;
}

std::uint8_t v8bis_dualtones_detect() {
    if (S[106] != 2) return 0;
    if (!fax_armed) {
        dp_init_fax_data_detect();
        fax_armed = true;
        fax_dtones = v8bis_hold{};
    }
    return fax_dtones.held(dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) == 192, 150) ? 1 : 0;
}

// --------------------------------------------------------------- the engine

namespace {

// A handset put down during a voice call ends the exchange.
bool ended_by_handset() {
    if (!handset_down()) return false;
    v8bis_reset();
    return true;
}

// The order gives priority: speakerphone mode first, then a waiting command, and a lifted handset
// last. Speakerphone mode skips the dual tone and looks for the single tone at once.
void watch() {
    v8bis_record& r = rec();
    if (x_modem_mode == MODE_SPEAKERPHONE) {
        dp_stop_fdsp();
        to(ARM_SINGLE_TONE);
    } else if (r.command_waiting) {
        v8bis_dte_cmd_tones_detection_setup();
        // Must follow the set-up, which leaves the state at WATCH.
        to(COMMAND_TONES);
    } else if (dp_local_phone_detect() == 1) {
        x_modem_state = MODEM_OFF_HOOK;
        S[116] = 1;
        v8bis_handset_dualtones_detection_setup();
        to(HANDSET_TONES);
        r.voice_call = 1;
    }
}

void handset_tones() {
    if (dp_local_phone_detect() == 0) {
        v8bis_reset();
    } else if (v8bis_handset_dualtones_detect()) {
        dp_write_dsp_ram(dsp_ram::MODE_BITS, 0);
        dp_modem_idle_cmd();
        dp_offhook_cmd();
        x_output(OUT_SPEAKER_OFF);
        to(ARM_SINGLE_TONE);
    } else if (dp_v8_tone_detected()) {
        v8_ci_ans_init();
        rec().ci_timer = dp_now();
        to(CI_WATCH);
    }
}

// Starts both clocks of await_signal: tone_timer for how long one code has lasted, phase_timer for
// the whole search.
void arm_single_tone() {
    v8bis_record& r = rec();
    v8bis_single_tone_detect_setup();
    r.tone_timer = r.phase_timer = dp_now();
    r.signal = 0;
    v8bis_state = AWAIT_SIGNAL;
}

// A code must stay the same for more than 50 ms before it counts, and any change restarts that
// time. The 1000 ms limit runs from arm_single_tone and applies only while no code is present.
// Codes 6 and 10 set a role and go on to receive messages; the others are reported at once.
void await_signal() {
    v8bis_record& r = rec();
    std::uint8_t code = v8bis_single_tone_code(r.initiating != 0);
    if (code != r.signal) {
        r.signal = code;
        r.tone_timer = dp_now();
    }
    if (code == 0) {
        if (dp_since(r.phase_timer) >= 1000) v8bis_reset();
    } else if (dp_since(r.tone_timer) > 50) {
        if (code == 6 || code == 10) {
            (code == 6 ? r.responding : r.initiating) = 1;
            to(RECEIVER_START);
        } else {
            report();
        }
    }
}

void receiver_start() {
    v21_startup(false);
    rec().phase_timer = dp_now();
    to(AWAIT_CARRIER);
}

// The carrier and then the first message each have 3000 ms; without them
// what has come is reported.
bool phase_over() { return dp_since(rec().phase_timer) >= 3000; }

void await_carrier() {
    if (carrier()) {
        dp_hdlc_mode_no_crc();
        // Restarted so that the first message has its own 3000 ms, however late the carrier came.
        rec().phase_timer = dp_now();
        to(AWAIT_MESSAGE);
    } else if (phase_over()) {
        report();
    }
}

void await_message() {
    if (frame_ready()) {
        rec().rx_length = save_rx_data(0);
        to(AWAIT_SECOND_MESSAGE);
    } else if (phase_over()) {
        report();
    }
}

void await_second_message() {
    v8bis_record& r = rec();
    if (frame_ready()) {
        // The comma and the NAK test come before save_rx_data, which clears the frame. If the
        // first frame was a NAK the text is still empty, so the comma stands first and the report
        // shows an empty first message, as in "6,,4142".
        if (!frame_is_nak() && r.rx_length + 1 <= V8BIS_TEXT_SIZE) r.rx_text[r.rx_length++] = ',';
        r.rx_length = save_rx_data(r.rx_length);
        // Waits at least 100 ms for a second message to begin. After that the report goes out once
        // nothing is arriving, and at 1500 ms even if a frame is still incomplete.
        report();
    } else if (dp_since(r.tone_timer) >= 1500 || (dp_since(r.tone_timer) >= 100 && !frame_arriving())) {
        report();
    }
}

void send_dual_tone() {
    if (V8bis_Options[0] == 0) {
        to(CHOOSE_MESSAGES);
    } else {
        v8bis_send_dual_tone(V8bis_Options[0], level());
        to(SEND_SINGLE_TONE);
    }
}

void send_single_tone() {
    // The 400 ms count from send_dual_tone's change of state, so this is how long the dual tone
    // lasts before the single tone replaces it.
    if (!after(400)) return;
    v8bis_send_single_tone(V8bis_Options[0], level());
    to(TONE_PAUSE);
}

void transmitter_start() {
    if (!after(100)) return;
    v21_startup(true);
    to(TRANSMITTER_PAUSE);
}

void send_first() {
    v8bis_record& r = rec();
    msg_xmit(v8bis_msg1, r.msg1_count);
    // x_modem_mode is kept in both cases, so that AWAIT_TX_EMPTY restores
    // the mode this exchange began in.
    r.saved_mode = static_cast<std::uint8_t>(x_modem_mode);
    if (r.msg2_count != 0) {
        to(V8bis_Options[3] == 1 ? LONG_GAP : SHORT_GAP);
    } else {
        x_modem_mode = MODE_FAX;
        to(AWAIT_TX_EMPTY);
    }
}

void send_second() {
    // The second message waits until the first has left the transmit FIFO. The gap state before
    // this only adds time between them.
    if (!io_dce_tx_fifo_empty()) return;
    msg_xmit(v8bis_msg2, rec().msg2_count);
    to(SECOND_SENT);
}

void await_tx_empty() {
    v8bis_record& r = rec();
    if (io_dce_tx_fifo_empty()) {
        x_modem_mode = r.saved_mode;
        to(SETTLE);
    } else if (dp_since(r.tone_timer) >= 10000) {
        v8bis_reset();
    }
}

void settle() {
    if (!after(50)) return;
    // Having sent as anything but the responder, this side listens as the initiator.
    if (rec().responding == 0) rec().initiating = 1;
    to(LISTEN_SETUP);
}

// V8bis_Options[1] decides whether to wait for a dual tone first. Without one, V8bis_Options[2] of
// 1 listens for a bare message. If neither is wanted, v8bis_reset closes the exchange, or returns
// here at each poll while armed is set.
void listen_setup() {
    if (ended_by_handset()) return;
    if (V8bis_Options[1] < V8BIS_NOT_GIVEN) {
        if (rec().voice_call) v8bis_handset_dualtones_detection_setup();
        to(AWAIT_DUAL_TONE);
    } else if (V8bis_Options[2] == 1) {
        v21_startup(false);
        to(AWAIT_MESSAGE_CARRIER);
    } else {
        v8bis_reset();
    }
}

void await_dual_tone() {
    if (ended_by_handset()) return;
    if (rec().voice_call ? v8bis_handset_dualtones_detect() : v8bis_data_dualtones_detect()) to(ARM_SINGLE_TONE);
}

void await_message_carrier() {
    if (ended_by_handset()) return;
    if (carrier()) {
        dp_hdlc_mode_no_crc();
        to(AWAIT_UNTONED_MESSAGE);
    }
}

void await_untoned_message() {
    if (ended_by_handset()) return;
    if (frame_ready()) {
        rec().rx_length = save_rx_data(0);
        to(AWAIT_SECOND_MESSAGE);
    }
}

// Counts CI sequences in S1 as if they were rings and answers when S1 reaches S0; S0 of 0 never
// answers. The 4000 ms run from the last sequence, after which the search for a single tone
// begins.
void ci_watch() {
    v8bis_record& r = rec();
    if (ended_by_handset()) return;
    if (v8_ci_sequence_detected()) {
        ++S[1];
        r.ci_timer = dp_now();
        if (S[0] != 0 && S[1] >= S[0]) {
            x_modem_state = 3;
            dp_state = DP_ANSWER_OFFHOOK;
        }
    } else if (dp_since(r.ci_timer) >= 4000) {
        to(ARM_SINGLE_TONE);
    }
}

void command_tones() {
    v8bis_record& r = rec();
    if (cmd_dtones.held(dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) == 12, 150)) {
        // The hold on the answer tone is evaluated before a8a_reported, so it keeps being polled
        // after the one report. The flag falls with the record in v8bis_app_reset1.
        to(ARM_SINGLE_TONE);
    } else if (ans_tone.held(dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) == 64, 200) && r.a8a_reported == 0) {
        const char text[] = {static_cast<char>(S[3]), static_cast<char>(S[4]), '+', 'A', '8', 'A', ':', ' ', '1',
                             static_cast<char>(S[3]), static_cast<char>(S[4])};
        dp_send_text(text, sizeof text);
        r.a8a_reported = 1;
    }
}

}  // namespace

// Each call does one state's work and returns, and a new state runs at the next call. While S106
// is not 2 the engine stands still in its present state.
void v8bis_dte_control_background() {
    if (S[106] != 2) return;
    switch (v8bis_state) {
        case WATCH: watch(); break;
        case HANDSET_TONES: handset_tones(); break;
        case ARM_SINGLE_TONE: arm_single_tone(); break;
        case AWAIT_SIGNAL: await_signal(); break;
        case RECEIVER_START: receiver_start(); break;
        case AWAIT_CARRIER: await_carrier(); break;
        case AWAIT_MESSAGE: await_message(); break;
        case AWAIT_SECOND_MESSAGE: await_second_message(); break;
        case SEND_DUAL_TONE: send_dual_tone(); break;
        case SEND_SINGLE_TONE: send_single_tone(); break;
        case TONE_PAUSE:
            if (after(100)) to(CHOOSE_MESSAGES);
            break;
        // Only the first count is tested, so a second message is sent only behind a first one. A
        // signal without messages goes straight on to listening.
        case CHOOSE_MESSAGES: to(rec().msg1_count != 0 ? TRANSMITTER_START : SETTLE); break;
        case TRANSMITTER_START: transmitter_start(); break;
        case TRANSMITTER_PAUSE:
            if (after(50)) to(SEND_FIRST);
            break;
        case SEND_FIRST: send_first(); break;
        case SHORT_GAP:
            if (after(100)) to(SEND_SECOND);
            break;
        case LONG_GAP:
            if (after(500)) to(SEND_SECOND);
            break;
        case SEND_SECOND: send_second(); break;
        case SECOND_SENT:
            if (after(500)) to(AWAIT_TX_EMPTY);
            break;
        case AWAIT_TX_EMPTY: await_tx_empty(); break;
        case SETTLE: settle(); break;
        case LISTEN_SETUP: listen_setup(); break;
        case AWAIT_DUAL_TONE: await_dual_tone(); break;
        case AWAIT_MESSAGE_CARRIER: await_message_carrier(); break;
        case AWAIT_UNTONED_MESSAGE: await_untoned_message(); break;
        case CI_WATCH: ci_watch(); break;
        case COMMAND_TONES: command_tones(); break;
        default: break;
    }
}

// There is no default case, so a compiler can warn when a state is added without a name. A value
// outside the enumeration gives "?".
const char* v8bis_dte_state_name(V8bisDteState state) {
    switch (state) {
        case V8bisDteState::WATCH: return "watch";
        case V8bisDteState::HANDSET_TONES: return "handset tones";
        case V8bisDteState::ARM_SINGLE_TONE: return "arm single tone";
        case V8bisDteState::AWAIT_SIGNAL: return "await signal";
        case V8bisDteState::RECEIVER_START: return "receiver start";
        case V8bisDteState::AWAIT_CARRIER: return "await carrier";
        case V8bisDteState::AWAIT_MESSAGE: return "await message";
        case V8bisDteState::AWAIT_SECOND_MESSAGE: return "await second message";
        case V8bisDteState::SEND_DUAL_TONE: return "send dual tone";
        case V8bisDteState::SEND_SINGLE_TONE: return "send single tone";
        case V8bisDteState::TONE_PAUSE: return "tone pause";
        case V8bisDteState::CHOOSE_MESSAGES: return "choose messages";
        case V8bisDteState::TRANSMITTER_START: return "transmitter start";
        case V8bisDteState::TRANSMITTER_PAUSE: return "transmitter pause";
        case V8bisDteState::SEND_FIRST: return "send first";
        case V8bisDteState::SHORT_GAP: return "short gap";
        case V8bisDteState::LONG_GAP: return "long gap";
        case V8bisDteState::SEND_SECOND: return "send second";
        case V8bisDteState::SECOND_SENT: return "second sent";
        case V8bisDteState::AWAIT_TX_EMPTY: return "await transmit empty";
        case V8bisDteState::SETTLE: return "settle";
        case V8bisDteState::LISTEN_SETUP: return "listen setup";
        case V8bisDteState::AWAIT_DUAL_TONE: return "await dual tone";
        case V8bisDteState::AWAIT_MESSAGE_CARRIER: return "await message carrier";
        case V8bisDteState::AWAIT_UNTONED_MESSAGE: return "await untoned message";
        case V8bisDteState::CI_WATCH: return "CI watch";
        case V8bisDteState::COMMAND_TONES: return "command tones";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, V8bisDteState state) {
    return out << v8bis_dte_state_name(state) << " (" << static_cast<std::uint32_t>(state) << ")";
}

// Every global of this file back to its value at program start.
void v8bis_dte_reset_globals() {
    reset_value(data_dtones);
    reset_value(fax_dtones);
    reset_value(cmd_dtones);
    reset_value(ans_tone);
    reset_value(v8bis_state);
    reset_value(v8bis_ptr);
    reset_value(v8bis_msg1);
    reset_value(v8bis_msg2);
    reset_value(fax_armed);
}

}  // namespace modem
