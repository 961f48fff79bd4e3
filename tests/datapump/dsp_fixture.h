// A card with its DSP on the port-I/O bus at 0x300, interrupt line 10
// connected to the controller's interrupt body, and the controller's DSP
// state reset.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/dsp_card.h"

namespace dsptest {

inline constexpr std::uint16_t kBase = 0x300;
inline constexpr unsigned kLine = 10;

class DspTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the card with one carrying another ROM, its interrupt routed
    // onto line 10 (or, not routed, as the card comes up).
    void use_rom(sim::DspRom rom, bool routed = true);
    // The mask the controller runs with (0xF3), in the image and the card.
    void unmask_normal();
    // Register writes in the card's trace since the last clear, as "RR=VV".
    std::vector<std::string> writes() const;
    void clear_trace() { card->clear_trace(); }
    // Virtual milliseconds since the last mark.
    void mark_time();
    std::uint32_t elapsed_ms() const;

    std::unique_ptr<sim::DspCard> card;

private:
    std::uint32_t mark_ = 0;
};

}  // namespace dsptest
