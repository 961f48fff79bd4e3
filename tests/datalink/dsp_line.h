// The DSP's side of the DCE rings, bit by bit: what the io task queues in
// io_dce_tx_buff leaves as line bits in the framing the data pump selected,
// and line bits come back as io_dce_rx_buff entries. In start-stop framing an
// entry is a character (raw entries go out as their eight bits); in HDLC
// framing the model adds flags, zero insertion and the 16-bit FCS, removes
// them on receipt and marks a frame whose FCS fails. Frames can be lost on
// purpose.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "tests/rig/rig.h"

namespace datalink {

class DspLine {
public:
    enum class Framing { start_stop, hdlc };

    // Follows the data pump's framing messages and answers its
    // transmitter-empty question, on the data-pump recorder.
    void attach(rig::MailRecorder& dp);

    int tx_bit();
    void rx_bit(int bit);
    bool tx_idle() const { return bits_.empty(); }

    Framing framing = Framing::start_stop;
    // Chance that a frame is lost: one leaving towards the line, one
    // arriving from it.
    double tx_frame_loss = 0;
    double rx_frame_loss = 0;
    std::mt19937 random{1};

    // Counts, for the tests to see that faults happened.
    int frames_sent = 0;
    int frames_received = 0;
    int frames_bad = 0;
    int frames_lost = 0;

private:
    void refill();
    void push_octet(std::uint8_t octet, bool stuffed);
    void rx_start_stop(int bit);
    void rx_hdlc(int bit);
    bool lose(double chance);

    std::deque<std::uint8_t> bits_;
    int ones_out_ = 0;

    int rx_bits_ = -1;  // start-stop: bits of the character so far, -1 hunting
    std::uint8_t rx_char_ = 0;
    int ones_in_ = 0;
    std::vector<std::uint8_t> frame_bits_;
};

// The HDLC frame check sequence over octets.
std::uint16_t hdlc_fcs(const std::uint8_t* octets, std::size_t n);

}  // namespace datalink
