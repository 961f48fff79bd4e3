/*
 * Each tick runs the controller, pumps the computer, draws the outgoing line bits through the
 * noise, swaps them for the peer's and only then feeds those to the receiver. The swap blocks, so
 * neither end starts its next tick before the peer has sent this one. A fork gives each end its
 * own copy of the controller's globals.
 */
#include "tests/datalink/lock_step.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace datalink {

namespace {

// One tick's message: the line bits, then whether this end is connected and
// whether it has received everything.
struct Message {
    std::uint8_t bits[LOCK_STEP_BITS_PER_TICK / 8];
    std::uint8_t connected;
    std::uint8_t done;
};

bool exchange(int fd, const Message& out, Message& in) {
    if (write(fd, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) return false;
    std::size_t got = 0;
    // A stream socket may deliver a message in pieces, so read until it is whole.
    while (got < sizeof in) {
        ssize_t n = read(fd, reinterpret_cast<char*>(&in) + got, sizeof in - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LockStepEnd::LockStepEnd(bool originate_, std::size_t block,
                         std::vector<std::uint8_t> (*data)(std::size_t, unsigned))
    : originate(originate_), noise(originate_ ? 21 : 22) {
    line.random.seed(originate ? 11 : 12);
    // The seeds cross over: each end generates locally what the peer will send.
    computer.to_send = data(block, originate ? 1 : 2);
    expected = data(block, originate ? 2 : 1);
}

bool LockStepEnd::run(int fd, const std::function<void()>& tick, const LockStepFaults& faults, int max_ticks) {
    bool both_up = false;
    for (int t = 0; t < max_ticks; ++t) {
        tick();
        computer.pump();
        line.tx_frame_loss = both_up ? faults.frame_loss : 0;
        noise.set_rate(both_up ? faults.bit_error_rate : 0);
        Message out{};
        for (int b = 0; b < LOCK_STEP_BITS_PER_TICK; ++b) {
            int bit = noise(line.tx_bit());
            // Bits pack lowest first: bit 10 of the tick lands in byte 1, bit 2.
            out.bits[b / 8] = static_cast<std::uint8_t>(out.bits[b / 8] | (bit << (b % 8)));
        }
        out.connected = computer.connected ? 1 : 0;
        out.done = computer.received.size() >= expected.size() ? 1 : 0;
        Message in{};
        if (!exchange(fd, out, in)) return false;
        for (int b = 0; b < LOCK_STEP_BITS_PER_TICK; ++b) line.rx_bit((in.bits[b / 8] >> (b % 8)) & 1);
        both_up = out.connected && in.connected;
        // Both ends test the same two flags, so they leave on the same tick and neither waits for
        // a message that never comes.
        if (out.done && in.done) break;
    }
    // Running out of ticks also ends here, so true does not mean the data arrived.
    return true;
}

LockStepResult run_lock_step(const std::function<bool(bool originate, int fd)>& end) {
    LockStepResult result;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return result;
    pid_t child = fork();
    if (child < 0) return result;
    if (child == 0) {
        close(sv[0]);
        bool ok = end(false, sv[1]);
        close(sv[1]);
        // _exit keeps the child from running the test program's exit handlers.
        _exit(ok ? 0 : 1);
    }
    close(sv[1]);
    result.originator = end(true, sv[0]);
    close(sv[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.answerer = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace datalink
