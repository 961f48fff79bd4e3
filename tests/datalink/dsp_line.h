// The DSP's side of the DCE rings, bit by bit: what the io task queues in
// io_dce_tx_buff leaves as line bits in the framing the data pump selected,
// and line bits come back as io_dce_rx_buff entries. In start-stop framing an
// entry is a character (raw entries go out as their eight bits); in HDLC
// framing the model adds flags, zero insertion and the 16-bit FCS, removes
// them on receipt and marks a frame whose FCS fails. Frames can be lost on
// purpose.
#pragma once

#include <cstdint>
#include <random>
#include <string>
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
    bool tx_idle() const { return next_bit_ == bits_.size(); }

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

    std::vector<std::uint8_t> bits_;  // line bits to go, from next_bit_ on
    std::size_t next_bit_ = 0;
    int ones_out_ = 0;

    int rx_bits_ = -1;  // start-stop: bits of the character so far, -1 hunting
    std::uint8_t rx_char_ = 0;
    int ones_in_ = 0;
    std::vector<std::uint8_t> frame_bits_;
};

// The computer's side of a data call: writes its data as fast as the serial
// side takes it, once the CONNECT text has come, and collects what arrives
// after that text.
struct ComputerSide {
    std::vector<std::uint8_t> to_send;
    std::size_t sent = 0;
    std::vector<std::uint8_t> received;
    std::string banner;  // up to the end of the CONNECT line
    bool connected = false;

    // One tick's worth: called after each controller tick.
    void pump();
};

// Line noise: flips bits at random with the rate given; the distance to the
// next error is drawn once per error.
class BitErrors {
public:
    explicit BitErrors(unsigned seed) : random_(seed) {}
    void set_rate(double rate);
    int operator()(int bit);

private:
    std::mt19937 random_;
    double rate_ = 0;
    long until_ = -1;  // bits before the next error, -1 none
};

// Random octets, the same for the same seed.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed);

// The HDLC frame check sequence over octets.
std::uint16_t hdlc_fcs(const std::uint8_t* octets, std::size_t n);

}  // namespace datalink
