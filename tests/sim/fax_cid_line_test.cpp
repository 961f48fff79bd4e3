// The DSP model's tone generator, fax modulations and caller-ID receiver on
// the simulated line, driven through the host ports.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>

#include "tests/sim/line_fixture.h"

namespace linetest {
namespace {

class FaxLine : public TwoLines {
protected:
    // A calls B and B goes off hook: the two are through, no modulation.
    void through() {
        a.off_hook();
        run(10);
        dial(a, "1002");
        ASSERT_TRUE(run_until([&] { return b.ringing(); }, 100));
        b.off_hook();
        run(5);
        ASSERT_EQ(exchange.state("1001"), sim::Exchange::State::talking);
    }

    // A single tone of a phase-step pair for ms.
    static void tone(Host& h, std::uint16_t sine, std::uint16_t cosine, std::uint16_t ms) {
        h.ram_write(5, sine);
        h.ram_write(6, cosine);
        h.ram_write(23, ms);
        h.command(0x07, {1, 0});
    }

    // A fax modulation by its DSP RAM 2 word (V.17: RAM 12), synchronous.
    static void fax(Host& h, bool send, std::uint16_t ram2, std::uint16_t ram12 = 0) {
        h.command(0x13);
        h.ram_write(57, ram12 != 0 ? 2050 : 2048);
        h.ram_write(2, ram2);
        h.ram_write(12, ram12);
        h.command(0x29, {0xFF, 1, 0x00, 0});
        h.command(0x0E, {static_cast<std::uint8_t>(send ? 1 : 0), 0});
    }
};

TEST_F(FaxLine, CallingAndAnswerTonesAreHeardForTheirTime) {
    through();
    tone(a, 13420, 9397, 500);  // 1100 Hz
    run(2);
    EXPECT_EQ(b.ram(40) & 0x07, 0x01) << "calling tone detector";
    EXPECT_FALSE(b.answer_tone());
    run(480);
    EXPECT_EQ(b.ram(40) & 0x07, 0x01);
    run(30);
    EXPECT_EQ(b.ram(40) & 0x07, 0) << "the tone ended after 500 ms";

    tone(b, 15825, 61296, 3925);  // 2100 Hz
    run(2);
    EXPECT_TRUE(a.answer_tone());
    b.command(0x13);  // the idle command stops it early
    run(2);
    EXPECT_FALSE(a.answer_tone());
}

TEST_F(FaxLine, ReceiverTakesOnlyItsOwnModulationAtItsRate) {
    through();
    fax(b, false, 256);  // listens for V.29 9600
    fax(a, true, 4096);  // sends V.21
    run(500);
    EXPECT_FALSE(b.carrier()) << "V.21 is not the modulation it listens for";

    fax(a, true, 256);
    EXPECT_TRUE(run_until([&] { return a.connected(); }, 400)) << "the sender trains";
    EXPECT_TRUE(run_until([&] { return b.carrier(); }, 50));
    EXPECT_EQ(b.rd(0x32), 0x46) << "connected at rate code 8";

    // 1200 octets take a second at 9600 bit/s.
    std::vector<std::uint8_t> page(1200);
    std::iota(page.begin(), page.end(), 0);
    std::vector<std::uint8_t> got;
    std::size_t sent = 0;
    for (int ms = 0; ms < 1500 && got.size() < page.size(); ++ms) {
        sent += a.transmit(page, sent);
        run(1);
        b.take_received(&got);
        if (ms == 900) {
            EXPECT_LT(got.size(), page.size());
        }
    }
    EXPECT_EQ(got, page);

    a.command(0x13);  // the sender's carrier goes
    run(2);
    EXPECT_FALSE(b.carrier());
}

TEST_F(FaxLine, V17AndV29DoNotMeet) {
    through();
    fax(b, false, 0, 2);    // V.17 9600
    fax(a, true, 256);      // V.29 9600
    run(2000);
    EXPECT_FALSE(b.carrier());
    fax(a, true, 0, 2);
    EXPECT_TRUE(run_until([&] { return b.carrier(); }, 500));
}

// The frames of a V.21 burst are apart on the line by the first frame's
// FCS and a flag (24 bits, 80 ms at 300 bit/s) besides their octets: the
// second frame's first octet comes that much after its time without them.
TEST_F(FaxLine, FramesOfABurstAreApartByTheirFcsAndAFlag) {
    through();
    for (Host* h : {&b, &a}) {
        h->command(0x13);
        h->ram_write(57, 2048);
        h->ram_write(2, 4096);  // V.21
        h->ram_write(12, 0);
        h->command(0x29, {0x7E, 1, 0x40, 0});  // HDLC
        h->command(0x0E, {static_cast<std::uint8_t>(h == &a ? 1 : 0), 0});
    }
    ASSERT_TRUE(run_until([&] { return a.connected() && b.carrier(); }, 1000));
    const std::vector<std::uint8_t> first = {0xFF, 0x03, 0x40, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<std::uint8_t> second = {0xFF, 0x13, 0x80, 9, 8};
    ASSERT_EQ(a.transmit(first, 0, true), first.size());
    ASSERT_EQ(a.transmit(second, 0, true), second.size());
    std::vector<std::uint8_t> got, counts;
    int first_at = -1, second_at = -1;
    for (int ms = 0; ms < 2000 && got.size() < first.size() + second.size(); ++ms) {
        run(1);
        const std::size_t before = counts.size();
        b.take_received(&got, &counts);
        for (std::size_t i = before; i < counts.size(); ++i) {
            if ((counts[i] & 0x20) == 0) continue;
            (first_at < 0 ? first_at : second_at) = ms;
        }
    }
    ASSERT_GE(second_at, 0) << "both frames arrive";
    // Ten octets of eight bits each, then the FCS and the flag.
    EXPECT_GE(second_at - first_at, (10 * 8 + 24) * 1000 / 300 - 2);
    std::vector<std::uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(got, both);
}

// Caller ID reaches the on-hook card between the first and second ring, as
// characters for the host only while its receiver listens.
TEST_F(FaxLine, CallerIdBetweenRings) {
    exchange.set_caller_id_time("0315", "1045");
    exchange.set_caller_name("1001", "A VERY LONG NAME INDEED");
    for (bool listening : {true, false}) {
        a.off_hook();
        run(10);
        dial(a, "1002");
        ASSERT_TRUE(run_until([&] { return b.ringing(); }, 100));
        ASSERT_TRUE(run_until([&] { return !b.ringing(); }, 2100)) << "the first ring ends";
        if (listening) b.command(0x0E, {0, 0});
        std::vector<std::uint8_t> got;
        for (int ms = 0; ms < 1500; ++ms) {
            run(1);
            b.take_received(&got);
        }
        EXPECT_FALSE(b.ringing()) << "all between the rings";
        std::vector<std::uint8_t> message = sim::Exchange::caller_id_message(sim::CallerIdFormat::multiple, "03151045",
                                                                             "1001", "A VERY LONG NAME INDEED");
        EXPECT_EQ(std::accumulate(message.begin(), message.end(), 0) & 0xFF, 0) << "checksum";
        EXPECT_EQ(message[1], 2 + 8 + 2 + 4 + 2 + 15) << "the name cut to 15 characters";
        if (listening) {
            ASSERT_GE(got.size(), message.size());
            // The channel seizure comes through as characters of its own.
            EXPECT_EQ(got.front(), 0x55);
            EXPECT_EQ(std::vector<std::uint8_t>(got.end() - static_cast<long>(message.size()), got.end()), message);
        } else {
            EXPECT_TRUE(got.empty());
        }
        a.on_hook();
        b.command(0x13);
        run(100);
    }
}

// Without a time set for the test the exchange sends its clock's date and
// time as the subscriber's clock shows them: local time, not UTC. A zone
// thirteen hours east of UTC makes the two differ on every date.
TEST_F(FaxLine, CallerIdCarriesLocalTime) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "ZZZ-13", 1);
    ::tzset();
    auto local_now = [] {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%m%d%H%M", &tm);
        return std::string(buf);
    };
    const std::string before = local_now();
    a.off_hook();
    run(10);
    dial(a, "1002");
    ASSERT_TRUE(run_until([&] { return b.ringing(); }, 100));
    ASSERT_TRUE(run_until([&] { return !b.ringing(); }, 2100));
    b.command(0x0E, {0, 0});
    std::vector<std::uint8_t> got;
    for (int ms = 0; ms < 1500; ++ms) {
        run(1);
        b.take_received(&got);
    }
    const std::string after = local_now();
    if (old != nullptr) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    // The date and time parameter: type 1, length 8, MMDDhhmm.
    const std::vector<std::uint8_t> head = {0x01, 0x08};
    auto at = std::search(got.begin(), got.end(), head.begin(), head.end());
    ASSERT_LE(at + 10, got.end()) << "no date and time in the message";
    const std::string sent(at + 2, at + 10);
    EXPECT_TRUE(sent == before || sent == after) << sent << " local " << before;
    a.on_hook();
    b.command(0x13);
    run(100);
}

// G.711, decoded here from the standard's tables' rule.
int ulaw_value(std::uint8_t u) {
    u = static_cast<std::uint8_t>(~u);
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return (u & 0x80) ? 0x84 - t : t - 0x84;
}

int alaw_value(std::uint8_t a) {
    a ^= 0x55;
    int seg = (a & 0x70) >> 4;
    int t = ((a & 0x0F) << 4) + 8;
    if (seg != 0) t = (t + 0x100) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

class VoiceLine : public FaxLine {
protected:
    // The answering-machine mode with the format bits and rate bits of the
    // eight-byte command 0x20.
    static void voice(Host& h, std::uint8_t format, std::uint8_t rate) {
        h.command(0x13);
        h.command(0x20, {static_cast<std::uint8_t>(0x40 | format), 0, 7, 0, 0, 0, rate});
    }
    // Plays 16-bit samples in 16-octet portions while the DSP takes them,
    // for ms; returns how many were taken.
    std::size_t play(Host& h, const std::vector<std::int16_t>& samples, std::size_t from) {
        std::size_t at = from;
        while (at + 8 <= samples.size() && (h.rd(0xB7) & 0x01) != 0) {
            for (int i = 0; i < 8; ++i) {
                h.wr(static_cast<std::uint8_t>(0x80 + 2 * i), static_cast<std::uint8_t>(samples[at + i]));
                h.wr(static_cast<std::uint8_t>(0x81 + 2 * i), static_cast<std::uint8_t>(samples[at + i] >> 8));
            }
            h.wr(0xB0, 16);
            at += 8;
        }
        return at - from;
    }
};

// A second of a 1 kHz tone played in 16-bit samples at 8000 a second is
// recorded on the far card in each format (the line's mu-law between): the
// recording matches within the coding's error, and at 11 025 and 7200 a
// second there are that many samples a second.
TEST_F(VoiceLine, SamplesCrossTheLineInEveryFormatAndRate) {
    std::vector<std::int16_t> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 8000.0));
    }
    const struct {
        const char* name;
        std::uint8_t format;
        std::uint8_t rate;
        std::size_t per_second;
        int (*value)(const std::vector<std::uint8_t>&, std::size_t);
        std::size_t bytes;
    } cases[] = {
        {"16-bit", 0x00, 4, 8000, [](const std::vector<std::uint8_t>& v, std::size_t i) {
             return static_cast<int>(static_cast<std::int16_t>(v[2 * i] | (v[2 * i + 1] << 8)));
         }, 2},
        {"8-bit", 0x0E, 4, 8000,
         [](const std::vector<std::uint8_t>& v, std::size_t i) { return (v[i] - 128) << 8; }, 1},
        {"mu-law", 0x04, 4, 8000,
         [](const std::vector<std::uint8_t>& v, std::size_t i) { return ulaw_value(v[i]); }, 1},
        {"A-law", 0x09, 4, 8000, [](const std::vector<std::uint8_t>& v, std::size_t i) { return alaw_value(v[i]); }, 1},
        {"16-bit at 11025", 0x00, 8, 11025, nullptr, 2},
        {"16-bit at 7200", 0x00, 0, 7200, nullptr, 2},
    };
    through();
    for (const auto& c : cases) {
        voice(a, 0x00, 4);
        voice(b, c.format, c.rate);
        std::vector<std::uint8_t> got;
        std::size_t played = 0;
        for (int ms = 0; ms < 1200; ++ms) {
            played += play(a, tone, played);
            run(1);
            b.take_received(&got);
        }
        EXPECT_EQ(played, tone.size()) << c.name;
        std::size_t n = got.size() / c.bytes;
        EXPECT_NEAR(static_cast<double>(n), 1.2 * c.per_second, 0.02 * c.per_second) << c.name;
        if (c.value == nullptr) continue;
        // The tone starts where the first loud sample is.
        std::size_t onset = 0;
        while (onset < n && std::abs(c.value(got, onset)) < 500) ++onset;
        ASSERT_LT(onset, 200u) << c.name;
        // The first loud sample is the tone's second (the sine starts at 0).
        int worst = 0;
        for (std::size_t i = 0; i < 7000 && onset + i < n; ++i) {
            worst = std::max(worst, std::abs(c.value(got, onset + i) - tone[i + 1]));
        }
        EXPECT_LT(worst, c.format == 0x0E ? 400 : 300) << c.name;
    }
}

