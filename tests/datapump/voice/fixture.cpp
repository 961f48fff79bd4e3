/*
 * Puts the simulated DSP card and the controller's globals into a known voice-mode start before
 * each test, and stands mail recorders in for the io and at tasks, so that tests can read what the
 * controller sends them. Teardown returns the mode to data.
 */
#include "tests/datapump/voice/fixture.h"

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/voice.h"

namespace voicetest {

void VoiceTest::SetUp() {
    using namespace modem;
    DspTest::SetUp();
    io = std::make_unique<rig::MailRecorder>(TASK_IO);
    at = std::make_unique<rig::MailRecorder>(TASK_AT);
    unmask_normal();
    io_init_dce_tx_fifo();
    io_init_dce_rx_fifo();
    x_modem_mode = MODE_VOICE;
    x_modem_state = MODEM_IDLE;
    S[79] = 0xFF;
    S[80] = 0xFF;
    dp_tad_downloaded = 0;
    dp_vt_cntrl = 0;
    dp_state = DP_OFF_HOOK;
    tx_flag = 0;
}

void VoiceTest::TearDown() {
    // The recorders go before the base fixture is torn down.
    at.reset();
    io.reset();
    modem::x_modem_mode = modem::MODE_DATA;
    DspTest::TearDown();
}

void VoiceTest::mask_dual_port() {
    modem::dp_bamil_rd7 = 0xF7;
    modem::dp_regwrite(modem::HPR_INT, 0xF7);
}

std::string VoiceTest::events() {
    std::string text = io->take_text();
    for (char& c : text) {
        if (c == 0x10) c = '^';
    }
    return text;
}

}  // namespace voicetest
