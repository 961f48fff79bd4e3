// Board I/O lines, the codec and the serial EEPROM chip.
#include "controller/datapump/board_io.h"

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_mailbox.h"
#include "controller/datapump/dsp_ram.h"

namespace modem {

namespace {

// Turns numbered board actions and line selectors into register writes, DSP commands and DSP
// memory writes. x_output and x_input translate a number into a selector, which writebio and
// readbio split into register group, line mask and polarity. Codec lines are kept as an image in
// S[214], and each change sends the codec setup again. The EEPROM functions clock single bits
// through x_output and x_input, framed by eeprom_start and eeprom_stop. A non-zero x_dsp_vorn
// picks one of two line layouts, while x_dsp_vorn3 picks the codec's handling.
bool newer_family() { return x_dsp_vorn != 0; }
bool pci_subvendor_set() { return s_get16(129) != 0; }
bool pulse_dialling_board() { return brevon_BrevonBoardType == 0xE0 || brevon_BrevonBoardType == 0xE5; }

enum : std::uint16_t {
    GROUP_MASK = 0x0F00,
    GROUP_B = 0x0100,
    GROUP_C = 0x0200,
    GROUP_CODEC = 0x0300,
    GROUP_NONE = 0x0F00,
    INVERTED = 0x1000,
};

// The codec group and the empty group would fall through to group A here, so callers sort them out
// beforehand.
std::uint8_t group_register(std::uint16_t selector) {
    switch (selector & GROUP_MASK) {
    case GROUP_B:
        return HPR_LINES_B;
    case GROUP_C:
        return HPR_LINES_C;
    default:
        return HPR_LINES_A;
    }
}

// Whether a write of on to the selector sets its lines.
bool sets_lines(std::uint16_t selector, std::uint8_t on) {
    bool inverted = (selector & INVERTED) != 0;
    // A value of on other than 0 or 1 clears the lines whatever the polarity.
    return (on == 1 && !inverted) || (on == 0 && inverted);
}

void codec_power_up() {
    if (brevon_data_fax_only) return;
    dp_regwrite(HPR_POWER_CONTROL, newer_family() ? 0x95 : 0x97);
    dp_regandor(HPR_HOST_CONTROL, static_cast<std::uint8_t>(~0x0C), 0);
    if (newer_family() || pci_subvendor_set()) init_1027(1);
}

void codec_power_down() {
    if (brevon_data_fax_only) return;
    // init_1027 talks to the codec and changes HPR_POWER_CONTROL itself, so it runs before the
    // 0x91 below settles that register.
    if (newer_family() || pci_subvendor_set()) {
        dp_regandor(HPR_HOST_CONTROL, static_cast<std::uint8_t>(~0x0C), 0);
        init_1027(0);
    }
    dp_regandor(HPR_CODEC_CONTROL, 0x3F, 0);
    dp_regwrite(HPR_POWER_CONTROL, 0x91);
    dp_regandor(HPR_HOST_CONTROL, 0xFF, 0x08);
    dp_modem_command_long(0x03, 0xD1, 0x00, 0xEA, 0);
}

void wait_codec_ready() {
    std::uint16_t start = static_cast<std::uint16_t>(x_current_time());
    // The wait is bounded, and a time-out is not reported: the caller carries on either way.
    while ((dp_regread(HPR_CODEC_STATUS) & 0x02) == 0 && !dsp_elapsed(start, 500)) {
    }
}

std::uint8_t cmos_byte(std::uint8_t index) {
    // The PC's CMOS memory is read through an index port and a data port, so the index has to be
    // written first.
    dp_outp(0x70, index);
    return dp_inp(0x71);
}

// Any non-zero value counts as 1, which lets write_opcode pass a masked bit such as op & 0x02
// unshifted.
void eeprom_data(std::uint8_t bit) { x_output(bit ? 35 : 36); }

}  // namespace

// ------------------------------------------------------------------ lines

void writebio(std::uint16_t selector, std::uint8_t on) {
    std::uint8_t mask = static_cast<std::uint8_t>(selector);
    // 0x80 is the highest single line; a larger mask is ignored.
    if ((selector & 0xFF) > 0x80) return;
    switch (selector & GROUP_MASK) {
    case GROUP_NONE:
        return;
    // Codec lines go through the image in S[214] instead of a line register.
    case GROUP_CODEC:
        writebiom(selector, on);
        return;
    default:
        break;
    }
    if (sets_lines(selector, on)) {
        dp_regandor(group_register(selector), 0xFF, mask);
    } else {
        dp_regandor(group_register(selector), static_cast<std::uint8_t>(~mask), 0);
    }
}

std::uint16_t readbio(std::uint16_t selector) {
    std::uint8_t mask = static_cast<std::uint8_t>(selector);
    if ((selector & 0xFF) > 0x80) return 0;
    switch (selector & GROUP_MASK) {
    case GROUP_NONE:
        // The empty group reads as non-zero, so a caller that tests for zero sees it as set.
        return 0xF00;
    case GROUP_CODEC:
        return S[214] & mask;
    default:
        // The level is returned as it stands in the register; the polarity bit of the selector has
        // no effect on reading.
        return dp_regread(group_register(selector)) & mask;
    }
}

void writebiom(std::uint16_t selector, std::uint8_t on) {
    if (x_dsp_vorn3 == 4) return;
    std::uint8_t mask = static_cast<std::uint8_t>(selector);
    if ((selector & 0xFF) > 0x80) return;
    std::uint8_t port = sets_lines(selector, on) ? static_cast<std::uint8_t>(S[214] | mask)
                                                 : static_cast<std::uint8_t>(S[214] & ~mask);
    // Bit 0x10 is forced on with each change. The image is stored before the call below, which
    // reads it back from S[214].
    S[214] = static_cast<std::uint8_t>(port | 0x10);
    dp_set_faldren_gain();
}

// ----------------------------------------------------------- board actions

void x_output_init() {
    if (newer_family()) {
        dp_regwrite(HPR_LINES_DIR_A, 0x01);
        dp_regwrite(HPR_LINES_A, 0x01);
        dp_regwrite(HPR_LINES_DIR_B, 0x40);
        dp_regwrite(HPR_LINES_B, 0x40);
        dp_regwrite(HPR_LINES_DIR_C, 0x40);
        dp_regwrite(HPR_LINES_C, x_dsp_vorn3 == 4 ? 0x40 : 0x00);
        if (s_get16(129) == 0x1179 || ArdeskFlag) {
            dp_regwrite(HPR_LINES_DIR_C, 0x41);
            dp_regwrite(HPR_LINES_C, 0x00);
        }
    } else {
        std::uint8_t t = brevon_BrevonBoardType;
        dp_regwrite(HPR_LINES_DIR_A, (t == 0xE5 || t == 0xE6 || t == 0xE7) ? 0x60 : 0x40);
        dp_regwrite(HPR_LINES_A, 0x40);
        dp_regwrite(HPR_LINES_DIR_B, 0x10);
        dp_regwrite(HPR_LINES_B, 0x00);
        dp_regwrite(HPR_LINES_DIR_C, 0x00);
        dp_regwrite(HPR_LINES_C, 0x00);
    }
}

// Carries out one numbered action; an unknown number does nothing. Some actions call x_output
// again, so the speaker actions also switch the codec's power after their DSP command.
void x_output(std::uint8_t n) {
    switch (n) {
        case OUT_INIT: x_output_init(); break;
        case OUT_OFF_HOOK: dp_modem_command(0x11, 0, 0); break;
        case OUT_ON_HOOK: dp_modem_command(0x12, 0, 0); break;
        case OUT_SPEAKER_OFF:
            dp_modem_command_long(0x31, 6, 0, 0, 0);
            x_output(OUT_CODEC_POWER_DOWN);
            break;
        case OUT_SPEAKER_ON:
            dp_modem_command(0x27, 2, 0);
            x_output(OUT_CODEC_POWER_UP);
            break;
        // Low and medium have separate levels on data/fax-only boards; high and max are the same
        // on all boards.
        case OUT_VOLUME_LOW: dp_write_dsp_ram(dsp_ram::SPEAKER_VOLUME, brevon_data_fax_only ? 0x60 : 0x40); break;
        case OUT_VOLUME_MEDIUM: dp_write_dsp_ram(dsp_ram::SPEAKER_VOLUME, brevon_data_fax_only ? 0x100 : 0x70); break;
        case OUT_VOLUME_HIGH: dp_write_dsp_ram(dsp_ram::SPEAKER_VOLUME, 0x130); break;
        case OUT_VOLUME_MAX: dp_write_dsp_ram(dsp_ram::SPEAKER_VOLUME, 0x400); break;
        case OUT_CODEC_BIT1_CLEAR:
        case OUT_CODEC_BIT1_SET:
            if (!pulse_dialling_board()) writebio(GROUP_CODEC | 0x02, n == OUT_CODEC_BIT1_SET ? 1 : 0);
            break;
        case OUT_CODEC_POWER_UP: codec_power_up(); break;
        case OUT_CODEC_POWER_DOWN: codec_power_down(); break;
        case OUT_EEPROM_DATA_SET:
        case OUT_EEPROM_DATA_CLEAR: writebio(0x0001, n == OUT_EEPROM_DATA_SET ? 1 : 0); break;
        case OUT_EEPROM_CLOCK_SET:
        case OUT_EEPROM_CLOCK_CLEAR: writebio(0x0004, n == OUT_EEPROM_CLOCK_SET ? 1 : 0); break;
        case OUT_EEPROM_SELECT_SET:
        case OUT_EEPROM_SELECT_CLEAR: writebio(0x0008, n == OUT_EEPROM_SELECT_SET ? 1 : 0); break;
        case OUT_EEPROM_LINES_OUT:
            if (newer_family()) {
                // The low four lines are cleared both before and after the direction change. 0x0D
                // makes data (0x01), clock (0x04) and select (0x08) outputs and leaves 0x02 an
                // input, where x_input(63) reads the chip's answer.
                dp_regandor(HPR_LINES_A, 0xF0, 0);
                dp_regwrite(HPR_LINES_DIR_A, 0x0D);
                dp_regandor(HPR_LINES_A, 0xF0, 0);
            }
            break;
        case OUT_EEPROM_LINES_IN:
            if (newer_family()) dp_regwrite(HPR_LINES_DIR_A, 0x01);
            break;
        case OUT_CD_LAMP_ON:
        case OUT_CD_LAMP_OFF:
            // Both selectors carry the inverted bit, so the lamp lights when its line is low.
            // Board type 0xE2 is left out here and for the activity lamp.
            if (brevon_BrevonBoardType != 0xE2) writebio(newer_family() ? 0x1240 : 0x1110, n == OUT_CD_LAMP_ON ? 1 : 0);
            break;
        case OUT_CODEC_CORE:
            (void)dp_load_codec_core();
            break;
        case OUT_LINE_OPTION_A_CLEAR:
        case OUT_LINE_OPTION_A_SET:
            if (!pulse_dialling_board()) writebio(GROUP_CODEC | 0x04, n == OUT_LINE_OPTION_A_SET ? 1 : 0);
            break;
        case OUT_LINE_OPTION_B_CLEAR:
        case OUT_LINE_OPTION_B_SET:
            if (!pulse_dialling_board()) writebio(GROUP_CODEC | 0x08, n == OUT_LINE_OPTION_B_SET ? 1 : 0);
            break;
        case OUT_ACTIVITY_LAMP_ON:
        case OUT_ACTIVITY_LAMP_OFF:
            if (brevon_BrevonBoardType != 0xE2)
                writebio(newer_family() ? 0x1140 : 0x1020, n == OUT_ACTIVITY_LAMP_ON ? 1 : 0);
            break;
        default: break;
    }
}

// Returns a string literal for each action, which the caller must not free, and "?" for an unknown
// number.
const char* board_action_name(std::uint8_t n) {
    switch (n) {
        case OUT_INIT: return "init";
        case OUT_OFF_HOOK: return "off hook";
        case OUT_ON_HOOK: return "on hook";
        case OUT_SPEAKER_OFF: return "speaker off";
        case OUT_SPEAKER_ON: return "speaker on";
        case OUT_VOLUME_LOW: return "volume low";
        case OUT_VOLUME_MEDIUM: return "volume medium";
        case OUT_VOLUME_HIGH: return "volume high";
        case OUT_VOLUME_MAX: return "volume max";
        case OUT_CODEC_BIT1_CLEAR: return "codec bit1 clear";
        case OUT_CODEC_BIT1_SET: return "codec bit1 set";
        case OUT_CODEC_POWER_UP: return "codec power up";
        case OUT_CODEC_POWER_DOWN: return "codec power down";
        case OUT_EEPROM_DATA_SET: return "eeprom data set";
        case OUT_EEPROM_DATA_CLEAR: return "eeprom data clear";
        case OUT_EEPROM_CLOCK_SET: return "eeprom clock set";
        case OUT_EEPROM_CLOCK_CLEAR: return "eeprom clock clear";
        case OUT_EEPROM_SELECT_SET: return "eeprom select set";
        case OUT_EEPROM_SELECT_CLEAR: return "eeprom select clear";
        case OUT_EEPROM_LINES_OUT: return "eeprom lines out";
        case OUT_EEPROM_LINES_IN: return "eeprom lines in";
        case OUT_CD_LAMP_ON: return "cd lamp on";
        case OUT_CD_LAMP_OFF: return "cd lamp off";
        case OUT_CODEC_CORE: return "codec core";
        case OUT_LINE_OPTION_A_CLEAR: return "line option a clear";
        case OUT_LINE_OPTION_A_SET: return "line option a set";
        case OUT_LINE_OPTION_B_CLEAR: return "line option b clear";
        case OUT_LINE_OPTION_B_SET: return "line option b set";
        case OUT_ACTIVITY_LAMP_ON: return "activity lamp on";
        case OUT_ACTIVITY_LAMP_OFF: return "activity lamp off";
        default: return "?";
    }
}

std::uint8_t x_input(std::uint8_t n) {
    switch (n) {
    case 58:
        return 1;
    case 63:
        // The EEPROM's data output, sampled by read_byte.
        return readbio(newer_family() ? 0x0002 : 0x0120) != 0 ? 1 : 0;
    case 65:
        return S[117] & 0x0F;
    case 78:
        // The sense is reversed: a low line reads as 1.
        return readbio(newer_family() ? 0x0110 : 0x0180) == 0 ? 1 : 0;
    default:
        return 0;  // 57, 66 and unknown inputs
    }
}

// ------------------------------------------------------------------ codec

void writecioc(std::uint8_t address, std::uint8_t data) {
    // The codec takes one register at a time, so it gets time to become ready before the address
    // and then the data are written.
    wait_codec_ready();
    dp_regwrite(HPR_CODEC_ADDR, address);
    dp_regwrite(HPR_CODEC_DATA, data);
}

void init_1027(std::uint8_t mode) {
    // Bit 0x20 stays set for the whole sequence and is cleared as its last step.
    dp_regandor(HPR_CODEC_CONTROL, 0xFF, 0x20);
    writecioc(0x1F, 0xC0);
    x_sleep(5);
    // Power bit 0 is held low while the registers below are loaded and is raised again afterwards.
    dp_regandor(HPR_POWER_CONTROL, static_cast<std::uint8_t>(~0x01), 0);
    // The mode changes only this register: 0x1F when powering up, 0x0F when powering down.
    writecioc(mode == 1 ? 0x1F : 0x0F, 0xC0);
    writecioc(0x40, 0x00);
    writecioc(0x85, 0x42);
    writecioc(0xC8, 0x26);
    // The last register write must have finished before the power bit comes back.
    wait_codec_ready();
    dp_regandor(HPR_POWER_CONTROL, 0xFF, 0x01);
    dp_regandor(HPR_CODEC_CONTROL, static_cast<std::uint8_t>(~0x20), 0);
}

void dp_set_faldren_gain() {
    if (x_dsp_vorn3 == 4) return;
    // The fourth byte is also the image of the codec lines, so changing one line through writebiom
    // sends all four setup bytes again.
    dp_change_faldren_gain(S[211], S[212], S[213], S[214]);
}

void dp_change_faldren_gain(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4) {
    if (x_dsp_vorn3 == 3) {
        // Two bytes share a word, the first in the high half: b1 = 0x8A and b2 = 0x00 give 0x8A00.
        // Both words are in place before the command below is sent.
        dp_write_dsp_ram(dsp_ram::CODEC_SETUP_1, static_cast<std::uint16_t>(b1 * 256 + b2));
        dp_write_dsp_ram(dsp_ram::CODEC_SETUP_2, static_cast<std::uint16_t>(b3 * 256 + b4));
        dp_modem_command(0x1B, 0xD8, 0xA0);
    } else {
        // The long command has room for only three of the four bytes, so b4 travels in a register,
        // written first.
        dp_regwrite(0x32, b4);
        dp_modem_command_long(0x2F, 1, b1, b2, b3);
        (void)dp_read_dsp_ram(dsp_ram::STATUS);
    }
}

// Loads the images in a fixed order with the setup words in between. The first failed download
// ends the sequence, so false can leave the DSP partly loaded.
bool dp_init_mcodec() {
    if (!dp_download_dsp(wDspCore_mcInit) || !dp_download_dsp(wDspCore_mcCore) ||
        !dp_download_dsp(wDspCore_mmpCore) || !dp_download_dsp(wDspCore_McVec) || !dp_download_dsp(wDspCore_mMClkTb))
        return false;
    // Board type 0xE0 has its own setup words; they go in ahead of the closing command.
    if (brevon_BrevonBoardType == 0xE0) {
        dp_write_dsp_ram(dsp_ram::CODEC_SETUP_1, 0x8880);
        dp_write_dsp_ram(dsp_ram::CODEC_SETUP_2, 0x6B1E);
    } else {
        dp_write_dsp_ram(dsp_ram::CODEC_SETUP_1, 0x8A00);
        dp_write_dsp_ram(dsp_ram::CODEC_SETUP_2, 0xF206);
    }
    if (!dp_download_dsp(wDspCore_mRAMPOP) || !dp_download_dsp(wDspCore_mdPop) || !dp_download_dsp(wDspCore_mPdmDP))
        return false;
    dp_modem_idle_cmd();
    dp_modem_command(0x1B, 0xD8, 0xA0);
    dp_modem_idle_cmd();
    return true;
}

// Unlike dp_init_mcodec this writes no setup words and sends no idle commands; it too stops at the
// first image that fails.
bool dp_init_lcodec() {
    if (!dp_download_dsp(wDspCore_pInit) || !dp_download_dsp(wDspCore_pCore) || !dp_download_dsp(wDspCore_pHomo) ||
        !dp_download_dsp(wDspCore_mpCore) || !dp_download_dsp(wDspCore_pTest) || !dp_download_dsp(wDspCore_pTest1) ||
        !dp_download_dsp(wDspCore_PsVec) || !dp_download_dsp(wDspCore_MClkTb) || !dp_download_dsp(wDspCore_RAMPOP) ||
        !dp_download_dsp(wDspCore_dPop) || !dp_download_dsp(wDspCore_PdmDP))
        return false;
    dp_modem_command(0x1B, 0xD8, 0xA0);
    return true;
}

// x_dsp_vorn3 = 4 selects the codec for which writebiom and dp_set_faldren_gain do nothing.
bool dp_load_codec_core() { return x_dsp_vorn3 == 4 ? dp_init_lcodec() : dp_init_mcodec(); }

// ---------------------------------------------------- legacy board in CMOS

bool read_Pellwick_Resource() {
    static constexpr std::uint16_t kComPorts[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    static constexpr std::uint8_t kComIrqs[5] = {3, 4, 7, 10, 11};
    if ((cmos_byte(0x50) & 0x03) != 1) return false;
    std::uint8_t com = cmos_byte(0x51);
    std::uint8_t irq_code = static_cast<std::uint8_t>((com >> 2) & 0x07);
    // Three bits can give 0 to 7 but the table has five entries. The check comes before the first
    // global is written, so a refusal leaves the settings as they were.
    if (irq_code > 4) return false;
    std::uint8_t base = cmos_byte(0x52);
    // With com = 0x09, bits 0-1 give port 0x2F8 and bits 2-4 give code 2, which is IRQ 7. A base
    // byte ending in binary 10 gives address 0x110.
    ComAddress = kComPorts[com & 0x03];
    V16550_IRQ_Number = kComIrqs[irq_code];
    BaseAddress = static_cast<std::uint16_t>(0x100 + 8 * (base & 0x03));
    Irq = V16550_IRQ_Number;
    return true;
}

// ------------------------------------------------------ serial EEPROM chip

void eeprom_clock() {
    // One full pulse that ends with the clock low. The data line must be set beforehand; the
    // pauses let it settle around both edges.
    x_sleep(1);
    x_output(OUT_EEPROM_CLOCK_SET);
    x_sleep(1);
    x_output(OUT_EEPROM_CLOCK_CLEAR);
    x_sleep(1);
}

void eeprom_start() {
    // The lines must be outputs before the clock can be driven low.
    x_output(OUT_EEPROM_LINES_OUT);
    x_sleep(1);
    x_output(OUT_EEPROM_CLOCK_CLEAR);
}

void eeprom_stop() {
    // The chip is deselected while the select line is still an output.
    x_output(OUT_EEPROM_SELECT_CLEAR);
    x_output(OUT_EEPROM_LINES_IN);
}

void write_opcode(std::uint8_t op) {
    eeprom_data(0);
    // Dropping select ends the previous instruction; raising it with data at 1 opens the next. The
    // two opcode bits follow, high bit first, so op 2 sends 1, 1, 0 including the start bit.
    x_output(OUT_EEPROM_SELECT_CLEAR);
    x_sleep(1);
    eeprom_data(1);
    x_output(OUT_EEPROM_SELECT_SET);
    eeprom_clock();  // the start bit
    eeprom_data(op & 0x02);
    eeprom_clock();
    eeprom_data(op & 0x01);
    eeprom_clock();
}

void write_byte(std::uint8_t value, std::uint8_t prefix) {
    if (prefix != 0) {
        // The prefix is a ninth bit ahead of the byte: 1 sends a 0, 2 sends a 1, and 0 sends none.
        // write_byte(0x80, 2) therefore clocks out 1 1000 0000.
        eeprom_data(prefix == 2 ? 1 : 0);
        eeprom_clock();
    }
    for (int bit = 7; bit >= 0; --bit) {
        eeprom_data(static_cast<std::uint8_t>((value >> bit) & 1));
        eeprom_clock();
    }
}

std::uint8_t read_byte() {
    // The first sample is the chip's leading dummy bit.
    std::uint16_t samples = 0;
    for (int i = 0; i < 8; ++i) {
        samples = static_cast<std::uint16_t>((samples << 1) | x_input(63));
        eeprom_clock();
    }
    // The ninth sample needs no clock after it. Samples of 0 1010 0101 give 0xA5, as the cast
    // drops the dummy bit at the top.
    samples = static_cast<std::uint16_t>((samples << 1) | x_input(63));
    return static_cast<std::uint8_t>(samples);
}

// Writes one byte between a write enable and a write disable, so the chip accepts changes only for
// the length of this call.
void write_eeprom_chip(std::uint8_t address, std::uint8_t value) {
    eeprom_start();
    write_opcode(0x00);
    write_byte(0x80, 2);  // write enable
    write_opcode(0x01);
    write_byte(address, 1);
    write_byte(value, 0);
    // The chip starts programming when select falls. The fixed sleep gives it time to finish, as
    // no further instruction may reach it before then; the chip is not asked whether it is done.
    x_output(OUT_EEPROM_SELECT_CLEAR);
    x_sleep(15);
    write_opcode(0x00);
    write_byte(0x00, 1);  // write disable
    eeprom_stop();
}

std::uint8_t read_eeprom_chip(std::uint8_t address) {
    eeprom_start();
    write_opcode(0x02);
    // The prefix makes the ninth address bit 0, so an address from 0 to 255 reaches the first 256
    // bytes.
    write_byte(address, 1);
    std::uint8_t value = read_byte();
    eeprom_stop();
    return value;
}

}  // namespace modem
