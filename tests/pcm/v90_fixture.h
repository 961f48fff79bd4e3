// The state a V.90 control test starts from: the controller in the V.90
// data-pump state with V.90 not yet started, an originated call with error
// control, a DSP of the newer generation, the io task's mail recorded, and
// every timer and counter of the V.90 control at rest. The DSP card model
// is the plain one of the data-pump tests; a test that wants the V.90
// personality puts it on the card.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/datapump/dsp_fixture.h"
#include "tests/rig/rig.h"

namespace v90test {

class V90ControlTest : public dsptest::DspTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets handshake bits of DSP RAM 10224, as the DSP does.
    void handshake(std::uint16_t bit);

    std::unique_ptr<rig::MailRecorder> io;
};

}  // namespace v90test
