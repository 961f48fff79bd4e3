// The V.90 server's V.42 LAPM link.
#include "sim/lapm_server.h"

#include <algorithm>

#include "sim/clock.h"
#include "sim/line.h"

namespace sim {

namespace {

// Addresses of DLCI 0: the answerer's commands carry C/R 0, its responses 1;
// the originator's the other way round.
constexpr std::uint8_t kCommand = 0x01;
constexpr std::uint8_t kResponse = 0x03;
constexpr std::uint8_t kPf = 0x10;  // P/F bit of a U-frame's control octet

// Control octets (P/F clear).
constexpr std::uint8_t kRR = 0x01;
constexpr std::uint8_t kRNR = 0x05;
constexpr std::uint8_t kREJ = 0x09;
constexpr std::uint8_t kSABME = 0x6F;
constexpr std::uint8_t kDISC = 0x43;
constexpr std::uint8_t kUA = 0x63;
constexpr std::uint8_t kUI = 0x03;
constexpr std::uint8_t kXID = 0xAF;

// XID: format identifier, parameter negotiation group, V.42bis group.
constexpr std::uint8_t kXidFormat = 0x82;
constexpr std::uint8_t kXidGroup = 0x80;
constexpr std::uint8_t kV42bisGroup = 0xF0;

// Break in a UI frame's first information octet.
constexpr std::uint8_t kBreak = 0x40;
constexpr std::uint8_t kBreakAck = 0x60;

// V.42bis transparent mode: the escape command for a data octet equal to
// the escape character, and the step the escape character moves by.
constexpr std::uint8_t kEid = 0x01;
constexpr std::uint8_t kEscapeStep = 51;

constexpr std::size_t kMaxN401 = 128;
constexpr std::uint8_t kMaxK = 15;
constexpr std::uint64_t kT401Ticks = 20000;  // 2 s of the device clock (0.1 ms)

// V.42's ADP as characters: "E" and "C" in turn.
constexpr std::uint8_t kAdp[2] = {0x45, 0x43};
constexpr int kAdpCharacters = 16;

std::uint16_t fcs16(const std::vector<std::uint8_t>& octets) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t o : octets) {
        for (int i = 0; i < 8; ++i) {
            const bool t = ((crc ^ (o >> i)) & 1) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1);
            if (t) crc ^= 0x8408;
        }
    }
    return static_cast<std::uint16_t>(~crc);
}

std::uint16_t value_of(const std::uint8_t* v, std::size_t n) {
    std::uint16_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint16_t>((x << 8) | v[i]);
    return x;
}

void put_parameter(std::vector<std::uint8_t>& o, std::uint8_t id, std::uint16_t value) {
    o.push_back(id);
    if (value > 0xFF) {
        o.insert(o.end(), {2, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    } else {
        o.insert(o.end(), {1, static_cast<std::uint8_t>(value)});
    }
}

}  // namespace

void LapmServerLink::start(bool v34) {
    v34_ = v34;
    up_ = false;
    adp_ = 0;
    frames_seen_ = false;
    p0_ = 0;
    n401_ = kMaxN401;
    k_ = kMaxK;
    va_ = vr_ = 0;
    reject_sent_ = remote_busy_ = ack_due_ = final_due_ = false;
    unacked_.clear();
    next_ = 0;
    escape_ = 0;
    control_.clear();
    ready_.clear();
    bits_.clear();
    flag_bit_ = 0;
    pairs_.clear();
    rx_frame_.clear();
    rx_in_frame_ = false;
    ack_ticks_ = clock_ticks();
}

void LapmServerLink::send(const std::vector<std::uint8_t>& data) { plain_.insert(plain_.end(), data.begin(), data.end()); }

void LapmServerLink::upstream(const std::vector<std::uint8_t>& pairs) {
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const std::uint8_t octet = pairs[i];
        const std::uint8_t flags = pairs[i + 1];
        if (flags & octet_flag::sof) {
            rx_frame_.clear();
            rx_in_frame_ = true;
        }
        if (!rx_in_frame_) {
            // A character before any frame: the modem's ODP, which ADP
            // answers.
            if (!frames_seen_ && adp_ == 0 && !up_) adp_ = kAdpCharacters;
            continue;
        }
        rx_frame_.push_back(octet);
        if (flags & octet_flag::eof) {
            rx_in_frame_ = false;
            frames_seen_ = true;
            adp_ = 0;
            if ((flags & octet_flag::bad) == 0) frame(rx_frame_);  // a damaged frame is not seen
        }
    }
}

