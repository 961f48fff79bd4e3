/*
 * Turns line changes into EEPROM instructions. Each set_pins call compares the new levels with the
 * stored ones: a select edge starts or ends an instruction, and a rising clock while selected
 * advances the state machine by one bit. Writes are only collected while clocking; the falling
 * select commits them and starts the busy time, which is measured on the simulated clock.
 */
#include "sim/serial_eeprom.h"

#include "sim/clock.h"

namespace sim {

void SerialEepromChip::set_pins(bool chip_select, bool clock, bool data_in) {
    bool was_selected = cs_;
    bool was_clock = sk_;
    cs_ = chip_select;
    sk_ = clock;
    di_ = data_in;
    // Select edges return before the clock is looked at, so a clock rise in the same call as a
    // select change is not sampled.
    if (was_selected && !cs_) {
        chip_deselected();
        return;
    }
    if (!was_selected && cs_) {
        if (programming()) {
            error("instruction while programming");
            // The whole instruction stays ignored until deselect, even if programming ends
            // meanwhile.
            state_ = State::Ignore;
        } else {
            state_ = State::WaitStart;
        }
        return;
    }
    if (cs_ && !was_clock && sk_) rising_clock();
}

bool SerialEepromChip::programming() const { return sim::clock_ticks() < busy_until_ticks_; }

void SerialEepromChip::error(std::string what) { errors_.push_back(std::move(what)); }

bool SerialEepromChip::shift_in(unsigned count) {
    // High bit first. The finished value stays in shift_ for the caller, which must clear it
    // before the next field.
    shift_ = (shift_ << 1) | (di_ ? 1u : 0u);
    if (++bits_ < count) return false;
    bits_ = 0;
    return true;
}

void SerialEepromChip::rising_clock() {
    switch (state_) {
    case State::WaitStart:
        if (di_) {  // leading zeros before the start bit are ignored
            state_ = State::Opcode;
            bits_ = 0;
            shift_ = 0;
        }
        break;
    case State::Opcode:
        if (!shift_in(2)) break;
        opcode_ = shift_;
        state_ = State::Address;
        shift_ = 0;
        break;
    case State::Address:
        if (!shift_in(9)) break;
        address_ = static_cast<std::uint16_t>(shift_);
        shift_ = 0;
        if (opcode_ == 2) {
            state_ = State::Reading;
            data_out_ = false;  // the dummy bit
        } else if (opcode_ == 1) {
            state_ = State::WriteData;
        } else if (opcode_ == 0 && (address_ >> 7) == 3) {
            write_enabled_ = true;
            state_ = State::Done;
        } else if (opcode_ == 0 && (address_ >> 7) == 0) {
            write_enabled_ = false;
            state_ = State::Done;
        } else {
            error("unsupported instruction");
            state_ = State::Ignore;
        }
        break;
    case State::WriteData:
        if (!shift_in(8)) break;
        data_ = static_cast<std::uint8_t>(shift_);
        state_ = State::WriteDone;
        break;
    case State::WriteDone:
        error("surplus bits after a write");
        // Leaving WriteDone here also cancels the write, since deselect programs only from that
        // state.
        state_ = State::Ignore;
        break;
    case State::Reading: {
        std::uint8_t value = byte(address_);
        // bits_ is 0 on entry because shift_in reset it, so bit 7 goes out first; after bit 0 the
        // address moves on, wrapping from 511 to 0.
        data_out_ = ((value >> (7 - bits_)) & 1) != 0;
        if (++bits_ == 8) {
            bits_ = 0;
            address_ = static_cast<std::uint16_t>((address_ + 1) % memory_.size());
        }
        break;
    }
    case State::Idle:
    case State::Done:
    case State::Ignore:
        break;
    }
}

void SerialEepromChip::chip_deselected() {
    switch (state_) {
    case State::WriteDone:
        if (write_enabled_) {
            // The new byte is stored at once; only the busy time models the programming delay.
            set_byte(address_, data_);
            busy_until_ticks_ = sim::clock_ticks() + kProgrammingMs * kTicksPerMs;
        } else {
            error("write while disabled");
        }
        break;
    case State::Opcode:
    case State::Address:
    case State::WriteData:
        error("instruction cut short");
        break;
    default:
        break;
    }
    state_ = State::Idle;
    data_out_ = true;
}

}  // namespace sim
