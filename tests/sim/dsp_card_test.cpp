// The DSP card model, the serial EEPROM chip and the CMOS bytes, driven at the
// port level.
#include <gtest/gtest.h>

#include "platform/nt/hal.h"
#include "platform/nt/ntkern.h"
#include "sim/cmos.h"
#include "sim/dsp_card.h"
#include "sim/irq.h"

namespace {

constexpr std::uint16_t kBase = 0x280;
constexpr unsigned kLine = 5;

void out(std::uint16_t port, std::uint8_t v) { WRITE_PORT_UCHAR(port_address<UCHAR>(port), v); }
std::uint8_t in(std::uint16_t port) { return READ_PORT_UCHAR(port_address<UCHAR>(port)); }

class Card : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        WRITE_PORT_USHORT(port_address<USHORT>(kBase + 0x3E), 1);  // the interrupt output on
    }

    void wr(std::uint8_t reg, std::uint8_t v) {
        out(kBase, reg);
        out(kBase + 1, v);
    }
    // The index port picks the view: for some registers base + 2 gives the DSP's value where the
    // base port gives the host's own latch.
    std::uint8_t rd(std::uint8_t reg, bool second = false) {
        out(second ? kBase + 2 : kBase, reg);
        return in(kBase + 1);
    }
    // Parameters fill the registers downwards from 0x36 and the code goes to 0x37 last, as that
    // write hands the command over. With {0xC0, 0x0F, 0x08}, 0x36 gets 0xC0, 0x35 gets 0x0F and
    // 0x34 gets 0x08.
    void command(std::uint8_t code, std::initializer_list<std::uint8_t> params_from_36) {
        std::uint8_t reg = 0x36;
        for (std::uint8_t p : params_from_36) wr(reg--, p);
        wr(0x37, code);
    }

    sim::DspCard card{kBase, kLine};
};

TEST_F(Card, HostLatchesAndDspValuesStayApart) {
    wr(0x32, 0x11);
    card.present(0x32, 0x99);
    EXPECT_EQ(rd(0x32), 0x99);
    EXPECT_EQ(card.host_latch(0x32), 0x11);

    card.present(0x95, 0x42);
    EXPECT_EQ(rd(0x95, true), 0x42);
    EXPECT_EQ(rd(0x95), 0x00) << "through the base port the host sees its own latch";

    // Index 0xD7 is two registers: the interrupt mask through the base port, and the pending
    // events that the mask lets through at base + 2.
    wr(0xD7, 0xF3);
    EXPECT_EQ(rd(0xD7), 0xF3);
    EXPECT_EQ(rd(0xD7, true), 0x00) << "status: nothing pending";
}

TEST_F(Card, StatusMaskAndWriteOnesToClear) {
    // A set mask bit blocks its event. 0xF3 leaves bits 2 and 3 open, so of the raw status 0x18
    // only 0x08, the posted reply, shows in 0xD7 and raises the line.
    wr(0xD7, 0xF3);
    command(0x10, {});
    EXPECT_EQ(rd(0xD8, true), 0x18) << "taken, reply posted";
    EXPECT_EQ(rd(0xD7, true), 0x08);
    EXPECT_TRUE(sim::irq_asserted(kLine));
    EXPECT_EQ(rd(0x35), 5);
    EXPECT_EQ(rd(0x33) | rd(0x34) << 8, sim::kRomNewerLater.version);

    card.ring();
    EXPECT_EQ(rd(0xD7, true), 0x08) << "ring is masked";
    // The ring added 0x02, making 0x1A; writing a one clears just that bit, so 0x10 leaves 0x0A.
    wr(0xD8, 0x10);
    EXPECT_EQ(rd(0xD8, true), 0x0A);
    wr(0xD8, 0x08);
    // An event stays pending until the host acknowledges it, whatever else
    // it writes and through a restart of the DSP.
    card.polarity_reversal();
    // Acknowledges bits 3 and 4 only; 0x02 for the ring and 0x40 for the polarity reversal must
    // survive this and the restart through 0xDE.
    wr(0xD8, 0x18);
    wr(0xDE, 0x01);
    wr(0xDE, 0x00);
    EXPECT_EQ(rd(0xD8, true), 0x42) << "ring and polarity still pending";
    wr(0xD8, 0x40);
    EXPECT_EQ(rd(0xD8, true), 0x02);
    EXPECT_FALSE(sim::irq_asserted(kLine));
    // 0xF1 opens bit 1, and the ring still pending raises the line with no new event.
    wr(0xD7, 0xF1);
    EXPECT_TRUE(sim::irq_asserted(kLine));
    // The newer family's output follows its run-control word, not 0xD6 (its
    // host interface is switched on again without 0xD6 after a disable).
    wr(0xD6, 0x0F);
    EXPECT_TRUE(sim::irq_asserted(kLine));
    WRITE_PORT_USHORT(port_address<USHORT>(kBase + 0x3E), 0);
    EXPECT_FALSE(sim::irq_asserted(kLine)) << "run control off";
    WRITE_PORT_USHORT(port_address<USHORT>(kBase + 0x3E), 1);
    EXPECT_TRUE(sim::irq_asserted(kLine));
}