void LapmServerLink::frame(const std::vector<std::uint8_t>& f) {
    if (f.size() < 2 || (f[0] & 0xFD) != 0x01) return;  // DLCI 0 only
    const bool command = (f[0] & 0x02) != 0;
    const std::uint8_t ctl = f[1];

    if ((ctl & 0x01) == 0) {  // I-frame
        if (!up_ || f.size() < 3 || !command) return;
        const auto ns = static_cast<std::uint8_t>(ctl >> 1);
        const bool poll = (f[2] & 0x01) != 0;
        acknowledge(static_cast<std::uint8_t>(f[2] >> 1));
        if (ns == vr_) {
            vr_ = static_cast<std::uint8_t>((vr_ + 1) & 0x7F);
            reject_sent_ = false;
            ack_due_ = true;
            final_due_ = final_due_ || poll;
            if (f.size() > 3 && on_data_) on_data_(std::vector<std::uint8_t>(f.begin() + 3, f.end()));
        } else if (!reject_sent_) {
            reject_sent_ = true;
            control(kREJ, false, poll ? 1 : 0, true);
        } else if (poll) {
            control(kRR, false, 1, true);
        }
        return;
    }

    if ((ctl & 0x03) == 0x01) {  // S-frame
        if (!up_ || f.size() < 3) return;
        const bool pf = (f[2] & 0x01) != 0;
        acknowledge(static_cast<std::uint8_t>(f[2] >> 1));
        if (ctl == kRNR) {
            remote_busy_ = true;
        } else if (ctl == kRR || ctl == kREJ) {
            remote_busy_ = false;
            if (ctl == kREJ && next_ > 0) {
                // Go back to the first frame not acknowledged.
                retransmissions_ += static_cast<unsigned>(next_);
                next_ = 0;
            }
        }
        if (command && pf) control(kRR, false, 1, true);
        return;
    }

    const auto type = static_cast<std::uint8_t>(ctl & ~kPf);
    const std::uint8_t pf = (ctl & kPf) ? 1 : 0;
    switch (type) {
        case kXID:
            if (command) take_xid(f, pf != 0);
            break;
        case kSABME:
            if (!command) break;
            va_ = vr_ = 0;
            unacked_.clear();
            next_ = 0;
            reject_sent_ = remote_busy_ = ack_due_ = final_due_ = false;
            escape_ = 0;
            ack_ticks_ = clock_ticks();
            control(kUA, false, pf, false);
            if (!up_) {
                up_ = true;
                if (on_up_) on_up_();
            }
            break;
        case kDISC:
            if (!command) break;
            control(kUA, false, pf, false);
            up_ = false;
            unacked_.clear();
            next_ = 0;
            break;
        case kUI:
            // A break: acknowledged with the same sequence bit.
            if (command && f.size() >= 3 && (f[2] & 0x60) == kBreak)
                control_.push_back({kResponse, kUI, static_cast<std::uint8_t>(kBreakAck | (f[2] & 0x80))});
            break;
        default:
            break;
    }
}

