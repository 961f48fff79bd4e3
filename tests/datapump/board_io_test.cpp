// Board actions and inputs, the codec, the serial EEPROM chip and the CMOS
// resources, against the DSP card model.
#include <gtest/gtest.h>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/dsp.h"
#include "sim/cmos.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;
using Pairs = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

// Each test starts from board(), which puts the card model into a known family and board type; the
// test then runs one operation and looks at what reached the host latches, the DSP RAM, the S
// registers or the command list.
class BoardIo : public dsptest::DspTest {
protected:
    // A board of the given family and type with its lines at their initial
    // levels.
    void board(std::uint8_t newer, std::uint8_t type, std::uint8_t data_fax_only = 0, std::uint8_t vorn3 = 0) {
        use_rom(newer ? sim::kRomNewerLater : sim::kRomOlder70);
        unmask_normal();
        x_dsp_vorn = newer;
        brevon_BrevonBoardType = type;
        brevon_data_fax_only = data_fax_only;
        x_dsp_vorn3 = vorn3;
        // S[214] holds the codec port's bits, so it is zeroed for each board; a value left by an
        // earlier case would show up in the next. Like the globals above, it has to be set before
        // x_output_init runs, as the initial levels depend on the family and board type.
        S[214] = 0;
        x_output_init();
        // Setting the initial levels writes to the card too, so the trace and the command list are
        // emptied last. Otherwise the cases that expect no write at all would fail.
        clear_trace();
        card->clear_commands();
    }
};

