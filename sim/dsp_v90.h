// The DSP model's V.90 personality on the analogue side of a V.90 call: it
// walks the controller through the start-up phases by the DSP RAM words and
// handshake bits the V.90 code uses, presents what it learned of the digital
// network during the learning sequence, sends the server the data-mode
// constellation the host loaded, and then delivers the server's downstream
// symbols, sliced with the host's slicer tables, over the dual port.
//
// The server end is either a V90DownstreamEncoder here, fed with the bits
// the test queues, or a server elsewhere (a V90DigitalServer on the
// exchange): the constellation then goes to it and its PCM octets come back.
// The network between the server and the line is a PcmNetwork.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "sim/dsp_card.h"
#include "sim/pcm_network.h"
#include "sim/v90_server.h"

namespace sim {

class V90Personality {
public:
    enum class Phase { off, chosen, phase3, phase4, training, data_design, data };

    // noise_value: what the DSP reports as its noise measure (DSP RAM 1282)
    // during start-up; the data-mode noise (DSP RAM 76) follows set_noise.
    V90Personality(DspCard& card, PcmNetwork network, std::uint16_t noise_value);

    // The DSP chooses V.90 (the server offered it).
    void start();
    // A V.90 retrain (the host's retrain entry point): start-up again from
    // phase 3, learning the network afresh.
    void retrain();
    // A rate renegotiation (the host's start-up command in data mode): a new
    // data-mode constellation over the network as learned.
    void renegotiate();
    // The digital path changed during the call (a pad or noise on it).
    void set_network(const PcmNetwork& network) { network_ = network; }
    // Runs the personality up to the device clock's now: phase steps and,
    // in data mode, 8000 symbols a second into the dual port.
    void poll();

    // The server is elsewhere: the constellation goes out through send, and
    // the server's PCM octets come in through receive_pcm.
    void set_remote(std::function<void(const V90Constellation&)> send) { send_constellation_ = std::move(send); }
    // first: these octets begin the frames of the constellation sent last;
    // octets that come before them (sent for an earlier constellation while
    // the new one crossed the line) are not taken.
    void receive_pcm(const std::vector<std::uint8_t>& octets, bool first);

    // Data bits for the server to send (0/1, in line order); idle marks are
    // sent while none wait.
    void send_bits(const std::vector<std::uint8_t>& bits);
    std::size_t bits_waiting() const { return bits_.size(); }
    // The idle bit pattern: 1 (marks, start-stop) or the flag 0x7E (HDLC).
    void set_idle_flags(bool hdlc) { idle_flags_ = hdlc; }
    // Data-mode noise measure (DSP RAM 76), before what slicing adds.
    void set_noise(std::uint16_t v) { data_noise_ = v; }
    // Data mode begins this many symbols into a frame (0-5): the host's
    // first symbols are the rest of a frame, and the first block's phase
    // says where in the frame it begins.
    void set_data_start_position(int position) { start_position_ = position % 6; }

    Phase phase() const { return phase_; }
    const V90Constellation& constellation() const { return constellation_; }

private:
    bool host_set(std::uint16_t bit) const;
    void set_handshake(std::uint16_t bit);
    void progress();
    void present_learning();
    void start_data();
    void deliver(std::size_t symbols);
    void slice(const std::vector<std::uint8_t>& pcm);
    std::uint16_t noise_measure();
    bool training_tables_hold() const;

    DspCard& card_;
    PcmNetwork network_;
    std::uint16_t noise_value_;
    std::uint16_t data_noise_ = 100;
    Phase phase_ = Phase::off;
    std::uint16_t sptr_ = 0xD07F;
    std::uint64_t last_ticks_ = 0;
    std::uint64_t symbol_credit_ = 0;  // in symbol-ticks: 8000 x 0.1 ms units
    std::mt19937 rng_{5};
    std::normal_distribution<double> noise_{0.0, 1.0};
    V90Constellation constellation_;
    std::unique_ptr<V90DownstreamEncoder> encoder_;
    std::function<void(const V90Constellation&)> send_constellation_;
    std::vector<std::uint8_t> pcm_in_;  // from a server elsewhere, not yet sliced
    bool await_first_ = false;          // the server's frames for the new constellation have not begun
    std::deque<std::uint8_t> bits_;
    bool idle_flags_ = false;
    bool training_asked_ = false;  // the host designs the training constellation
    int idle_bit_ = 0;
    std::vector<std::uint8_t> symbols_;  // sliced, waiting for a whole block
    double error_sum_ = 0;               // slicing errors since the last measure
    std::size_t error_count_ = 0;
    double slicing_noise_ = 0;
    std::uint32_t frame_ = 0;
    int position_ = 0;
    std::uint8_t block_phase_ = 0;
    int start_position_ = 0;  // frame position of the first symbol delivered
    int to_skip_ = 0;         // symbols of the first frame not delivered
};

}  // namespace sim
