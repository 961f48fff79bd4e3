// Board I/O: numbered board actions and inputs over the host port's line
// groups and the codec's output port, the codec, the legacy board's resources
// in CMOS and the serial EEPROM chip.
#pragma once

#include <cstdint>

namespace modem {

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
void dp_init_mcodec();
void dp_init_lcodec();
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
