#include <random>
#include <string>

#include "controller/datapump/dsp.h"
#include "tests/datalink/cidvoice/voice_pump.h"

using namespace modem;

namespace {

using cidvoice::Bytes;

constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t SUB = 0x1A;

Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string doubled_dle(const Bytes& b) {
    std::string out;
    for (auto o : b) {
        out += static_cast<char>(o);
        if (o == DLE) out += static_cast<char>(DLE);
    }
    return out;
}

using cidvoice::octets_of;
using cidvoice::samples_of;

class Voice : public cidvoice::VoiceTest {
protected:
    // Ticks until the io task leaves voice data (at most n ticks); true when
    // it did.
    bool run_until_ended(int n = 100) {
        for (int i = 0; i < n && io_state == IO_VOICE; ++i) tick();
        return io_state != IO_VOICE;
    }

    void ends_with_ok(const std::string& tail) {
        const std::string ok = "\r\nOK\r\n";
        std::string got = computer_reads();
        ASSERT_GE(got.size(), ok.size());
        EXPECT_EQ(rig::escape(got), rig::escape(tail + ok));
        EXPECT_EQ(dp->count(DP_MSG_VOICE_END), 1u);
    }
};

TEST_F(Voice, TransmitShieldingFromTheComputer) {
    const struct {
        const char* name;
        Bytes in;
        Bytes stored;
    } cases[] = {
        {"plain octets", {'a', 0x00, 0xFF}, {'a', 0x00, 0xFF}},
        {"DLE DLE is one DLE", {DLE, DLE}, {DLE}},
        {"DLE SUB is two", {DLE, SUB}, {DLE, DLE}},
        {"DLE and another character: both", {DLE, 'x', DLE, '!'}, {DLE, 'x', DLE, '!'}},
        {"DLE u and DLE d store nothing", {'a', DLE, 'u', DLE, 'd', 'b'}, {'a', 'b'}},
    };
    for (const auto& c : cases) {
        SetUp();
        start_voice(IO_MSG_VOICE_TX);
        ASSERT_EQ(io_voice_state, VOICE_TX_ASSEMBLE);
        computer_writes_bytes(c.in + repeat(VOICE_BLOCK, 'z'));
        tick(3);
        ASSERT_EQ(pump.taken.size(), 1u) << c.name;
        Bytes expected = c.stored + repeat(VOICE_BLOCK - c.stored.size(), 'z');
        EXPECT_EQ(pump.taken[0], expected) << c.name;
    }
}

// The samples keep up with the line: a 256-octet block (128 samples) moves
// each 10 ms tick in either direction, 12 800 samples a second, more than
// the 11 025 of the fastest rate. (One block every other tick would fall
// behind 8000.)
TEST_F(Voice, ABlockMovesEveryTick) {
    start_voice(IO_MSG_VOICE_TX);
    computer_writes_bytes(repeat(10 * VOICE_BLOCK, 'a'));
    tick(10);
    EXPECT_EQ(pump.taken.size(), 10u);

    SetUp();
    for (int i = 0; i < 10; ++i) pump.to_deliver.push_back(repeat(VOICE_BLOCK, 'b'));
    start_voice(IO_MSG_VOICE_RX);
    tick(11);  // the first tick only asks
    EXPECT_EQ(computer_reads().size(), 10 * VOICE_BLOCK);
}

// A DLE pair whose two octets meet the end of a block: the second opens the
// next block instead of being written past the end.
TEST_F(Voice, DlePairAcrossTheEndOfABlock) {
    for (std::uint8_t second : {SUB, std::uint8_t{'x'}}) {
        SetUp();
        start_voice(IO_MSG_VOICE_TX);
        computer_writes_bytes(repeat(255, 'a') + Bytes{DLE, second} + repeat(255, 'b'));
        tick(6);
        ASSERT_EQ(pump.taken.size(), 2u);
        EXPECT_EQ(pump.taken[0], repeat(255, 'a') + Bytes{DLE});
        EXPECT_EQ(pump.taken[1], Bytes{second == SUB ? DLE : second} + repeat(255, 'b'));
        EXPECT_EQ(io_voice_count, 0u);
    }
}

TEST_F(Voice, TransmitEndsWithoutTheUnfinishedBlock) {
    const struct {
        const char* name;
        std::uint8_t end;
        std::uint8_t tx_empty;
        int ends_after_ms;
    } cases[] = {
        {"DLE ETX, DSP empty", ETX, 1, 0},
        {"DLE ^, DSP empty", '^', 1, 0},
        {"DLE ETX, DSP never reports empty", ETX, 0, 200},
    };
    for (const auto& c : cases) {
        SetUp();
        pump.tx_empty = c.tx_empty;
        start_voice(IO_MSG_VOICE_TX);
        computer_writes_bytes(repeat(300, 'a') + Bytes{DLE, c.end});
        for (int i = 0; i < 5 && io_voice_state != VOICE_TX_ENDING; ++i) tick();
        ASSERT_EQ(io_voice_state, VOICE_TX_ENDING) << c.name;
        dp_dsp_data_in_progress = 1;
        const std::uint32_t ended = io_timer;
        ASSERT_TRUE(run_until_ended()) << c.name;
        EXPECT_NEAR(static_cast<int>(x_current_time() - ended), c.ends_after_ms, 15) << c.name;
        EXPECT_EQ(dp_dsp_data_in_progress.load(), 0);
        ASSERT_EQ(pump.taken.size(), 1u) << c.name;
        EXPECT_EQ(pump.taken[0], repeat(VOICE_BLOCK, 'a')) << c.name;
        ends_with_ok("");
    }
}

TEST_F(Voice, BlockDroppedByTheDataPumpLetsTheNextOneBeAssembled) {
    start_voice(IO_MSG_VOICE_TX);
    pump.drop_tx = true;
    computer_writes_bytes(repeat(VOICE_BLOCK, 'a'));
    tick(3);
    EXPECT_EQ(io_voice_state, VOICE_TX_ASSEMBLE);
    pump.drop_tx = false;
    computer_writes_bytes(repeat(VOICE_BLOCK, 'b'));
    tick(3);
    ASSERT_EQ(pump.taken.size(), 1u);
    EXPECT_EQ(pump.taken[0], repeat(VOICE_BLOCK, 'b'));
}

TEST_F(Voice, VolumeKeys) {
    const struct {
        std::uint8_t s66;
        std::uint8_t key;
        std::uint8_t after;
    } cases[] = {
        {128, 'u', 134}, {249, 'u', 255}, {250, 'u', 250}, {255, 'u', 255},
        {128, 'd', 122}, {7, 'd', 1},     {6, 'd', 6},     {0, 'd', 0},
    };
    for (const auto& c : cases) {
        SetUp();
        S[66] = c.s66;
        start_voice(IO_MSG_VOICE_TX);
        computer_writes_bytes({DLE, c.key});
        tick();
        EXPECT_EQ(S[66], c.after) << int(c.s66) << " " << c.key;
        EXPECT_EQ(dp->count(DP_MSG_VOICE_VOLUME), c.after != c.s66 ? 1u : 0u) << int(c.s66) << " " << c.key;
        EXPECT_EQ(io_voice_count, 0u);
    }
}

TEST_F(Voice, TransmitEndsAfterTenSecondsWithoutData) {
    start_voice(IO_MSG_VOICE_TX);
    for (int s = 0; s < 15; ++s) {
        computer_writes("a");
        tick(100);
    }
    EXPECT_EQ(io_state, IO_VOICE);
    const std::uint32_t last_data = io_timer;
    ASSERT_TRUE(run_until_ended(2000));
    EXPECT_NEAR(static_cast<int>(x_current_time() - last_data), 10000, 15);
    EXPECT_TRUE(pump.taken.empty());
    ends_with_ok("");
}

TEST_F(Voice, ReceiveDeliversBlocksWithDleDoubled) {
    Bytes first(VOICE_BLOCK);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
    Bytes second = repeat(VOICE_BLOCK, DLE);
    pump.to_deliver = {first, second};
    start_voice(IO_MSG_VOICE_RX);
    ASSERT_EQ(io_voice_state, VOICE_RX_DELIVER);
    tick(6);
    EXPECT_EQ(computer_reads(), doubled_dle(first) + doubled_dle(second));
    EXPECT_EQ(io_voice_state, VOICE_RX_ASK);

    // DLE and a character other than '!' is passed over.
    computer_writes_bytes({DLE, 'x'});
    tick(3);
    EXPECT_EQ(io_state, IO_VOICE);
    EXPECT_EQ(io_voice_state, VOICE_RX_ASK);
    computer_writes_bytes({DLE, '!'});
    ASSERT_TRUE(run_until_ended(3));
    ends_with_ok("\x10\x03");
}

TEST_F(Voice, ReceivedBlockWaitsForRoomForItsDoubledSize) {
    // 256 DLEs become 512 octets; two more stay free for a closing DLE ETX.
    const std::string filler(DTE_TX_SIZE - 1 - 513, 'f');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(filler.data()), static_cast<std::uint32_t>(filler.size()));
    pump.to_deliver = {repeat(VOICE_BLOCK, DLE)};
    start_voice(IO_MSG_VOICE_RX);
    tick(4);
    EXPECT_EQ(io_voice_count_rx, VOICE_BLOCK);
    EXPECT_EQ(computer_reads(), filler);
    tick();
    EXPECT_EQ(computer_reads(), std::string(512, '\x10'));
    EXPECT_EQ(io_dte_tx_lost.load(), 0u);
}

