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

void DspCard::tone_off() {
    if (!tone_on_) return;
    tone_on_ = false;
    if (line_ != nullptr) send_line(LineKind::signal, 0);
}

}  // namespace sim
