// A three-wire serial EEPROM chip, byte organised with 9 address bits (512
// bytes), modelled bit by bit: chip select, clock and data in are sampled on
// every line change; data out is driven while a read shifts out.
//
// Instructions (after the start bit, clocked in on rising clock edges):
// 10 + address = read (a dummy 0, then the data bits, high bit first, and on
// into the following bytes while the clock runs); 01 + address + 8 data bits
// = write, programmed when chip select falls and busy for the programming
// time; 00 + 11xxxxxxx = write enable, 00 + 00xxxxxxx = write disable.
// Anything else, a write while disabled, an instruction cut short, surplus
// bits after a write or a new instruction while the chip is programming is a
// protocol error: the chip ignores it and records it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class SerialEepromChip {
public:
    static constexpr std::uint64_t kProgrammingMs = 10;

    // Levels of the three input lines.
    void set_pins(bool chip_select, bool clock, bool data_in);
    // The data-out line (pulled high when the chip does not drive it).
    bool data_out() const { return data_out_; }

    std::uint8_t byte(std::uint16_t address) const { return memory_[address % memory_.size()]; }
    void set_byte(std::uint16_t address, std::uint8_t value) { memory_[address % memory_.size()] = value; }
    bool write_enabled() const { return write_enabled_; }
    const std::vector<std::string>& errors() const { return errors_; }
    void clear_errors() { errors_.clear(); }

private:
    enum class State { Idle, WaitStart, Opcode, Address, WriteData, WriteDone, Reading, Done, Ignore };

    void rising_clock();
    // Shifts the data-in level into the instruction; true once count bits
    // are in (the bit count starts again).
    bool shift_in(unsigned count);
    void chip_deselected();
    void error(std::string what);
    bool programming() const;

    std::array<std::uint8_t, 512> memory_{};
    bool cs_ = false;
    bool sk_ = false;
    bool di_ = false;
    bool data_out_ = true;
    bool write_enabled_ = false;
    State state_ = State::Idle;
    unsigned bits_ = 0;
    std::uint32_t shift_ = 0;
    unsigned opcode_ = 0;
    std::uint16_t address_ = 0;
    std::uint8_t data_ = 0;
    std::uint64_t busy_until_ticks_ = 0;
    std::vector<std::string> errors_;
};

}  // namespace sim