// Delivery keeps room only for the closing DLE ETX: the OK after it waits
// for the computer to read, and is not lost.
TEST_F(Voice, TheOkAfterDleExclamationWaitsForAComputerBehindInReading) {
    const std::string filler(DTE_TX_SIZE - 1 - 2, 'f');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(filler.data()), static_cast<std::uint32_t>(filler.size()));
    start_voice(IO_MSG_VOICE_RX);
    tick(2);
    computer_writes_bytes({DLE, '!'});
    ASSERT_TRUE(run_until_ended(3));
    std::string got = computer_reads();
    tick();
    got += computer_reads();
    EXPECT_TRUE(got == filler + "\x10\x03\r\nOK\r\n") << rig::escape(got.substr(filler.size() - 2));
    EXPECT_EQ(io_dte_tx_lost.load(), 0u);
}

TEST_F(Voice, ImaAdpcmBlockSizes) {
    S[73] = VOICE_FORMAT_IMA_ADPCM;
    // 64 code octets from the computer become 128 samples for the DSP.
    Bytes codes(VOICE_ADPCM_CODES);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 37 + 1);
    codes[5] = DLE;  // shielded on the way in
    Bytes shielded;
    for (auto c : codes) {
        shielded.push_back(c);
        if (c == DLE) shielded.push_back(DLE);
    }
    start_voice(IO_MSG_VOICE_TX);
    computer_writes_bytes(shielded);
    tick(3);
    ASSERT_EQ(pump.taken.size(), 1u);
    std::vector<std::int16_t> expected(VOICE_BLOCK / 2);
    ima_adpcm_state decoder{0, 0};
    io_ima_adpcm_decoder(codes.data(), expected.data(), VOICE_BLOCK / 2, &decoder);
    EXPECT_EQ(samples_of(pump.taken[0]), expected);

    // 256 octets from the DSP reach the computer as 64 code octets.
    SetUp();
    S[73] = VOICE_FORMAT_IMA_ADPCM;
    std::vector<std::int16_t> samples(VOICE_BLOCK / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 16) * 3000 - 24000);
    pump.to_deliver = {octets_of(samples), octets_of(samples)};
    start_voice(IO_MSG_VOICE_RX);
    tick(6);
    Bytes want(2 * VOICE_ADPCM_CODES);
    ima_adpcm_state coder{0, 0};
    io_ima_adpcm_coder(samples.data(), want.data(), VOICE_BLOCK / 2, &coder);
    io_ima_adpcm_coder(samples.data(), want.data() + VOICE_ADPCM_CODES, VOICE_BLOCK / 2, &coder);
    EXPECT_EQ(computer_reads(), doubled_dle(want));
}

