// Connection control against the DSP card model: rate limits, the rate
// bookkeeping at connection, the LAPM error watch and the V.8 octet copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/protocols.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;

class Connection : public dsptest::DspTest {
protected:
    void SetUp() override {
        DspTest::SetUp();
        unmask_normal();
        S[28] = 1;   // V.34 allowed
        S[43] = 1;
        S[56] = 6;
        S[93] = 0x50;
        S[94] = 0x96;
        x_status = {};
        x_modem_originate = 1;
        dp_state = DP_ON_LINE;
    }
};

TEST_F(Connection, RateLimitsBySpeedAutomaticRateAndDteRate) {
    struct Case {
        std::uint8_t s37, s42, s111, s16;
        std::uint32_t line_rate;
        std::uint16_t ram1, ram2, v34_mask, symbol_rate;
    };
    const Case cases[] = {
        {2, 0, 0, 9, 4, 0, 0x80, 0, 0x100},
        {5, 0, 0, 9, 4, 0, 0x02, 0, 0x100},
        {6, 0, 0, 9, 5, 0, 0x01, 0x0001, 0x001},
        {6, 1, 0, 9, 5, 0, 0x01, 0x8001, 0x100},
        {10, 0, 0, 9, 9, 0x8D90, 0xB1, 0x0010, 0x100},
        {10, 1, 0, 9, 9, 0x8FF0, 0xB1, 0x801F, 0x100},
        {13, 0, 0, 9, 12, 0xC990, 0xB1, 0x0080, 0x100},
        {14, 1, 0, 9, 13, 0xFFF0, 0xB1, 0x81FF, 0x100},
        {18, 0, 0, 9, 17, 0xFFF0, 0xB1, 0x1000, 0x100},
        {0, 0, 0, 9, 18, 0xC990, 0xB1, 0x2000, 0x100},
        {0, 1, 0, 9, 18, 0xFFF0, 0xB1, 0xBFFF, 0x100},
        // The DTE rate limits the line rate when S111 is set.
        {10, 0, 1, 4, 4, 0, 0x02, 0, 0x100},
        {0, 1, 1, 9, 12, 0xFFF0, 0xB1, 0x80FF, 0x100},
        {0, 0, 1, 2, 2, 0, 0x20, 0, 0x100},
    };
    for (const Case& c : cases) {
        S[37] = c.s37;
        S[42] = c.s42;
        S[111] = c.s111;
        S[16] = c.s16;
        S[58] = 0;
        dp_update_rate();
        std::string name = "S37=" + std::to_string(c.s37) + " S42=" + std::to_string(c.s42) +
                           " S111=" + std::to_string(c.s111) + " S16=" + std::to_string(c.s16);
        EXPECT_EQ(x_line_rate, c.line_rate) << name;
        EXPECT_EQ(card->ram(1), c.ram1) << name;
        EXPECT_EQ(card->ram(2), c.ram2) << name;
        EXPECT_EQ(card->ram(0x80D), c.v34_mask) << name;
        EXPECT_EQ(card->ram(0x823), c.symbol_rate) << name;
        EXPECT_EQ(card->ram(0x801), 0x217F) << name;
        // Option bit 3 follows RAM 2; the V.34-only mask clears the options.
        std::uint16_t option = c.v34_mask == 1 ? 0 : (c.ram2 != 0 ? 0x9658 : 0x9650);
        EXPECT_EQ(card->ram(0x821), option & ~0x1000) << name;
    }
    // Without S43 the V.32bis limits offer no V.22bis fallback; without S28
    // no V.34 rate at all.
    S[111] = 0;
    S[43] = 0;
    S[37] = 10;
    dp_update_rate();
    EXPECT_EQ(card->ram(2), 0);
    S[28] = 0;
    dp_update_rate();
    EXPECT_EQ(card->ram(0x80D), 0);
    // In analog loopback the 33600 symbol rate is allowed.
    S[28] = 1;
    S[37] = 0;
    S[42] = 0;
    x_modem_state = MODEM_ANALOG_LOOP;
    dp_update_rate();
    EXPECT_EQ(card->ram(0x823), 0x400);
    EXPECT_EQ(card->ram(0x801), 0x21FF);
    EXPECT_EQ(card->ram(0x80D), 0x2800);
}

