// The V.90 server's own error-correcting link: the answering end of V.42
// LAPM (XID negotiation, SABME, numbered information frames with go-back-N
// recovery) with V.42bis in the server-to-modem direction.
//
// It is small on purpose:
// - it never compresses: its V.42bis encoder stays in transparent mode,
//   which V.42bis allows an encoder to do for as long as it likes
//   (escape characters are sent as ESC EID and the escape character cycles);
// - so it accepts V.42bis only in its own direction (P0 = 2 of the XID
//   response, when the modem offered it): what the modem sends arrives plain;
// - in the detection phase it answers the modem's ODP with ADP and waits
//   for the XID; it never starts one itself.
// The line carries frames without their FCS (the DSPs add and check it);
// the V.90 downstream is a bit stream, so for it the link does its own HDLC
// framing: flags, FCS and zero insertion.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/v90_digital_server.h"

namespace sim {

class LapmServerLink : public ServerDataLink {
public:
    // on_up: the link has been established; on_data: information the modem
    // sent, in order.
    void set_handlers(std::function<void()> on_up, std::function<void(const std::vector<std::uint8_t>&)> on_data) {
        on_up_ = std::move(on_up);
        on_data_ = std::move(on_data);
    }

    void start(bool v34) override;
    void upstream(const std::vector<std::uint8_t>& pairs) override;
    std::uint8_t next_bit() override;
    std::vector<std::uint8_t> next_octets(std::size_t max) override;

    // Queues data for the modem; it goes once the link is up.
    void send(const std::vector<std::uint8_t>& data);

    bool connected() const { return up_; }
    // V.42bis directions of the XID response (0: none, 2: server to modem).
    int p0() const { return p0_; }
    // Plain octets queued and not yet put into a frame.
    std::size_t waiting() const { return plain_.size(); }
    // Frames sent again after a reject or a time-out.
    unsigned retransmissions() const { return retransmissions_; }

private:
    void frame(const std::vector<std::uint8_t>& f);
    void take_xid(const std::vector<std::uint8_t>& f, bool poll);
    void acknowledge(std::uint8_t nr);
    void control(std::uint8_t type, bool command, std::uint8_t pf, bool supervisory);
    void queue_frames();
    std::vector<std::uint8_t> information();
    void bits_of(const std::vector<std::uint8_t>& f);

    std::function<void()> on_up_;
    std::function<void(const std::vector<std::uint8_t>&)> on_data_;

    bool v34_ = false;
    bool up_ = false;
    int adp_ = 0;                  // ADP characters still to send (detection phase)
    bool frames_seen_ = false;     // the modem has sent a frame: detection is over
    int p0_ = 0;
    std::size_t n401_ = 128;       // information octets per frame at most
    std::uint8_t k_ = 15;          // frames outstanding at most

    // Sequence state, modulo 128.
    std::uint8_t va_ = 0;          // oldest unacknowledged N(S)
    std::uint8_t vr_ = 0;          // next N(S) expected
    bool reject_sent_ = false;
    bool remote_busy_ = false;
    std::deque<std::vector<std::uint8_t>> unacked_;  // information of N(S) = va_, va_ + 1, ...
    std::size_t next_ = 0;         // index in unacked_ of the next frame to put on the line
    std::uint64_t ack_ticks_ = 0;  // device clock at the last acknowledgement progress
    bool ack_due_ = false;         // a received I-frame waits for acknowledgement
    bool final_due_ = false;       // a poll waits for its final bit
    unsigned retransmissions_ = 0;

    std::deque<std::uint8_t> plain_;       // server data not yet framed
    std::uint8_t escape_ = 0;              // V.42bis transparent mode's escape character
    std::deque<std::vector<std::uint8_t>> control_;  // responses and S-frames to send first
    std::deque<std::vector<std::uint8_t>> ready_;    // frames in line order

    // The modem's frame being collected (a frame may span line messages).
    std::vector<std::uint8_t> rx_frame_;
    bool rx_in_frame_ = false;

    // V.90 downstream bit stream.
    std::deque<std::uint8_t> bits_;
    int flag_bit_ = 0;
    // V.34 downstream: octet pairs.
    std::deque<std::uint8_t> pairs_;
};

}  // namespace sim