// The interrupt reaches the card's line only as the routing registers send
// it there; at power-up it goes nowhere.
TEST(Routing, TheInterruptReachesTheLineOnlyAsTheHostRoutedIt) {
    ntsim::clock_use_virtual(true);
    constexpr std::uint16_t kOff = 0x100;  // no write
    struct Case {
        const char* name;
        sim::DspRom rom;
        bool pci_board;
        unsigned line;
        std::uint16_t select, config, run_control;
        bool routed;
    };
    const Case cases[] = {
        {"newer, nothing programmed", sim::kRomNewerLater, false, 10, kOff, kOff, kOff, false},
        {"newer, 0xCC = 0x01", sim::kRomNewerLater, false, 10, 0x01, kOff, kOff, true},
        {"newer, 0xCC = 0x0C", sim::kRomNewerLater, false, 10, 0x0C, kOff, kOff, true},
        {"newer, the PCI boards' 0x04/0x0D", sim::kRomNewerLater, true, 10, 0x04, 0x0D, kOff, true},
        {"newer, 0xCC = 0x04 alone", sim::kRomNewerLater, true, 10, 0x04, kOff, kOff, false},
        {"newer, run control on", sim::kRomNewerFirst, false, 10, kOff, kOff, 1, true},
        {"newer, run control off", sim::kRomNewerFirst, false, 10, kOff, 0x0D, 0, false},
        {"older, nothing programmed", sim::kRomOlder70, false, 10, kOff, kOff, kOff, false},
        {"older, line 10's 0x08/0x0B on line 10", sim::kRomOlder70, false, 10, 0x08, 0x0B, kOff, true},
        {"older, line 3's 0x04/0x0D on line 10", sim::kRomOlder70, false, 10, 0x04, 0x0D, kOff, false},
        {"older, line 11's 0x0C/0x07 on line 11", sim::kRomOlder57, false, 11, 0x0C, 0x07, kOff, true},
        {"older, line 4's 0x00/0x0E on line 4", sim::kRomOlder57, false, 4, 0x00, 0x0E, kOff, true},
        {"older, line 10 selected, output off", sim::kRomOlder70, false, 10, 0x08, 0x0F, kOff, false},
        {"older, line 10 selected, two outputs on", sim::kRomOlder70, false, 10, 0x08, 0x0A, kOff, false},
        {"older, the newer family's 0x01", sim::kRomOlder70, false, 10, 0x01, kOff, kOff, false},
        {"older, run control", sim::kRomOlder70, false, 10, kOff, kOff, 1, false},
        {"older PCI board, 0x04/0x0D", sim::kRomOlder70, true, 10, 0x04, 0x0D, kOff, true},
        {"older PCI board, line 10's 0x08/0x0B", sim::kRomOlder70, true, 10, 0x08, 0x0B, kOff, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DspCard card{kBase, c.line, c.rom};
        card.set_pci_board(c.pci_board);
        auto wr = [](std::uint8_t reg, std::uint16_t v) {
            if (v == kOff) return;
            out(kBase, reg);
            out(kBase + 1, static_cast<std::uint8_t>(v));
        };
        wr(0xCC, c.select);
        wr(0xD6, c.config);
        if (c.run_control != kOff) WRITE_PORT_USHORT(port_address<USHORT>(kBase + 0x3E), c.run_control);
        wr(0xD7, 0xF1);  // the ring unmasked
        card.ring();
        EXPECT_EQ(sim::irq_asserted(c.line), c.routed);
        if (c.routed && !c.rom.newer_family) {
            // The ring is still pending here, so the line can fall only because the routing went.
            wr(0xD6, 0x0F);
            EXPECT_FALSE(sim::irq_asserted(c.line)) << "0xD6 = 0x0F: routing off";
        }
    }
}

TEST_F(Card, CommandsFaultsAndRegisters) {
    command(0x01, {0, 0x12, 0x34, 0xBE, 0xEF});  // address from 0x35/0x34, value from 0x33/0x32
    EXPECT_EQ(card.ram(0x1234), 0xBEEF);
    command(0x04, {0, 0x12, 0x34});
    EXPECT_EQ(rd(0x35), 1);
    EXPECT_EQ(rd(0x33), 0xEF);
    card.set_dsp_register(0xC0, 0xF0);
    command(0x03, {0xC0, 0x0F, 0x08});
    EXPECT_EQ(card.dsp_register(0xC0), 0x08);

    card.fault_no_reply(0x06);
    // Writing ones everywhere clears the bits earlier commands left, so what is read next belongs
    // to the faulted command.
    wr(0xD8, 0xFF);
    command(0x06, {0xC0});
    EXPECT_EQ(rd(0xD8, true), 0x10) << "taken, no reply";
    card.fault_no_acknowledge();
    wr(0xD8, 0xFF);
    command(0x13, {});
    EXPECT_EQ(rd(0xD8, true), 0x00);
    card.fault_clear();

    command(0x1B, {0xC5, 0x35});
    EXPECT_EQ(card.code_runs().back(), 0x0535);
    EXPECT_EQ(card.ram(0), 0) << "RAM check passes";
    card.fault_ram_test(true);
    command(0x1B, {0xC5, 0x35});
    EXPECT_NE(card.ram(0), 0);

    command(0x29, {0xFF, 1, 0x87, 0});
    EXPECT_TRUE(card.data_mode());
    EXPECT_EQ(rd(0x16) & 0x04, 0x04);

    wr(0xDE, 1);
    command(0x13, {});
    EXPECT_EQ(card.commands().back().code, 0x29) << "held in reset, nothing is taken";
    wr(0xDE, 0);
    EXPECT_FALSE(card.data_mode());
    EXPECT_EQ(card.ram(0x1234), 0) << "a restart loses DSP RAM";
}

TEST_F(Card, DownloadChecksEveryBlock) {
    // Sends a block header: address, word count and check word, each low byte first in 0x31 to
    // 0x36, then 0x1A in 0x37. For address 0x400 and four words, 0x31 gets 0x00, 0x32 gets 0x04
    // and 0x33 gets 0x04.
    auto header = [&](std::uint16_t address, std::uint16_t words, std::uint16_t check) {
        wr(0x30, 1);
        const std::uint8_t bytes[] = {std::uint8_t(address),      std::uint8_t(address >> 8), std::uint8_t(words),
                                      std::uint8_t(words >> 8),   std::uint8_t(check),        std::uint8_t(check >> 8)};
        for (int i = 0; i < 6; ++i) wr(static_cast<std::uint8_t>(0x31 + i), bytes[i]);
        wr(0x37, 0x1A);
    };
    // Words go low byte first from 0x30 up, and the code in 0x37 is 0xC0, or 0xC8 for the last
    // chunk, plus the byte count: three words give 0xC6, a last single word 0xCA. Three is the
    // limit, since a fourth would reach 0x37 itself.
    auto chunk = [&](std::initializer_list<std::uint16_t> words, bool last) {
        std::uint8_t reg = 0x30;
        for (std::uint16_t w : words) {
            wr(reg++, std::uint8_t(w));
            wr(reg++, std::uint8_t(w >> 8));
        }
        wr(0x37, static_cast<std::uint8_t>((last ? 0xC8 : 0xC0) + 2 * words.size()));
    };
    // The check word is the XOR of the data words over both chunks, here 4.
    header(0x400, 4, 1 ^ 2 ^ 3 ^ 4);
    chunk({1, 2, 3}, false);
    chunk({4}, true);
    header(0x500, 2, 0xDEAD);
    chunk({5, 6}, true);
    // Three words are announced and the last chunk brings one, which ends the block; the chunk
    // after it belongs to no header.
    header(0x600, 3, 0);
    chunk({7}, true);
    chunk({8}, true);
    header(0x700, 2, 0);  // a table the host designed: sent unchecked
    chunk({9, 10}, true);

    const auto& b = card.blocks();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_TRUE(b[0].check_ok);
    EXPECT_EQ(card.ram(0x403), 4);
    EXPECT_TRUE(b[1].complete);
    EXPECT_FALSE(b[1].check_ok) << "wrong check word";
    EXPECT_FALSE(b[2].complete) << "ended early";
    EXPECT_TRUE(b[3].complete);
    EXPECT_EQ(card.ram(0x701), 10);
    ASSERT_EQ(card.protocol_errors().size(), 3u);
    EXPECT_EQ(card.protocol_errors()[2], "download data without a header");
    EXPECT_EQ(rd(0xD8, true) & 0x08, 0x08) << "download finished";
}

TEST_F(Card, ReceivedBytesArePresentedSixteenAtATimeWithTheirFrameFlags) {
    std::vector<std::uint8_t> frame(20);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i + 1);
    wr(0xD7, 0xFB);
    // The flags are split over the two portions: 0x20 goes with the first, 0x10 + 0x20 = 0x30, and
    // 0x80 with the last, 0x04 + 0x80 = 0x84.
    card.receive(frame, 0xA0);
    EXPECT_TRUE(sim::irq_asserted(kLine));
    EXPECT_EQ(rd(0xB6), 0x10);
    EXPECT_EQ(rd(0xB0), 0x30) << "16 bytes, frame starts";
    EXPECT_EQ(rd(0x9F, true), 16);
    EXPECT_EQ(rd(0xB0), 0x30) << "the second read takes them";
    EXPECT_EQ(rd(0xB0), 0x84) << "4 bytes, frame ends";
    EXPECT_EQ(rd(0x93, true), 20);
    (void)rd(0xB0);
    EXPECT_EQ(rd(0xB0), 0);
    EXPECT_EQ(rd(0xB6), 0);
    EXPECT_FALSE(sim::irq_asserted(kLine));

    card.fault_receive_count(0x1F);
    card.receive({1, 2}, 0x40);
    EXPECT_EQ(rd(0xB0), 0x5F) << "count above 16, bad frame ends";

    wr(0xB6, 0xEF);
    EXPECT_EQ(rd(0xB6), 0) << "the dual-port reset drops what waits";
    wr(0xB6, 0xEE);
}