// The line messages of these personalities cross between processes: what
// is encoded decodes the same, and malformed packets are refused.
TEST(LineMessages, NewKindsRoundTripAndMalformedAreRefused) {
    const std::vector<sim::LineMessage> good = {
        {sim::LineKind::caller_id, 0, 0, 0, {0x55, sim::octet_flag::raw, 0x80, 0}},
        {sim::LineKind::signal, 1, 1100, 0, {}},
        {sim::LineKind::fax_carrier, 1, 10, 1, {}},
        {sim::LineKind::voice, 0, 0, 0, {0xFF, 0x7F, 0x00}},  // one octet a sample: any length
    };
    for (const auto& m : good) {
        auto bytes = sim::encode(m);
        auto back = sim::decode(bytes.data(), bytes.size());
        ASSERT_TRUE(back.has_value()) << int(m.kind);
        EXPECT_EQ(back->kind, m.kind);
        EXPECT_EQ(back->a, m.a);
        EXPECT_EQ(back->b, m.b);
        EXPECT_EQ(back->c, m.c);
        EXPECT_EQ(back->data, m.data);
    }
    auto odd = sim::encode({sim::LineKind::caller_id, 0, 0, 0, {0x55, 0, 0x80}});
    EXPECT_FALSE(sim::decode(odd.data(), odd.size())) << "caller-ID octets come in pairs";
    auto with_data = sim::encode({sim::LineKind::signal, 1, 1100, 0, {1, 2}});
    EXPECT_FALSE(sim::decode(with_data.data(), with_data.size())) << "a tone has no data";
    auto long_voice =
        sim::encode({sim::LineKind::voice, 0, 0, 0, std::vector<std::uint8_t>(2 * sim::kMaxLineOctets + 1, 0xFF)});
    EXPECT_FALSE(sim::decode(long_voice.data(), long_voice.size()));
}

}  // namespace
}  // namespace linetest