// The modem's XID command: the server takes the smaller of each value and
// answers with what is in force.
void LapmServerLink::take_xid(const std::vector<std::uint8_t>& f, bool poll) {
    if (f.size() < 6 || f[2] != kXidFormat || f[3] != kXidGroup) return;
    const std::size_t group_end = std::min(f.size(), 6 + static_cast<std::size_t>(value_of(&f[4], 2)));
    std::uint8_t optional[3] = {0x8A, 0x89, 0x00};
    for (std::size_t i = 6; i + 2 <= group_end;) {
        const std::uint8_t id = f[i];
        const std::size_t n = f[i + 1];
        if (i + 2 + n > group_end) break;
        const std::uint16_t v = value_of(&f[i + 2], n);
        if (id == 3 && n == 3) {
            std::copy(f.begin() + static_cast<std::ptrdiff_t>(i + 2), f.begin() + static_cast<std::ptrdiff_t>(i + 5), optional);
            optional[2] = static_cast<std::uint8_t>(optional[2] & ~0x01);  // 16-bit FCS only
        } else if ((id == 5 || id == 6) && v / 8 > 0) {
            n401_ = std::min(n401_, static_cast<std::size_t>(v / 8));
        } else if ((id == 7 || id == 8) && v > 0) {
            k_ = static_cast<std::uint8_t>(std::min<std::uint16_t>(k_, v));
        }
        i += 2 + n;
    }
    // V.42bis: the directions offered (bit 0 modem to server, bit 1 server
    // to modem), the dictionary size N2 and the longest string N7.
    int offered = 0;
    std::uint16_t n2 = 2048;
    std::uint8_t n7 = 32;
    static constexpr std::uint8_t kId[] = {0x00, 0x03, 'V', '4', '2'};
    std::size_t at = group_end;
    if (at + 8 <= f.size() && f[at] == kV42bisGroup && std::equal(kId, kId + 5, f.begin() + static_cast<std::ptrdiff_t>(at + 3))) {
        const std::size_t end = std::min(f.size(), at + 3 + static_cast<std::size_t>(value_of(&f[at + 1], 2)));
        for (std::size_t i = at + 8; i + 2 <= end;) {
            const std::size_t n = f[i + 1];
            if (i + 2 + n > end) break;
            const std::uint16_t v = value_of(&f[i + 2], n);
            if (f[i] == 1) offered = v & 3;
            if (f[i] == 2) n2 = v;
            if (f[i] == 3) n7 = static_cast<std::uint8_t>(v);
            i += 2 + n;
        }
    }
    p0_ = offered & 2;

    std::vector<std::uint8_t> r = {kResponse, static_cast<std::uint8_t>(kXID | (poll ? kPf : 0)), kXidFormat,
                                   kXidGroup, 0, 0, 3, 3, optional[0], optional[1], optional[2]};
    put_parameter(r, 5, static_cast<std::uint16_t>(n401_ * 8));
    put_parameter(r, 6, static_cast<std::uint16_t>(n401_ * 8));
    put_parameter(r, 7, k_);
    put_parameter(r, 8, k_);
    const std::size_t length = r.size() - 6;
    r[4] = static_cast<std::uint8_t>(length >> 8);
    r[5] = static_cast<std::uint8_t>(length);
    if (p0_ != 0) {
        r.insert(r.end(), {kV42bisGroup, 0x00, 0x0F, 0x00, 0x03, 'V', '4', '2', 0x01, 0x01,
                           static_cast<std::uint8_t>(p0_), 0x02, 0x02, static_cast<std::uint8_t>(n2 >> 8),
                           static_cast<std::uint8_t>(n2), 0x03, 0x01, n7});
    }
    control_.push_back(r);
}

// N(R) from the modem: the frames before it have arrived. A value outside
// the frames sent is ignored.
void LapmServerLink::acknowledge(std::uint8_t nr) {
    const std::size_t count = static_cast<std::size_t>((nr - va_) & 0x7F);
    if (count == 0 || count > next_) return;
    unacked_.erase(unacked_.begin(), unacked_.begin() + static_cast<std::ptrdiff_t>(count));
    next_ -= count;
    va_ = nr;
    ack_ticks_ = clock_ticks();
}

void LapmServerLink::control(std::uint8_t type, bool command, std::uint8_t pf, bool supervisory) {
    const std::uint8_t address = command ? kCommand : kResponse;
    if (supervisory) {
        control_.push_back({address, type, static_cast<std::uint8_t>((vr_ << 1) | pf)});
        if (pf && !command) final_due_ = false;
        ack_due_ = false;
    } else {
        control_.push_back({address, static_cast<std::uint8_t>(type | (pf ? kPf : 0))});
    }
}

// One I-frame's information: the server's data through V.42bis's
// transparent mode when that direction is compressed.
std::vector<std::uint8_t> LapmServerLink::information() {
    std::vector<std::uint8_t> info;
    while (!plain_.empty()) {
        const std::uint8_t c = plain_.front();
        const bool escaped = (p0_ & 2) && c == escape_;
        if (info.size() + (escaped ? 2 : 1) > n401_) break;
        plain_.pop_front();
        info.push_back(c);
        if (escaped) {
            info.push_back(kEid);
            escape_ = static_cast<std::uint8_t>(escape_ + kEscapeStep);
        }
    }
    return info;
}

