// The host-port protocol against the DSP card model: ports, mailbox, replies
// by interrupt, the interrupt body and the host interface's routing.
#include <gtest/gtest.h>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_mailbox.h"
#include "platform/nt/ntkern.h"
#include "sim/bus.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;
using dsptest::kBase;
using Strings = std::vector<std::string>;

// Adds nothing to the fixture and only gives these tests their own suite name. The card model, the
// write trace and the clock helpers used below come from the base class.
class HostPort : public dsptest::DspTest {};

// The registers sit on both sides of each switch: 0x7F and 0x80, 0x9F and 0xA0, 0xCF and 0xD0.
// Reads of 0x80 to 0x9F and of 0xD0 to 0xFF must select through kBase + 2, other reads through
// kBase.
TEST_F(HostPort, ReadsUseTheSecondIndexPortForUpperRegistersAndWritesNever) {
    struct Case {
        std::uint8_t reg;
        std::uint16_t read_index;
    };
    const Case cases[] = {{0x16, kBase},     {0x30, kBase},     {0x7F, kBase},     {0x80, kBase + 2},
                          {0x9F, kBase + 2}, {0xA0, kBase},     {0xCF, kBase},     {0xD0, kBase + 2},
                          {0xD7, kBase + 2}, {0xFF, kBase + 2}};
    sim::io_log_enable(true);
    for (const Case& c : cases) {
        // Emptied for each case so that the log holds just four accesses: index and data for the
        // read, then index and data for the write.
        sim::io_log().clear();
        (void)dp_regread(c.reg);
        dp_regwrite(c.reg, 0x5A);
        const auto& log = sim::io_log();
        // An ASSERT, because the checks below index the entries 0 to 3 and would run past a
        // shorter log.
        ASSERT_EQ(log.size(), 4u) << std::hex << int(c.reg);
        EXPECT_EQ(log[0].port, c.read_index) << std::hex << int(c.reg);
        EXPECT_EQ(log[0].value, c.reg);
        EXPECT_FALSE(log[1].write);
        EXPECT_EQ(log[1].port, kBase + 1);
        EXPECT_EQ(log[2].port, kBase) << "writes select on the base port, register " << std::hex << int(c.reg);
        EXPECT_EQ(log[3].port, kBase + 1);
        // After the write, the remembered index port and register must describe the write's
        // selection, not the read's. For 0x80 the read used kBase + 2, yet the port kept here is
        // kBase.
        EXPECT_EQ(BaseAddressIndex.load(), kBase);
        EXPECT_EQ(BaseValue.load(), c.reg);
    }
}

TEST_F(HostPort, MailboxClearsStatusThenParametersFromTheTopThenCode) {
    clear_trace();
    dp_modem_command(0x13, 0x11, 0x22);
    // The trace lists register and value in hex, in the order written, so the comparison fixes the
    // order as well as the contents. 0x18 covers the two status bits 0x10 and 0x08, cleared before
    // anything new is posted.
    EXPECT_EQ(writes(), (Strings{"D8=18", "36=11", "35=22", "37=13"}));

    clear_trace();
    dp_modem_command_long(0x2F, 1, 2, 3, 4);
    EXPECT_EQ(writes(), (Strings{"D8=18", "36=01", "35=02", "34=03", "33=04", "37=2F"}));

    clear_trace();
    dp_ostrin_command(0x20, 1, 2, 3, 4, 5, 6, 7);
    // Parameters go down from register 0x36, so the seventh lands in 0x36 - 6 = 0x30. The code in
    // 0x37 comes last, when all its parameters are in place.
    EXPECT_EQ(writes(), (Strings{"D8=18", "36=01", "35=02", "34=03", "33=04", "32=05", "31=06", "30=07", "37=20"}));
    ASSERT_FALSE(card->commands().empty());
    EXPECT_EQ(card->commands().back().p(7), 7);
}

TEST_F(HostPort, UnacknowledgedCommandIsAbandonedAfter100ms) {
    card->fault_no_acknowledge();
    mark_time();
    dp_modem_command(0x13, 0, 0);
    // The upper bound matters as much as the lower one: a host that retried the command or waited
    // twice would pass 100 ms but not stay under 105.
    EXPECT_GE(elapsed_ms(), 100u);
    EXPECT_LT(elapsed_ms(), 105u);
    EXPECT_TRUE(card->commands().empty());
}

