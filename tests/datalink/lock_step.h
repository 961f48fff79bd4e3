// Two of our modems on one bit line. The controller's state is global, so the
// answering modem runs in a child process; the two exchange each tick's line
// bits over a socket pair in lock step, each on its own virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tests/datalink/dsp_line.h"

namespace datalink {

inline constexpr int LOCK_STEP_BITS_PER_TICK = 960;  // 96 000 bit/s

struct LockStepFaults {
    double bit_error_rate = 0;
    double frame_loss = 0;  // HDLC frames lost on the way out
};

// One end of the call: its line, its computer and what it should receive.
struct LockStepEnd {
    LockStepEnd(bool originate, std::size_t block, std::vector<std::uint8_t> (*data)(std::size_t, unsigned));

    // Runs ticks until both ends have received everything, at most
    // max_ticks; the faults start once both ends are connected. `tick` runs
    // one controller tick. False when the other end went away.
    bool run(int fd, const std::function<void()>& tick, const LockStepFaults& faults, int max_ticks);
    bool received_all() const { return computer.received == expected; }

    bool originate;
    DspLine line;
    ComputerSide computer;
    BitErrors noise;
    std::vector<std::uint8_t> expected;
};

// Runs `end` in a child process as the answerer and here as the originator,
// each with one end of a socket pair. Returns whether each end reported
// success: {originator, answerer}.
struct LockStepResult {
    bool originator = false;
    bool answerer = false;
};
LockStepResult run_lock_step(const std::function<bool(bool originate, int fd)>& end);

}  // namespace datalink
