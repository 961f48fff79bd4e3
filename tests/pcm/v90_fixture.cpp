/*
 * Puts the globals of the V.90 control into fixed start values before a test and takes the data
 * pump out of V.90 after it. The base fixture is set up first and torn down last, so the steps
 * here run inside its lifetime.
 */
#include "tests/pcm/v90_fixture.h"

#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/v90.h"

namespace v90test {

using namespace modem;

void V90ControlTest::SetUp() {
    DspTest::SetUp();
    unmask_normal();
    io = std::make_unique<rig::MailRecorder>(TASK_IO);
    S[7] = 50;
    S[10] = 14;
    S[131] = 1;
    S[42] = 0;
    x_status = {};
    x_modem_originate = 1;
    x_modem_ec = 1;
    dp_version = 0x50;
    dp_state = DP_V90;
    dp_vpcm_state = VpcmState::IDLE;
    dp_count = 0;
    V34Mode = 0;
    vpcm_sptr = 0;
    vpcm_rptr = 0;
    prev_vpcm_sptr = 0;
    vpcm_retrain_flag = 0;
    good_ff56_count = 0;
    DSP_ER_flag = 0;
    // One clock reading, cut to its low 16 bits, goes into all three timers, so they start level
    // with each other.
    vpcm_timer = dp_timer = dp_timer1 = static_cast<std::uint16_t>(x_current_time());
    DpIdleFillChar = 0xFF;
    io_init_pdm();
}

void V90ControlTest::TearDown() {
    io.reset();
    // The modem tick must not go on running the V.90 control in later tests.
    dp_state = DP_IDLE;
    dp_vpcm_state = VpcmState::IDLE;
    DspTest::TearDown();
}

// ORs into the word already in RAM, so earlier bits stay set: 0x01 and then 0x04 leaves 0x05. It
// cannot clear a bit.
void V90ControlTest::handshake(std::uint16_t bit) {
    card->set_ram(10224, static_cast<std::uint16_t>(card->ram(10224) | bit));
}

}  // namespace v90test
