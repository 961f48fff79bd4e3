// The DSP model's voice personality: the answering-machine mode (command
// 0x20 off hook) plays the host's samples onto the line and records the line
// for the host, at the host's sampling rate and in its sample format, while
// the line carries 8000 G.711 mu-law samples a second as a telephone line
// does. The host moves the samples in 16-octet portions through the dual
// port, polling: DSP RAM 0xE1 tells the room for samples to play, RAM 0xE7
// the octets recorded, and register 0xB7 bit 0x01 that a portion was taken,
// bit 0x10 that one waits.
//
// The voice detectors hear the far end's tones: DTMF digits in register 0x30
// (row bit in the high nibble, column bit in the low one) with their levels
// in DSP RAM 41-48 and the band energies in RAM 0x794 and 0x796, and the 1100
// and 1300 Hz calling tones in register 0x31 bits 0 and 1.
#include <algorithm>

#include "sim/dsp_card.h"

namespace sim {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000;
constexpr std::uint64_t kTicksPerMs = 10;
constexpr std::uint64_t kLineRate = 8000;
constexpr std::size_t kPlayBytes = 2048;    // octets of samples the DSP holds to play
constexpr std::size_t kRecordBytes = 8192;  // octets of recorded samples it holds
constexpr std::size_t kPortion = 16;
constexpr std::uint16_t kPlayRoom = 0xE1;
constexpr std::uint16_t kRecorded = 0xE7;
constexpr int kEnergyThreshold = 300;        // about -40 dBm0
constexpr std::uint64_t kEnergyHoldMs = 60;  // the energy detector's hang time

// G.711 mu-law and A-law, from their definitions.
std::uint8_t to_ulaw(std::int16_t sample) {
    constexpr int kBias = 0x84;
    int s = sample;
    std::uint8_t sign = 0;
    if (s < 0) {
        s = -s;
        sign = 0x80;
    }
    s = std::min(s, 32635) + kBias;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    int mantissa = (s >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::int16_t from_ulaw(std::uint8_t u) {
    u = static_cast<std::uint8_t>(~u);
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<std::int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

std::uint8_t to_alaw(std::int16_t sample) {
    // Segment ends of the 13-bit magnitude.
    static constexpr int kSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int s = sample >> 3;
    std::uint8_t mask = 0xD5;
    if (s < 0) {
        s = -s - 1;
        mask = 0x55;
    }
    int segment = 0;
    while (segment < 8 && s > kSegmentEnd[segment]) ++segment;
    if (segment == 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    int mantissa = (segment < 2 ? s >> 1 : s >> segment) & 0x0F;
    return static_cast<std::uint8_t>(((segment << 4) | mantissa) ^ mask);
}

std::int16_t from_alaw(std::uint8_t a) {
    a ^= 0x55;
    int exponent = (a & 0x70) >> 4;
    int t = (a & 0x0F) << 4;
    if (exponent == 0) t += 8;
    else t = (t + 0x108) << (exponent - 1);
    return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

std::size_t bytes_per_sample(bool linear16) { return linear16 ? 2 : 1; }

}  // namespace

void DspCard::voice_start() {
    if (!hook_off_) return;  // on hook the mode only plays the synthesised ring
    voice_ = true;
    switch (latch_[0x36] & 0x0F) {
    case 0x0E: voice_format_ = VoiceFormat::linear8; break;
    case 0x09: voice_format_ = VoiceFormat::alaw; break;
    case 0x04: voice_format_ = VoiceFormat::ulaw; break;
    default: voice_format_ = VoiceFormat::linear16; break;
    }
    std::uint8_t rate = latch_[0x30];
    voice_rate_ = rate == 4 ? 8000 : rate == 8 ? 11025 : 7200;
    voice_tx_.clear();
    voice_rx_pending_.clear();
    rx_entries_.clear();
    rx_presented_ = false;
    voice_start_ = voice_last_send_ = now_;
    voice_line_sent_ = voice_host_played_ = voice_line_heard_ = voice_host_heard_ = 0;
}

void DspCard::voice_off() {
    if (!voice_) return;
    voice_ = false;
    voice_tx_.clear();
    voice_rx_pending_.clear();
    rx_entries_.clear();
    rx_presented_ = false;
}

// A portion the host wrote to 0x80 upwards: its samples wait to be played.
void DspCard::voice_take_portion(unsigned n) {
    n = std::min<unsigned>(n, kPortion);
    std::size_t room = kPlayBytes - voice_tx_.size() * bytes_per_sample(voice_format_ == VoiceFormat::linear16);
    if (n > room) {
        voice_dropped_ += n;
        return;
    }
    for (unsigned i = 0; i < n; ++i) {
        std::uint8_t b = latch_[0x80 + i];
        switch (voice_format_) {
        case VoiceFormat::linear16:
            if (i % 2 == 1) voice_tx_.push_back(static_cast<std::int16_t>(latch_[0x80 + i - 1] | (b << 8)));
            break;
        case VoiceFormat::linear8: voice_tx_.push_back(static_cast<std::int16_t>((b - 128) << 8)); break;
        case VoiceFormat::alaw: voice_tx_.push_back(from_alaw(b)); break;
        case VoiceFormat::ulaw: voice_tx_.push_back(from_ulaw(b)); break;
        }
    }
    if (recording_) transmitted_.push_back(Transfer{static_cast<std::uint8_t>(n), {}});
}

std::uint8_t DspCard::voice_handshake() const {
    std::size_t room = kPlayBytes - voice_tx_.size() * bytes_per_sample(voice_format_ == VoiceFormat::linear16);
    return static_cast<std::uint8_t>((rx_presented_ ? 0x10 : 0) | (room >= kPortion ? 0x01 : 0));
}

// Plays what is due since the start: the host's samples at its rate (silence
// when it gave none), onto the line at 8000 a second.
void DspCard::run_voice(bool now_anyway) {
    if (!voice_ || line_ == nullptr) return;
    if (!now_anyway && now_ - voice_last_send_ < kTicksPerMs) return;
    voice_last_send_ = now_;
    std::uint64_t due = (now_ - voice_start_) * kLineRate / kTicksPerSecond;
    if (due <= voice_line_sent_) return;
    LineMessage m;
    m.kind = LineKind::voice;
    std::int16_t current = 0;
    while (voice_line_sent_ < due && m.data.size() < 2 * kMaxLineOctets) {
        // The host sample that sounds at this line sample's time.
        std::uint64_t host = voice_line_sent_ * voice_rate_ / kLineRate;
        while (voice_host_played_ <= host) {
            current = 0;
            if (!voice_tx_.empty()) {
                current = voice_tx_.front();
                voice_tx_.pop_front();
            }
            ++voice_host_played_;
        }
        m.data.push_back(to_ulaw(current));
        ++voice_line_sent_;
    }
    line_->send(m);
}

// The line's samples, at the host's rate and in its format, in portions of
// 16 octets.
void DspCard::voice_take_line(const LineMessage& m) {
    if (!voice_) return;
    for (std::uint8_t u : m.data) {
        std::int16_t s = from_ulaw(u);
        if (s > kEnergyThreshold || s < -kEnergyThreshold) voice_loud_until_ = now_ + kEnergyHoldMs * kTicksPerMs;
        std::uint64_t line_index = voice_line_heard_++;
        while (voice_host_heard_ * kLineRate / voice_rate_ <= line_index) {
            ++voice_host_heard_;
            switch (voice_format_) {
            case VoiceFormat::linear16:
                voice_rx_pending_.push_back(static_cast<std::uint8_t>(s));
                voice_rx_pending_.push_back(static_cast<std::uint8_t>(s >> 8));
                break;
            case VoiceFormat::linear8: voice_rx_pending_.push_back(static_cast<std::uint8_t>((s >> 8) + 128)); break;
            case VoiceFormat::alaw: voice_rx_pending_.push_back(to_alaw(s)); break;
            case VoiceFormat::ulaw: voice_rx_pending_.push_back(to_ulaw(s)); break;
            }
        }
    }
    std::size_t portions = voice_rx_pending_.size() / kPortion;
    for (std::size_t p = 0; p < portions; ++p) {
        if (rx_entries_.size() + kPortion > kRecordBytes) {
            voice_dropped_ += kPortion;
            continue;
        }
        for (std::size_t i = 0; i < kPortion; ++i) {
            rx_entries_.push_back(RxEntry{voice_rx_pending_[p * kPortion + i], false, 0, i + 1 == kPortion});
        }
    }
    voice_rx_pending_.erase(voice_rx_pending_.begin(),
                            voice_rx_pending_.begin() + static_cast<long>(portions * kPortion));
    present_receive();
}

// Register 0x32 in the answering-machine mode: bit 0 line energy (sound,
// a tone, a call-progress tone), bit 3 the call-progress band (the
// exchange's dial, busy or ringback tone).
std::uint8_t DspCard::voice_detectors() const {
    bool energy = tone_ || heard_f1_ != 0 || heard_f2_ != 0 || now_ < voice_loud_until_;
    return static_cast<std::uint8_t>((energy ? 0x01 : 0) | (tone_ ? 0x08 : 0));
}

void DspCard::publish_voice() {
    std::size_t waiting = rx_entries_.size() + (rx_presented_ ? kPortion : 0);
    std::size_t room = kPlayBytes - voice_tx_.size() * bytes_per_sample(voice_format_ == VoiceFormat::linear16);
    ram_[kPlayRoom] = static_cast<std::uint16_t>(voice_ ? room : 0);
    ram_[kRecorded] = static_cast<std::uint16_t>(voice_ ? waiting : 0);
    if (!voice_) return;
    // The transmitter is empty once the samples are played.
    if (!voice_tx_.empty()) ram_[70] = static_cast<std::uint16_t>(ram_[70] & 0x7FFF);
    static constexpr std::uint16_t kRows[4] = {697, 770, 852, 941};
    static constexpr std::uint16_t kColumns[4] = {1209, 1336, 1477, 1633};
    std::uint8_t dtmf = 0;
    for (int i = 0; i < 4; ++i) {
        bool row = heard_f1_ == kRows[i] || heard_f2_ == kRows[i];
        bool column = heard_f1_ == kColumns[i] || heard_f2_ == kColumns[i];
        if (row) dtmf |= static_cast<std::uint8_t>(0x10 << i);
        if (column) dtmf |= static_cast<std::uint8_t>(0x01 << i);
        ram_[static_cast<std::uint16_t>(45 + i)] = row ? 1000 : 0;
        ram_[static_cast<std::uint16_t>(41 + i)] = column ? 1000 : 0;
    }
    presented_[0x30] = dtmf;
    auto heard = [this](std::uint16_t f) {
        return (heard_f1_ + 30 >= f && heard_f1_ <= f + 30) || (heard_f2_ + 30 >= f && heard_f2_ <= f + 30);
    };
    presented_[0x31] = static_cast<std::uint8_t>((heard(1100) ? 0x01 : 0) | (heard(1300) ? 0x02 : 0));
    // The band energies: a DTMF digit stands out of the noise; a
    // call-progress tone fills the wide band and the tone band alike.
    if (dtmf != 0) {
        ram_[0x794] = 3000;
        ram_[0x796] = 0;
    } else {
        ram_[0x796] = ram_[0x354];
    }
}

}  // namespace sim