TEST_F(HostPort, RamReadIsAnsweredByTheReplyInterrupt) {
    unmask_normal();
    card->set_ram(0x1234, 0xBEEF);
    // Starts at a count of two failures so that the check below proves a successful read sets the
    // counter back to 0.
    dp_readram_failcnt = 2;
    EXPECT_EQ(dp_read_dsp_ram(0x1234), 0xBEEF);
    // The status byte that goes with a RAM read's reply is 1; a DSP register read is answered with
    // status 2.
    EXPECT_EQ(dp_byte_f.load(), 1);
    EXPECT_EQ(dp_readram_failcnt, 0);
    EXPECT_EQ(dp_readram_failed, 0);
    EXPECT_EQ(card->mask(), 0xF3) << "the interrupt restores the mask";
    EXPECT_EQ(card->command_status() & 0x08, 0) << "the reply was acknowledged";

    dp_write_dsp_ram(0x0042, 0x1357);
    EXPECT_EQ(card->ram(0x0042), 0x1357);
}

TEST_F(HostPort, RamReadWithoutReplyTimesOutAndSaysSo) {
    unmask_normal();
    // With this value the timed-out read is also expected to write 0x1FF to direct offset 0x3C,
    // checked below.
    x_dsp_vorn = 1;
    card->fault_no_reply(0x04);
    // The stored word is 0 on purpose: the return value is then the same for success and failure,
    // and only dp_readram_failed separates them.
    card->set_ram(7, 0);
    mark_time();
    EXPECT_EQ(dp_read_dsp_ram(7), 0);
    EXPECT_GE(elapsed_ms(), 200u);
    EXPECT_LT(elapsed_ms(), 210u);
    EXPECT_EQ(dp_readram_failed, 1) << "a failed read is told apart from a stored 0";
    EXPECT_EQ(dp_readram_failcnt, 1);
    EXPECT_EQ(writes().back(), "D8=FF");
    ASSERT_FALSE(card->direct_writes().empty());
    EXPECT_EQ(card->direct_writes().back().offset, 0x3C);
    EXPECT_EQ(card->direct_writes().back().value, 0x1FFu);

    (void)dp_read_dsp_ram(7);
    // The counter adds up over consecutive failures, while dp_readram_failed describes the last
    // read alone. The good read after fault_clear() resets both, though it returns 0 again.
    EXPECT_EQ(dp_readram_failcnt, 2);
    card->fault_clear();
    EXPECT_EQ(dp_read_dsp_ram(7), 0);
    EXPECT_EQ(dp_readram_failed, 0);
    EXPECT_EQ(dp_readram_failcnt, 0);
}

TEST_F(HostPort, MaskedReplyNeverArrives) {
    card->set_dsp_register(0xB5, 0x42);
    // The register holds 0x42, not 0, so a result of 0 can only mean that the reply did not get
    // through.
    EXPECT_EQ(dp_dsp_regread(0xB5), 0) << "all sources masked";
    unmask_normal();
    EXPECT_EQ(dp_dsp_regread(0xB5), 0x42);
}

TEST_F(HostPort, InterruptBetweenIndexWriteAndDataReadFindsItsRegisterSelectedAgain) {
    // A set bit in the mask shuts a source off. 0xF1 leaves bits 1, 2 and 3 open, which includes
    // the ring (0x02) and the reply (0x08) raised below.
    dp_bamil_rd7 = 0xF1;
    dp_regwrite(HPR_INT, 0xF1);
    card->present(0x90, 0x77);
    card->present(0x32, 0x10);
    // The interrupt body selects registers of its own through the same index ports. Unless it
    // selects 0x90 again before it returns, the interrupted read fetches its data from whatever
    // register the body used last, not 0x77.
    card->raise_after_index_write(0x90, 0x0A);  // ring and a reply
    EXPECT_EQ(dp_regread(0x90), 0x77);
    EXPECT_EQ(dp_ring_int_count.load(), 1) << "the interrupt ran in between";
    EXPECT_EQ(dp_byte_c.load(), 0x10);

    // The same for a register read through the base port.
    card->present(0x31, 0x66);
    card->raise_after_index_write(0x31, 0x02);
    EXPECT_EQ(dp_regread(0x31), 0x66);
    EXPECT_EQ(dp_ring_int_count.load(), 2);
}

