// Every global of the controller back to its value at program start, one
// function per source file, so that a test starts on a controller that never
// ran (the test rig calls controller_reset() before each test).
#pragma once

#include <atomic>
#include <cstddef>

namespace modem {

// Zero (or default-construct) a global the way static initialisation left it.
template <class T>
void reset_value(T& object) {
    object = T{};
}
template <class T>
void reset_value(std::atomic<T>& object) {
    object.store(T{});
}
template <class T, std::size_t N>
void reset_value(T (&array)[N]) {
    for (T& element : array) reset_value(element);
}

void at_fax_reset_globals();
void at_task_reset_globals();
void at_v8_reset_globals();
void board_reset_globals();
void country_select_reset_globals();
void diagnostics_reset_globals();
void executive_reset_globals();
void regs_reset_globals();
void async_data_reset_globals();
void caller_id_reset_globals();
void fax_data_reset_globals();
void io_task_reset_globals();
void lapm_reset_globals();
void lapm_frames_reset_globals();
void mnp_reset_globals();
void mnp5_reset_globals();
void mnp_frames_reset_globals();
void rings_reset_globals();
void v16550_reset_globals();
void v42bis_reset_globals();
void v80_reset_globals();
void voice_data_reset_globals();
void blacklist_reset_globals();
void call_progress_reset_globals();
void caller_id_rx_reset_globals();
void connection_reset_globals();
void dialling_reset_globals();
void dp_task_reset_globals();
void dsp_host_port_reset_globals();
void dsp_power_reset_globals();
void extension_handset_reset_globals();
void factory_tests_reset_globals();
void fax_tones_reset_globals();
void speakerphone_reset_globals();
void startup_patches_reset_globals();
void tad_reset_globals();
void tone_player_reset_globals();
void v8_reset_globals();
void v8bis_reset_globals();
void v8bis_dte_reset_globals();
void voice_tones_reset_globals();
void constellation_reset_globals();
void k56flex_reset_globals();
void k56flex_decoder_reset_globals();
void pcm_intake_reset_globals();
void v90_reset_globals();
void v90_decoder_reset_globals();
void trace_reset_globals();

// All of the above.
void controller_reset();

}  // namespace modem