TEST_F(BoardIo, ActionsPerFamilyAndBoardType) {
    // Says where an action's result can be seen: a host latch, DSP RAM word 13, S[214], the last
    // DSP command, or nowhere. The reg and bits fields count only for Register.
    enum Effect { Register, Ram13, CodecPort, LastCommand, Nothing };
    struct Case {
        const char* name;
        std::uint8_t newer;
        std::uint8_t type;
        std::uint8_t dfo;
        std::uint8_t vorn3;
        std::uint8_t action;
        Effect effect;
        std::uint8_t reg;
        std::uint16_t value;
        std::uint8_t bits = 0xFF;  // the lines the action drives (others may read back inputs)
    };
    // The codec port rows show that an action sets bit 4 along with its own bit. From S[214] at 0,
    // action 16 gives 0x10 | 0x02 = 0x12 and action 15 leaves just 0x10; actions 71 and 73 have
    // 0x04 and 0x08 beside bit 4.
    const Case cases[] = {
        {"carrier lamp on, newer", 1, 0xE4, 0, 4, 45, Register, 0xDC, 0x00},
        {"carrier lamp off, newer", 1, 0xE1, 0, 0, 46, Register, 0xDC, 0x40},
        {"carrier lamp off, older", 0, 0xE5, 0, 0, 46, Register, 0xBB, 0x10, 0x10},
        {"carrier lamp on board 0xE2", 0, 0xE2, 0, 0, 46, Nothing, 0, 0},
        {"activity lamp on, newer", 1, 0xE1, 0, 0, 76, Register, 0xBB, 0x00},
        {"activity lamp off, older", 0, 0xE6, 0, 0, 77, Register, 0xB9, 0x60},
        {"activity lamp on board 0xE2", 1, 0xE2, 0, 0, 76, Nothing, 0, 0},
        {"EEPROM data in high, older", 0, 0xE1, 0, 0, 35, Register, 0xB9, 0x41},
        {"EEPROM data in low, newer", 1, 0xE1, 0, 0, 36, Register, 0xB9, 0x00, 0x01},
        {"EEPROM clock high", 0, 0xE1, 0, 0, 39, Register, 0xB9, 0x44},
        {"EEPROM chip select high", 0, 0xE1, 0, 0, 41, Register, 0xB9, 0x48},
        {"EEPROM lines to outputs, newer", 1, 0xE1, 0, 0, 43, Register, 0xB8, 0x0D},
        {"EEPROM lines to outputs, older", 0, 0xE1, 0, 0, 43, Nothing, 0, 0},
        {"EEPROM lines released, older", 0, 0xE1, 0, 0, 44, Nothing, 0, 0},
        {"codec port bit 1 set", 1, 0xE1, 0, 0, 16, CodecPort, 0, 0x12},
        {"codec port bit 1 cleared", 1, 0xE1, 0, 0, 15, CodecPort, 0, 0x10},
        {"codec port on a pulse-dialling board", 1, 0xE0, 0, 0, 16, Nothing, 0, 0},
        {"codec port on the second codec board", 1, 0xE4, 0, 4, 16, Nothing, 0, 0},
        {"line option S208 set", 0, 0xE6, 0, 0, 71, CodecPort, 0, 0x14},
        {"line option S207 set", 0, 0xE1, 0, 0, 73, CodecPort, 0, 0x18},
        {"line option on board 0xE5", 0, 0xE5, 0, 0, 73, Nothing, 0, 0},
        {"volume low, data/fax only", 1, 0xE1, 1, 0, 9, Ram13, 0, 0x60},
        {"volume low", 1, 0xE1, 0, 0, 9, Ram13, 0, 0x40},
        {"volume medium, data/fax only", 1, 0xE1, 1, 0, 10, Ram13, 0, 0x100},
        {"volume medium", 1, 0xE1, 0, 0, 10, Ram13, 0, 0x70},
        {"volume high", 1, 0xE1, 0, 0, 11, Ram13, 0, 0x130},
        {"volume 12", 1, 0xE1, 0, 0, 12, Ram13, 0, 0x400},
        {"off hook", 1, 0xE1, 0, 0, 2, LastCommand, 0, 0x11},
        {"on hook", 1, 0xE1, 0, 0, 3, LastCommand, 0, 0x12},
        {"speaker off, data/fax only", 1, 0xE1, 1, 0, 7, LastCommand, 0, 0x31},
        {"speaker on, data/fax only", 1, 0xE1, 1, 0, 8, LastCommand, 0, 0x27},
        {"codec power-up, newer", 1, 0xE1, 0, 0, 23, Register, 0xDA, 0x95},
        {"codec power-up, older", 0, 0xE1, 0, 0, 23, Register, 0xDA, 0x97},
        {"codec power-up, data/fax only", 1, 0xE1, 1, 0, 23, Nothing, 0, 0},
        {"codec power-down", 0, 0xE1, 0, 0, 24, Register, 0xDA, 0x91},
        {"codec power-down, data/fax only", 0, 0xE1, 1, 0, 24, Nothing, 0, 0},
        {"an action not in the table", 1, 0xE1, 0, 0, 1, Nothing, 0, 0},
    };
    for (const Case& c : cases) {
        board(c.newer, c.type, c.dfo, c.vorn3);
        x_output(c.action);
        switch (c.effect) {
        case Register:
            // With the mask 0x10, the older family's carrier lamp row checks bit 4 of 0xBB alone;
            // rows without a mask use 0xFF and so fix the whole latch.
            EXPECT_EQ(card->host_latch(c.reg) & c.bits, c.value) << c.name;
            break;
        case Ram13:
            EXPECT_EQ(card->ram(13), c.value) << c.name;
            break;
        case CodecPort:
            EXPECT_EQ(S[214], c.value) << c.name;
            break;
        case LastCommand:
            // Calling back() on an empty list is undefined, so this check has to be fatal. It ends
            // the whole test, leaving the later cases unrun.
            ASSERT_FALSE(card->commands().empty()) << c.name;
            EXPECT_EQ(card->commands().back().code, c.value) << c.name;
            break;
        case Nothing:
            // The message is evaluated just when the check fails, so front() is reached only with
            // at least one write in the trace.
            EXPECT_TRUE(writes().empty()) << c.name << ": " << writes().front();
            EXPECT_EQ(S[214], 0) << c.name;
            break;
        }
    }
}

