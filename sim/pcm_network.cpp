// The digital network path of a V.90 call.
#include "sim/pcm_network.h"

#include <cmath>
#include <cstdlib>

namespace sim {

// Bits 4-6 of c pick the segment and bits 0-3 the step within it. Taking the bias of 33 off again
// makes code 0 exactly 0; code 127 gives 4 * ((63 << 7) - 33) = 32124.
int mu_law_level(int c) { return 4 * (((2 * (c & 15) + 33) << (c >> 4)) - 33); }

int a_law_level(int c) {
    // Segments 0 and 1 are both unshifted, so the step stays 16 across them: code 15 gives 248,
    // code 16 gives 264. Code 0 is 8, not 0.
    return (c >> 4) == 0 ? ((c & 15) << 4) + 8 : (((c & 15) << 4) + 0x108) << ((c >> 4) - 1);
}

namespace {

int law_level(bool a_law, int c) { return a_law ? a_law_level(c) : mu_law_level(c); }

// The code whose level lies nearest to v.
int encode(bool a_law, double v) {
    // The strict comparison below keeps the lower code on a tie.
    int best = 0;
    for (int c = 1; c < 128; ++c)
        if (std::abs(law_level(a_law, c) - v) < std::abs(law_level(a_law, best) - v)) best = c;
    return best;
}

double pad_factor(int loss_db) { return std::pow(10.0, -loss_db / 20.0); }

bool robbed_now(RobbedBit r, std::uint32_t frame) {
    return r == RobbedBit::Forced || r == RobbedBit::HalfStep || (r == RobbedBit::Alternating && frame % 2 == 0);
}

}  // namespace

int PcmNetwork::deliver(int c, int position, std::uint32_t frame) const {
    int out = loss_db == 0 ? c : encode(a_law, law_level(a_law, c) * pad_factor(loss_db));
    // An octet's lowest bit set to 1 is, in the positive mu-law code index
    // (the octet inverted), the lowest bit cleared.
    if (!a_law && robbed_now(robbed[static_cast<std::size_t>(position)], frame)) out &= ~1;
    return out;
}

double PcmNetwork::level(int c, int position, std::uint32_t frame) const {
    int out = deliver(c, position, frame);
    // deliver has already cleared the low bit, so out and out | 1 are the pair to average: code 1
    // gives (0 + 8) / 2 = 4.
    if (!a_law && robbed[static_cast<std::size_t>(position)] == RobbedBit::HalfStep)
        return (law_level(false, out) + law_level(false, out | 1)) / 2.0;
    return law_level(a_law, out);
}

std::array<std::array<std::uint16_t, 120>, 6> PcmNetwork::learn(std::mt19937& rng) const {
    // The distribution needs a positive deviation; the 1.0 is never drawn from when noise is 0.
    std::normal_distribution<double> n(0.0, noise > 0 ? noise / std::sqrt(double{kLearningRepeats}) : 1.0);
    const double gain = 1.0 / pad_factor(loss_db);
    std::array<std::array<std::uint16_t, 120>, 6> t{};
    for (int p = 0; p < 6; ++p) {
        for (int c = 1; c < 120; ++c) {
            // Frames 0 and 1 cover both parities, so an alternating position averages its robbed
            // and unrobbed levels.
            double v = (level(c, p, 0) + level(c, p, 1)) / 2.0 * gain;
            if (noise > 0) v += n(rng);
            // Clamped before the cast to stay in range; code 0 is skipped and stays 0.
            t[static_cast<std::size_t>(p)][static_cast<std::size_t>(c)] =
                static_cast<std::uint16_t>(std::lround(std::fmax(1.0, std::fmin(32767.0, v))));
        }
    }
    return t;
}

std::uint16_t PcmNetwork::reported_type(int position) const {
    switch (robbed[static_cast<std::size_t>(position)]) {
        case RobbedBit::Alternating: return 3;
        case RobbedBit::None: return 0;
        default: return 1;
    }
}

}  // namespace sim
