// The DSP card model with the voice events and the at task's results
// recorded, in voice mode with every voice event enabled.
#pragma once

#include <memory>
#include <string>

#include "tests/datapump/dsp_fixture.h"
#include "tests/rig/rig.h"

namespace voicetest {

class VoiceTest : public dsptest::DspTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Only the reply interrupt is unmasked: the dual-port interrupt would
    // take the voice octets into the DCE rings.
    void mask_dual_port();
    // The DLE events sent to the computer since the last call, DLE shown
    // as '^'.
    std::string events();

    std::unique_ptr<rig::MailRecorder> io;
    std::unique_ptr<rig::MailRecorder> at;
};

}  // namespace voicetest