// A ring or polarity event while the host waits for a command's taken bit
// clears only its own bit: the command the DSP took is seen at once.
TEST_F(HostPort, EventDuringTheAcknowledgeWaitLeavesTheTakenBit) {
    // The event is a pointer to a member function of the card, so one loop body can drive both
    // sources, each with a mask that leaves it open: 0xF1 has bit 1 clear, 0xB3 has bit 6 clear.
    struct Case {
        const char* name;
        std::uint8_t mask;
        void (sim::DspCard::*event)();
    };
    const Case cases[] = {{"ring", 0xF1, &sim::DspCard::ring}, {"polarity", 0xB3, &sim::DspCard::polarity_reversal}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_rom(sim::kRomNewerLater);
        dp_ring_int_count = 0;
        dp_bamil_rd7 = c.mask;
        dp_regwrite(HPR_INT, c.mask);
        // Raises the event from the card's after-command hook, while the host is still inside
        // dsp_mailbox() waiting. An interrupt body that cleared the whole status register would
        // wipe the taken bit here, and the wait would run to its limit.
        card->after_command = [this, &c](const sim::DspCard::Command&) { (card.get()->*c.event)(); };
        mark_time();
        EXPECT_TRUE(dsp_mailbox(0x13, 0x36, {0, 0}));
        EXPECT_LT(elapsed_ms(), 5u) << "no 100 ms wait for a bit the interrupt cleared";
        // 0x42 joins the ring bit 0x02 and the polarity bit 0x40, so one check serves both cases.
        EXPECT_EQ(card->command_status() & 0x42, 0) << "the event was served";
        // The hook holds a reference to an entry of the local table and must not outlive it.
        card->after_command = nullptr;
    }
}

// The waiting routines take only the status they asked for, within their
// time.
TEST_F(HostPort, RepliesWithWrongStatusLateOrNone) {
    struct Case {
        const char* name;
        int status;  // -1 the right one
        std::uint32_t delay_ms;
        bool none;
        bool good;
        std::uint32_t min_ms;
    };
    // The limit is 200 ms. A reply at 150 ms counts, one at 250 ms fails after 200, and silence
    // fails after 200 too. A wrong status ends the wait at once with a failure, so its minimum is
    // 0.
    const Case cases[] = {
        {"right status at once", -1, 0, false, true, 0},
        {"right status after 150 ms", -1, 150, false, true, 150},
        {"right status after 250 ms: too late", -1, 250, false, false, 200},
        {"wrong status", 7, 0, false, false, 0},
        {"no reply", -1, 0, true, false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool ram : {true, false}) {
            use_rom(sim::kRomNewerLater);
            unmask_normal();
            card->set_ram(0x0123, 0xA55A);
            card->set_dsp_register(0x44, 0x5A);
            // Command 0x04 reads DSP RAM and 0x06 reads a DSP register. The fault is tied to the
            // code, so it hits the very read under test.
            std::uint8_t code = ram ? 0x04 : 0x06;
            if (c.none) card->fault_no_reply(code);
            else card->fault_reply(code, c.status, c.delay_ms);
            mark_time();
            std::uint16_t got = ram ? dp_read_dsp_ram(0x0123) : dp_dsp_regread(0x44);
            EXPECT_EQ(got, c.good ? (ram ? 0xA55A : 0x5A) : 0) << (ram ? "RAM" : "register");
            EXPECT_GE(elapsed_ms(), c.min_ms);
            // The 10 ms margin also proves that the wait ends when the reply comes: the 150 ms
            // case must finish before 160, not at the 200 ms limit.
            EXPECT_LT(elapsed_ms(), c.min_ms + 10);
            // Only the RAM read reports failure through this flag; a failed register read is seen
            // here only as a result of 0.
            if (ram) {
                EXPECT_EQ(dp_readram_failed, c.good ? 0 : 1);
            }
            // A late reply that comes after the wait gave up is taken by the
            // interrupt and satisfies nothing.
            x_sleep(100);
            EXPECT_TRUE(card->protocol_errors().empty());
        }
    }
}

