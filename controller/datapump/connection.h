// Connection control: the options written into the DSP before a call, hook
// switching, originate and answer, the connection test, rate bookkeeping,
// retrains and rate changes, cleardown, loopbacks, the dual-port data modes,
// the start-up patches and the call's diagnostics.
#pragma once

#include <cstdint>

namespace modem {

// 0 when the connection is not V.34, else the DSP's V.34 rate set.
extern std::uint16_t V34Mode;
extern std::uint32_t dp_max_line_rate;
extern std::uint16_t wSymbolRate;
extern std::uint16_t dp_wV34Option;
extern std::uint16_t dp_wV32bisRcvRate;
extern std::uint8_t dp_bFallForward;  // 1 the rate may go up, 2 a fall back was requested
extern std::uint8_t dp_bGoodAuto;
extern std::uint8_t dp_bV34WkState;
// The last two values of the DSP's start-up state word (RAM 0x80).
extern std::uint16_t pre_sptr;
extern std::uint16_t vpcm_sptr;
// The LAPM error watch: credits and the counts seen last.
extern std::uint16_t lapm_counter;
extern std::uint16_t lapm_frames;
extern std::uint16_t lapm_errors;

void dp_update_modem_options();
void dp_update_rate();

// Dual-port data modes (command 0x29).
void dp_async_user_mode();
void dp_async_8bit_mode();
void dp_sync_mode();
void dp_sync_mode_hdlc();
void dp_sync_mode_mark();
void dp_hdlc_mode();
void dp_hdlc_mode_no_crc();
void dp_transmit_level(std::uint16_t level);

// False when a digital line was found (the line is then on hook again).
bool dp_offhook_cmd();
void dp_onhook_cmd();
// A start of the card (pulled and put back, or powered again) has put the
// line on hook: an off-hook that was signalled gets its on-hook signalled.
void dp_start_ends_off_hook();
void dp_originate_cmd();
void dp_answer_cmd();
bool dp_dial_connect_success();
bool dp_init_modem_connection();
void dp_modem_rate();
void dp_get_line_rate();
bool dp_carrier_loss();
bool dp_retrain();
bool dp_line_connect();
bool dp_ring_detected();

void dp_retrain_cmd();
void dp_fast_retrain_cmd();
void dp_rate_change_cmd();
void dp_auto_rate();
void dp_lapm_error_check_init();
// True when the LAPM error count calls for a fall back.
bool dp_lapm_error_check();
void dp_lapm_auto_rate();

void dp_cleardown_cmd();
// DSP idle: command 0x13 and the idle value of DSP RAM 0xF20.
void dp_modem_idle_cmd();
void dp_analog_loopback_cmd();
void dp_rem_digital_loop_cmd();
void dp_v54_terminate_cmd();

void dp_v34_workaround();
void dp_v32_ac_workaround();
void dp_disable_workaround();
void dp_disable_33600();
void dp_copy_CM_JM();

void dp_update_diagnostics();

bool dp_tx_fifo_empty();
void dp_start_transmit();
void dp_56k_speaker_cmd();

}  // namespace modem
