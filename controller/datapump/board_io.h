// Board I/O: numbered board actions and inputs over the host port's line
// groups and the codec's output port, the codec, the legacy board's resources
// in CMOS and the serial EEPROM chip.
#pragma once

#include <cstdint>

namespace modem {

// Board actions of x_output; numbers not listed do nothing.
enum BoardAction : std::uint8_t {
    OUT_INIT = 0,      // initial line levels
    OUT_OFF_HOOK = 2,  // line relay off hook
    OUT_ON_HOOK = 3,   // line relay on hook
    OUT_SPEAKER_OFF = 7,
    OUT_SPEAKER_ON = 8,
    OUT_VOLUME_LOW = 9,
    OUT_VOLUME_MEDIUM = 10,
    OUT_VOLUME_HIGH = 11,
    OUT_VOLUME_MAX = 12,
    OUT_CODEC_BIT1_CLEAR = 15,  // codec port bit 1 (pulse-dialling line)
    OUT_CODEC_BIT1_SET = 16,
    OUT_CODEC_POWER_UP = 23,
    OUT_CODEC_POWER_DOWN = 24,
    OUT_EEPROM_DATA_SET = 35,  // EEPROM data in
    OUT_EEPROM_DATA_CLEAR = 36,
    OUT_EEPROM_CLOCK_SET = 39,
    OUT_EEPROM_CLOCK_CLEAR = 40,
    OUT_EEPROM_SELECT_SET = 41,
    OUT_EEPROM_SELECT_CLEAR = 42,
    OUT_EEPROM_LINES_OUT = 43,  // EEPROM lines to outputs (newer family)
    OUT_EEPROM_LINES_IN = 44,
    OUT_CD_LAMP_ON = 45,  // carrier-detect lamp
    OUT_CD_LAMP_OFF = 46,
    OUT_CODEC_CORE = 67,           // load and start the codec core
    OUT_LINE_OPTION_A_CLEAR = 70,  // codec port bit 2, line-interface option (S208)
    OUT_LINE_OPTION_A_SET = 71,
    OUT_LINE_OPTION_B_CLEAR = 72,  // codec port bit 3, line-interface option (S207)
    OUT_LINE_OPTION_B_SET = 73,
    OUT_ACTIVITY_LAMP_ON = 76,  // activity lamp
    OUT_ACTIVITY_LAMP_OFF = 77,
};

// The action's name for traces and test failures ("?" for a number not listed).
const char* board_action_name(std::uint8_t n);

void x_output(std::uint8_t n);
std::uint8_t x_input(std::uint8_t n);
void x_output_init();

// Line selectors: bits 0-7 mask (at most 0x80), bits 8-11 group (0x100 B,
// 0x200 C, 0x300 the codec port, 0xF00 none, else A), 0x1000 inverted sense.
void writebio(std::uint16_t selector, std::uint8_t on);
std::uint16_t readbio(std::uint16_t selector);
void writebiom(std::uint16_t selector, std::uint8_t on);

void writecioc(std::uint8_t address, std::uint8_t data);
void init_1027(std::uint8_t mode);
// Load the codec core and start it; false, with nothing started, when a
// download failed.
bool dp_init_mcodec();
bool dp_init_lcodec();
bool dp_load_codec_core();
void dp_set_faldren_gain();
void dp_change_faldren_gain(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4);

bool read_Pellwick_Resource();

void eeprom_start();
void eeprom_stop();
void eeprom_clock();
void write_opcode(std::uint8_t op);
void write_byte(std::uint8_t value, std::uint8_t prefix);
std::uint8_t read_byte();
void write_eeprom_chip(std::uint8_t address, std::uint8_t value);
std::uint8_t read_eeprom_chip(std::uint8_t address);

}  // namespace modem
