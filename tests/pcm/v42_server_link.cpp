// spandsp's V.42 and V.42bis as the V.90 server's data link.
#include "tests/pcm/v42_server_link.h"

// spandsp's telephony header turns lrint into a macro under C++: the
// standard headers come first and the macros go afterwards.
#include <algorithm>
#include <cmath>
#include <cstring>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>
#undef lrint
#undef lrintf

#include "sim/line.h"

namespace v90test {

namespace {

constexpr int kV42bisDictionary = 2048;  // N2
constexpr int kV42bisString = 32;        // N7

std::uint16_t fcs16(const std::vector<std::uint8_t>& octets) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t o : octets) {
        for (int i = 0; i < 8; ++i) {
            bool t = ((crc ^ (o >> i)) & 1) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1);
            if (t) crc ^= 0x8408;
        }
    }
    return static_cast<std::uint16_t>(~crc);
}

}  // namespace

struct V42ServerLink::Spandsp {
    v42_state_t v42{};
    v42bis_state_t codec{};
    hdlc_rx_state_t frames{};
    bool codec_on = false;
};

V42ServerLink::V42ServerLink(std::vector<std::uint8_t> to_send)
    : s_(std::make_unique<Spandsp>()), plain_(std::move(to_send)) {}

V42ServerLink::~V42ServerLink() {
    if (s_->codec_on) v42bis_release(&s_->codec);
    if (started_) v42_release(&s_->v42);
}

void V42ServerLink::start(bool v34) {
    if (started_) v42_release(&s_->v42);
    started_ = true;
    v42_init(&s_->v42, 0, v34 ? 1 : 0, get, put, this);
    v42_set_status_callback(&s_->v42, status, this);
    v42_restart(&s_->v42);
    hdlc_rx_init(&s_->frames, 0, 0, 1, take_frame, this);
}

// A frame of the modem's, as the line carried it (without its FCS): the
// bits it was, between flags.
void V42ServerLink::bits_of_frame(const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> octets = frame;
    const std::uint16_t fcs = fcs16(octets);
    octets.push_back(static_cast<std::uint8_t>(fcs));
    octets.push_back(static_cast<std::uint8_t>(fcs >> 8));
    auto flag = [this] {
        for (int i = 0; i < 8; ++i) v42_rx_bit(&s_->v42, (0x7E >> i) & 1);
    };
    flag();
    int ones = 0;
    for (std::uint8_t o : octets) {
        for (int i = 0; i < 8; ++i) {
            int b = (o >> i) & 1;
            v42_rx_bit(&s_->v42, b);
            ones = b ? ones + 1 : 0;
            if (ones == 5) {
                v42_rx_bit(&s_->v42, 0);
                ones = 0;
            }
        }
    }
    flag();
}

// The modem's XID command: format 0x82, then groups (identifier, 16-bit
// length, parameters of identifier, length, value); the V.42bis group 0xF0
// names P0.
void V42ServerLink::note_xid(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < 3 || (frame[1] & 0xEF) != 0xAF || frame[2] != 0x82) return;
    for (std::size_t at = 3; at + 3 <= frame.size();) {
        const std::uint8_t group = frame[at];
        const std::size_t end = std::min(frame.size(), at + 3 + static_cast<std::size_t>((frame[at + 1] << 8) | frame[at + 2]));
        at += 3;
        if (group == 0xF0) {
            for (std::size_t p = at; p + 2 <= end;) {
                const std::size_t n = frame[p + 1];
                if (frame[p] == 0x01 && n == 1 && p + 2 < end) p0_ = frame[p + 2];
                p += 2 + n;
            }
        }
        at = end;
    }
}

void V42ServerLink::upstream(const std::vector<std::uint8_t>& pairs) {
    if (!started_) return;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const std::uint8_t value = pairs[i];
        const std::uint8_t flags = pairs[i + 1];
        if (flags & sim::octet_flag::sof) {
            frame_.clear();
            in_frame_ = true;
        }
        if (in_frame_) {
            frame_.push_back(value);
            if (flags & sim::octet_flag::eof) {
                in_frame_ = false;
                // A frame damaged on the line fails its FCS at the far end.
                if (flags & sim::octet_flag::bad) frame_.back() ^= 0x01;
                if (!connected_) note_xid(frame_);
                bits_of_frame(frame_);
            }
            continue;
        }
        // A character: its start bit, eight bits and a stop bit; a raw octet
        // its eight bits.
        const bool framed = (flags & sim::octet_flag::raw) == 0;
        if (framed) v42_rx_bit(&s_->v42, 0);
        for (int b = 0; b < 8; ++b) v42_rx_bit(&s_->v42, (value >> b) & 1);
        if (framed) v42_rx_bit(&s_->v42, 1);
    }
}

