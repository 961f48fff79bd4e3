// Two DSP models on the simulated telephone line in one process: dial tone,
// digits, routing, ringing, call progress, answering, training, data and
// hang-up, each through the host-port registers.
#include "tests/sim/line_fixture.h"

#include "platform/nt/ntkern.h"
#include "sim/clock.h"
#include "sim/irq.h"

namespace linetest {

namespace {

using State = sim::Exchange::State;

// Lengths in ms of the on and off runs of a signal sampled every 10 ms,
// from its first rise after an off sample; the run still going at the end is
// left out.
std::vector<int> runs(const std::function<bool()>& on, std::uint32_t ms,
                      const std::function<void(std::uint32_t)>& run) {
    std::vector<int> out;
    bool seen_off = false;
    bool started = false;
    bool level = false;
    int length = 0;
    for (std::uint32_t elapsed = 0; elapsed < ms; elapsed += 10) {
        bool now = on();
        if (!started && !now) seen_off = true;
        if (!started && now && seen_off) started = true;
        if (started) {
            if (now != level && length > 0) {
                out.push_back(length);
                length = 0;
            }
            level = now;
            length += 10;
        }
        run(10);
    }
    return out;
}

// The runs follow the cadence (on, off, ...), starting at any of its on
// segments, for at least one whole cycle.
::testing::AssertionResult follows(const std::vector<int>& measured, const sim::Cadence& cycle) {
    std::size_t n = cycle.size();
    if (measured.size() >= n) {
        for (std::size_t k = 0; k < n; k += 2) {
            bool all = true;
            for (std::size_t i = 0; i < measured.size() && all; ++i) {
                all = measured[i] == static_cast<int>(cycle[(k + i) % n]);
            }
            if (all) return ::testing::AssertionSuccess();
        }
    }
    ::testing::AssertionResult r = ::testing::AssertionFailure() << "runs";
    for (int m : measured) r << " " << m;
    return r;
}

// Received transfers grouped into frames by their count flags; a transfer
// outside a frame, or one that starts a frame inside another, is a frame of
// its own with end flags 0xFF.
struct Frame {
    std::vector<std::uint8_t> bytes;
    std::uint8_t end;
    bool operator==(const Frame&) const = default;
};

std::vector<Frame> frames_of(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& counts) {
    std::vector<Frame> out;
    bool open = false;
    std::size_t at = 0;
    for (std::uint8_t count : counts) {
        std::size_t n = count & 0x1F;
        std::vector<std::uint8_t> part(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        if ((count & 0x20) != 0 ? open : !open) {
            out.push_back(Frame{part, 0xFF});
            open = false;
            continue;
        }
        if (count & 0x20) out.push_back(Frame{{}, 0});
        out.back().bytes.insert(out.back().bytes.end(), part.begin(), part.end());
        open = (count & 0xC0) == 0;
        if (!open) out.back().end = count & 0xC0;
    }
    return out;
}

class Line : public TwoLines {
protected:
    std::vector<int> cadence(const std::function<bool()>& on, std::uint32_t ms) {
        return runs(on, ms, [this](std::uint32_t step) { run(step); });
    }
};

TEST_F(Line, OffHookGivesDialToneUntilTheFirstDigit) {
    EXPECT_FALSE(a.tone());
    a.off_hook();
    run(5);
    EXPECT_EQ(exchange.state("1001"), State::dial_tone);
    EXPECT_TRUE(a.tone());
    EXPECT_GT(a.ram(0x794), 0) << "energy in the call-progress band";
    run(3000);
    EXPECT_TRUE(a.tone()) << "dial tone is steady";

    a.dtmf(1);
    EXPECT_TRUE(a.digit_running());
    run(170);
    EXPECT_TRUE(a.digit_running()) << "tone and gap last RAM 23 + RAM 24 ms";
    run(15);
    EXPECT_FALSE(a.digit_running());
    EXPECT_FALSE(a.tone());
    EXPECT_EQ(exchange.dialled("1001"), "1");
}

// The DSP's generator plays one digit at a time: a digit given while the
// last one's tone still sounds cuts that tone short, and the exchange never
// hears it; the same digit given during the last one's silence joins its
// tone, and the exchange hears one digit. A dialler must wait for the digit
// bit.
TEST_F(Line, DigitGivenBeforeTheLastOneEndedIsCutShortOrJoined) {
    a.off_hook();
    run(5);
    a.dtmf(9);
    run(30);
    a.dtmf(1);  // during the tone of 9
    run(120);
    EXPECT_TRUE(a.digit_running());
    a.dtmf(1);  // during the silence after 1
    run(30);
    EXPECT_EQ(exchange.dialled("1001"), "1") << "9 cut short, 1 heard once its tone had sounded";
    EXPECT_TRUE(run_until([&] { return !a.digit_running(); }, 1000));
    a.dtmf(0);
    run(200);
    EXPECT_EQ(exchange.dialled("1001"), "10") << "the second 1 joined the first";
    EXPECT_EQ(card_a->dtmf_lost(), 2);
}

// A pulse is a make and a break: a pulse timing without either dials
// nothing.
TEST_F(Line, PulsesWithoutAMakeOrABreakAreNoDigit) {
    a.off_hook();
    run(5);
    for (auto [make, brk] : {std::pair<std::uint16_t, std::uint16_t>{50, 0}, {0, 50}}) {
        a.ram_write(25, make);
        a.ram_write(26, brk);
        a.ram_write(27, 0);
        a.command(0x0B, {3});
        run(300);
    }
    EXPECT_EQ(exchange.dialled("1001"), "");
    a.pulses(1);
    run(200);
    EXPECT_EQ(exchange.dialled("1001"), "1");
}

TEST_F(Line, DtmfAndPulseDigitsReachTheExchange) {
    a.off_hook();
    run(5);
    dial(a, "1002");
    EXPECT_EQ(exchange.dialled("1001"), "1002");
    EXPECT_EQ(exchange.state("1002"), State::ringing);
    a.on_hook();
    run(5);

    // Pulses: 36 ms make and 64 ms break each; the digit counts at the end.
    a.off_hook();
    run(5);
    const std::uint8_t pulses[] = {1, 10, 10, 2};
    for (std::uint8_t n : pulses) {
        a.pulses(n);
        EXPECT_TRUE(a.digit_running());
        run(n * 100u - 5);
        EXPECT_TRUE(a.digit_running());
        run(10);
        EXPECT_FALSE(a.digit_running());
    }
    EXPECT_EQ(exchange.dialled("1001"), "1002");
    EXPECT_EQ(exchange.state("1002"), State::ringing);
}

TEST_F(Line, CalledLineRingsWithItsCountryCadenceWhileTheCallerHearsRingback) {
    for (const sim::CountryTones* tones : {&sim::kNorthAmerica, &sim::kUnitedKingdom, &sim::kGermany}) {
        SCOPED_TRACE(tones->name);
        sim::Exchange local;
        auto [card_end_a, exchange_end_a] = sim::make_line_pair();
        auto [card_end_b, exchange_end_b] = sim::make_line_pair();
        local.add_line("1001", std::move(exchange_end_a), *tones);
        local.add_line("1002", std::move(exchange_end_b), *tones);
        card_a->attach_line(card_end_a.get());
        card_b->attach_line(card_end_b.get());
        auto step = [&](std::uint32_t ms) {
            for (std::uint32_t i = 0; i < ms; ++i) {
                ntsim::clock_advance_ms(1);
                local.poll();
                card_a->poll();
                card_b->poll();
            }
        };
        a.off_hook();
        step(5);
        for (char d : std::string("1002")) {
            a.dtmf(static_cast<std::uint8_t>(d - '0'));
            step(200);
        }
        std::uint32_t cycle = 0;
        for (std::uint32_t ms : tones->ring) cycle += ms;
        EXPECT_TRUE(follows(runs([&] { return b.ringing(); }, 3 * cycle, step), tones->ring));
        EXPECT_TRUE(follows(runs([&] { return a.tone(); }, 3 * cycle, step), tones->ringback));
        a.on_hook();
        step(5);
        EXPECT_EQ(local.state("1002"), State::idle) << "the caller gave up";
        EXPECT_FALSE(b.ringing());
        card_a->attach_line(link_a.get());
        card_b->attach_line(link_b.get());
    }
}

TEST_F(Line, RingingRaisesRingInterruptsDuringEachBurst) {
    b.wr(0xD7, 0xFD);  // only the ring source
    a.off_hook();
    run(5);
    dial(a, "1002");
    EXPECT_TRUE(sim::irq_asserted(11));
    int pulses = 0;
    for (int ms = 0; ms < 6000; ms += 10) {
        if (b.rd(0xD8) & 0x02) {
            ++pulses;
            b.wr(0xD8, 0xFF);
        }
        run(10);
    }
    EXPECT_NEAR(pulses, 2000 / 50 + 1, 2) << "one per 50 ms ringing period, only in the burst";
    b.off_hook();
    run(5);
    EXPECT_EQ(exchange.state("1002"), State::talking);
    EXPECT_FALSE(b.ringing());
    EXPECT_FALSE(a.tone()) << "ringback stops when the call is answered";
}

TEST_F(Line, BusyToneForUnknownNumbersAndLinesInUse) {
    struct Case {
        const char* name;
        std::string digits;
        std::function<void()> before;
        std::uint32_t wait_ms;
    };
    const Case cases[] = {
        {"number of no line", "1003", [] {}, 0},
        {"not the start of any number", "9", [] {}, 0},
        {"digits stop before a number is complete", "100", [] {}, sim::Exchange::kDigitTimeoutMs},
        {"own number", "1001", [] {}, 0},
        {"called line off hook", "1002", [this] { b.off_hook(); }, 0},
        {"number always busy", "1002", [this] { exchange.fault_busy("1002", true); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        a.off_hook();
        run(5);
        dial(a, c.digits);
        run(c.wait_ms + 10);
        EXPECT_EQ(exchange.state("1001"), State::busy);
        EXPECT_TRUE(follows(cadence([&] { return a.tone(); }, 3000), sim::kNorthAmerica.busy));
        EXPECT_NE(exchange.state("1002"), State::ringing);
        a.on_hook();
        b.on_hook();
        exchange.fault_clear();
        run(5);
    }
}

TEST_F(Line, NoAnswerGivesRingbackUntilTheCallerGivesUp) {
    exchange.fault_no_answer("1002", true);
    a.off_hook();
    run(5);
    dial(a, "1002");
    EXPECT_EQ(exchange.state("1001"), State::ringback);
    EXPECT_TRUE(follows(cadence([&] { return a.tone(); }, 24000), sim::kNorthAmerica.ringback));
    EXPECT_FALSE(b.ringing()) << "the called line never rings";
    a.on_hook();
    run(5);
    EXPECT_EQ(exchange.state("1001"), State::idle);
    EXPECT_FALSE(a.tone());
}

TEST_F(Line, DeadLineHasNoDialToneAndTakesNoDigits) {
    exchange.fault_no_dial_tone("1001", true);
    a.off_hook();
    run(10000);
    EXPECT_FALSE(a.tone());
    dial(a, "1002");
    EXPECT_EQ(exchange.state("1002"), State::idle);
    EXPECT_EQ(exchange.state("1001"), State::dead);
}

TEST_F(Line, AnswerToneThenTrainingToTheRateBothAllow) {
    struct Case {
        const char* name;
        Host::Limits a, b;
        std::uint8_t rate;
        bool v34;
    };
    const Case cases[] = {
        {"V.34 both", kV34Full, kV34Full, 18, true},
        {"V.34, one to 31200", kV34Full, kV34To31200, 17, true},
        {"one without V.34", kV32bis14400, kV34Full, 10, false},
        {"one V.22bis only", kV34Full, kV22bis2400, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(call_and_connect(c.a, c.b));
        EXPECT_FALSE(a.answer_tone()) << "the answer tone ended with the training";
        EXPECT_EQ(card_a->line_rate(), c.rate);
        EXPECT_EQ(card_b->line_rate(), c.rate);
        for (Host* h : {&a, &b}) {
            std::uint16_t code = static_cast<std::uint16_t>(c.rate - 2);
            EXPECT_EQ(h->ram(54), code | (code << 8));
            EXPECT_EQ(h->rd(0x32), std::min<int>(code, 15) | 0x40) << "rate and line good";
            EXPECT_EQ(h->rd(0x16) & 0x04, 0x04);
            EXPECT_EQ(h->ram(0x817) != 0, c.v34);
            if (c.v34) {
                EXPECT_EQ(h->ram(0x80), 0x70EA);
                EXPECT_EQ(h->ram(0xCF), 0x6B69);
            } else {
                EXPECT_EQ(h->ram(53) & 0x110, c.rate >= 6 ? 0x110 : 0);
            }
        }
        a.on_hook();
        b.on_hook();
        run(10);
    }
}

TEST_F(Line, TrainingTakesItsTimeAndMovesTheStartUpState) {
    a.off_hook();
    run(5);
    dial(a, "1002");
    b.off_hook();
    b.command(0x29, {0xFF, 1, 0x87, 0});
    b.command(0x0E, {0, 0});
    run(150);
    EXPECT_TRUE(a.answer_tone());
    EXPECT_FALSE(b.connected());
    a.command(0x0E, {1, 0});
    run(5);
    EXPECT_EQ(b.rd(0x16) & 0x04, 0x04) << "the data mode runs while training";
    std::uint16_t first = a.ram(0x80);
    run(500);
    EXPECT_NE(a.ram(0x80), first);
    EXPECT_FALSE(a.connected());
    EXPECT_EQ(a.rd(0x32), 0);
    run(1600);
    EXPECT_TRUE(a.connected());
    EXPECT_TRUE(b.connected());
}

TEST_F(Line, OctetsCrossBothWaysAtTheLineRate) {
    ASSERT_TRUE(call_and_connect(kV32bis14400, {0x89D0, 0, 0}));  // 9600
    ASSERT_EQ(card_a->line_rate(), 8);

    // 9600 bit/s of start-stop characters: 960 a second.
    std::vector<std::uint8_t> to_b(480), to_a(480);
    for (std::size_t i = 0; i < to_b.size(); ++i) {
        to_b[i] = static_cast<std::uint8_t>(i * 7);
        to_a[i] = static_cast<std::uint8_t>(255 - i);
    }
    std::vector<std::uint8_t> got_a, got_b;
    std::size_t sent_a = 0, sent_b = 0;
    std::uint32_t ms = 0;
    while ((got_a.size() < to_a.size() || got_b.size() < to_b.size()) && ms < 2000) {
        sent_a += a.transmit(to_b, sent_a);
        sent_b += b.transmit(to_a, sent_b);
        run(1);
        ++ms;
        a.take_received(&got_a);
        b.take_received(&got_b);
    }
    EXPECT_EQ(got_b, to_b);
    EXPECT_EQ(got_a, to_a);
    EXPECT_GE(ms, 490u) << "480 characters take half a second";
    EXPECT_LE(ms, 530u);
    EXPECT_EQ(a.ram(70) & 0x8000, 0x8000) << "transmit side empty";
    EXPECT_EQ(card_a->tx_overruns(), 0u);
}

// Analog loopback (command 0x0C): the card trains against itself, shows its
// carrier at the best rate of its own limits, and every octet it transmits
// comes back received; nothing reaches the line, and an idle command ends it.
TEST_F(Line, AnalogLoopbackReturnsWhatTheCardTransmits) {
    a.set_limits(kV32bis14400);
    a.command(0x29, {0xFF, 1, 0x87, 0});
    a.command(0x0C, {0});
    EXPECT_TRUE(card_a->analog_loop());
    EXPECT_FALSE(card_a->off_hook());
    run(1000);
    EXPECT_FALSE(a.connected());
    EXPECT_EQ(a.ram(58) & 0x08, 0);
    run(1100);
    ASSERT_TRUE(a.connected());
    EXPECT_EQ(card_a->line_rate(), 10);
    std::vector<std::uint8_t> sent(100), got;
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 3 + 1);
    std::size_t n = 0;
    for (std::uint32_t ms = 0; got.size() < sent.size() && ms < 1000; ++ms) {
        n += a.transmit(sent, n);
        run(1);
        a.take_received(&got);
    }
    EXPECT_EQ(got, sent);
    std::vector<std::uint8_t> at_b;
    b.take_received(&at_b);
    EXPECT_TRUE(at_b.empty());
    EXPECT_EQ(b.ram(40) & 0x3F0, 0) << "no signal on the line";
    a.command(0x13);
    EXPECT_FALSE(card_a->analog_loop());
    EXPECT_FALSE(a.carrier());
}

TEST_F(Line, FramesArriveWithTheirFlagsAndNeverShareATransfer) {
    ASSERT_TRUE(call_and_connect(kV34Full, kV34Full));
    a.command(0x29, {0x7E, 1, 0x40, 0});
    b.command(0x29, {0x7E, 1, 0x40, 0});
    std::vector<std::uint8_t> frame1(20, 0x11), frame2{0x22, 0x23};
    EXPECT_EQ(a.transmit(frame1, 0, true), 20u);
    run(1);
    EXPECT_EQ(a.transmit(frame2, 0, true), 2u);
    run(20);
    std::vector<std::uint8_t> bytes, counts;
    b.take_received(&bytes, &counts);
    EXPECT_EQ(frames_of(bytes, counts), (std::vector<Frame>{{frame1, 0x80}, {frame2, 0x80}}));
    EXPECT_EQ(counts, (std::vector<std::uint8_t>{0x24, 0x90, 0xA2})) << "presented as they arrive";
}

TEST_F(Line, DamagedAndLostFramesOnTheDataPath) {
    ASSERT_TRUE(call_and_connect(kV34Full, kV34Full));
    std::vector<std::uint8_t> frame{1, 2, 3, 4, 5};
    std::vector<std::uint8_t> bytes, counts;

    // HDLC with the DSP's own CRC: the damaged frame ends bad.
    b.command(0x29, {0x7E, 1, 0x40, 0});
    exchange.corrupt_octets("1001", 2, 1, 0x10);
    a.transmit(frame, 0, true);
    run(10);
    a.transmit(frame, 0, true);
    run(10);
    b.take_received(&bytes, &counts);
    EXPECT_EQ(frames_of(bytes, counts),
              (std::vector<Frame>{{{1, 2, 0x13, 4, 5}, 0x40}, {frame, 0x80}})) << "bad end, then a good frame";

    // The host checks the CRC: the frame ends normally with the flipped bit.
    b.command(0x29, {0x7E, 1, 0x41, 0});
    bytes.clear();
    counts.clear();
    exchange.corrupt_octets("1001", 0, 1, 0x01);
    a.transmit(frame, 0, true);
    run(10);
    b.take_received(&bytes, &counts);
    EXPECT_EQ(frames_of(bytes, counts), (std::vector<Frame>{{{0, 2, 3, 4, 5}, 0x80}}));

    // A lost frame vanishes whole; the next one arrives.
    bytes.clear();
    exchange.lose_frames("1001", 1);
    a.transmit(frame, 0, true);
    run(10);
    a.transmit({9, 8}, 0, true);
    run(10);
    b.take_received(&bytes);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{9, 8}));

    // The other direction is untouched.
    a.command(0x29, {0x7E, 1, 0x40, 0});
    bytes.clear();
    exchange.corrupt_octets("1001", 0, 10, 0xFF);
    b.transmit(frame, 0, true);
    run(10);
    a.take_received(&bytes);
    EXPECT_EQ(bytes, frame);
}

TEST_F(Line, NoiseDamagesAndLosesFramesInProportionToTheTraffic) {
    ASSERT_TRUE(call_and_connect(kV34Full, kV34Full));
    a.command(0x29, {0x7E, 1, 0x40, 0});
    b.command(0x29, {0x7E, 1, 0x40, 0});
    exchange.noise("1001", 50, 5, 1);
    const std::vector<std::uint8_t> frame(20, 0x55);
    for (int i = 0; i < 100; ++i) {
        a.transmit(frame, 0, true);
        run(10);
    }
    std::vector<std::uint8_t> bytes, counts;
    b.take_received(&bytes, &counts);
    std::vector<Frame> frames = frames_of(bytes, counts);
    sim::Exchange::Damage done = exchange.damage_done("1001");
    EXPECT_EQ(frames.size() + done.frames_lost, 100u) << "a lost frame vanishes whole";
    EXPECT_GT(done.frames_lost, 10u);
    EXPECT_LT(done.frames_lost, 30u);
    std::size_t bad = 0, changed = 0;
    for (const Frame& f : frames) {
        bad += f.end == 0x40 ? 1 : 0;
        changed += f.bytes != frame ? 1 : 0;
    }
    EXPECT_EQ(bad, changed) << "exactly the changed frames end bad";
    EXPECT_GT(bad, 10u);
    EXPECT_LE(bad, done.octets);
    EXPECT_EQ(exchange.damage_done("1002").octets, 0u) << "the other direction is quiet";
}

TEST_F(Line, EachReceiverTakesWhatItsDataModeFindsInTheBits) {
    ASSERT_TRUE(call_and_connect(kV34Full, kV34Full));
    // The sender is in start-stop mode. The detection pattern goes as raw
    // octets that carry their own start and stop bits: DC1 with even parity,
    // ones, DC1 with odd parity, ones.
    const std::vector<std::uint8_t> odp{0x7F, 0x11, 0xFF, 0x7F, 0x91, 0xFF};
    const std::vector<std::uint8_t> text{'O', 'K'};
    const std::vector<std::uint8_t> frame{0x03, 0x3F, 0x7E};
    struct Case {
        const char* name;
        std::uint8_t mode;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        // Characters found by their start bits; the break (a space longer
        // than a character) gives one zero; frame flags mean nothing here.
        {"start-stop", 0x87, {0x11, 0x91, 'O', 'K', 0x00, 'O', 'K', 0x03, 0x3F, 0x7E}},
        // Only what stands between flags.
        {"HDLC", 0x40, {0x03, 0x3F, 0x7E}},
        // The octets as they come.
        {"synchronous", 0x00, {0x7F, 0x11, 0xFF, 0x7F, 0x91, 0xFF, 'O', 'K', 0, 0, 0xFF, 'O', 'K', 0x03, 0x3F, 0x7E}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        b.command(0x29, {c.mode == 0x40 ? std::uint8_t{0x7E} : std::uint8_t{0xFF}, 1, c.mode, 0});
        a.transmit(odp, 0, false, true);
        a.transmit(text, 0);
        a.transmit({0x00, 0x00, 0xFF}, 0, false, true);
        a.transmit(text, 0);
        a.transmit(frame, 0, true);
        run(20);
        std::vector<std::uint8_t> bytes;
        b.take_received(&bytes);
        EXPECT_EQ(bytes, c.expected);
    }
}

TEST_F(Line, HangingUpGivesTheOtherSideCarrierLoss) {
    struct Case {
        const char* name;
        std::function<void()> end;
        State caller_after;
    };
    const Case cases[] = {
        {"caller on hook", [this] { a.on_hook(); }, State::idle},
        {"caller idle", [this] { a.command(0x13); }, State::talking},
        {"V.34 cleardown", [this] { a.ram_write(0x80D, 0xF000); a.command(0x02); }, State::talking},
        {"answerer on hook", [this] { b.on_hook(); }, State::released},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(call_and_connect(kV34Full, kV34Full));
        c.end();
        run(5);
        EXPECT_FALSE(a.carrier());
        EXPECT_FALSE(b.carrier());
        EXPECT_EQ(a.rd(0x19) & 0x10, 0);
        EXPECT_EQ(b.rd(0x19) & 0x10, 0);
        EXPECT_EQ(a.rd(0x16) & 0x04, 0) << "the line is clear for the hang-up";
        EXPECT_EQ(exchange.state("1001"), c.caller_after);
        a.on_hook();
        b.on_hook();
        run(5);
    }
}

TEST_F(Line, CarrierLossInMidCall) {
    ASSERT_TRUE(call_and_connect(kV34Full, kV34Full));
    exchange.cut_carrier("1002");
    run(2);
    EXPECT_FALSE(a.carrier());
    EXPECT_FALSE(b.carrier());
    EXPECT_EQ(card_a->modulation(), sim::DspCard::Modulation::none);
    a.transmit({1, 2, 3}, 0);
    run(10);
    std::vector<std::uint8_t> bytes;
    b.take_received(&bytes);
    EXPECT_TRUE(bytes.empty()) << "nothing crosses a cut line";
}

TEST_F(Line, RetrainsRenegotiateTheRate) {
    ASSERT_TRUE(call_and_connect(kV34Full, kV34Full));
    // A disturbed line: both ends retrain, down to what it now carries.
    exchange.retrain("1002", 14);
    run(5);
    EXPECT_EQ(a.rd(0x32) & 0x10, 0x10) << "retrain running";
    EXPECT_EQ(b.rd(0x32) & 0x10, 0x10);
    EXPECT_TRUE(a.carrier()) << "the carrier stays through a retrain";
    std::uint16_t state = a.ram(0x80);
    run(300);
    EXPECT_NE(a.ram(0x80), state) << "the start-up state moves";
    run(1300);
    EXPECT_EQ(a.rd(0x32), 12 | 0x40);
    EXPECT_EQ(card_a->line_rate(), 14);
    EXPECT_EQ(card_b->line_rate(), 14);
    EXPECT_EQ(b.ram(54), 0x0C0C);

    // A retrain the host asks for, within lowered limits.
    a.set_limits(kV34To31200);
    a.command(0x0F);
    run(5);
    EXPECT_EQ(b.rd(0x32) & 0x10, 0x10);
    run(1600);
    EXPECT_EQ(card_b->line_rate(), 14) << "the line still carries no more";
    EXPECT_EQ(card_b->modulation(), sim::DspCard::Modulation::connected);

    // Both hosts ask at once: the caller times the retrain, the answerer
    // follows, and both come back.
    exchange.retrain("1001", 18);
    run(1600);
    a.command(0x0F);
    b.command(0x0F);
    run(1600);
    EXPECT_EQ(card_a->modulation(), sim::DspCard::Modulation::connected);
    EXPECT_EQ(card_b->modulation(), sim::DspCard::Modulation::connected);
    EXPECT_EQ(card_a->line_rate(), 17) << "the caller's lowered limit";
    EXPECT_EQ(card_b->line_rate(), 17);
}

TEST_F(Line, DigitalLineDetectorReadsAnAnalogLine) {
    // Group B bit 4 on the newer family: high on an analog line.
    EXPECT_EQ(card_a->line_levels(1) & 0x10, 0x10);
    card_a->set_digital_line(true);
    EXPECT_EQ(card_a->line_levels(1) & 0x10, 0);
}

// A line whose messages are read while the machine's clock runs on, as when
// the exchange reads another process's socket on the real clock: each read
// takes 20 ms.
class SlowLink : public sim::LineLink {
public:
    void deliver(sim::LineMessage m) { queue_.push_back(std::move(m)); }
    void send(const sim::LineMessage&) override {}
    bool receive(sim::LineMessage* out) override {
        sim::clock_add_ticks(20 * sim::kTicksPerMs);
        if (queue_.empty()) return false;
        *out = queue_.front();
        queue_.erase(queue_.begin());
        return true;
    }
    bool closed() const override { return false; }

private:
    std::vector<sim::LineMessage> queue_;
};

TEST(ExchangeClock, ADigitReadWhileTheClockRunsIsNoTimeOut) {
    ntsim::clock_use_virtual(true);
    sim::Exchange exchange;
    auto caller = std::make_unique<SlowLink>();
    SlowLink* line = caller.get();
    exchange.add_line("1001", std::move(caller));
    exchange.add_line("1002", std::make_unique<SlowLink>());
    sim::LineMessage hook;
    hook.kind = sim::LineKind::hook;
    hook.a = 1;
    line->deliver(hook);
    exchange.poll();
    for (char d : std::string("1002")) {
        sim::LineMessage digit;
        digit.kind = sim::LineKind::digit;
        digit.a = static_cast<std::uint8_t>(d);
        line->deliver(digit);
        exchange.poll();
        EXPECT_NE(exchange.state("1001"), State::busy) << "after " << d;
    }
    EXPECT_EQ(exchange.state("1001"), State::ringback);
    EXPECT_EQ(exchange.state("1002"), State::ringing);
}

}  // namespace
}  // namespace linetest
