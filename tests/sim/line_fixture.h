// Two cards on the simulated telephone line, driven through their host-port
// registers as the controller drives them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim/dsp_card.h"
#include "sim/exchange.h"

namespace linetest {

// The host side of one card's host port.
class Host {
public:
    explicit Host(std::uint16_t base) : base_(base) {}

    void wr(std::uint8_t reg, std::uint8_t value);
    // Reads through the second index port where the controller does.
    std::uint8_t rd(std::uint8_t reg);
    // Parameters from register 0x36 downwards, then the code.
    void command(std::uint8_t code, std::initializer_list<std::uint8_t> params = {});
    void ram_write(std::uint16_t address, std::uint16_t value);
    std::uint16_t ram(std::uint16_t address);

    // The rate limits the host leaves in DSP RAM 1, 2 and 0x80D.
    struct Limits {
        std::uint16_t v32;
        std::uint16_t low;
        std::uint16_t v34;
    };
    void set_limits(const Limits& l);

    void off_hook() { command(0x11); }
    void on_hook() { command(0x12); }
    void dtmf(std::uint8_t code);
    void pulses(std::uint8_t count);
    bool tone() { return (ram(58) & 0x1000) != 0; }
    bool ringing() { return (ram(58) & 0x20) != 0; }
    bool digit_running() { return (ram(58) & 0x10) != 0; }
    bool answer_tone() { return (ram(40) & 0x3F0) != 0; }
    bool connected() { return (ram(0x8E) & 0x02) != 0 && (ram(58) & 0x08) != 0 && (rd(0x19) & 0x10) != 0; }
    bool carrier() { return (ram(0x8E) & 0x02) != 0; }

    // Hands bytes to the DSP while it asks for them (at most 6 a transfer,
    // frame flags as the count byte carries them, or all raw); returns how
    // many it took.
    std::size_t transmit(const std::vector<std::uint8_t>& bytes, std::size_t from, bool frame = false,
                         bool raw = false);
    // Takes every presented receive transfer: bytes, and the count bytes.
    void take_received(std::vector<std::uint8_t>* bytes, std::vector<std::uint8_t>* counts = nullptr);

private:
    std::uint16_t base_;
};

inline constexpr Host::Limits kV34Full{0xFFF0, 0, 0xBFFF};
inline constexpr Host::Limits kV34To31200{0xFFF0, 0, 0x9FFF};
inline constexpr Host::Limits kV32bis14400{0x9FF0, 0, 0};
inline constexpr Host::Limits kV22bis2400{0, 0x01, 0};

inline constexpr std::uint16_t kBaseA = 0x300;
inline constexpr std::uint16_t kBaseB = 0x340;

class TwoLines : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the virtual clock ms by ms, polling the exchange and both cards.
    void run(std::uint32_t ms);
    // Runs until the condition holds, at most limit_ms; true when it held.
    bool run_until(const std::function<bool()>& condition, std::uint32_t limit_ms);
    // A dials the number by DTMF (one digit at a time, waiting for each).
    void dial(Host& host, const std::string& number);
    // A calls B, B answers, both train: true once both are connected.
    bool call_and_connect(const Host::Limits& a, const Host::Limits& b);

    sim::Exchange exchange;
    std::unique_ptr<sim::DspCard> card_a;
    std::unique_ptr<sim::DspCard> card_b;
    std::unique_ptr<sim::LineLink> link_a;
    std::unique_ptr<sim::LineLink> link_b;
    Host a{kBaseA};
    Host b{kBaseB};
};

}  // namespace linetest
