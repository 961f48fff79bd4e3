// The caller-ID receiver's DSP set-up by format, caller ID between rings and
// after a polarity reversal end to end, the ring-duration reports and the
// ring synthesiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/caller_id_rx.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/voice.h"
#include "platform/nt/ntkern.h"
#include "tests/datapump/cidspk/ops.h"
#include "tests/datapump/call_fixture.h"

namespace {

using namespace modem;
using cidspk::concat;
using cidspk::Strings;
using Bytes = std::vector<std::uint8_t>;

class CidRing : public calltest::CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        S[3] = '\r';
        S[4] = '\n';
        S[147] = 100;  // ringing ends after 10 s without a burst
        S[152] = 10;   // bursts of 100 ms and more count
        S[153] = 20;   // a ring cycle ends after 400 ms of silence
    }

    Strings ops_since(std::size_t first) const { return cidspk::dsp_ops(*card, first); }

    // Ticks until the state machine reaches state, at most limit_ms.
    void run_to_state(CallState state, std::uint32_t limit_ms) {
        ASSERT_TRUE(run_until([state] { return dp_state == state; }, limit_ms)) << "state " << dp_state;
    }
};

Bytes checksummed(std::uint8_t type, const std::string& data) {
    Bytes m;
    m.reserve(data.size() + 3);
    m.push_back(type);
    m.push_back(static_cast<std::uint8_t>(data.size()));
    for (char c : data) m.push_back(static_cast<std::uint8_t>(c));
    std::uint8_t sum = 0;
    for (auto b : m) sum = static_cast<std::uint8_t>(sum + b);
    m.push_back(static_cast<std::uint8_t>(-sum));
    return m;
}

Strings caller_id_tab_writes() {
    return {"ram[1C]=0", "ram[1D]=0", "ram[1E]=0", "ram[1F]=0", "ram[20]=0", "ram[21]=0", "ram[22]=0",
            "ram[23]=0", "ram[24]=0", "ram[25]=0", "ram[1]=0",  "ram[2]=8",  "ram[C]=0",  "ram[3D]=0"};
}

Strings v23_patch_writes() {
    Strings out;
    char line[32];
    for (const auto& r : v23_cid_tab) {
        std::snprintf(line, sizeof line, "ram[%X]=%X", r.address, r.value);
        out.push_back(line);
    }
    return out;
}

