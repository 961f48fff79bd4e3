// The DSP model's V.90 personality on the telephone line: the host's V.90
// start-up command, against a digital server that offered V.90 with its
// answer tone, runs the V.90 start-up with that server (V90Personality);
// with no such offer the far end is an analogue modem, the DSP reports that
// V.90 was not chosen and trains in V.34 as the ordinary start-up does.
#include <algorithm>

#include "sim/clock.h"
#include "sim/dsp_card.h"
#include "sim/dsp_v90.h"
#include "sim/v90_digital_server.h"

namespace sim {

namespace {

constexpr std::uint16_t kRxLevel = 74;
constexpr std::uint16_t kV90Offered = 2088;
constexpr std::uint16_t kTxRate = 2099;
constexpr std::uint16_t kChosen = 8177;
constexpr std::uint16_t kV90Mode = 8176;
constexpr std::uint16_t kEntryPoint = 3872;
constexpr std::uint16_t kV90Retrain = 0xCED4;
constexpr std::uint8_t kFullRate = 18;

}  // namespace

void DspCard::v90_start() {
    if (line_ == nullptr) return;
    if (v90_) {
        // In data mode the start-up command asks for a rate renegotiation.
        v90_->renegotiate();
        if (mod_ == Modulation::connected) mod_ = Modulation::none;
        return;
    }
    // The host writes the originate flag into register 0x34 just before.
    v90_originate_ = latch_[0x34] == 1;
    std::optional<V90Offer> offer;
    if (v90_offer_) offer = offer_from(*v90_offer_);
    if (!offer) {
        ram_[kV90Offered] = 0;
        ram_[kChosen] = 2;
        start_modulation(v90_originate_);
        return;
    }
    v90_ = std::make_unique<V90Personality>(*this, offer->network, offer->dsp_noise);
    v90_->set_remote([this](const V90Constellation& c) { line_->send(constellation_message(c)); });
    v90_->start();
}

// The host's retrain command: with V.90 switched off (DSP RAM 8176 0) the
// DSP leaves V.90 and trains in V.34 with the same far end; at the V.90
// retrain entry point it runs the V.90 start-up again from phase 3.
void DspCard::v90_fall_back() {
    if (!v90_) return;
    if (ram_[kV90Mode] != 0) {
        if (ram_[kEntryPoint] == kV90Retrain) {
            v90_->retrain();
            if (mod_ == Modulation::connected) mod_ = Modulation::none;
        }
        return;
    }
    v90_.reset();
    mod_ = Modulation::none;
    start_modulation(v90_originate_);
}

void DspCard::v90_take_line(const LineMessage& m) {
    switch (m.kind) {
    case LineKind::pcm_offer:
        v90_offer_ = m;
        // During a call: the digital path itself has changed.
        if (v90_) {
            if (auto offer = offer_from(m)) v90_->set_network(offer->network);
        }
        break;
    case LineKind::pcm:
        if (v90_) v90_->receive_pcm(m.data, m.a == 1);
        break;
    case LineKind::call_down:
        // The server is gone: its signal with it.
        if (v90_) {
            v90_.reset();
            ram_[kRxLevel] = 0;
        }
        break;
    default:
        break;
    }
}

// The personality's phases; once it is in data mode the upstream runs as the
// V.34 data path does, at the rate the DSP reports for it.
void DspCard::run_v90() {
    if (!v90_) return;
    v90_->poll();
    if (v90_ && v90_->phase() == V90Personality::Phase::data && mod_ != Modulation::connected) {
        mod_ = Modulation::connected;
        master_ = false;
        rate_ = static_cast<std::uint8_t>(std::min<int>(ram_[kTxRate] + 4, kFullRate));
        v34_set_ = 0;
        tx_last_ = now_;
        tx_budget_ = 0;
    }
}

void DspCard::v90_off() {
    v90_.reset();
    v90_offer_.reset();
}

}  // namespace sim
