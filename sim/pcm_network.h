// The digital network between a V.90 server and the analogue line card that
// serves the modem: a digital pad (re-encoding every octet at a lower
// level), the line law, and robbed-bit signalling at chosen positions of
// the six-symbol frame. It tells what level a PCM code sent by the server
// reaches the line at, and what the modem's DSP learns from the learning
// sequence.
#pragma once

#include <array>
#include <cstdint>
#include <random>

namespace sim {

enum class RobbedBit : std::uint8_t {
    None,
    Forced,       // the least significant bit of the octet is overwritten with 1
    HalfStep,     // the channel bank decodes a robbed octet half-way between its two codes
    Alternating,  // forced in every other frame only
};

struct PcmNetwork {
    bool a_law = false;
    int loss_db = 0;  // digital pad: 0, 3 or 6 dB
    std::array<RobbedBit, 6> robbed{};
    // RMS of the noise on every received sample's level, on the 16-bit
    // scale. The learning sequence sends each code kLearningRepeats times
    // and the DSP averages them, so a learned level carries a quarter of
    // it; the data-mode slicer sees it whole.
    double noise = 0;
    static constexpr int kLearningRepeats = 16;

    // The code index (0-127) that leaves the network for code index c sent at
    // frame position p of frame number frame.
    int deliver(int c, int position, std::uint32_t frame) const;
    // The level that reaches the line for code c, on the 16-bit scale.
    double level(int c, int position, std::uint32_t frame) const;
    // The level the DSP learns for code c at position p: averaged over the
    // learning sequence and brought back by its gain control to the level
    // the server sent (the digital loss stays visible in where the levels
    // sit, not in their overall size).
    std::array<std::array<std::uint16_t, 120>, 6> learn(std::mt19937& rng) const;
    // The robbed-bit type the DSP reports for position p: 3 alternating,
    // 1 other robbed positions, 0 none.
    std::uint16_t reported_type(int position) const;
};

// G.711 magnitudes on the 16-bit scale, by code index 0-127.
int mu_law_level(int c);
int a_law_level(int c);

}  // namespace sim