// A DSP that takes its commands late: the host waits for each one's taken
// bit before it writes the next.
TEST_F(HostPort, EachCommandWaitsForTheLastOneToBeTaken) {
    unmask_normal();
    card->set_acknowledge_delay(30);
    mark_time();
    dp_modem_command(0x13, 0, 0);
    dp_write_dsp_ram(0x0042, 0x1357);
    card->set_ram(0x0043, 0x2468);
    EXPECT_EQ(dp_read_dsp_ram(0x0043), 0x2468);
    // Three commands at 30 ms each make 90 ms. A host that wrote a command before the last was
    // taken would finish sooner.
    EXPECT_GE(elapsed_ms(), 90u);
    EXPECT_EQ(card->command_codes(), (std::vector<std::uint8_t>{0x13, 0x01, 0x04}));
    EXPECT_EQ(card->ram(0x0042), 0x1357);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(card->protocol_errors().empty()) << card->protocol_errors().front();
}

// A reply that comes after its wait gave up answers nothing that follows:
// its status bit is no acknowledge of the next command, and its status is
// no answer to the next polled read. Interrupts are masked, as while the
// DSP starts, so the late reply stays where the DSP put it.
TEST_F(HostPort, LateReplyAnswersNothingThatFollows) {
    struct Case {
        const char* name;
        bool polled;
    };
    for (const Case& c : {Case{"acknowledge wait", false}, Case{"polled read", true}}) {
        SCOPED_TRACE(c.name);
        use_rom(sim::kRomNewerLater);
        card->set_ram(0x0123, 0xA55A);
        card->set_dsp_register(0x0B, 0x80);
        // Delays this RAM read's reply to 250 ms. The host gives up at 200, which leaves the reply
        // to fall due 50 ms into whatever is done next.
        card->fault_reply(0x04, -1, 250);
        EXPECT_EQ(dp_read_dsp_ram(0x0123), 0) << "given up after 200 ms";
        mark_time();
        if (c.polled) {
            // The read's answer comes 100 ms on; the RAM read's reply, with
            // status 1, 50 ms on.
            card->fault_reply(0x06, -1, 100);
            // The arguments are the command, the DSP register and the status to wait for. Had the
            // stale status 1 ended the wait, it would have stopped near 50 ms without the value
            // 0x80 in register 0x34.
            EXPECT_EQ(dp_dsp_regread_poll(0x06, 0x0B, 2), 2);
            EXPECT_EQ(dp_regread(0x34), 0x80) << "the answer to this read";
            EXPECT_GE(elapsed_ms(), 100u);
        } else {
            // The command is taken 80 ms on; the RAM read's reply bit comes
            // 50 ms on.
            card->set_acknowledge_delay(80);
            EXPECT_TRUE(dsp_mailbox(0x13, 0x36, {0, 0}));
            EXPECT_GE(elapsed_ms(), 80u) << "the command's taken bit, not the reply's";
            // A further command shows that host and card are still in step after the stray reply.
            dp_write_dsp_ram(0x0124, 0x1111);
            EXPECT_EQ(card->ram(0x0124), 0x1111);
        }
        EXPECT_TRUE(card->protocol_errors().empty()) << card->protocol_errors().front();
        card->clear_protocol_errors();
    }
}

// Register 0x35 is one register: the parameters of the next command replace
// a status that an earlier reply left there, so the polled form waits for
// the new answer.
TEST_F(HostPort, PolledReadIgnoresAStatusLeftInRegister35) {
    // The first read must leave behind status 2, the same status the second read waits for, and a
    // value 0x01 that differs from the second answer 0x80.
    card->set_dsp_register(0xC0, 0x01);
    EXPECT_EQ(dp_dsp_regread_poll(0x06, 0xC0, 2), 2);
    EXPECT_EQ(card->presented(0x35), 2) << "the status stays until the host writes the register";
    card->set_dsp_register(0x0B, 0x80);
    // The 40 ms delay opens a gap in which only the old status could be found. Accepting it would
    // return 2 at once, with 0x01 still in register 0x34.
    card->fault_reply(0x06, -1, 40);
    mark_time();
    EXPECT_EQ(dp_dsp_regread_poll(0x06, 0x0B, 2), 2);
    EXPECT_GE(elapsed_ms(), 40u);
    EXPECT_EQ(dp_regread(0x34), 0x80) << "the answer to this command, not the last one";
}

TEST_F(HostPort, RegisterWriteThroughTheSecondIndexPortIsAProtocolError) {
    // Puts a known value in the latch by the proper route, so the check below can show that the
    // stray 0x22 did not replace it.
    dp_regwrite(0xB8, 0x11);
    sim::io_write(kBase + 2, 0xB8, 1);
    sim::io_write(kBase + 1, 0x22, 1);
    ASSERT_EQ(card->protocol_errors().size(), 1u);
    EXPECT_EQ(card->protocol_errors()[0], "register B8 written through the second index port");
    EXPECT_EQ(card->host_latch(0xB8), 0x11) << "the write changed nothing";
    card->clear_protocol_errors();
}