// Each receive phase is a stream of its own: the coder starts from silence
// again, so the same sound gives the same codes.
TEST_F(Voice, EveryPhaseStartsTheCoderAfresh) {
    S[73] = VOICE_FORMAT_IMA_ADPCM;
    std::vector<std::int16_t> samples(VOICE_BLOCK / 2, 12000);
    std::string phases[2];
    for (auto& phase : phases) {
        pump.to_deliver = {octets_of(samples)};
        start_voice(IO_MSG_VOICE_RX);
        tick(3);
        phase = computer_reads();
        computer_writes_bytes({DLE, '!'});
        ASSERT_TRUE(run_until_ended(3));
        computer_reads();
    }
    EXPECT_EQ(phases[0].size(), VOICE_ADPCM_CODES);
    EXPECT_EQ(rig::escape(phases[0]), rig::escape(phases[1]));
}

TEST_F(Voice, BothWays) {
    Bytes incoming(VOICE_BLOCK);
    for (std::size_t i = 0; i < incoming.size(); ++i) incoming[i] = static_cast<std::uint8_t>(255 - i);
    pump.to_deliver = {incoming};
    start_voice(IO_MSG_VOICE_TXRX);
    ASSERT_EQ(io_voice_state, VOICE_DUPLEX);
    computer_writes_bytes(repeat(VOICE_BLOCK, 'o'));
    tick(4);
    ASSERT_EQ(pump.taken.size(), 1u);
    EXPECT_EQ(pump.taken[0], repeat(VOICE_BLOCK, 'o'));
    EXPECT_EQ(computer_reads(), doubled_dle(incoming));
    EXPECT_EQ(io_voice_state, VOICE_DUPLEX);

    // The computer ends: DLE ETX goes back to it, then OK once the DSP has
    // sent what it holds.
    computer_writes_bytes({'p', DLE, ETX});
    ASSERT_TRUE(run_until_ended(5));
    EXPECT_EQ(pump.taken.size(), 1u);
    ends_with_ok("\x10\x03");
}

