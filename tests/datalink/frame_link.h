// Frames on the DCE rings as the LAPM and MNP tests see them: a peer's frames
// put into the receive ring as the DSP delivers them, and what the controller
// queues for the DSP split into frames, HDLC frames by their entry flags and
// MNP octet-framed frames through a receiver of the test's own.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/datalink/fixture.h"

namespace datalink {

using Bytes = std::vector<std::uint8_t>;

// The CRC of MNP octet framing: bit-reflected CRC-16, polynomial 0xA001,
// from 0.
std::uint16_t octet_crc16(const Bytes& octets);

// What the controller sent: frames from their first octet (the address or
// the length indicator) on, raw octets outside frames, and octet-framed
// frames whose CRC failed.
struct Sent {
    std::vector<Bytes> frames;
    int raw = 0;
    int bad_crc = 0;

    // Frames whose second octet (the LAPM control field, the MNP type) is
    // type, and how many.
    std::vector<Bytes> of(std::uint8_t type) const;
    int count(std::uint8_t type) const { return static_cast<int>(of(type).size()); }
    void add(const Sent& more);
};

// Splits DCE transmit-ring entries into frames; a frame that arrives in two
// pieces is completed by the second.
class FrameCapture {
public:
    Sent split(const std::vector<std::uint16_t>& entries);

private:
    void octet(std::uint8_t o, Sent& s);

    Bytes hdlc_frame_;
    bool in_hdlc_ = false;
    int octet_state_ = 0;  // 0-2 hunting SYN DLE STX, 3 body, 4 after DLE, 5 CRC low octet, 6 CRC high octet
    Bytes body_;
    std::uint8_t crc_low_ = 0;
};

// A data link on the DCE rings: the DSP's side is the test.
class FrameLinkTest : public DataLinkTest {
protected:
    void SetUp() override;

    // A frame as the DSP delivers it: its first entry starts it, its last
    // ends it (bad: its FCS failed).
    void peer_frame(const Bytes& octets, bool bad = false);
    // Octets as the DSP delivers them outside frames.
    void peer_chars(const Bytes& octets);

    // What the controller queued since the last look.
    Sent sent() { return capture_.split(line_takes()); }
    // Ticks with the DSP sending whatever is queued; what it sent collects
    // in `out`.
    void run(int n = 1);
    // What collected in `out`, which starts again empty.
    Sent take();
    // Runs while `still` holds, at most `ms`; returns the time taken.
    template <typename Cond>
    int run_while(Cond still, int ms) {
        return DataLinkTest::run_while(still, [this] { run(); }, ms);
    }

    // Called after each tick of run.
    virtual void ticked() {}

    Sent out;

private:
    FrameCapture capture_;
};

}  // namespace datalink