// Another processor watching the reply bytes sees the status only once the
// bytes it announces are there: the interrupt stores it last.
TEST_F(HostPort, ReplyStatusIsStoredAfterItsBytes) {
    unmask_normal();
    card->set_ram(0x0200, 0xBEEF);
    // Both bytes are zeroed so that leftovers from an earlier reply cannot pass for this one's.
    dp_byte_d = 0;
    dp_byte_e = 0;
    int seen = -1;
    // Stands in for the other processor: after each data read it looks at the status and, the
    // first time it is not 0, records the two bytes. With 0xBE in dp_byte_e and 0xEF in dp_byte_d
    // that gives 0xBEEF; a status stored too early would catch a zero byte.
    card->after_data_read = [&seen](std::uint8_t) {
        if (seen < 0 && dp_byte_f.load() != 0) seen = (dp_byte_e.load() << 8) | dp_byte_d.load();
    };
    // The extra register read after this call triggers the hook once more, so the status is
    // observed even if the interrupt did no data read after storing it.
    EXPECT_EQ(dp_read_dsp_ram(0x0200), 0xBEEF);
    (void)dp_regread(0x16);
    card->after_data_read = nullptr;
    EXPECT_EQ(seen, 0xBEEF);
}

// The older family's interrupt reaches its ISA line as an edge: a source
// that comes while the interrupt body runs is served only because the body
// masks every source and unmasks them again.
TEST_F(HostPort, SourceArrivingDuringTheInterruptIsServedOnTheOlderFamily) {
    use_rom(sim::kRomOlder57);
    dp_bamil_rd7 = 0xF1;
    dp_regwrite(HPR_INT, 0xF1);
    dp_ring_int_count = 0;
    bool raised = false;
    // Rings just after HPR_INT is first read. The flag keeps it to a single ring, since later
    // reads of the same register would otherwise raise more and spoil the count of 1.
    card->after_data_read = [this, &raised](std::uint8_t reg) {
        if (reg == HPR_INT && !raised) {
            raised = true;
            card->ring();
        }
    };
    // The reply to this RAM read is what starts the interrupt during which the ring arrives.
    card->set_ram(0x0300, 0x4242);
    EXPECT_EQ(dp_read_dsp_ram(0x0300), 0x4242);
    (void)dp_regread(0x16);
    card->after_data_read = nullptr;
    EXPECT_TRUE(raised);
    EXPECT_EQ(dp_ring_int_count.load(), 1) << "the ring that came during the reply's interrupt";
}

// Reading 0x95 beforehand leaves a known selection on the second index port. The body, called
// directly with nothing pending, may select 0xD7, read it and put 0x95 back: three accesses and a
// return of false.
TEST_F(HostPort, InterruptThatIsNotOursTouchesOnlyTheIndex) {
    (void)dp_regread(0x95);
    sim::io_log().clear();
    sim::io_log_enable(true);
    EXPECT_FALSE(dp_dsp_isr());
    const auto& log = sim::io_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].port, kBase + 2);
    EXPECT_EQ(log[0].value, 0xD7u);
    EXPECT_EQ(log[2].port, kBase + 2);
    EXPECT_EQ(log[2].value, 0x95u);
}

TEST_F(HostPort, FirstTwoRingsWakeAndTheThirdMasksTheRingSource) {
    dp_bamil_rd7 = 0xF1;
    dp_regwrite(HPR_INT, 0xF1);
    // Each ring is followed by a discarded register read, an access to the card at which the
    // pending interrupt can be taken before the counter is checked.
    for (int ring = 1; ring <= 3; ++ring) {
        card->ring();
        (void)dp_regread(0x16);
        EXPECT_EQ(dp_ring_int_count.load(), ring);
    }
    EXPECT_EQ(dp_ring_int.load(), 1);
    // The third ring sets bit 1 in the mask: 0xF1 | 0x02 = 0xF3. The reply source at bit 3 stays
    // open, so commands can still be answered.
    EXPECT_EQ(card->mask(), 0xF3);
    EXPECT_EQ(card->command_status() & 0x02, 0x02) << "the third ring is left pending, masked";
    // A fourth ring is not counted, because its source is now shut off.
    card->ring();
    (void)dp_regread(0x16);
    EXPECT_EQ(dp_ring_int_count.load(), 3);
}