TEST_F(BoardIo, CodecPowersUpAndDownThroughItsInterface) {
    board(1, 0xE1);
    x_output(OUT_SPEAKER_ON);
    EXPECT_EQ(card->commands().front().code, 0x27);
    // The whole list is compared, so order and count matter too: the pair 0x1F, 0xC0 must come
    // twice before the other three settings.
    EXPECT_EQ(card->codec_writes(), (Pairs{{0x1F, 0xC0}, {0x1F, 0xC0}, {0x40, 0x00}, {0x85, 0x42}, {0xC8, 0x26}}));
    EXPECT_EQ(card->host_latch(HPR_POWER_CONTROL), 0x95);
    EXPECT_EQ(card->host_latch(HPR_CODEC_CONTROL) & 0x20, 0);

    board(1, 0xE1);
    // Both latches are loaded with bits that power-down has to clear, so the checks below can't
    // pass on untouched values: 0x0C must become 0x08, which drops bit 2 and keeps bit 3, and 0xC0
    // must become 0x00.
    dp_regwrite(HPR_HOST_CONTROL, 0x0C);
    dp_regwrite(HPR_CODEC_CONTROL, 0xC0);
    x_output(OUT_SPEAKER_OFF);
    EXPECT_EQ(card->commands().front().code, 0x31);
    EXPECT_EQ(card->commands().front().p(1), 6);
    ASSERT_EQ(card->codec_writes().size(), 5u);
    EXPECT_EQ(card->codec_writes()[1], (std::pair<std::uint8_t, std::uint8_t>{0x0F, 0xC0})) << "power-down mode";
    EXPECT_EQ(card->host_latch(HPR_HOST_CONTROL), 0x08);
    EXPECT_EQ(card->host_latch(HPR_CODEC_CONTROL), 0x00);
    EXPECT_EQ(card->dsp_register(0xD1), 0xEA);

    card->fault_codec_not_ready(true);
    mark_time();
    // A codec that stays not ready must not hang the controller. The write may wait from 500 to
    // 509 ms, measured from mark_time, and must then still deliver its byte.
    writecioc(0x40, 0x01);
    EXPECT_GE(elapsed_ms(), 500u);
    EXPECT_LT(elapsed_ms(), 510u);
    EXPECT_EQ(card->codec_writes().back(), (std::pair<std::uint8_t, std::uint8_t>{0x40, 0x01}));
}

TEST_F(BoardIo, CodecSetUpPerBoard) {
    S[211] = 0x11;
    S[212] = 0x22;
    S[213] = 0x33;
    S[214] = 0x44;
    x_dsp_vorn3 = 3;
    // With x_dsp_vorn3 at 3 the four gain bytes go to DSP RAM in pairs, the lower-numbered S
    // register in the high byte: 0x11 and 0x22 make 0x1122. DSP code is run at 0x18A0 as well.
    dp_set_faldren_gain();
    EXPECT_EQ(card->ram(0x1FE0), 0x1122);
    EXPECT_EQ(card->ram(0x1FE1), 0x3344);
    EXPECT_EQ(card->code_runs(), (std::vector<std::uint16_t>{0x18A0}));

    // The list is emptied so that index 0 below is the first command of the next call. With
    // x_dsp_vorn3 at 0 the gain bytes travel as parameters of command 0x2F, and command 0x04
    // follows it.
    card->clear_commands();
    x_dsp_vorn3 = 0;
    dp_set_faldren_gain();
    ASSERT_EQ(card->commands().size(), 2u);
    const auto& gain = card->commands()[0];
    EXPECT_EQ(gain.code, 0x2F);
    EXPECT_EQ(gain.p(1), 1);
    EXPECT_EQ(gain.p(2), 0x11);
    EXPECT_EQ(gain.p(4), 0x33);
    EXPECT_EQ(gain.p(5), 0x44) << "the fourth byte waits in register 0x32";
    EXPECT_EQ(card->commands()[1].code, 0x04);

    card->clear_commands();
    // With 4 no command may go out, even though the S registers still hold gain bytes.
    x_dsp_vorn3 = 4;
    dp_set_faldren_gain();
    EXPECT_TRUE(card->commands().empty());
}

