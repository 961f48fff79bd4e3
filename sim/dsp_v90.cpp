// The DSP model's V.90 personality.
#include "sim/dsp_v90.h"

#include <algorithm>
#include <cmath>

#include "sim/clock.h"

namespace sim {

namespace {

// DSP RAM words of the V.90 code.
constexpr std::uint16_t kStatusWord = 58;
constexpr std::uint16_t kRxLevel = 74;
constexpr std::uint16_t kNoise = 76;
constexpr std::uint16_t kStatePointer = 128;
constexpr std::uint16_t kStartupResult = 308;
constexpr std::uint16_t kRobbedTypes = 935;
constexpr std::uint16_t kDspNoise = 1282;
constexpr std::uint16_t kV90Offered = 2088;
constexpr std::uint16_t kTxRate = 2099;
constexpr std::uint16_t kChosen = 8177;
constexpr std::uint16_t kLaw = 8471;
constexpr std::uint16_t kLearned = 9360;
constexpr std::uint16_t kMasks2 = 9273;
constexpr std::uint16_t kTrainRequest = 10179;
constexpr std::uint16_t kPoints = 10229;  // M of positions 0-5
constexpr std::uint16_t kHandshake = 10224;
constexpr std::uint16_t kPowerIndex = 10226;
constexpr std::uint16_t kSearchLearned = 10227;
constexpr std::uint16_t kDrn = 10235;
constexpr std::uint16_t kSr = 10236;

constexpr std::uint64_t kTicksPerSecond = 10000;  // device clock: 0.1 ms
// The DSP's noise measures per unit of RMS noise on the levels: the design
// keeps points about 0.45 of the start-up measure apart, eight times the
// RMS noise, and the data-mode measure reaches four times that distance
// (where the host counts reception as bad) when the noise is a sixth of it.
constexpr double kNoisePerRms = 16;
constexpr double kDataNoisePerRms = 24;
constexpr std::size_t kHeldSymbols = 8000;

std::uint16_t slicer_address(int position) {
    return static_cast<std::uint16_t>(position == 5 ? 9360 : 9460 + 100 * position);
}

// The training constellation's slicer tables: ten words each.
std::uint16_t training_slicer_address(int position) {
    return static_cast<std::uint16_t>(position == 5 ? 9156 : 9166 + 10 * position);
}

}  // namespace

V90Personality::V90Personality(DspCard& card, PcmNetwork network, std::uint16_t noise_value)
    : card_(card), network_(network), noise_value_(noise_value) {}

bool V90Personality::host_set(std::uint16_t bit) const { return (card_.ram(kHandshake) & bit) != 0; }

void V90Personality::set_handshake(std::uint16_t bit) {
    card_.set_ram(kHandshake, static_cast<std::uint16_t>(card_.ram(kHandshake) | bit));
}

// The DSP's state pointer moves with every step, as the real code's does.
void V90Personality::progress() { card_.set_ram(kStatePointer, ++sptr_ == 0xD07F ? ++sptr_ : sptr_); }

void V90Personality::start() {
    card_.set_ram(kHandshake, 0);
    card_.set_ram(kV90Offered, 1);
    card_.set_ram(kChosen, 1);
    card_.set_ram(kStartupResult, 0);
    card_.set_ram(kStatePointer, 0xD07F);
    card_.set_ram(kStatusWord, static_cast<std::uint16_t>(card_.ram(kStatusWord) & ~0x08));
    phase_ = Phase::chosen;
    last_ticks_ = sim::clock_ticks();
}

void V90Personality::retrain() {
    if (phase_ == Phase::off) return;
    card_.set_ram(kHandshake, 0);
    card_.set_ram(kChosen, 1);
    card_.set_ram(kStatusWord, static_cast<std::uint16_t>(card_.ram(kStatusWord) & ~0x08));
    progress();
    phase_ = Phase::chosen;
}

// The host waits for the ready bit of the data-mode design again, and the
// DSP gives it once the host has seen it clear.
void V90Personality::renegotiate() {
    if (phase_ != Phase::data) return;
    card_.set_ram(kHandshake, static_cast<std::uint16_t>(card_.ram(kHandshake) & ~0xC0));
    card_.set_ram(kStatusWord, static_cast<std::uint16_t>(card_.ram(kStatusWord) & ~0x08));
    progress();
    phase_ = Phase::training;
}

// The learning sequence: every code at every position, as the network
// delivers it; with the robbed-bit types, the law and the noise measure.
void V90Personality::present_learning() {
    auto t = network_.learn(rng_);
    for (int p = 0; p < 6; ++p) {
        for (int c = 1; c < 120; ++c)
            card_.set_ram(static_cast<std::uint16_t>(kLearned + 120 * p + c), t[static_cast<std::size_t>(p)][static_cast<std::size_t>(c)]);
        card_.set_ram(static_cast<std::uint16_t>(kRobbedTypes + (p + 1) % 6), network_.reported_type(p));
    }
    card_.set_ram(kLaw, network_.a_law ? 1 : 0);
    card_.set_ram(kPowerIndex, 20);
    card_.set_ram(kSearchLearned, 0);
    // The DSP's noise measure: its own, and what the spread of each code's
    // repetitions shows of the path's noise.
    card_.set_ram(kDspNoise, static_cast<std::uint16_t>(
                                 std::min(65535.0, noise_value_ + kNoisePerRms * network_.noise)));
    card_.set_ram(kTrainRequest, 0x5678);
    training_asked_ = true;
}

// The host loaded the data-mode constellation: the DSP sends it to the
// server (the points of each position in the network's law, Sr and the
// rate), and data mode starts at a frame boundary.
void V90Personality::start_data() {
    constellation_ = V90Constellation{};
    constellation_.sr = card_.ram(kSr);
    constellation_.drn = card_.ram(kDrn);
    for (int p = 0; p < 6; ++p)
        for (int code = 0; code < 128; ++code)
            if ((card_.ram(static_cast<std::uint16_t>(kMasks2 + 8 * p + code / 16)) >> (code % 16)) & 1)
                constellation_.codes[static_cast<std::size_t>(p)].push_back(static_cast<std::uint8_t>(code));
    for (const auto& points : constellation_.codes)
        if (points.empty()) return;  // nothing to send with: the DSP waits
    if (send_constellation_) {
        send_constellation_(constellation_);
        pcm_in_.clear();
        await_first_ = true;
    } else {
        encoder_ = std::make_unique<V90DownstreamEncoder>(constellation_);
    }
    symbols_.clear();
    error_sum_ = 0;
    error_count_ = 0;
    slicing_noise_ = 0;
    frame_ = 0;
    position_ = 0;
    block_phase_ = static_cast<std::uint8_t>(start_position_);
    to_skip_ = start_position_;
    symbol_credit_ = 0;
    card_.set_ram(kStatusWord, static_cast<std::uint16_t>(card_.ram(kStatusWord) | 0x08));
    card_.set_ram(kRxLevel, 0x1000);
    card_.set_ram(kTxRate, 10);
    phase_ = Phase::data;
}

// The noise measure of data mode: the noise set for the test plus the RMS
// of the received levels' distances from the levels they were sliced to,
// scaled as the host's threshold (four times the points' least distance)
// expects. A path that no longer matches the
// constellation (a pad switched in) shows at once. It is taken afresh every
// tenth of a second of symbols.
std::uint16_t V90Personality::noise_measure() {
    if (error_count_ >= 800) {
        slicing_noise_ = std::min(65535.0, kDataNoisePerRms * std::sqrt(error_sum_ / static_cast<double>(error_count_)));
        error_sum_ = 0;
        error_count_ = 0;
    }
    return static_cast<std::uint16_t>(std::min<double>(0xFFFF, data_noise_ + slicing_noise_));
}

// A slicer table holds, after M - 1 and the bit count, M ascending levels,
// or two per point (the levels of the point's code with and without the
// robbed bit) at an alternating robbed-bit position.
bool V90Personality::training_tables_hold() const {
    for (int p = 0; p < 6; ++p) {
        const std::uint16_t at = training_slicer_address(p);
        const int m = card_.ram(static_cast<std::uint16_t>(kPoints + p));
        const int levels = card_.ram(at) + 1;
        if (m == 0 || (levels != m && levels != 2 * m) || levels > 8) return false;
        for (int j = 1; j < levels; ++j)
            if (card_.ram(static_cast<std::uint16_t>(at + 2 + j)) < card_.ram(static_cast<std::uint16_t>(at + 1 + j)))
                return false;
    }
    return true;
}

void V90Personality::send_bits(const std::vector<std::uint8_t>& bits) {
    for (std::uint8_t b : bits) bits_.push_back(b & 1);
}

// The server's frames for this many symbols, coded here from the queued
// bits (or idle), into the slicer.
void V90Personality::deliver(std::size_t symbols) {
    std::vector<std::uint8_t> bits;
    const std::size_t frames = (symbols + 5) / 6;
    const auto need = frames * static_cast<std::size_t>(encoder_->frame_bits());
    while (bits.size() < need) {
        if (!bits_.empty()) {
            bits.push_back(bits_.front());
            bits_.pop_front();
        } else {
            bits.push_back(idle_flags_ ? (0x7E >> idle_bit_) & 1 : 1);
            idle_bit_ = (idle_bit_ + 1) % 8;
        }
    }
    slice(encoder_->encode(bits));
}

void V90Personality::receive_pcm(const std::vector<std::uint8_t>& octets, bool first) {
    if (phase_ != Phase::data) return;
    if (first) await_first_ = false;
    if (!await_first_) pcm_in_.insert(pcm_in_.end(), octets.begin(), octets.end());
}

// The PCM octets through the network into the slicer, and whole blocks of
// 16 symbols into the dual port while the host takes them.
void V90Personality::slice(const std::vector<std::uint8_t>& pcm) {
    for (std::uint8_t octet : pcm) {
        std::uint16_t table[102];
        const std::uint16_t at = slicer_address(position_);
        for (int i = 0; i < 102; ++i) table[i] = card_.ram(static_cast<std::uint16_t>(at + i));
        double level = network_.level(octet & 0x7F, position_, frame_);
        if (network_.noise > 0) level += noise_(rng_) * network_.noise;
        // At an alternating robbed-bit position the table holds two levels
        // per point; the host is given the point.
        const int m = card_.ram(static_cast<std::uint16_t>(kPoints + position_));
        const int per_point = m > 0 && table[0] + 1 == 2 * m ? 2 : 1;
        const std::uint8_t nearest = slice_symbol(table, level, (octet & 0x80) != 0);
        if (to_skip_ > 0) --to_skip_;
        else symbols_.push_back(static_cast<std::uint8_t>((nearest & 0x80) | (nearest & 0x7F) / per_point));
        const double error = level - table[2 + (nearest & 0x7F)];
        error_sum_ += error * error;
        ++error_count_;
        if (++position_ == 6) {
            position_ = 0;
            ++frame_;
        }
    }
    std::size_t at = 0;
    for (; at + 16 <= symbols_.size(); at += 16) {
        if (card_.receive_waiting()) break;  // the host has not taken the last block
        std::array<std::uint8_t, 16> block{};
        for (std::size_t k = 0; k < 16; ++k) block[k] = symbols_[at + k];
        card_.receive_pcm_block(block, block_phase_);
        block_phase_ = static_cast<std::uint8_t>((block_phase_ + 4) % 6);
        // The dual-port interrupt is taken at once.
        for (int tries = 0; tries < 4 && card_.receive_waiting(); ++tries) sim::hardware_poll();
    }
    // A host that takes no blocks loses what its DSP cannot hold (a second).
    if (symbols_.size() - at > kHeldSymbols) at = symbols_.size() - kHeldSymbols;
    symbols_.erase(symbols_.begin(), symbols_.begin() + static_cast<std::ptrdiff_t>(at));
}

void V90Personality::poll() {
    const std::uint64_t now = sim::clock_ticks();
    const std::uint64_t elapsed = now - last_ticks_;
    last_ticks_ = now;
    switch (phase_) {
        case Phase::off:
            return;
        case Phase::chosen:
            set_handshake(0x01);
            phase_ = Phase::phase3;
            break;
        case Phase::phase3:
            if (host_set(0x02)) {
                progress();
                set_handshake(0x04);
                phase_ = Phase::phase4;
            }
            break;
        case Phase::phase4:
            if (host_set(0x08)) {
                progress();
                set_handshake(0x10);
                present_learning();
                phase_ = Phase::training;
            }
            break;
        case Phase::training:
            // The DSP trains with the training constellation the host
            // loaded; with a slicer table that does not hold its points'
            // levels it cannot, and the start-up stalls.
            if (host_set(0x20) && (!training_asked_ || training_tables_hold())) {
                training_asked_ = false;
                progress();
                set_handshake(0x40);
                phase_ = Phase::data_design;
            }
            break;
        case Phase::data_design:
            if (host_set(0x80)) start_data();
            break;
        case Phase::data: {
            // The DSP keeps its words up to date while in data mode.
            card_.set_ram(kStatusWord, static_cast<std::uint16_t>(card_.ram(kStatusWord) | 0x08));
            card_.set_ram(kNoise, noise_measure());
            symbol_credit_ += elapsed * 8000;
            std::size_t n = static_cast<std::size_t>(symbol_credit_ / kTicksPerSecond);
            symbol_credit_ -= n * kTicksPerSecond;
            if (send_constellation_) {
                std::vector<std::uint8_t> pcm;
                pcm.swap(pcm_in_);
                slice(pcm);
            } else if (n != 0) {
                deliver(n);
            }
            break;
        }
    }
}

}  // namespace sim