TEST_F(Connection, HighestV34RateComesFromTheMaskAndStopsAt2400) {
    struct Case {
        std::uint16_t mask;
        std::uint32_t max;
    };
    for (Case c : {Case{0x3FFF, 18}, Case{0x1FFF, 17}, Case{0x0010, 9}, Case{0x0001, 5}, Case{0x0000, 5}}) {
        V34Mode = 0x3FFF;
        card->set_ram(54, 0x0E0E);  // 28800 both ways
        card->set_ram(0x80D, c.mask);
        wSymbolRate = 0x100;
        EXPECT_TRUE(dp_init_modem_connection()) << std::hex << c.mask;
        EXPECT_EQ(dp_max_line_rate, c.max) << std::hex << c.mask;
        EXPECT_EQ(x_line_rate, 16u);
        EXPECT_EQ(x_status.connection, 2);
    }
    // A V.34 connection still at code 2 is not up yet; a non-V.34 one with
    // S85 = 6 never is.
    card->set_ram(54, 0);
    EXPECT_FALSE(dp_init_modem_connection());
    V34Mode = 0;
    S[85] = 6;
    card->present(0x32, 0x46);
    x_line_rate = 8;
    S[42] = 1;
    EXPECT_FALSE(dp_init_modem_connection());
}

TEST_F(Connection, EightLapmErrorsPassOnFullCreditAndTheNinthFallsBack) {
    S[42] = 1;
    V34Mode = 0x3FFF;
    x_line_rate = 16;
    lapm_local_busy = 0;
    dp_lapm_error_check_init();
    card->clear_commands();
    for (int error = 1; error <= 8; ++error) {
        ++x_status.rx_frame_errors;
        dp_lapm_auto_rate();
    }
    EXPECT_EQ(card->command_codes().size(), 0u) << "no rate change yet";
    EXPECT_EQ(dp_state, DP_ON_LINE);
    ++x_status.rx_frame_errors;
    dp_lapm_auto_rate();
    EXPECT_EQ(dp_state, DP_REMOTE_RETRAIN);
    auto codes = card->command_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x0F), 1);
    EXPECT_EQ(card->ram(0x825), 0x2000);
    EXPECT_EQ(dp_bFallForward, 2);
    EXPECT_EQ(x_status.local_retrains, 1);
    EXPECT_EQ(lapm_counter, 400);

    // Frames received earn the credits back; a busy receiver keeps at least
    // 200.
    dp_state = DP_ON_LINE;
    for (int i = 0; i < 8; ++i) {
        ++x_status.rx_frame_errors;
        x_status.rx_frames = static_cast<std::uint16_t>(x_status.rx_frames + 1);
        dp_lapm_auto_rate();
        x_status.rx_frames = static_cast<std::uint16_t>(x_status.rx_frames + 1);
        dp_lapm_auto_rate();
    }
    // 400, less 50 for each error, one back for each new frame but the first.
    EXPECT_EQ(lapm_counter, 15);
    lapm_local_busy = 1;
    dp_lapm_auto_rate();
    EXPECT_EQ(lapm_counter, 200);
    lapm_local_busy = 0;
    EXPECT_EQ(dp_state, DP_ON_LINE);
}

TEST_F(Connection, CmAndJmCopySkipsEmptyAndTerminatorWords) {
    const std::uint16_t first[] = {0x0E0, 0x3FF, 0x001, 0x1C2, 0x042};  // 0x001: bits 1-5 clear
    for (std::uint16_t i = 0; i < 16; ++i) card->set_ram(static_cast<std::uint16_t>(0x96B + i), 0);
    for (std::uint16_t i = 0; i < 21; ++i) card->set_ram(static_cast<std::uint16_t>(0x981 + i), 0);
    for (std::uint16_t i = 0; i < 5; ++i) card->set_ram(static_cast<std::uint16_t>(0x96B + i), first[i]);
    card->set_ram(0x981, 0x0A2);
    x_modem_originate = 1;
    dp_copy_CM_JM();
    EXPECT_EQ(std::vector<int>(x_status.v8_cm, x_status.v8_cm + 4), (std::vector<int>{0x70, 0xE1, 0x21, 0}));
    EXPECT_EQ(std::vector<int>(x_status.v8_jm, x_status.v8_jm + 2), (std::vector<int>{0x51, 0}));
    // The answerer's first range is its JM.
    x_modem_originate = 0;
    dp_copy_CM_JM();
    EXPECT_EQ(x_status.v8_jm[0], 0x70);
    EXPECT_EQ(x_status.v8_cm[0], 0x51);
}

}  // namespace
