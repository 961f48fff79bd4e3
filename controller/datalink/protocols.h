// The protocol modes the io task enters: V.42 LAPM, MNP, V.80 synchronous
// access, fax class 1 data, voice data and caller-ID reception.
#pragma once

#include <cstdint>

namespace modem {

// Cellular-protocol option byte.
extern std::uint8_t ETC_mode;
// LAPM maximum information field in octets.
extern std::uint8_t lapm_n401;

void v8bis_power_up_init();

// V.42 LAPM.
extern std::uint32_t lapm_state;
inline constexpr std::uint32_t LAPM_DATA = 13;      // lapm_state: data transfer
inline constexpr std::uint32_t LAPM_FINISHED = 17;  // lapm_state: the data pump clears the call
inline constexpr std::uint8_t LAPM_KEEP_STATE = 19;  // lapm_background: keep the current state
inline constexpr std::uint8_t LAPM_FAILED = 18;      // lapm_background: not established
// 1 while the receive queue is backed up and RNR is being sent.
extern std::uint8_t lapm_local_busy;
void lapm_init();
std::uint8_t lapm_background(std::uint8_t new_state);
void lapm_clean_rcv_frame();
void lapm_disconnect();
void lapm_tx_break();
void lapm_reset_timer();

// MNP.
extern std::uint8_t mnp_state;
void mnp_init();
std::uint8_t mnp_background();  // 0 when MNP failed
// MNP's variables to their starting values; runs lapm_init_variables first
// (the frame buffers are shared).
void mnp_init_variables();
// The octet-framing receiver: consumes DCE receive entries; 1 when a complete
// MNP frame stands in lapm_receive_frame.
std::uint8_t mnp_read_octet_from_dce_buf();
void mnp_disconnect();
void mnp_tx_break();

// V.80 synchronous access.
// V.80 options: the eight +ESA bytes, then the u16 +ITF thresholds.
inline constexpr int V80_OPTIONS_SIZE = 12;
extern std::uint8_t V80_Options[V80_OPTIONS_SIZE];
void io_sync_power_up_init();
void io_sync_init();
void io_sync_disconnect();
void io_sync_on_line();
void io_sync_retrain_done(std::uint8_t finished);
void io_sync_background();

// Fax class 1 data.
void io_fax_init(std::uint32_t type);
std::uint8_t io_fax_background();  // 0 when the operation has ended
void io_fax_disconnect();

// Voice data. io_voice_count: octets of the transmit block assembled so far
// (256 = a full block waits for the data pump).
extern std::uint16_t io_voice_count;
void io_voice_init(std::uint32_t type);
std::uint8_t io_voice_background();  // 0 when the phase has ended

// Caller-ID reception.
void io_cid_init();
std::uint8_t io_rx_cid();  // 0 when finished

}  // namespace modem
