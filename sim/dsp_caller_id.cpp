// The DSP model's caller-ID personality: the on-hook 1200 bit/s FSK receiver.
// The exchange's signal arrives as one message; its bits are heard at their
// pace, and only while the receiver listens do they become characters for
// the host (a start-stop receiver: the channel seizure gives characters of
// its own, the marks none).
#include "sim/dsp_card.h"

namespace sim {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000;
constexpr std::uint64_t kBitRate = 1200;

}  // namespace

void DspCard::caller_id_receiver_on() {
    stop_modulation(false);
    cid_rx_on_ = true;
    rx_bits_ = -1;
    rx_need_mark_ = false;
}

void DspCard::take_caller_id(const LineMessage& m) {
    cid_bits_.clear();
    for (std::size_t i = 0; i + 1 < m.data.size(); i += 2) {
        std::uint8_t value = m.data[i];
        bool framed = (m.data[i + 1] & octet_flag::raw) == 0;
        if (framed) cid_bits_.push_back(0);
        for (int b = 0; b < 8; ++b) cid_bits_.push_back(static_cast<std::uint8_t>((value >> b) & 1));
        if (framed) cid_bits_.push_back(1);
    }
    cid_next_bit_ = 0;
    cid_start_ = now_;
}

void DspCard::run_caller_id() {
    if (cid_bits_.empty()) return;
    std::uint64_t due = (now_ - cid_start_) * kBitRate / kTicksPerSecond;
    bool heard = false;
    while (cid_next_bit_ < cid_bits_.size() && cid_next_bit_ < due) {
        if (cid_rx_on_ && !hook_off_) {
            receive_bit(cid_bits_[cid_next_bit_]);
            heard = true;
        }
        ++cid_next_bit_;
    }
    if (cid_next_bit_ == cid_bits_.size()) cid_bits_.clear();
    if (heard) present_receive();
}

}  // namespace sim