// The next frames for the line: responses first, then I-frames while the
// window is open, else an acknowledgement that is due.
void LapmServerLink::queue_frames() {
    while (!control_.empty()) {
        ready_.push_back(std::move(control_.front()));
        control_.pop_front();
    }
    if (!up_) return;
    const std::uint64_t now = clock_ticks();
    if (next_ > 0 && now - ack_ticks_ > kT401Ticks) {
        // No acknowledgement in time: everything outstanding goes again.
        retransmissions_ += static_cast<unsigned>(next_);
        next_ = 0;
        ack_ticks_ = now;
    }
    if (!remote_busy_ && next_ == unacked_.size() && unacked_.size() < k_ && !plain_.empty())
        unacked_.push_back(information());
    if (!remote_busy_ && next_ < unacked_.size() && !final_due_) {
        if (next_ == 0) ack_ticks_ = now;
        const auto ns = static_cast<std::uint8_t>((va_ + next_) & 0x7F);
        std::vector<std::uint8_t> f = {kCommand, static_cast<std::uint8_t>(ns << 1), static_cast<std::uint8_t>(vr_ << 1)};
        const auto& info = unacked_[next_++];
        f.insert(f.end(), info.begin(), info.end());
        ready_.push_back(std::move(f));
        ack_due_ = false;
        return;
    }
    if (ack_due_ || final_due_) {
        const std::uint8_t f = final_due_ ? 1 : 0;
        ready_.push_back({kResponse, kRR, static_cast<std::uint8_t>((vr_ << 1) | f)});
        ack_due_ = final_due_ = false;
    }
}

// A frame on the bit stream: opening flag, the octets and the FCS with a 0
// inserted after five 1s, closing flag; least significant bit first.
void LapmServerLink::bits_of(const std::vector<std::uint8_t>& f) {
    auto flag = [this] {
        for (int i = 0; i < 8; ++i) bits_.push_back((0x7E >> i) & 1);
    };
    std::vector<std::uint8_t> octets = f;
    const std::uint16_t fcs = fcs16(f);
    octets.push_back(static_cast<std::uint8_t>(fcs));
    octets.push_back(static_cast<std::uint8_t>(fcs >> 8));
    flag();
    int ones = 0;
    for (std::uint8_t o : octets) {
        for (int i = 0; i < 8; ++i) {
            const std::uint8_t b = (o >> i) & 1;
            bits_.push_back(b);
            ones = b ? ones + 1 : 0;
            if (ones == 5) {
                bits_.push_back(0);
                ones = 0;
            }
        }
    }
    flag();
}

std::uint8_t LapmServerLink::next_bit() {
    // Until the modem's first frame: ADP, as start-stop characters between
    // marks, when the modem sent ODP; else marks, which a modem without
    // error control reads as an idle line.
    if (!frames_seen_ && bits_.empty() && adp_ > 0) {
        const std::uint8_t c = kAdp[adp_ % 2 == 0 ? 0 : 1];
        --adp_;
        for (int i = 0; i < 8; ++i) bits_.push_back(1);
        bits_.push_back(0);
        for (int i = 0; i < 8; ++i) bits_.push_back((c >> i) & 1);
        bits_.push_back(1);
    }
    if (!frames_seen_ && bits_.empty()) return 1;
    if (bits_.empty() && flag_bit_ == 0) {
        queue_frames();
        if (!ready_.empty()) {
            bits_of(ready_.front());
            ready_.pop_front();
        }
    }
    if (!bits_.empty()) {
        const std::uint8_t b = bits_.front();
        bits_.pop_front();
        return b;
    }
    // Idle: flags.
    const auto b = static_cast<std::uint8_t>((0x7E >> flag_bit_) & 1);
    flag_bit_ = (flag_bit_ + 1) % 8;
    return b;
}

// After a fall-back to V.34 the DSPs frame: whole frames as raw octets
// marked where they begin and end; ADP as characters.
std::vector<std::uint8_t> LapmServerLink::next_octets(std::size_t max) {
    while (pairs_.size() < 2 * max) {
        if (adp_ > 0) {
            pairs_.push_back(kAdp[adp_ % 2 == 0 ? 0 : 1]);
            pairs_.push_back(0);
            --adp_;
            continue;
        }
        queue_frames();
        if (ready_.empty()) break;
        const auto& f = ready_.front();
        for (std::size_t i = 0; i < f.size(); ++i) {
            std::uint8_t flags = octet_flag::raw;
            if (i == 0) flags |= octet_flag::sof;
            if (i + 1 == f.size()) flags |= octet_flag::eof;
            pairs_.push_back(f[i]);
            pairs_.push_back(flags);
        }
        ready_.pop_front();
    }
    const std::size_t n = std::min(pairs_.size(), 2 * max);
    std::vector<std::uint8_t> out(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(n));
    pairs_.erase(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

}  // namespace sim