TEST_F(Card, TransmitTransfersAreCapturedUntilTheHostHasNothingMore) {
    wr(0x80, 0x7E);
    wr(0x81, 0x01);
    // The low bits of 0x42 count the bytes placed from 0x80 on, two here; the count is recorded
    // with its 0x40 still in it.
    wr(0xB0, 0x42);
    ASSERT_EQ(card.transmitted().size(), 1u);
    EXPECT_EQ(card.transmitted()[0].count, 0x42);
    EXPECT_EQ(card.transmitted()[0].bytes, (std::vector<std::uint8_t>{0x7E, 0x01}));
    EXPECT_EQ(rd(0xB6), 0x01) << "room for more";
    wr(0xB7, 1);
    EXPECT_FALSE(card.transmit_running());
    wr(0xB0, 0);
    EXPECT_TRUE(card.transmit_running()) << "count 0 starts transmission";
}

TEST_F(Card, InterruptCanBeRaisedBetweenIndexAndData) {
    wr(0xD7, 0xFD);
    // The event is armed to fire on the write of index 0x90, before any data access, the gap in
    // which an interrupt handler could move the index.
    card.raise_after_index_write(0x90, 0x02);
    EXPECT_FALSE(sim::irq_asserted(kLine));
    out(kBase + 2, 0x90);
    EXPECT_TRUE(sim::irq_asserted(kLine));
}

