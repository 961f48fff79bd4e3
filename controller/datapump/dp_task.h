// The data-pump task (task 1 of the mailbox): its messages, the call state
// machine run on every tick and the state the two share.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "controller/datapump/board_io.h"

namespace modem {

std::uint32_t dp_task(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2);

// Messages of the data-pump task.
enum : std::uint32_t {
    DP_MSG_INIT = 0,
    DP_MSG_RESET = 1,
    DP_MSG_TICK = 2,
    DP_MSG_ASYNC_MODE = 3,
    DP_MSG_DIAL = 4,
    DP_MSG_ANSWER = 5,
    DP_MSG_OFFHOOK = 6,
    DP_MSG_HANGUP = 7,
    DP_MSG_HANGUP_IO = 9,
    DP_MSG_V54_END = 10,
    DP_MSG_ANALOG_LOOP = 11,
    DP_MSG_DIGITAL_LOOP = 12,
    DP_MSG_DIGITAL_LOOP_ONLINE = 13,
    DP_MSG_REMOTE_LOOP = 14,
    DP_MSG_SPEAKER = 15,
    DP_MSG_SPEAKER_OFF = 16,
    DP_MSG_VOLUME_HIGH = 17,
    DP_MSG_VOLUME_MEDIUM = 18,
    DP_MSG_VOLUME_LOW = 19,
    DP_MSG_CLEARDOWN = 26,
    DP_MSG_CLEARDOWN_NO_CARRIER = 27,
    DP_MSG_EC_RETRAIN = 40,
    DP_MSG_FAX_IDLE = 43,
    DP_MSG_FAX_START = 44,
    DP_MSG_FAX_ABORT = 45,
    DP_MSG_FAX_SILENCE = 46,
    DP_MSG_VOICE_END = 51,
    DP_MSG_VOICE_END2 = 52,
    DP_MSG_FCLASS = 80,
    DP_MSG_VTS = 81,
    DP_MSG_VOICE_OFFHOOK = 82,
    DP_MSG_SPK_GAIN = 84,
    DP_MSG_MUTE_OFF = 85,
    DP_MSG_MUTE_ON = 86,
    DP_MSG_SPK_TO_TAD = 89,
    DP_MSG_VOICE_VOLUME = 90,
    DP_MSG_MIC_GAIN = 91,
    DP_MSG_VOICE_LEVEL = 92,
    DP_MSG_CID_END = 93,
    DP_MSG_TEST = 101,
    DP_MSG_SLEEP = 102,
    DP_MSG_WAKE = 103,
    DP_MSG_REG_READ = 104,
    DP_MSG_REG_WRITE = 105,
    DP_MSG_RAM_READ = 106,
    DP_MSG_CONSTELLATION = 107,
    DP_MSG_RAM_WRITE = 108,
    DP_MSG_DSP_VERSION = 109,
    DP_MSG_DSP_CHECKSUM = 110,
    DP_MSG_RETRAIN = 111,
    DP_MSG_RATE_UPDATE = 112,
    DP_MSG_RENEGOTIATE = 113,
    DP_MSG_SHOW_BLACKLIST = 114,
    DP_MSG_START_TX = 115,
    DP_MSG_ASYNC8_MODE = 117,
    DP_MSG_ASYNC_MODE2 = 118,
    DP_MSG_SYNC_HDLC_MODE = 120,
    DP_MSG_HDLC_MODE = 121,
    DP_MSG_HDLC_NOCRC_MODE = 122,
    DP_MSG_SYNC_MARK_MODE = 125,
    DP_MSG_V8BIS_NEW = 126,
    DP_MSG_V8BIS_RX_RESET = 127,
    DP_MSG_V8BIS_CMD = 128,
    DP_MSG_TX_EMPTY = 131,
    DP_MSG_MAY_SLEEP = 132,
    DP_MSG_VOICE_STOP = 134,
    DP_MSG_REINIT = 135,
    DP_MSG_VOICE_TX = 136,
    DP_MSG_VOICE_RX = 137,
    DP_MSG_VOICE_TXRX = 138,
    DP_MSG_RING_WAIT = 139,
    DP_MSG_SELECT_COUNTRY = 140,
};

// States of the call state machine (dp_state). The numbers are fixed, as
// traces and diagnostics show them; the ones not listed are not used.
enum class CallState : std::uint32_t {
    DP_NONE = 0,  // before the task's first message
    DP_IDLE_ENTRY = 1,
    DP_IDLE = 2,
    DP_RING_VALIDATE = 3,
    DP_DIALLING = 4,
    DP_ANALOG_LOOP = 5,
    DP_ANSWER_DELAY = 6,
    DP_ANSWER_OFFHOOK = 7,
    DP_LOOK_FOR_CNG = 9,
    DP_CALL_PROGRESS = 10,
    DP_RETRAIN_REQUESTED = 11,
    DP_RETRAIN_RUNNING = 12,
    DP_CONNECTING = 13,
    DP_ON_LINE = 15,
    DP_DIAL_DONE = 16,
    DP_RING_PRESENT = 17,
    DP_BETWEEN_RINGS = 18,
    DP_CALLING_TONE_PAUSE = 19,
    DP_OFF_HOOK = 20,
    DP_OFF_HOOK_LIMITED = 21,
    DP_FAX_CALLING_TONE = 23,
    DP_FAX_SILENCE_BEFORE_CED = 24,
    DP_FAX_CED = 25,
    DP_FAX_PAUSE_AFTER_CED = 26,
    DP_FAX_CALL_PROGRESS = 27,
    DP_FAX_MODULATION_START = 28,
    DP_FAX_CONNECTION = 29,
    DP_FAX_CONNECT_DELAY = 30,
    DP_FAX_DATA = 31,
    DP_FAX_SILENCE_WAIT = 32,
    DP_HANG_UP = 33,
    DP_LINE_CLEAR_WAIT = 34,
    DP_SPEAKERPHONE_DIALLING = 35,
    DP_SPEAKERPHONE_HANDSET_ON_HOOK = 36,
    DP_SPEAKERPHONE_RUNNING = 37,
    DP_SPEAKERPHONE_START = 38,
    DP_SPEAKERPHONE_CHOOSE_DUPLEX = 39,
    DP_SPEAKERPHONE_RUNNING_2 = 41,  // as DP_SPEAKERPHONE_RUNNING; nothing enters it
    DP_HANDSET_TOOK_CALL = 42,
    DP_HANDSET_CALL = 43,
    DP_VOICE_CALL_PROGRESS = 44,
    DP_VOICE_ON_LINE = 45,
    DP_VOICE_TX_DRAIN = 46,
    DP_REMOTE_RETRAIN = 50,
    DP_RETRAIN_DONE = 51,
    DP_HANDSET_IDLE_DATA = 53,
    DP_HANDSET_WATCH = 54,
    DP_CI_ANSWER_SETUP = 55,
    DP_CI_WATCH = 56,
    DP_VOICE_CI_SETUP = 57,
    DP_VOICE_CI_WAIT = 58,
    DP_V8BIS_DTE = 59,
    DP_V8BIS_VOICE_ANSWER = 60,
    DP_V8BIS_VOICE_ORIGINATE = 61,
    DP_V8BIS_ANSWER = 62,
    DP_V8BIS_ORIGINATE = 63,
    DP_K56FLEX = 64,
    DP_V90 = 65,
    DP_CAR_WATCH = 66,
    DP_COMMAND_MODE_WATCH = 69,
    DP_COMMAND_MODE_CI = 70,
    DP_LINE_CURRENT_WATCH = 71,
};
using enum CallState;

// The state's name for traces and test failures ("?" for a number no state has).
const char* call_state_name(CallState state);
std::ostream& operator<<(std::ostream& out, CallState state);

// Task state.
extern CallState dp_state;
// Millisecond stamps of the call state machine; the DSP interrupt reads
// dp_timer and stamps dp_timer1.
extern std::atomic<std::uint16_t> dp_timer;
extern std::atomic<std::uint16_t> dp_timer1;
extern std::uint32_t dp_long_timer;  // long time stamp: the S7 waits
// When the modem last went idle, on the long clock: the pause before a new
// dial is timed from it however long the modem stayed idle.
extern std::uint32_t dp_idle_timer;
extern std::uint16_t dp_ocp_timer;
extern std::uint16_t dp_invalid_timer;
extern std::uint16_t ci_timer1;
extern std::uint8_t dp_count;
extern std::uint8_t dp_threshold;
// 0 on hook, 1 the extension handset is off hook, 2 off hook, 3 speakerphone
// hand-over requested.
extern std::uint32_t dp_dialing_status;
extern std::uint8_t dp_calling_tone_disable;
extern std::uint8_t dp_redial;
extern std::uint8_t dp_first_call;
// The dial string of the current call (also the tone string of the voice
// tone command); at most 59 characters and the terminator.
inline constexpr int DP_DIAL_STRING_SIZE = 60;
extern char dp_dial_string[DP_DIAL_STRING_SIZE];
extern std::uint8_t dp_dlp_active;
extern std::uint16_t dp_dc_offset;
extern std::uint8_t dp_dc_offset_flag;
extern std::uint8_t dp_invalid_count;
extern std::uint16_t dp_wDspRetrainState;
extern std::uint8_t DpIdleFillChar;
// Which overlay is in DSP RAM.
extern std::uint8_t dp_tad_downloaded;
extern std::uint8_t dp_fax_downloaded;
extern std::uint8_t dp_vt_cntrl;
extern std::uint8_t dp_fdsp_record;
extern std::uint8_t dp_dsp_status;
extern std::uint8_t dp_blacklist_initialized;

void dp_periodic_task();
void dp_init_variables();
void dp_init_ring_detect();
void dp_select_country();

void dp_init_blacklist();

// Copies the DSP's measurements of the call into x_status.
void dp_update_diagnostics();
// The received V.8bis capability message (length byte first) and the
// provider byte found in it.
inline constexpr int RX_V8BIS_CL_MSG_SIZE = 30;
extern std::uint8_t rx_v8bis_cl_msg[RX_V8BIS_CL_MSG_SIZE];
extern std::uint8_t rx_manuf_id_2nd_byte;

void v8bis_power_up_init();
void v8bis_clear_dsp_ram_from_vcid();

}  // namespace modem
