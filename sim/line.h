// The telephone line between a card's DSP and the exchange, as messages in
// both directions: hook and digits from the card; tones, ringing and the state
// of the call from the exchange; and, once a call is through, what one modem
// sends the other (answer tone, training, connection, retrains, cleardown and
// data octets with their framing), which the exchange passes on.
//
// A link is one end of such a line. Both ends of an in-process line live in
// one process; a socket link carries the messages to another process over a
// connected Unix-domain datagram-sequence socket, one message per packet.
// Nothing is timed here: each side acts on a message when it takes it, on its
// own process's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

enum class LineKind : std::uint8_t {
    // Card to exchange.
    hook = 1,   // a: 1 off hook, 0 on hook
    digit = 2,  // a: the digit ('0'-'9', '*', '#', 'A'-'D'); b: 1 pulses, 0 DTMF
    // Exchange to card.
    tone = 3,         // a: 1 a call-progress tone is on the line, 0 none; b: ToneKind
    ring = 4,         // a: 1 ringing voltage on, 0 off
    line_cap = 5,     // a: the highest rate code the line carries
    retrain_now = 6,  // the line was disturbed: the card retrains
    call_down = 7,    // the far end went away or the path was cut
    caller_id = 8,    // the caller-ID signal sent to an on-hook line between rings: octet pairs as
                      // for data, sent at 1200 bit/s (raw octets are eight bits, others start-stop)
    // Card to the far card, through the exchange.
    answer_tone = 16,  // a: 1 on, 0 off
    train = 17,        // a: 1 from the caller, 0 from the answerer; b: V.34 rate mask; c: best other rate code
    connect = 18,      // a: the agreed rate code; b: the V.34 rate set (0 for a non-V.34 connection)
    retrain = 19,      // a: 0 request, 1 reply; b, c: as for train
    cleardown = 20,    // the sender's modulation stopped
    data = 21,         // octets: pairs of (octet, Octet flags)
    signal = 22,       // a tone: a 1 on, 0 off; b, c its frequencies in Hz (c 0 for a single tone)
    fax_carrier = 23,  // a fax modulation's carrier: a 1 on, 0 off; b the fax rate code (2 V.21
                       // channel 2, 5-6 V.27ter, 7-8 V.29, or 7-10 V.17 when c is 1)
    voice = 24,        // sound: G.711 mu-law samples at 8000 a second, one octet each
    // A V.90 call with a digital server (the server's line is digital end to end).
    pcm_offer = 25,      // server to card, with its answer tone: V.90 is offered over the network path
                         // described: a 1 A-law, 0 mu-law; b the digital loss in dB; c the noise on a
                         // learned level (RMS, 16-bit scale); data the robbed-bit type of positions 0-5
    constellation = 26,  // card to server: the data-mode constellation the modem designed: a Sr, b the
                         // rate index; data per position 0-5 a count and that many code indexes (padded
                         // to an even length)
    pcm = 27,            // server to card: downstream PCM octets, 8000 a second (bit 7 the sign, bits
                         // 0-6 the code index), whole frames of six
};

// What the tone of a tone message is (for traces and tests; the card only
// hears that a call-progress tone is there).
enum class ToneKind : std::uint16_t { none = 0, dial = 1, busy = 2, ringback = 3 };

// Flags of an octet on the line.
namespace octet_flag {
inline constexpr std::uint8_t sof = 0x01;  // first octet of a frame
inline constexpr std::uint8_t eof = 0x02;  // last octet of a frame
inline constexpr std::uint8_t bad = 0x04;  // the frame this octet ends was damaged on the line
inline constexpr std::uint8_t raw = 0x08;  // sent as raw bits without start-stop framing
}  // namespace octet_flag

struct LineMessage {
    LineKind kind{};
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;
    std::vector<std::uint8_t> data;
};

// Octet pairs in one data message at most.
inline constexpr std::size_t kMaxLineOctets = 2048;

// The message as bytes (kind, a, b and c little-endian, then the data) and
// back. Decoding refuses a packet of another length than its kind allows, an
// unknown kind and data of an odd length or above the limit.
std::vector<std::uint8_t> encode(const LineMessage& m);
std::optional<LineMessage> decode(const std::uint8_t* bytes, std::size_t length);

class LineLink {
public:
    virtual ~LineLink() = default;
    // Sends a message; one that cannot be sent (the far end gone) is dropped
    // and counted.
    virtual void send(const LineMessage& m) = 0;
    // Takes the next message that arrived, without waiting.
    virtual bool receive(LineMessage* out) = 0;
    // true once the far end is gone.
    virtual bool closed() const = 0;
    // A descriptor that polls readable when a message waits, or -1.
    virtual int wait_fd() const { return -1; }

    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t refused() const { return refused_; }

protected:
    std::uint64_t dropped_ = 0;  // not sent
    std::uint64_t refused_ = 0;  // received malformed
};

// Both ends of a line inside one process.
std::pair<std::unique_ptr<LineLink>, std::unique_ptr<LineLink>> make_line_pair();

// A connected socket pair for a line between two processes (close-on-exec
// descriptors); false when the system refuses.
bool make_line_sockets(int fds[2]);
// The link over one of them; it owns the descriptor.
std::unique_ptr<LineLink> make_socket_link(int fd);

}  // namespace sim
