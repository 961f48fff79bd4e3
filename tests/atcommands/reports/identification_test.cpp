/*
 * Checks the text that the ATI commands return. The fixture turns echo off, stores a country name
 * from S221 on, and scripts the data-pump task to answer the checksum and version queries. Each
 * test then compares the whole transcript of a line with the expected reply. A test can script a
 * message again to change the answer for the lines that follow.
 */
#include <cstring>
#include <string>

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

const std::string kProduct = "Brevon Nimbrel2 CardBus Modem 56 Vantuo (Revision 1.86.2)";

class Identification : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        S[87] = 0;  // no echo
        std::strcpy(reinterpret_cast<char*>(S + 221), "North America");
        reply(DP_MSG_DSP_CHECKSUM, 0x1234);
        reply(DP_MSG_DSP_VERSION, 1001);
    }
    // The identification-line cases overwrite these three globals, so they go back to fixed values
    // for whichever test runs next.
    void TearDown() override {
        x_dsp_vorn = 1;
        x_dsp_vorn3 = 0;
        brevon_BrevonSubDeviceID = 0;
        rig::ControllerTest::TearDown();
    }

    // The data-pump task answers a u16 at p1.
    void reply(std::uint32_t message, std::uint16_t value) {
        // The value is captured by copy because the lambda runs only when the message is sent,
        // after this function has returned.
        dp->script(message, [value](const rig::Mail& m) {
            *reinterpret_cast<std::uint16_t*>(m.p1) = value;
            return 0u;
        });
    }

    static std::string info(const std::string& text) { return "\r\n" + text + "\r\n"; }
};

// Output builds up along a line: ATII3 prints the product twice before one OK, and ATI11E1 has
// already printed the checksum when its second command fails, so that text stays in front of
// ERROR.
TEST_F(Identification, Commands) {
    const std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
    const struct {
        const char* line;
        std::string expected;
    } cases[] = {
        {"ATI\r", info(kProduct) + ok},
        {"ATI0\r", info(kProduct) + ok},
        {"ATI3\r", info(kProduct) + ok},
        {"ATI1\r", info("1234") + ok},
        {"ATI2\r", ok},
        {"ATI4\r", info("1001") + ok},
        {"ATI6\r", ok},
        {"ATI7I8\r", ok},
        {"ATI9\r", info("North America") + ok},
        {"ATI12\r", info("North America") + ok},
        {"ATI10\r", error},
        {"ATI13\r", error},
        {"ATI99\r", error},
        {"ATI524293\r", error},  // 8 x 65536 + 5: past every number, not I5
        {"ATI917513\r", error},  // 14 x 65536 + 9: not I9
        {"ATI11E1\r", info("1234") + error},  // I1, then the command 1
        {"ATI12I3\r", info("1234") + error},  // I12 not last: I1, then the command 2
        {"ATII3\r", info(kProduct) + info(kProduct) + ok},
    };
    for (const auto& c : cases) EXPECT_EQ(transcript(c.line), escape(c.expected)) << c.line;
    EXPECT_EQ(dp->mails().back().p2, 2u);  // the reply's size
}

// The checksum prints in hex without padding to four digits, the version in decimal. ATI2 prints
// no value, but version 0 turns its OK into ERROR.
TEST_F(Identification, DspValuesFromTheDataPump) {
    reply(DP_MSG_DSP_CHECKSUM, 0x5A);
    EXPECT_EQ(transcript("ATI1\r"), escape(info("5A") + "\r\nOK\r\n"));
    reply(DP_MSG_DSP_VERSION, 0);
    EXPECT_EQ(transcript("ATI2\r"), escape("\r\nERROR\r\n"));
    reply(DP_MSG_DSP_VERSION, 65535);
    EXPECT_EQ(transcript("ATI4\r"), escape(info("65535") + "\r\nOK\r\n"));
}

// An ID whose high byte is zero prints as two hex digits, otherwise as four: 0x00A5 gives A5,
// 0x0123 gives 0123. When vorn is 0 the last field is Ostrin although vorn3 is 3.
TEST_F(Identification, IdentificationLine) {
    const struct {
        std::uint8_t vorn, vorn3;
        std::uint16_t board, vendor, device;
        const char* expected;
    } cases[] = {
        {1, 1, 0x00A5, 0x1234, 0x0100, "5.70ME,1.86.2,19,zidA5,1234,0100,Vorn3"},
        {1, 0, 0x0123, 0x00AB, 0x0005, "5.70ME,1.86.2,19,zid0123,AB,05,Vorn2"},
        {1, 3, 0x0001, 0x1234, 0x0100, "5.70ME,1.86.2,19,zid01,1234,0100,Vorn3M"},
        {1, 4, 0x0001, 0x1234, 0x0100, "5.70ME,1.86.2,19,zid01,1234,0100,Vorn3P"},
        {0, 3, 0x0001, 0x1234, 0x0100, "5.70ME,1.86.2,19,zid01,1234,0100,Ostrin"},
    };
    // 25 is hex 19, the third field of each expected line.
    S[137] = 25;
    for (const auto& c : cases) {
        x_dsp_vorn = c.vorn;
        x_dsp_vorn3 = c.vorn3;
        brevon_BrevonSubDeviceID = c.board;
        s_set16(129, c.vendor);
        s_set16(132, c.device);
        EXPECT_EQ(transcript("ATI5\r"), escape(info(c.expected) + "\r\nOK\r\n")) << c.expected;
    }
}

}  // namespace