// Drives the chip's lines: chip select, clock and data for each bit.
class Chip : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(5000);
    }
    void select() { chip.set_pins(true, false, false); }
    void deselect() { chip.set_pins(false, false, false); }
    // Data is set before the clock rises and held until it has fallen again, so the chip sees it
    // steady at either edge.
    void bit(bool b) {
        chip.set_pins(true, false, b);
        chip.set_pins(true, true, b);
        chip.set_pins(true, false, b);
    }
    void bits(std::uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    // Twelve bits, highest first: a start bit, the opcode and the address. The chip stays selected
    // for data to follow, and the caller must deselect to end the instruction.
    void instruction(unsigned opcode, std::uint16_t address) {
        select();
        bit(true);
        bits(opcode, 2);
        bits(address, 9);
    }
    std::uint8_t read(std::uint16_t address) {
        instruction(2, address);
        EXPECT_FALSE(chip.data_out()) << "dummy bit";
        std::uint8_t v = 0;
        for (int i = 0; i < 8; ++i) {
            // One clock moves the next bit out, high bit first, so data_out is read after it.
            bit(false);
            v = static_cast<std::uint8_t>(v << 1 | chip.data_out());
        }
        deselect();
        return v;
    }
    sim::SerialEepromChip chip;
};

TEST_F(Chip, WritesOnlyWhenEnabledAndRejectsProtocolErrors) {
    instruction(1, 0x20);
    bits(0xA5, 8);
    deselect();
    EXPECT_EQ(chip.byte(0x20), 0);
    EXPECT_EQ(chip.errors().back(), "write while disabled");

    // Opcode 0 takes its meaning from the address: 0x180, with the top two of the nine bits set,
    // enables writes, and 0x000 disables them.
    instruction(0, 0x180);
    deselect();
    EXPECT_TRUE(chip.write_enabled());
    instruction(1, 0x20);
    bits(0xA5, 8);
    deselect();
    EXPECT_EQ(chip.byte(0x20), 0xA5);

    instruction(1, 0x21);
    EXPECT_EQ(chip.errors().back(), "instruction while programming");
    deselect();
    ntsim::clock_advance_ms(sim::SerialEepromChip::kProgrammingMs);

    // Four data bits, then nine, are both refused where eight are due. Neither starts programming,
    // or the instruction after it would be refused too, as the clock is not advanced in between.
    instruction(1, 0x21);
    bits(0x0F, 4);
    deselect();
    EXPECT_EQ(chip.errors().back(), "instruction cut short");
    instruction(1, 0x22);
    bits(0x5A, 9);
    deselect();
    EXPECT_EQ(chip.errors().back(), "surplus bits after a write");
    EXPECT_EQ(chip.byte(0x21), 0);
    EXPECT_EQ(chip.byte(0x22), 0);

    EXPECT_EQ(read(0x20), 0xA5);
    instruction(0, 0x000);
    deselect();
    EXPECT_FALSE(chip.write_enabled());
}

TEST(CmosBytes, IndexThenDataWithTheNmiBitIgnored) {
    sim::Cmos cmos;
    cmos.set_byte(0x51, 0x0D);
    out(0x70, 0x80 | 0x51);
    EXPECT_EQ(in(0x71), 0x0D);
    // The index written before the read still stands, so no second write to 0x70 is needed.
    out(0x71, 0x22);
    EXPECT_EQ(cmos.byte(0x51), 0x22);
}

}  // namespace
