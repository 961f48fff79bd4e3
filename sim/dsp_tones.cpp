// The DSP model's tone generator and what it hears of the far end's tones.
// Command 0x07 plays one or two tones whose phase steps (sine and cosine
// scaled by 16384 at 7200 samples a second) stand in DSP RAM 5 and 6 (and 7
// and 8 for the second) for RAM 23 milliseconds; the line carries their
// frequencies.
#include <cmath>

#include "sim/dsp_card.h"

namespace sim {

namespace {

constexpr std::uint64_t kTicksPerMs = 10;
constexpr double kToneSampleRate = 7200.0;

std::uint16_t frequency(std::uint16_t sine, std::uint16_t cosine) {
    double angle = std::atan2(static_cast<std::int16_t>(sine), static_cast<std::int16_t>(cosine));
    if (angle < 0) angle += 2 * M_PI;
    return static_cast<std::uint16_t>(std::lround(angle * kToneSampleRate / (2 * M_PI)));
}

}  // namespace

void DspCard::tone_command(std::uint8_t tones) {
    tone_off();
    std::uint16_t ms = ram_[23];
    if (!hook_off_ || tones == 0 || ms == 0) return;
    std::uint16_t f1 = frequency(ram_[5], ram_[6]);
    std::uint16_t f2 = tones >= 2 ? frequency(ram_[7], ram_[8]) : 0;
    tone_on_ = true;
    tone_until_ = now_ + ms * kTicksPerMs;
    send_line(LineKind::signal, 1, f1, f2);
}

// A DTMF digit of the dialler (command 0x0A, codes 0-9, 10 '*', 11 '#',
// 12-15 'A'-'D') sounds on the line for its tone time, RAM 23.
void DspCard::dtmf_tone(std::uint8_t code) {
    static constexpr std::uint16_t kRows[4] = {697, 770, 852, 941};
    static constexpr std::uint16_t kColumns[4] = {1209, 1336, 1477, 1633};
    // Row and column of each code on the keypad.
    static constexpr std::uint8_t kKey[16][2] = {{3, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
                                                 {2, 1}, {2, 2}, {3, 0}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
    tone_off();
    std::uint16_t ms = ram_[23];
    if (!hook_off_ || code > 15 || ms == 0) return;
    tone_on_ = true;
    tone_until_ = now_ + ms * kTicksPerMs;
    send_line(LineKind::signal, 1, kRows[kKey[code][0]], kColumns[kKey[code][1]]);
}

void DspCard::tone_off() {
    if (!tone_on_) return;
    tone_on_ = false;
    if (line_ != nullptr) send_line(LineKind::signal, 0);
}

}  // namespace sim
