// A V.90 digital modem (the server end of a V.90 call) on a line of the
// exchange. Its line is digital end to end, so it has no analogue front end:
// it answers a call with its answer tone and the offer of V.90, describing
// the digital network between it and the caller's line card (a PcmNetwork,
// set per test); the caller's DSP learns that network, the caller's host
// designs the data-mode constellation and sends it back, and from then on
// the server sends its data downstream as PCM octets coded for that
// constellation (V90DownstreamEncoder) while the caller's data comes
// upstream as the V.34 data path carries it. When the modem falls back to
// V.34 (its design failed), the server trains with it as a V.34 modem and
// its data goes downstream on the V.34 data path too.
//
// What the server sends and does with what it receives is its data link's
// affair (an error-correcting link, or a plain one in tests).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/line.h"
#include "sim/pcm_network.h"
#include "sim/v90_server.h"

namespace sim {

// The data link the server runs over the connection.
class ServerDataLink {
public:
    virtual ~ServerDataLink() = default;
    // The connection is up: in V.90 (the modem establishes its link at once)
    // or, after a fall-back, in V.34 (the modem first detects the far end's
    // error control, as on any V.34 call).
    virtual void start(bool v34) = 0;
    // Octets from the modem, as the line carries them: pairs of (octet,
    // octet_flag).
    virtual void upstream(const std::vector<std::uint8_t>& pairs) = 0;
    // The next bit to send downstream.
    virtual std::uint8_t next_bit() = 0;
    // After a fall-back to V.34 the downstream goes as the V.34 data path
    // carries it: the next octets to send, at most max, as pairs of (octet,
    // octet_flag).
    virtual std::vector<std::uint8_t> next_octets(std::size_t max) = 0;
};

// The V.90 offer on the line and back: the network path and the noise
// measure the caller's DSP reports (DSP RAM 1282) after learning it.
struct V90Offer {
    PcmNetwork network;
    std::uint16_t dsp_noise = 400;
};
LineMessage offer_message(const V90Offer& offer);
std::optional<V90Offer> offer_from(const LineMessage& m);
LineMessage constellation_message(const V90Constellation& c);
std::optional<V90Constellation> constellation_from(const LineMessage& m);

class V90DigitalServer {
public:
    enum class State { idle, answered, data, v34_training, v34 };

    // link: the server's end of its exchange line.
    V90DigitalServer(std::unique_ptr<LineLink> link, V90Offer offer);

    // Without a data link the server sends marks.
    void set_data_link(ServerDataLink* link) { data_link_ = link; }
    // The network path of the next call.
    void set_offer(const V90Offer& offer) { offer_ = offer; }
    // The network path changes during the call (a pad switched in, noise):
    // from now on the caller's line receives through the new path.
    void change_path(const V90Offer& offer);

    // Takes the line's messages and sends the PCM due by the clock.
    void poll();
    // The server ends the call: it goes on hook.
    void hang_up();

    State state() const { return state_; }
    const V90Constellation& constellation() const { return constellation_; }
    // Calls answered so far, and constellations taken (one per start-up,
    // retrain or renegotiation).
    int calls() const { return calls_; }
    int constellations() const { return constellations_; }

private:
    void send(LineKind kind, std::uint8_t a = 0);
    void take(const LineMessage& m);
    void send_pcm();
    void send_octets();

    std::unique_ptr<LineLink> link_;
    V90Offer offer_;
    ServerDataLink* data_link_ = nullptr;
    State state_ = State::idle;
    V90Constellation constellation_;
    std::unique_ptr<V90DownstreamEncoder> encoder_;
    std::uint64_t last_ticks_ = 0;
    std::uint64_t credit_ = 0;  // frame-ticks (frames x 10 000) or, in V.34, bit-ticks
    std::uint8_t v34_rate_ = 0;  // line-rate code of the V.34 connection
    int calls_ = 0;
    int constellations_ = 0;
    bool first_pcm_ = false;  // the next PCM message begins a constellation's frames
};

}  // namespace sim
