// The DSP model's tone generator, fax modulations and caller-ID receiver on
// the simulated line, driven through the host ports.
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
        std::vector<std::uint8_t> message =
            sim::Exchange::caller_id_message(sim::CallerIdFormat::multiple, "03151045", "1001", "A VERY LONG NAME INDEED");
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

}  // namespace
}  // namespace linetest
