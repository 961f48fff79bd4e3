/*
 * Plays the far end of an error-controlled link. Entries the controller queues run through a
 * splitter that keeps its state between calls, so a frame may span several ticks, and frames for
 * the controller go into the receive ring with start and end flags. run collects what each tick
 * sent until take hands it over.
 */
#include "tests/datalink/frame_link.h"

#include "controller/datalink/rings.h"

using namespace modem;

namespace datalink {

namespace {

constexpr std::uint8_t SYN = 0x16, DLE = 0x10, STX = 0x02, ETX = 0x03;

}  // namespace

std::uint16_t octet_crc16(const Bytes& octets) {
    std::uint16_t crc = 0;
    for (std::uint8_t o : octets) {
        crc ^= o;
        // One bit a round, lowest first: the single octet 0x01 passes through 0xA001 and 0xF001
        // and ends as 0xC0C1.
        for (int b = 0; b < 8; ++b) crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::vector<Bytes> Sent::of(std::uint8_t type) const {
    std::vector<Bytes> found;
    for (const auto& f : frames)
        if (f.size() >= 2 && f[1] == type) found.push_back(f);
    return found;
}

void Sent::add(const Sent& more) {
    frames.insert(frames.end(), more.frames.begin(), more.frames.end());
    raw += more.raw;
    bad_crc += more.bad_crc;
}

Sent FrameCapture::split(const std::vector<std::uint16_t>& entries) {
    Sent s;
    for (std::uint16_t e : entries) {
        auto o = static_cast<std::uint8_t>(e);
        // A start flag discards an unfinished frame. An entry with both flags is a whole frame of
        // one octet.
        if (e & DCE_FLAG_SOF) {
            hdlc_frame_.clear();
            in_hdlc_ = true;
        }
        if (in_hdlc_) {
            hdlc_frame_.push_back(o);
            if (e & DCE_FLAG_EOF) {
                s.frames.push_back(hdlc_frame_);
                in_hdlc_ = false;
            }
        } else if (e & DCE_FLAG_RAW) {
            ++s.raw;
        } else {
            octet(o, s);
        }
    }
    return s;
}

void FrameCapture::octet(std::uint8_t o, Sent& s) {
    switch (octet_state_) {
        case 0: octet_state_ = o == SYN ? 1 : 0; break;
        // A repeated SYN stays in state 1, so a run of them before DLE still counts as a start.
        case 1: octet_state_ = o == DLE ? 2 : o == SYN ? 1 : 0; break;
        case 2:
            octet_state_ = o == STX ? 3 : 0;
            body_.clear();
            break;
        case 3:
            if (o == DLE) octet_state_ = 4;
            else body_.push_back(o);
            break;
        case 4:
            // DLE DLE in the body stands for one octet 0x10, DLE ETX ends it, and DLE with another
            // octet drops the frame.
            if (o == DLE) body_.push_back(DLE);
            octet_state_ = o == DLE ? 3 : o == ETX ? 5 : 0;
            break;
        case 5:
            crc_low_ = o;
            octet_state_ = 6;
            break;
        default: {
            // The CRC covers the body without its doubled DLEs, and the ETX but not the DLE before
            // it. It arrives low octet first: 0x34, 0x12 is 0x1234.
            Bytes covered = body_;
            covered.push_back(ETX);
            if (octet_crc16(covered) == (crc_low_ | o << 8)) s.frames.push_back(body_);
            else ++s.bad_crc;
            octet_state_ = 0;
        }
    }
}

void FrameLinkTest::SetUp() {
    DataLinkTest::SetUp();
    out = {};
    capture_ = {};
}

void FrameLinkTest::peer_frame(const Bytes& octets, bool bad) {
    std::vector<std::uint16_t> entries(octets.begin(), octets.end());
    // The frame must have at least one octet. With exactly one, both flags land on the same entry.
    entries.front() |= DCE_FLAG_SOF;
    entries.back() |= bad ? DCE_FLAG_EOF | DCE_FLAG_BAD : DCE_FLAG_EOF;
    io_dce_rx_write(entries.data(), static_cast<std::uint32_t>(entries.size()));
}

void FrameLinkTest::peer_chars(const Bytes& octets) {
    std::vector<std::uint16_t> entries(octets.begin(), octets.end());
    io_dce_rx_write(entries.data(), static_cast<std::uint32_t>(entries.size()));
}

void FrameLinkTest::run(int n) {
    for (int i = 0; i < n; ++i) {
        tick();
        // Collected before ticked runs, so an override finds this tick's frames already in out.
        out.add(sent());
        ticked();
    }
}

Sent FrameLinkTest::take() {
    Sent s = out;
    out = {};
    return s;
}

}  // namespace datalink
