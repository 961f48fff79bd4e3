// Two instances of our LAPM on one bit line, in lock step across two
// processes.
#include <gtest/gtest.h>

#include <cstdint>

#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "tests/datalink/fixture.h"
#include "tests/datalink/lock_step.h"

using namespace modem;

namespace {

constexpr std::size_t BLOCK = 1024 * 1024;
constexpr int MAX_TICKS = 20000;

class LapmPair : public datalink::DataLinkTest {
protected:
    // Runs this end of the call; true when it received the other end's
    // block intact.
    bool run_end(bool originate, int fd, const datalink::LockStepFaults& faults) {
        datalink::LockStepEnd end(originate, BLOCK, datalink::random_bytes);
        end.line.attach(*dp);
        x_modem_state = MODEM_ON_LINE;
        x_modem_originate = originate ? 1 : 0;
        x_line_rate = 16;
        S[56] = 6;
        S[57] = 2;  // V.42bis both ways
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        bool ran = end.run(fd, [this] { tick(); }, faults, MAX_TICKS);
        frames_lost = end.line.frames_lost;
        frames_bad = end.line.frames_bad;
        return ran && lapm_state == LAPM_DATA && x_modem_ec == 2 && end.received_all();
    }

    int frames_lost = 0;
    int frames_bad = 0;
};

TEST_F(LapmPair, OneMegabyteEachWayWithBitErrorsAndLostFrames) {
    auto result = datalink::run_lock_step([this](bool originate, int fd) {
        return run_end(originate, fd, {1e-6, 0.005});
    });
    EXPECT_TRUE(result.originator) << "the originator's data";
    EXPECT_TRUE(result.answerer) << "the answerer's data";
    EXPECT_GT(frames_lost, 0);
    EXPECT_GT(frames_bad, 0);
}

}  // namespace