TEST_F(CidRing, ReceiverSetUpAndShutDownByFormatAndDspRevision) {
    const Strings head = concat({{"cmd 13 0 0"}, caller_id_tab_writes(), {"ram[80D]=0"}});
    const Strings start = {"cmd 0E 0 0", "ram[3D]=186"};
    // The third revision's patch: the download (data mode off, RAM 0x39, one
    // block at 0x0EC0) and the hook word at the image's start + 1.
    const Strings v3_patch = {"cmd 29 0 0", "ram[39]=0", "block 0EC0", "ram[F20]=CEC1"};
    const struct {
        const char* name;
        std::uint8_t s127;
        std::uint8_t vorn3;
        Strings on;
        Strings off;
    } cases[] = {
        {"Bellcore", 0x00, 0, concat({head, start}), {"cmd 13 0 0"}},
        {"Bellcore, high nibble ignored", 0x20, 3, concat({head, start}), {"cmd 13 0 0"}},
        {"V.23", 0x04, 0, concat({head, v23_patch_writes(), start, {"ram[1F]=1AE1"}}), {"cmd 13 0 0", "ram[F20]=42F8"}},
        {"V.23, third revision", 0x04, 3, concat({head, v3_patch, start, {"ram[1F]=1B0C"}}),
         {"cmd 13 0 0", "ram[F20]=4228"}},
        // The Japanese exchange runs off hook: the relay closes first and
        // opens at the end.
        {"Japanese", 0x01, 0, concat({{"cmd 11 0 0"}, head, v23_patch_writes(), start, {"ram[1F]=1AE1"}}),
         {"cmd 13 0 0", "cmd 12 0 0", "ram[F20]=42F8"}},
        {"Japanese, second codec board", 0x01, 4, concat({{"cmd 11 0 0"}, head, v3_patch, start, {"ram[1F]=1B0C"}}),
         {"cmd 13 0 0", "cmd 12 0 0", "ram[F20]=4228"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S[127] = c.s127;
        x_dsp_vorn3 = c.vorn3;
        std::size_t first = card->commands().size();
        dp_cid_cmd();
        EXPECT_EQ(ops_since(first), c.on);
        first = card->commands().size();
        dp_cid_disable();
        EXPECT_EQ(ops_since(first), c.off);
    }
    EXPECT_EQ(wDSP_v3V23Cid[0], 0x0EC0);
}

TEST_F(CidRing, CallerIdAfterTheFirstRingReachesTheComputerAndTheRingsGoOn) {
    S[80] = 0x80;
    S[65] = 1;
    S[127] = 0;
    ring(2000, 4000);
    run_to_state(DP_OFF_HOOK, 3000);
    EXPECT_EQ(io_state, IO_CALLER_ID);
    const auto receiver = taken_codes(0x0E);
    ASSERT_EQ(receiver.size(), 1u);

    card->receive(checksummed(0x04, "03151045" "5551234567"), 0);
    run_to_state(DP_RING_VALIDATE, 1000);
    EXPECT_EQ(computer_reads(), "\\r\\nRING\\r\\n\\r\\nDATE=0315\\r\\nTIME=1045\\r\\nNMBR=5551234567\\r\\n");
    // The receiver is switched off by the DSP's idle command.
    EXPECT_GE(taken_codes(0x13).back().at, receiver.front().at);

    // The second ring is counted and reported.
    ASSERT_TRUE(run_until([] { return S[1] == 2; }, 12000));
    EXPECT_EQ(computer_reads(), "\\r\\nRING\\r\\n");
}

// Polarity reversal, then the CAR signal (ring bursts of about half a
// second), then the Japanese message, all off hook.
TEST_F(CidRing, PolarityReversalStartsJapaneseCallerIdOffHook) {
    S[65] = 1;
    S[127] = 1;
    tick(10);
    std::size_t first = card->commands().size();
    dp_polarity_int = 1;
    tick();
    EXPECT_EQ(dp_state, DP_CAR_WATCH);
    EXPECT_EQ(x_modem_state, MODEM_RINGING);
    ring(500, 500, 2);
    run_to_state(DP_OFF_HOOK, 3000);
    EXPECT_EQ(io_state, IO_CALLER_ID);
    Strings on = ops_since(first);
    auto pos = [&on](const std::string& op) { return std::find(on.begin(), on.end(), op) - on.begin(); };
    EXPECT_LT(pos("cmd 11 0 0"), pos("cmd 0E 0 0"));  // off hook before the receiver starts

    Bytes m{0x90, 0x81, 0x87, 0x90, 0x82, 0xC0, 12, 0x82, 10};
    for (char d : std::string("0123456789")) m.push_back(static_cast<std::uint8_t>(d | 0x80));
    m.insert(m.end(), {0x90, 0x83, 0x12, 0x34});
    first = card->commands().size();
    card->receive(m, 0);
    run_to_state(DP_RING_VALIDATE, 1000);
    EXPECT_EQ(computer_reads(), "\\r\\nNMBR=0123456789\\r\\n");
    EXPECT_EQ(ops_since(first), (Strings{"cmd 13 0 0", "cmd 12 0 0", "ram[F20]=42F8"}));
}

// ------------------------------------------------------------ ring reports

class RingReports : public CidRing {
protected:
    void SetUp() override {
        CidRing::SetUp();
        S[77] = 1;
        S[78] = 0;
        S[80] = 0x40;
    }
};

TEST_F(RingReports, CadenceTextsAndTheDelayedRing) {
    const struct {
        const char* name;
        std::uint8_t s78;
        std::uint32_t mode;
        std::uint32_t on, off, bursts;
        std::uint32_t run_ms;
        std::string report;
    } cases[] = {
        {"one burst of 2 s", 0, 0, 2000, 0, 1, 2200, "DROF=0\\r\\nDRON=20\\r\\nRING\\r\\n"},
        {"two close bursts are one group", 10, 0, 800, 400, 2, 3000,
         "DROF=0\\r\\nDRON=8\\r\\nDROF=4\\r\\nDRON=8\\r\\nRING\\r\\n"},
        {"voice mode framing", 0, 2, 2000, 0, 1, 2200,
         "\\x10X\\r\\n\\x00DROF=0\\r\\nDRON=20\\r\\nRING\\r\\n\\x10.\\r\\n\\x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S[78] = c.s78;
        x_modem_mode = c.mode;
        ring(c.on, c.off, c.bursts);
        run_ms(c.run_ms);
        EXPECT_EQ(computer_reads(), c.report);
        EXPECT_EQ(at->count(AT_MSG_RING), 0u);  // the state machine leaves its own RING out
        no_ring();
        run_ms(11000);
        computer_reads();
        at->clear();
    }
}

TEST_F(RingReports, TheRingFollowsTheTickAfterTheBurstEndsAndGroupsWaitForTheSilence) {
    ring(2000, 0, 1);
    ASSERT_TRUE(run_until([] { return dp_voice_ring_state == 1; }, 200));
    ASSERT_TRUE(run_until([] { return dp_voice_ring_state == 0; }, 2100));
    // The tick that sees the burst end stores DRON; the next one reports.
    EXPECT_EQ(computer_reads(), "");
    tick();
    EXPECT_EQ(computer_reads(), "DROF=0\\r\\nDRON=20\\r\\nRING\\r\\n");

    // With S78 = 30 the group waits for 3 s of silence after the burst.
    run_ms(11000);
    ASSERT_EQ(dp_state, DP_IDLE);
    S[78] = 30;
    ring(500, 0, 1);
    ASSERT_TRUE(run_until([] { return dp_voice_ring_state == 1; }, 200));
    ASSERT_TRUE(run_until([] { return dp_voice_ring_state == 0; }, 600));
    mark_time();
    std::string got;
    ASSERT_TRUE(run_until([&] { return !(got += computer_reads()).empty(); }, 5000));
    EXPECT_GE(elapsed_ms(), 3000u);
    EXPECT_LT(elapsed_ms(), 3100u);
    EXPECT_EQ(got, "DROF=0\\r\\nDRON=5\\r\\nRING\\r\\n");
}

TEST_F(RingReports, DurationsRoundToTenthsFromFiftyFiveMilliseconds) {
    const struct {
        std::uint16_t ms;
        const char* text;
    } cases[] = {{1949, "DRON=20\r\n"}, {1944, "DRON=19\r\n"}, {0, "DRON=0\r\n"}, {44, "DRON=0\r\n"}, {45, "DRON=1\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        dp_ring_ptr = symbol;
        dp_voice_timer2 = static_cast<std::uint16_t>(dp_now() - c.ms);
        dp_dron();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(symbol), static_cast<std::size_t>(dp_ring_ptr - symbol)), c.text);
        EXPECT_EQ(dp_report_ring, 1);
    }
}

TEST_F(RingReports, NothingWithoutTheVoiceRingBit) {
    S[80] = 0;
    S[33] = 5;
    std::size_t first = card->commands().size();
    ring(2000, 0, 1);
    run_ms(2500);
    // The state machine's own RING comes instead.
    EXPECT_EQ(computer_reads(), "\\r\\nRING\\r\\n");
    for (const auto& op : cidspk::dsp_ops(*card, first)) {
        EXPECT_NE(op.rfind("ram[5]=", 0), 0u) << op;
        EXPECT_NE(op, "cmd 07 1 0");
    }
}

// A run of bursts closer than S78 keeps appending; the texts that would pass
// the buffer are dropped and the RING line still fits.
TEST_F(RingReports, ReportTextStaysInsideItsBuffer) {
    dp_ring_text_dropped = 0;
    dp_ring_ptr = symbol;
    for (int i = 0; i < 600; ++i) {
        dp_drof();
        dp_dron();
    }
    EXPECT_LE(dp_ring_ptr - symbol, V42BIS_DICT_ENTRIES - 7);
    EXPECT_GT(dp_ring_text_dropped, 0u);
    io->clear();
    dp_ring_report();
    auto texts = io->take_text();
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(texts.substr(texts.size() - 6), "RING\r\n");
    EXPECT_LE(texts.size(), static_cast<std::size_t>(V42BIS_DICT_ENTRIES - 1));
    EXPECT_EQ(dp_ring_ptr, symbol);
}

// ------------------------------------------------------------ synthesiser

TEST_F(RingReports, SynthesisedRingAlternatesItsPairsEvery40Ms) {
    S[77] = 0;
    S[33] = 5;
    S[32] = 4;
    std::size_t first = card->commands().size();
    ring(400, 0, 1);
    run_ms(600);
    Strings ops = cidspk::dsp_ops(*card, first);
    // The start: level, overlay, tone set, then the first pair.
    auto find = [&ops](const std::string& op, std::size_t from = 0) {
        return static_cast<std::size_t>(std::find(ops.begin() + static_cast<long>(from), ops.end(), op) - ops.begin());
    };
    std::size_t level = find("ram[11]=A");
    std::size_t overlay = find("block 01D0");
    std::size_t tone = find("cmd 07 1 0");
    std::size_t pair = find("ram[5]=24B5");
    ASSERT_LT(pair, ops.size());
    EXPECT_LT(level, overlay);
    EXPECT_LT(overlay, tone);
    EXPECT_LT(tone, pair);
    EXPECT_EQ(ops[pair + 1], "ram[6]=346C");
    EXPECT_NE(find("cmd 20 20 0 0 0 0 0 40"), ops.size());

    // While the burst lasts the pairs alternate, each after the level S32.
    Strings pairs;
    for (std::size_t i = pair; i < ops.size(); ++i) {
        if (ops[i].rfind("ram[5]=", 0) != 0) continue;
        pairs.push_back(ops[i]);
        if (i != pair) {
            EXPECT_EQ(ops[i - 1], "ram[11]=4") << pairs.size();
        }
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i], i % 2 == 0 ? "ram[5]=24B5" : "ram[5]=2D41") << i;
    }
    // One change every 40 ms from the ring's validation to the burst's end
    // (about 300 ms of the 400).
    EXPECT_GE(pairs.size(), 7u);
    EXPECT_LE(pairs.size(), 10u);
    // The end of the burst: generator off, DSP idle.
    std::size_t off = find("ram[85]=0", pair);
    ASSERT_LT(off + 1, ops.size());
    EXPECT_EQ(ops[off + 1], "cmd 13 0 0");
}