TEST_F(Voice, BothWaysEndsWhenTheDataPumpStopsAnswering) {
    pump.accept_tx = false;
    start_voice(IO_MSG_VOICE_TXRX);
    computer_writes_bytes(repeat(VOICE_BLOCK, 'o'));
    tick(2);
    ASSERT_EQ(io_voice_state, VOICE_DUPLEX_SWAP);
    const std::uint32_t last_data = io_timer;
    ASSERT_TRUE(run_until_ended(2000));
    EXPECT_NEAR(static_cast<int>(x_current_time() - last_data), 10000, 15);
}

// Random computer streams, dense with DLEs, against random blocks from the
// DSP in every phase and format: the blocks never overrun (the sanitizers
// watch the storage), the counts keep their meaning and the computer's ring
// never loses a byte.
TEST_F(Voice, RandomStreamsStayInBounds) {
    std::mt19937 rng(2113);
    const std::uint32_t phases[] = {IO_MSG_VOICE_TX, IO_MSG_VOICE_RX, IO_MSG_VOICE_TXRX};
    const std::uint8_t specials[] = {DLE, ETX, SUB, '^', 'u', 'd', '!'};
    for (int round = 0; round < 300; ++round) {
        SetUp();
        S[73] = rng() % 2 == 0 ? VOICE_FORMAT_IMA_ADPCM : 0x80;
        S[66] = static_cast<std::uint8_t>(rng());
        for (int b = 0; b < 3; ++b) {
            Bytes block(VOICE_BLOCK);
            for (auto& o : block) o = rng() % 4 == 0 ? DLE : static_cast<std::uint8_t>(rng());
            pump.to_deliver.push_back(block);
        }
        start_voice(phases[rng() % 3]);
        for (int t = 0; t < 40 && io_state == IO_VOICE; ++t) {
            Bytes in(rng() % 400);
            for (auto& o : in) o = rng() % 3 == 0 ? specials[rng() % 7] : static_cast<std::uint8_t>(rng());
            computer_writes_bytes(in);
            tick();
            computer_reads();
            EXPECT_TRUE(io_voice_count <= VOICE_ADPCM_CODES || io_voice_count == VOICE_BLOCK ||
                        (S[73] != VOICE_FORMAT_IMA_ADPCM && io_voice_count < VOICE_BLOCK));
            EXPECT_TRUE(io_voice_count_rx == 0 || io_voice_count_rx == VOICE_ADPCM_CODES ||
                        io_voice_count_rx == VOICE_BLOCK);
        }
        EXPECT_EQ(io_dte_tx_lost.load(), 0u);
        for (const auto& b : pump.taken) EXPECT_EQ(b.size(), VOICE_BLOCK);
    }
}

// Known codes: the low nibble carries the first sample.
TEST(ImaAdpcm, CodesOfAKnownSequence) {
    const std::int16_t samples[8] = {0, 1000, 2000, -3000, 500, -100, 32767, -32768};
    std::uint8_t codes[4];
    ima_adpcm_state state{0, 0};
    io_ima_adpcm_coder(samples, codes, 8, &state);
    EXPECT_EQ(Bytes(codes, codes + 4), (Bytes{0x70, 0xF7, 0xD7, 0xF7}));

    // Extremes clamp: the step index stays within 0..88 and the predicted
    // value within the 16-bit range.
    std::vector<std::uint8_t> loud(64, 0x77), quiet(64, 0x00);
    std::vector<std::int16_t> out(128);
    ima_adpcm_state d{0, 0};
    io_ima_adpcm_decoder(loud.data(), out.data(), 128, &d);
    EXPECT_EQ(d.index, 88);
    EXPECT_EQ(d.valprev, 32767);
    io_ima_adpcm_decoder(quiet.data(), out.data(), 128, &d);
    EXPECT_EQ(d.index, 0);
}

}  // namespace
