// Two instances of our LAPM on one bit line. The controller's state is
// global, so the answering modem runs in a child process; the two exchange
// each tick's line bits over a socket pair in lock step, each on its own
// virtual clock.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "tests/datalink/dsp_line.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

constexpr int BITS_PER_TICK = 960;  // 96 000 bit/s: LAPM's one frame a tick fills it
constexpr std::size_t BLOCK = 1024 * 1024;
constexpr int MAX_TICKS = 20000;

// One tick's message: the line bits, then whether this end is connected and
// whether it has received everything.
struct Message {
    std::uint8_t bits[BITS_PER_TICK / 8];
    std::uint8_t connected;
    std::uint8_t done;
};

bool exchange(int fd, const Message& out, Message& in) {
    if (write(fd, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) return false;
    std::size_t got = 0;
    while (got < sizeof in) {
        ssize_t n = read(fd, reinterpret_cast<char*>(&in) + got, sizeof in - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

class LapmPair : public datalink::DataLinkTest {
protected:
    // Runs this end of the call; true when it received the other end's
    // block intact.
    bool run_end(int fd, bool originate, double bit_error_rate, double frame_loss) {
        datalink::DspLine line;
        line.attach(*dp);
        line.random.seed(originate ? 11 : 12);
        datalink::ComputerSide computer;
        computer.to_send = datalink::random_bytes(BLOCK, originate ? 1 : 2);
        std::vector<std::uint8_t> expected = datalink::random_bytes(BLOCK, originate ? 2 : 1);
        datalink::BitErrors noise(originate ? 21 : 22);

        x_modem_state = MODEM_ON_LINE;
        x_modem_originate = originate ? 1 : 0;
        x_line_rate = 16;
        S[56] = 6;
        S[57] = 2;  // V.42bis both ways
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);

        bool both_up = false;
        for (int t = 0; t < MAX_TICKS; ++t) {
            tick();
            computer.pump();
            line.tx_frame_loss = both_up ? frame_loss : 0;
            noise.set_rate(both_up ? bit_error_rate : 0);
            Message out{};
            for (int b = 0; b < BITS_PER_TICK; ++b) {
                int bit = noise(line.tx_bit());
                out.bits[b / 8] = static_cast<std::uint8_t>(out.bits[b / 8] | (bit << (b % 8)));
            }
            out.connected = computer.connected ? 1 : 0;
            out.done = computer.received.size() >= expected.size() ? 1 : 0;
            Message in{};
            if (!exchange(fd, out, in)) return false;
            for (int b = 0; b < BITS_PER_TICK; ++b) line.rx_bit((in.bits[b / 8] >> (b % 8)) & 1);
            both_up = out.connected && in.connected;
            if (out.done && in.done) break;
        }
        frames_lost = line.frames_lost;
        frames_bad = line.frames_bad;
        return lapm_state == LAPM_DATA && x_modem_ec == 2 && computer.received == expected;
    }

    int frames_lost = 0;
    int frames_bad = 0;
};

TEST_F(LapmPair, OneMegabyteEachWayWithBitErrorsAndLostFrames) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(sv[0]);
        bool ok = run_end(sv[1], false, 1e-6, 0.005);
        close(sv[1]);
        _exit(ok ? 0 : 1);
    }
    close(sv[1]);
    bool ok = run_end(sv[0], true, 1e-6, 0.005);
    close(sv[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(ok) << "the originator's data";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the answerer's data";
    EXPECT_GT(frames_lost, 0);
    EXPECT_GT(frames_bad, 0);
}

}  // namespace