TEST_F(HostPort, RingWhileAsleepMasksEverything) {
    dp_sleep = 1;
    dp_bamil_rd7 = 0xB1;
    dp_regwrite(HPR_INT, 0xB1);
    card->ring();
    (void)dp_regread(0x16);
    EXPECT_EQ(card->host_latch(HPR_HOST_CONTROL), 0x1D);
    // Awake, a first ring leaves the mask alone; asleep, it closes every source at once, 0xB1
    // becoming 0xFF, yet the ring is still counted.
    EXPECT_EQ(card->mask(), 0xFF);
    EXPECT_EQ(dp_ring_int_count.load(), 1);
}

TEST_F(HostPort, PolarityReversalAnnouncesCallerIdOnlyInItsWindow) {
    dp_bamil_rd7 = 0xB1;
    dp_regwrite(HPR_INT, 0xB1);
    S[65] = 1;
    S[127] = 0x21;
    // Starts the window now, cut to 16 bits as dp_timer holds it, so the first reversal falls at
    // its very beginning.
    dp_timer = static_cast<std::uint16_t>(x_current_time());
    card->polarity_reversal();
    (void)dp_regread(0x16);
    EXPECT_EQ(dp_polarity_int.load(), 0) << "within 50 ms of dp_timer";
    // Even the ignored reversal shuts its own source: 0xB1 | 0x40 = 0xF1. That is why the mask is
    // written anew before the second reversal, which could not get through otherwise.
    EXPECT_EQ(card->mask(), 0xF1);

    dp_bamil_rd7 = 0xB1;
    dp_regwrite(HPR_INT, 0xB1);
    ntsim::clock_advance_ms(60);
    card->polarity_reversal();
    (void)dp_regread(0x16);
    EXPECT_EQ(dp_polarity_int.load(), 1);
    // The cast keeps the difference right when the 16-bit time wraps: 0x0001 less 0xFFFF gives 2,
    // not a negative number.
    EXPECT_LE(static_cast<std::uint16_t>(x_current_time() - dp_timer1.load()), 2) << "stamped";
}