std::uint8_t V42ServerLink::next_bit() {
    if (!started_) return 1;
    return static_cast<std::uint8_t>(v42_tx_bit(&s_->v42) & 1);
}

// V.42's characters (the detection phase) and then LAPM's frames out of its
// bit stream, for the V.34 data path: as many bits as the line carries in
// max octets' time.
std::vector<std::uint8_t> V42ServerLink::next_octets(std::size_t max) {
    if (!started_) return {};
    for (std::size_t n = 0; n < 8 * max && down_.size() < 2 * max; ++n) {
        const int bit = v42_tx_bit(&s_->v42) & 1;
        hdlc_rx_put_bit(&s_->frames, bit);
        if (framed_) continue;
        if (char_bits_ < 0) {
            if (bit == 0) char_bits_ = 0;
        } else if (char_bits_ < 8) {
            char_ = static_cast<std::uint8_t>((char_ >> 1) | (bit << 7));
            ++char_bits_;
        } else {
            char_bits_ = -1;
            if (bit == 1) {
                down_.push_back(char_);
                down_.push_back(0);
            }
        }
    }
    // A frame may go in parts: its octets carry where it begins and ends.
    const std::size_t end = std::min(down_.size(), 2 * max);
    std::vector<std::uint8_t> out(down_.begin(), down_.begin() + static_cast<std::ptrdiff_t>(end));
    down_.erase(down_.begin(), down_.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}

void V42ServerLink::take_frame(void* user, const std::uint8_t* frame, int len, int ok) {
    auto* l = static_cast<V42ServerLink*>(user);
    if (len <= 0 || !ok) return;
    if (!l->framed_) {
        // The characters of the detection phase are over.
        l->framed_ = true;
        std::vector<std::uint8_t> kept;
        for (std::size_t i = 0; i + 1 < l->down_.size(); i += 2)
            if (l->down_[i + 1] != 0) kept.insert(kept.end(), {l->down_[i], l->down_[i + 1]});
        l->down_ = std::move(kept);
    }
    for (int i = 0; i < len; ++i) {
        std::uint8_t flags = sim::octet_flag::raw;
        if (i == 0) flags |= sim::octet_flag::sof;
        if (i == len - 1) flags |= sim::octet_flag::eof;
        l->down_.push_back(frame[i]);
        l->down_.push_back(flags);
    }
}

// With V.42bis the whole of the server's data is coded up front.
void V42ServerLink::link_up() {
    connected_ = true;
    // The directions both ends allow: the modem's offer and spandsp's own.
    if (s_->v42.config.comp != 0) p0_ &= s_->v42.config.comp;
    if (p0_ == 0) {
        out_ = plain_;
        plain_sent_ = plain_.size();
        return;
    }
    v42bis_init(&s_->codec, V42BIS_P0_BOTH_DIRECTIONS, kV42bisDictionary, kV42bisString, take_coded, this, 128,
                take_plain, this, 1024);
    s_->codec_on = true;
    if (p0_ & 2) {
        v42bis_compress(&s_->codec, plain_.data(), static_cast<int>(plain_.size()));
        v42bis_compress_flush(&s_->codec);
    } else {
        out_ = plain_;
    }
    plain_sent_ = plain_.size();
}

int V42ServerLink::get(void* user, std::uint8_t* msg, int max) {
    auto* l = static_cast<V42ServerLink*>(user);
    const auto n = std::min(static_cast<std::size_t>(max), l->out_.size() - l->out_sent_);
    std::memcpy(msg, l->out_.data() + l->out_sent_, n);
    l->out_sent_ += n;
    return static_cast<int>(n);
}

void V42ServerLink::put(void* user, const std::uint8_t* msg, int len) {
    auto* l = static_cast<V42ServerLink*>(user);
    if (len <= 0) return;
    if (l->s_->codec_on && (l->p0_ & 1)) {
        v42bis_decompress(&l->s_->codec, msg, len);
        v42bis_decompress_flush(&l->s_->codec);
    } else {
        l->received_.insert(l->received_.end(), msg, msg + len);
    }
}

void V42ServerLink::status(void* user, int s) {
    if (s == SIG_STATUS_LINK_CONNECTED) static_cast<V42ServerLink*>(user)->link_up();
}

void V42ServerLink::take_coded(void* user, const std::uint8_t* msg, int len) {
    auto* l = static_cast<V42ServerLink*>(user);
    l->out_.insert(l->out_.end(), msg, msg + len);
}

void V42ServerLink::take_plain(void* user, const std::uint8_t* msg, int len) {
    auto* l = static_cast<V42ServerLink*>(user);
    l->received_.insert(l->received_.end(), msg, msg + len);
}

}  // namespace v90test
