/*
 * Runs the reset function of each controller module in turn, so that no state is carried from one
 * test into the next. Each module clears its own globals, and this list only ties them together. A
 * module that gains globals needs its own function, declared in the header and called here;
 * otherwise its old values survive the reset.
 */
#include "controller/core/reset.h"

namespace modem {

void controller_reset() {
    at_fax_reset_globals();
    at_task_reset_globals();
    at_v8_reset_globals();
    board_reset_globals();
    country_select_reset_globals();
    diagnostics_reset_globals();
    executive_reset_globals();
    // Leaves S all zero, without factory defaults, so a test that relies on option values has to
    // run the modem initialisation afterwards.
    regs_reset_globals();
    async_data_reset_globals();
    caller_id_reset_globals();
    fax_data_reset_globals();
    io_task_reset_globals();
    lapm_reset_globals();
    lapm_frames_reset_globals();
    mnp_reset_globals();
    mnp5_reset_globals();
    mnp_frames_reset_globals();
    rings_reset_globals();
    v16550_reset_globals();
    v42bis_reset_globals();
    v80_reset_globals();
    voice_data_reset_globals();
    blacklist_reset_globals();
    call_progress_reset_globals();
    caller_id_rx_reset_globals();
    connection_reset_globals();
    dialling_reset_globals();
    dp_task_reset_globals();
    dsp_host_port_reset_globals();
    dsp_power_reset_globals();
    extension_handset_reset_globals();
    factory_tests_reset_globals();
    fax_tones_reset_globals();
    speakerphone_reset_globals();
    startup_patches_reset_globals();
    tad_reset_globals();
    tone_player_reset_globals();
    v8_reset_globals();
    v8bis_reset_globals();
    v8bis_dte_reset_globals();
    voice_tones_reset_globals();
    constellation_reset_globals();
    k56flex_reset_globals();
    k56flex_decoder_reset_globals();
    pcm_intake_reset_globals();
    v90_reset_globals();
    v90_decoder_reset_globals();
    trace_reset_globals();
}

}  // namespace modem