TEST_F(BoardIo, InputsPerFamily) {
    struct Case {
        const char* name;
        std::uint8_t newer;
        std::uint8_t input;
        int group;
        std::uint8_t outside;
        std::uint8_t expected;
    };
    // Input 78 reads 1 while its line is low. The rows also tell the families' lines apart: 0x10
    // counts as high on the newer one but as low on the older, where 0x80 is the high level.
    const Case cases[] = {
        {"57", 1, 57, 1, 0, 0},
        {"58", 1, 58, 1, 0, 1},
        {"66", 1, 66, 1, 0, 0},
        {"unknown", 1, 99, 1, 0, 0},
        {"digital line, newer, line low", 1, 78, 1, 0x00, 1},
        {"digital line, newer, line high", 1, 78, 1, 0x10, 0},
        {"digital line, older, line low", 0, 78, 1, 0x10, 1},
        {"digital line, older, line high", 0, 78, 1, 0x80, 0},
        {"EEPROM data out idle, newer", 1, 63, 0, 0, 1},
        {"EEPROM data out idle, older", 0, 63, 1, 0, 1},
    };
    for (const Case& c : cases) {
        board(c.newer, 0xE1);
        card->set_line_inputs(c.group, c.outside);
        EXPECT_EQ(x_input(c.input), c.expected) << c.name;
    }
    // Input 65 comes from S[117] without its upper digit, so 0x35 reads as 5.
    S[117] = 0x35;
    EXPECT_EQ(x_input(65), 5);
}

TEST_F(BoardIo, SelectorsRefuseBadMasksAndTheEmptyGroup) {
    board(1, 0xE1);
    // A selector has the group in its high byte and a bit mask in its low byte. 0x0081 and 0x01FF
    // name more than one bit, and 0x0F01 names the empty group 0x0F; none of them may reach the
    // card.
    writebio(0x0081, 1);
    writebio(0x01FF, 0);
    writebio(0x0F01, 1);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(readbio(0x0F01), 0xF00);
    // A read gives the bit in its own place, not as 0 or 1: group 3 takes S[214], so 0x0A & 0x02
    // yields 0x02.
    S[214] = 0x0A;
    EXPECT_EQ(readbio(0x0302), 0x02);
}