TEST_F(HostPort, ConstellationNeedsTwoAgreeingReads) {
    // Low byte first, then high: 0x30 and 0x31 hold 0x34 and 0x12 for x = 0x1234, 0x38 and 0x39
    // hold 0x78 and 0x56 for y = 0x5678.
    const std::uint8_t regs[] = {0x30, 0x31, 0x38, 0x39};
    const std::uint8_t values[] = {0x34, 0x12, 0x78, 0x56};
    for (int i = 0; i < 4; ++i) card->present(regs[i], values[i]);
    std::uint16_t x = 1, y = 1;
    dp_read_constellation(&x, &y);
    EXPECT_EQ(x, 0x1234);
    EXPECT_EQ(y, 0x5678);

    int reads = 0;
    card->after_data_read = [&](std::uint8_t reg) {
        // Changes y's low byte once the first pass has read 0x39. The passes then see 0x5678 and
        // 0x5679, and the routine gives 0 for both coordinates, x included, although x did not
        // change.
        if (reg == 0x39 && ++reads == 1) card->present(0x38, 0x79);
    };
    dp_read_constellation(&x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

TEST_F(HostPort, WordArraysAndPairsWriteExactlyTheirWords) {
    const std::uint16_t words[] = {0x1111, 0x2222, 0x3333};
    card->set_ram(0x500, 0xAAAA);
    dp_write_dsp_array(0x500, words, 0);
    EXPECT_TRUE(card->commands().empty()) << "n = 0 writes nothing";
    dp_write_dsp_array(0x500, words, 1);
    EXPECT_EQ(card->commands().size(), 1u);
    dp_write_dsp_array(0x600, words, 3);
    EXPECT_EQ(card->ram(0x500), 0x1111);
    // The third word goes to 0x600 + 2: the address goes up by one for each word.
    EXPECT_EQ(card->ram(0x602), 0x3333);

    const DspRamWord pairs[] = {{0x10, 1}, {0x20, 2}};
    dp_write_dsp_block(pairs, 2);
    EXPECT_EQ(card->ram(0x10), 1);
    EXPECT_EQ(card->ram(0x20), 2);
}

TEST_F(HostPort, ModulationStartResetsTheDualPortFirst) {
    struct Case {
        std::uint8_t b5;
        Strings dual_port_writes;
        std::size_t register_reads;
    };
    // The value in DSP register 0xB5 picks the path. With 0x11 the reset is two writes; with 0x00
    // two more writes come first and one more register is read.
    const Case cases[] = {
        {0x11, {"B7=FF", "B6=EE"}, 2},
        {0x00, {"B6=EF", "B0=00", "B7=FF", "B6=EE"}, 3},
    };
    for (const Case& c : cases) {
        unmask_normal();
        card->set_dsp_register(0xB5, c.b5);
        card->clear_commands();
        clear_trace();
        dp_dsp_data_in_progress = 1;
        dp_modem_command(0x0E, 1, 0);
        Strings dp;
        for (const std::string& w : writes()) {
            // Keeps only registers 0xB0 to 0xBF, which drops the mailbox and mask writes that the
            // same call makes.
            if (w[0] == 'B') dp.push_back(w);
        }
        EXPECT_EQ(dp, c.dual_port_writes) << int(c.b5);
        auto codes = card->command_codes();
        // Each register read is itself a command to the card, so the start command 0x0E is the
        // last of register_reads + 1.
        ASSERT_EQ(codes.size(), c.register_reads + 1);
        EXPECT_EQ(codes.back(), 0x0E);
        EXPECT_EQ(dp_dsp_data_in_progress.load(), 0);
        EXPECT_EQ(card->mask(), 0xF3);
    }
}

TEST_F(HostPort, EnableRoutesTheInterruptByChipAndLine) {
    struct Case {
        const char* name;
        std::uint8_t c0;  // DSP register 0xC0: bits 0-1 = 1 on a later chip
        std::uint8_t r0b;  // DSP register 0x0B: chip version in bits 7-6
        std::uint8_t irq;
        std::uint8_t uart_irq;
        std::uint16_t subvendor;
        int cc;  // -1: not written
        int d6;
    };
    const Case cases[] = {
        {"later chip, version 1, same line", 0x01, 0x40, 10, 10, 0, 0x01, -1},
        {"later chip, version 1, other line", 0x01, 0x40, 10, 3, 0, 0x0C, -1},
        {"later chip, version 0, same line", 0x01, 0x00, 10, 10, 0, 0x04, 0x0D},
        {"later chip, version 0, other line", 0x01, 0x00, 10, 3, 0, 0x0D, 0x05},
        {"later chip, PCI subsystem vendor", 0x01, 0x40, 10, 3, 0x115D, 0x04, 0x0D},
        {"earlier chip, line 3", 0x00, 0, 3, 3, 0, 0x04, 0x0D},
        {"earlier chip, line 4", 0x00, 0, 4, 4, 0, 0x00, 0x0E},
        {"earlier chip, line 10", 0x00, 0, 10, 10, 0, 0x08, 0x0B},
        {"earlier chip, line 11", 0x00, 0, 11, 11, 0, 0x0C, 0x07},
        {"earlier chip, line 5", 0x00, 0, 5, 5, 0x115D, -1, -1},
    };
    for (const Case& c : cases) {
        use_rom(sim::kRomNewerLater);
        card->set_dsp_register(0xC0, c.c0);
        card->set_dsp_register(0x0B, c.r0b);
        Irq = c.irq;
        V16550_IRQ_Number = c.uart_irq;
        s_set16(129, c.subvendor);
        dp_board_enable();
        // Finds the last value written to a routing register, or -1 if there was none. The test
        // rfind(key, 0) == 0 matches the key only at the start of an entry, and the rest is parsed
        // as hex.
        auto written = [&](std::uint8_t reg) {
            std::string key = (reg == 0xCC ? "CC=" : "D6=");
            int v = -1;
            for (const std::string& w : writes()) {
                if (w.rfind(key, 0) == 0) v = std::stoi(w.substr(3), nullptr, 16);
            }
            return v;
        };
        EXPECT_EQ(written(0xCC), c.cc) << c.name;
        EXPECT_EQ(written(0xD6), c.d6) << c.name;
        // The version counts only on a later chip: 0x40 >> 6 gives 1, while an earlier chip must
        // report 0.
        EXPECT_EQ(x_chip_version, c.c0 == 1 ? c.r0b >> 6 : 0) << c.name;
    }

    use_rom(sim::kRomNewerLater);
    card->fault_no_reply();
    dp_board_enable();
    for (const std::string& w : writes()) EXPECT_NE(w.substr(0, 2), "CC") << "no answer, no routing";
}

// A card comes up with its interrupt routed nowhere: until the host
// interface's enable routes it onto the card's line, no reply arrives.
TEST_F(HostPort, NoReplyArrivesUntilTheEnableRoutedTheInterrupt) {
    struct Case {
        const char* name;
        sim::DspRom rom;
        bool pci_board;
        std::uint16_t subvendor;
        std::uint8_t vorn;
        std::uint8_t irq;  // the line the host believes the card has (the card is on 10)
        bool routed;
    };
    const Case cases[] = {
        {"later chip", sim::kRomNewerLater, false, 0, 0, 10, true},
        {"later chip, PCI board", sim::kRomNewerLater, true, 0x115D, 0, 10, true},
        {"first revision through its run-control word", sim::kRomNewerFirst, false, 0, 1, 10, true},
        {"earlier chip on ISA line 10", sim::kRomOlder70, false, 0, 0, 10, true},
        {"earlier chip, PCI board", sim::kRomOlder57, true, 0x115D, 0, 10, true},
        {"earlier chip routed to line 11", sim::kRomOlder70, false, 0, 0, 11, false},
        {"earlier chip taken for the newer family", sim::kRomOlder70, false, 0, 1, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_rom(c.rom, false);
        card->set_pci_board(c.pci_board);
        card->set_ram(0x1234, 0xBEEF);
        s_set16(129, c.subvendor);
        x_dsp_vorn = c.vorn;
        Irq = V16550_IRQ_Number = c.irq;
        // Sources are unmasked before the first read so that its failure can only come from the
        // missing route, and again after the enable so that the second read does not depend on the
        // mask the enable leaves.
        unmask_normal();
        EXPECT_EQ(dp_read_dsp_ram(0x1234), 0);
        EXPECT_EQ(dp_readram_failed, 1) << "no interrupt before the enable";
        dp_board_enable();
        unmask_normal();
        EXPECT_EQ(dp_read_dsp_ram(0x1234), c.routed ? 0xBEEF : 0);
        EXPECT_EQ(dp_readram_failed, c.routed ? 0 : 1);
    }
}

TEST_F(HostPort, FirstRevisionStartsThroughItsDirectPorts) {
    x_dsp_vorn = 1;
    dp_board_enable();
    EXPECT_TRUE(card->commands().empty());
    const auto& d = card->direct_writes();
    // The entries 0 to 3 are indexed below, so the count is asserted first.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].offset, 0x37);
    EXPECT_EQ(d[0].value, 0x22u);
    EXPECT_EQ(d[0].width, 1);
    EXPECT_EQ(d[1].offset, 0x30);
    EXPECT_EQ(d[2].value, 0x00FFu);
    EXPECT_EQ(d[3].offset, 0x3E);
    EXPECT_EQ(d[3].width, 2);

    dp_board_disable();
    EXPECT_EQ(card->host_latch(HPR_IRQ_CONFIG), 0x0F);
    // Both bits 0x30 must be set after the disable; the other bits of the register are left open
    // here.
    EXPECT_EQ(card->host_latch(HPR_HOST_ENABLE) & 0x30, 0x30);
    EXPECT_FALSE(card->interrupt_asserted());
}

TEST_F(HostPort, VlmBoardMovesItsHostPortOffTheComPort) {
    struct Case {
        std::uint16_t base;
        std::uint16_t digits;
        std::uint16_t expected;
    };
    // On base 0x3F8 the word in slot 119 decides: 0xCCB0 and 0xCDB0 give 0xBC, another value gives
    // 0xEC. Base 0x305 is not moved away, only rounded down to 0x300.
    const Case cases[] = {{0x3F8, 0xCCB0, 0xBC}, {0x3F8, 0xCDB0, 0xBC}, {0x3F8, 0x1234, 0xEC}, {0x305, 0, 0x300}};
    x_dsp_vorn = 1;
    VlmFlag = 1;
    for (const Case& c : cases) {
        // Set again for each case, because the enable overwrites BaseAddress with the moved port.
        BaseAddress = c.base;
        s_set16(119, c.digits);
        dp_board_enable();
        EXPECT_EQ(BaseAddress, c.expected);
        EXPECT_EQ(BaseAddress2, c.expected + 2);
    }
}

}  // namespace
