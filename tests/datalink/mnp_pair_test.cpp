// Two instances of our MNP on one bit line, in lock step across two
// processes: HDLC framing with MNP 5, and octet framing without it, each
// with bit errors (and, in HDLC framing, lost frames).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/mnp.h"
#include "tests/datalink/fixture.h"
#include "tests/datalink/lock_step.h"
#include "tests/rig/param_names.h"

using namespace modem;

namespace {

constexpr int MAX_TICKS = 40000;

// Random stretches, runs of one character and text, the same for the same
// seed: every path of MNP 5 in one block.
std::vector<std::uint8_t> mixed_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v;
    const std::string prose = "Error control and compression between two soft modems. ";
    while (v.size() < n) {
        switch (gen() % 3) {
            case 0:
                for (unsigned i = gen() % 400; i > 0; --i) v.push_back(static_cast<std::uint8_t>(gen()));
                break;
            case 1: v.insert(v.end(), gen() % 600, static_cast<std::uint8_t>(gen())); break;
            default: v.insert(v.end(), prose.begin(), prose.end()); break;
        }
    }
    v.resize(n);
    return v;
}

struct Case {
    const char* name;
    std::uint8_t s57;
    std::uint8_t answerer_class;  // service class the answerer offers
    std::size_t block;
    datalink::LockStepFaults faults;
    std::uint32_t ec;
    const char* banner;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MnpPair : public datalink::DataLinkTest, public ::testing::WithParamInterface<Case> {
protected:
    bool run_end(bool originate, int fd) {
        const Case& c = GetParam();
        datalink::LockStepEnd end(originate, c.block, mixed_bytes);
        end.line.attach(*dp);
        x_modem_state = MODEM_ON_LINE;
        x_modem_originate = originate ? 1 : 0;
        x_line_rate = 16;
        S[56] = 4;
        S[57] = c.s57;
        S[121] = 250;
        S[44] = 1;  // the protocol in the CONNECT text
        x_status = {};
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        if (!originate) mnp_framing_mode = c.answerer_class;
        bool ran = end.run(fd, [this] { tick(); }, c.faults, MAX_TICKS);
        frames_lost = end.line.frames_lost;
        frames_bad = end.line.frames_bad;
        EXPECT_EQ(end.computer.banner, c.banner);
        return ran && mnp_state == MNP_DATA && x_modem_ec == c.ec && end.received_all();
    }

    int frames_lost = 0;
    int frames_bad = 0;
};

TEST_P(MnpPair, CarriesDataBothWaysThroughLineErrors) {
    const Case& c = GetParam();
    auto result = datalink::run_lock_step([this](bool originate, int fd) { return run_end(originate, fd); });
    EXPECT_TRUE(result.originator) << "the originator's data";
    EXPECT_TRUE(result.answerer) << "the answerer's data";
    EXPECT_GT(x_status.rx_frame_errors, 0) << "frames were lost and sent again";
    if (c.faults.frame_loss > 0) {
        EXPECT_GT(frames_lost, 0);
        EXPECT_GT(frames_bad, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, MnpPair,
                         ::testing::Values(Case{"HdlcWithMnp5", 3, 3, 256 * 1024, {1e-5, 0.005}, 6,
                                                "\r\nCONNECT 28800 MNP5\r\n"},
                                           Case{"OctetFraming", 0, 2, 64 * 1024, {3e-6, 0}, 5,
                                                "\r\nCONNECT 28800 MNP4\r\n"}),
                         rig::ByName());

}  // namespace