TEST_F(BoardIo, InitialLineLevels) {
    struct Case {
        const char* name;
        std::uint8_t newer;
        std::uint8_t type;
        std::uint8_t vorn3;
        std::uint16_t subvendor;
        std::uint8_t ardesk;
        std::uint8_t b8, b9, ba, bb, db, dc;
    };
    // Bit 0 of 0xDB is set by either the subvendor word or ArdeskFlag. The flag also overrides the
    // 0x40 in 0xDC: the second and fourth rows have the same type and x_dsp_vorn3, yet only the
    // second keeps that bit.
    const Case cases[] = {
        {"newer", 1, 0xE1, 0, 0, 0, 0x01, 0x01, 0x40, 0x40, 0x40, 0x00},
        {"newer, second codec board", 1, 0xE4, 4, 0, 0, 0x01, 0x01, 0x40, 0x40, 0x40, 0x40},
        {"newer, laptop maker's card", 1, 0xE1, 0, 0x1179, 0, 0x01, 0x01, 0x40, 0x40, 0x41, 0x00},
        {"newer, DUV card", 1, 0xE4, 4, 0, 1, 0x01, 0x01, 0x40, 0x40, 0x41, 0x00},
        {"older", 0, 0xE2, 0, 0, 0, 0x40, 0x40, 0x10, 0x00, 0x00, 0x00},
        {"older, board 0xE6", 0, 0xE6, 0, 0, 0, 0x60, 0x40, 0x10, 0x00, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        // Both values must be in place before board(), because x_output_init runs inside it and
        // would otherwise work out the levels from the previous case.
        s_set16(129, c.subvendor);
        ArdeskFlag = c.ardesk;
        board(c.newer, c.type, 0, c.vorn3);
        const std::uint8_t regs[] = {0xB8, 0xB9, 0xBA, 0xBB, 0xDB, 0xDC};
        const std::uint8_t want[] = {c.b8, c.b9, c.ba, c.bb, c.db, c.dc};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(card->host_latch(regs[i]), want[i]) << c.name << " reg " << std::hex << int(regs[i]);
    }
}

TEST_F(BoardIo, SerialEepromChipKeepsAByteWrittenBitByBit) {
    // The newer family has to switch the chip's lines to outputs and the older does not, as the
    // action table shows, so the bit sequence is run on both.
    for (std::uint8_t newer : {1, 0}) {
        board(newer, 0xE1);
        write_eeprom_chip(0x5A, 0xC3);
        EXPECT_EQ(card->eeprom_chip().byte(0x5A), 0xC3) << int(newer);
        // This byte is put straight into the chip model, so reading it back tests the read path
        // without relying on write_eeprom_chip.
        card->eeprom_chip().set_byte(0x10, 0x81);
        EXPECT_EQ(read_eeprom_chip(0x5A), 0xC3) << int(newer);
        EXPECT_EQ(read_eeprom_chip(0x10), 0x81) << int(newer);
        EXPECT_FALSE(card->eeprom_chip().write_enabled()) << "left write-protected";
        EXPECT_TRUE(card->eeprom_chip().errors().empty()) << card->eeprom_chip().errors().front();
    }
}

TEST_F(BoardIo, LegacyBoardResourcesFromCmos) {
    struct Case {
        std::uint8_t b50, b51, b52;
        bool found;
        std::uint16_t com;
        std::uint8_t irq;
        std::uint16_t base;
    };
    // Byte 0x51 holds the port index in bits 0 and 1 and the interrupt index from bit 2 up. For
    // example 0x01 | 1 << 2 selects 0x2F8 and interrupt 4, while interrupt indexes 5 and 7 are
    // refused. The base is 0x100 plus 8 times the low bits of byte 0x52, so 0xFB counts as 3 and
    // gives 0x118.
    const Case cases[] = {
        {0x01, 0x00, 0x00, true, 0x3F8, 3, 0x100},
        {0x05, 0x01 | 1 << 2, 0x01, true, 0x2F8, 4, 0x108},
        {0x01, 0x02 | 2 << 2, 0x02, true, 0x3E8, 7, 0x110},
        {0x01, 0x03 | 3 << 2, 0xFB, true, 0x2E8, 10, 0x118},
        {0x01, 0x00 | 4 << 2, 0x00, true, 0x3F8, 11, 0x100},
        {0x01, 5 << 2, 0x00, false, 0, 0, 0},
        {0x01, 7 << 2, 0x00, false, 0, 0, 0},
        {0x02, 0x00, 0x00, false, 0, 0, 0},
        {0x03, 0x00, 0x00, false, 0, 0, 0},
    };
    sim::Cmos cmos;
    for (const Case& c : cases) {
        cmos.set_byte(0x50, c.b50);
        cmos.set_byte(0x51, c.b51);
        cmos.set_byte(0x52, c.b52);
        // Cleared for each case, so results of the case before can't satisfy the checks, and a
        // refused case is seen to leave all four at zero.
        ComAddress = 0;
        Irq = 0;
        V16550_IRQ_Number = 0;
        BaseAddress = 0;
        EXPECT_EQ(read_Pellwick_Resource(), c.found) << std::hex << int(c.b50) << " " << int(c.b51);
        EXPECT_EQ(ComAddress, c.com);
        EXPECT_EQ(Irq, c.irq);
        EXPECT_EQ(V16550_IRQ_Number, c.irq);
        EXPECT_EQ(BaseAddress, c.base);
    }
}

}  // namespace
