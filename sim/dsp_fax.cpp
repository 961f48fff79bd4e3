// The DSP model's fax personality: the half-duplex fax modulations of T.30
// (V.21 channel 2 for the HDLC control frames, V.27ter, V.29 and V.17 for the
// image data). Command 0x0E with the fax start word in DSP RAM 57 starts the
// modulation named by DSP RAM 2 (or RAM 12 for V.17), sending when p1 is 1.
// A sender's carrier goes on at once and takes data after its training; a
// receiver comes up when it hears a carrier of its own modulation trained
// (or its first octets), and loses it when that carrier goes. The octets
// travel at the modulation's bit rate, framed as the data mode says (HDLC
// frames, or synchronous octets).
#include "sim/dsp_card.h"

namespace sim {

namespace {

constexpr std::uint64_t kTicksPerMs = 10;
constexpr std::uint16_t kFaxStart = 57;  // bit 0x800: a fax modulation is set up
constexpr std::uint16_t kToneFlags = 40;

struct FaxModulation {
    std::uint16_t word;
    std::uint8_t code;
};
// DSP RAM 2 and RAM 12 words and the fax rate codes they name.
constexpr FaxModulation kPlain[] = {{4096, 2}, {2048, 5}, {1024, 6}, {512, 7}, {256, 8}};
constexpr FaxModulation kV17[] = {{1, 7}, {2, 8}, {4, 9}, {8, 10}};

// The training (or, for V.21, carrier detection) time of a modulation.
std::uint32_t training_ms(std::uint8_t code, bool v17, bool v17_long) {
    if (v17) return v17_long ? 1400 : 150;
    switch (code) {
    case 2: return 200;
    case 5: return 1100;
    case 6: return 900;
    default: return 250;
    }
}

bool near(std::uint16_t f, std::uint16_t wanted) { return f + 30 >= wanted && f <= wanted + 30; }

}  // namespace

bool DspCard::fax_command(std::uint8_t code) {
    if (code == 0x13 && fax_ != Fax::off) {
        fax_off(true);
        return false;  // the rest of the idle command as usual
    }
    if (code != 0x0E || !hook_off_ || (ram_[kFaxStart] & 0x800) == 0) return false;
    tone_off();
    fax_off(true);
    if (mod_ != Modulation::none) stop_modulation(true);
    fax_v17_ = ram_[12] != 0;
    fax_code_ = 0;
    if (fax_v17_) {
        for (const FaxModulation& m : kV17) {
            if (ram_[12] == m.word) fax_code_ = m.code;
        }
    } else {
        for (const FaxModulation& m : kPlain) {
            if (ram_[2] == m.word) fax_code_ = m.code;
        }
    }
    if (fax_code_ == 0) return true;  // no modulation the DSP knows
    rx_bits_ = -1;
    rx_need_mark_ = false;
    rx_in_frame_ = false;
    if (latch_[0x36] == 1) {
        fax_ = Fax::sending;
        fax_up_at_ = now_ + training_ms(fax_code_, fax_v17_, ram_[kFaxStart] == 2058) * kTicksPerMs;
        send_line(LineKind::fax_carrier, 1, fax_code_, fax_v17_ ? 1 : 0);
    } else {
        fax_ = Fax::receiving;
    }
    return true;
}

void DspCard::fax_off(bool tell_peer) {
    if (fax_ == Fax::off) return;
    if (fax_ == Fax::sending && tell_peer && line_ != nullptr) send_line(LineKind::fax_carrier, 0);
    fax_ = Fax::off;
    mod_ = Modulation::none;
    rate_ = 0;
    tx_fifo_.clear();
}

// Tone ends, and the modulation comes up: the sender sends, the receiver
// takes octets.
void DspCard::run_fax() {
    if (tone_on_ && now_ >= tone_until_) tone_off();
    if (fax_ == Fax::off || mod_ == Modulation::connected) return;
    bool up = false;
    if (fax_ == Fax::sending) {
        up = now_ >= fax_up_at_;
    } else {
        bool heard = far_fax_on_ && far_fax_code_ == fax_code_ && far_fax_v17_ == fax_v17_;
        up = heard && now_ >= far_fax_since_ + training_ms(fax_code_, fax_v17_, ram_[kFaxStart] == 2058) * kTicksPerMs;
    }
    if (!up) return;
    mod_ = Modulation::connected;
    rate_ = fax_code_;
    v34_set_ = 0;
    tx_last_ = now_;
    tx_budget_ = 0;
}

bool DspCard::fax_take_line(const LineMessage& m) {
    switch (m.kind) {
    case LineKind::signal:
        heard_f1_ = m.a != 0 ? m.b : 0;
        heard_f2_ = m.a != 0 ? m.c : 0;
        return true;
    case LineKind::fax_carrier:
        far_fax_on_ = m.a != 0;
        far_fax_code_ = static_cast<std::uint8_t>(m.b);
        far_fax_v17_ = m.c != 0;
        far_fax_since_ = now_;
        // A receiver loses its carrier when the sender's goes, or when
        // another modulation starts.
        if (fax_ == Fax::receiving && mod_ == Modulation::connected) {
            mod_ = Modulation::none;
            rate_ = 0;
        }
        return true;
    case LineKind::data:
        if (fax_ == Fax::off) return false;
        if (fax_ == Fax::receiving && mod_ != Modulation::connected && far_fax_on_ && far_fax_code_ == fax_code_ &&
            far_fax_v17_ == fax_v17_) {
            // Octets of the modulation it listens for: trained at last.
            far_fax_since_ = 0;
            run_fax();
        }
        if (fax_ == Fax::receiving && mod_ == Modulation::connected) queue_received(m.data);
        else rx_dropped_ += m.data.size() / 2;
        return true;
    case LineKind::cleardown:
        return fax_ != Fax::off;
    case LineKind::call_down:
        fax_off(false);
        far_fax_on_ = false;
        heard_f1_ = heard_f2_ = 0;
        return false;
    default:
        return false;
    }
}

void DspCard::publish_fax() {
    std::uint16_t flags = static_cast<std::uint16_t>(ram_[kToneFlags] & ~0x0007);
    if (near(heard_f1_, 1100) || near(heard_f2_, 1100)) flags |= 0x0001;   // the calling tone detector
    if (near(heard_f1_, 2100) || near(heard_f2_, 2100)) flags |= 0x0100;   // the answer tone detector
    ram_[kToneFlags] = flags;
}

}  // namespace sim