// The pairs change when 40 ms have passed since the last change, not
// before and not a tick later.
TEST_F(RingReports, SynthesiserChangesItsPairAt40Ms) {
    S[33] = 5;
    S[32] = 4;
    dp_synth_ring_init();
    ASSERT_EQ(card->ram(5), 0x24B5);
    std::uint16_t playing = 0x24B5;
    for (int change = 0; change < 4; ++change) {
        SCOPED_TRACE(change);
        // From the start of a whole millisecond.
        ntsim::clock_set_ms(x_current_time() + 1u);
        dp_voice_timer3 = static_cast<std::uint16_t>(x_current_time());
        ntsim::clock_advance_ms(39);
        dp_synth_ring_on();
        EXPECT_EQ(card->ram(5), playing) << "39 ms";
        ntsim::clock_advance_ms(1);
        dp_synth_ring_on();
        playing = playing == 0x24B5 ? 0x2D41 : 0x24B5;
        EXPECT_EQ(card->ram(5), playing) << "40 ms";
    }
}

TEST_F(RingReports, SynthesiserFrequencySetsAndUnknownSettings) {
    const struct {
        std::uint8_t s33;
        Strings first;
        Strings second;
    } cases[] = {
        {1, {"ram[5]=2000", "ram[6]=376C"}, {"ram[5]=2923", "ram[6]=3106"}},
        {2, {"ram[5]=1B0C", "ram[6]=3A00"}, {"ram[5]=24B5", "ram[6]=346C"}},
        {3, {"ram[5]=15E3", "ram[6]=3C23"}, {"ram[5]=2000", "ram[6]=376C"}},
        {4, {"ram[5]=1B0C", "ram[6]=3A00"}, {"ram[5]=2923", "ram[6]=3106"}},
        {5, {"ram[5]=24B5", "ram[6]=346C"}, {"ram[5]=2D41", "ram[6]=2D41"}},
        {6, {}, {}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.s33));
        S[33] = c.s33;
        std::size_t first = card->commands().size();
        dp_synth_ring_freq1();
        EXPECT_EQ(cidspk::dsp_ops(*card, first), c.first);
        first = card->commands().size();
        dp_synth_ring_freq2();
        EXPECT_EQ(cidspk::dsp_ops(*card, first), c.second);
    }
}

}  // namespace
