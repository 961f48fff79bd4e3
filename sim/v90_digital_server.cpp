// The V.90 digital server on the exchange.
#include "sim/v90_digital_server.h"

#include <algorithm>
#include <cmath>

#include "sim/clock.h"

namespace sim {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000;  // device clock: 0.1 ms
constexpr std::uint64_t kFramesPerSecond = 8000 / 6;
// Frames in one PCM message at most.
constexpr std::size_t kFramesPerMessage = 2 * kMaxLineOctets / 6;
// Bit rates of the V.34 line-rate codes 5-18.
constexpr std::uint32_t kV34BitRate[19] = {0,     0,     0,     0,     0,     2400,  4800,  7200,  9600, 12000,
                                           14400, 16800, 19200, 21600, 24000, 26400, 28800, 31200, 33600};

}  // namespace

LineMessage offer_message(const V90Offer& offer) {
    LineMessage m;
    m.kind = LineKind::pcm_offer;
    m.a = offer.network.a_law ? 1 : 0;
    m.b = static_cast<std::uint16_t>(offer.network.loss_db);
    m.c = static_cast<std::uint16_t>(std::lround(std::fmin(65535.0, std::fmax(0.0, offer.network.noise))));
    for (RobbedBit r : offer.network.robbed) m.data.push_back(static_cast<std::uint8_t>(r));
    m.data.push_back(static_cast<std::uint8_t>(offer.dsp_noise));
    m.data.push_back(static_cast<std::uint8_t>(offer.dsp_noise >> 8));
    return m;
}

std::optional<V90Offer> offer_from(const LineMessage& m) {
    if (m.kind != LineKind::pcm_offer || m.data.size() != 8 || m.a > 1) return std::nullopt;
    if (m.b != 0 && m.b != 3 && m.b != 6) return std::nullopt;
    V90Offer o;
    o.network.a_law = m.a == 1;
    o.network.loss_db = m.b;
    o.network.noise = m.c;
    for (std::size_t p = 0; p < 6; ++p) {
        if (m.data[p] > static_cast<std::uint8_t>(RobbedBit::Alternating)) return std::nullopt;
        o.network.robbed[p] = static_cast<RobbedBit>(m.data[p]);
    }
    o.dsp_noise = static_cast<std::uint16_t>(m.data[6] | (m.data[7] << 8));
    return o;
}

LineMessage constellation_message(const V90Constellation& c) {
    LineMessage m;
    m.kind = LineKind::constellation;
    m.a = static_cast<std::uint8_t>(c.sr);
    m.b = static_cast<std::uint16_t>(c.drn);
    for (const auto& points : c.codes) {
        m.data.push_back(static_cast<std::uint8_t>(points.size()));
        m.data.insert(m.data.end(), points.begin(), points.end());
    }
    if (m.data.size() % 2 != 0) m.data.push_back(0);
    return m;
}

// A constellation the encoder can use: Sr 0 or 1, a rate index of 0-22, and
// per position 1-128 distinct code indexes in increasing order.
std::optional<V90Constellation> constellation_from(const LineMessage& m) {
    if (m.kind != LineKind::constellation || m.a > 1 || m.b > 22) return std::nullopt;
    V90Constellation c;
    c.sr = m.a;
    c.drn = m.b;
    std::size_t at = 0;
    for (auto& points : c.codes) {
        if (at >= m.data.size()) return std::nullopt;
        std::size_t n = m.data[at++];
        if (n == 0 || n > 128 || at + n > m.data.size()) return std::nullopt;
        points.assign(m.data.begin() + static_cast<std::ptrdiff_t>(at),
                      m.data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        for (std::size_t i = 0; i < n; ++i)
            if (points[i] > 127 || (i > 0 && points[i] <= points[i - 1])) return std::nullopt;
    }
    // The frame's magnitude bits must fit the six moduli.
    long double room = 1;
    for (const auto& points : c.codes) room *= static_cast<long double>(points.size());
    if (room < std::pow(2.0L, 14 + c.drn + c.sr)) return std::nullopt;
    return c;
}

V90DigitalServer::V90DigitalServer(std::unique_ptr<LineLink> link, V90Offer offer)
    : link_(std::move(link)), offer_(offer) {}

void V90DigitalServer::send(LineKind kind, std::uint8_t a) {
    LineMessage m;
    m.kind = kind;
    m.a = a;
    link_->send(m);
}

void V90DigitalServer::hang_up() {
    if (state_ == State::idle) return;
    send(LineKind::hook, 0);
    state_ = State::idle;
    encoder_.reset();
}

void V90DigitalServer::change_path(const V90Offer& offer) {
    offer_ = offer;
    if (state_ != State::idle) link_->send(offer_message(offer));
}

void V90DigitalServer::take(const LineMessage& m) {
    switch (m.kind) {
    case LineKind::ring:
        // The server answers at once, with the offer of V.90 beside its
        // answer tone.
        if (m.a == 1 && state_ == State::idle) {
            send(LineKind::hook, 1);
            send(LineKind::answer_tone, 1);
            link_->send(offer_message(offer_));
            state_ = State::answered;
            ++calls_;
        }
        break;
    case LineKind::constellation: {
        if (state_ == State::idle) break;
        auto c = constellation_from(m);
        if (!c) break;  // nothing it can send with: it waits for another
        // A constellation in data mode follows a retrain or a rate
        // renegotiation: the data link goes on over the new one.
        const bool first = state_ == State::answered;
        if (first) send(LineKind::answer_tone, 0);
        constellation_ = *c;
        encoder_ = std::make_unique<V90DownstreamEncoder>(constellation_);
        state_ = State::data;
        last_ticks_ = sim::clock_ticks();
        credit_ = 0;
        if (first && data_link_ != nullptr) data_link_->start(false);
        ++constellations_;
        first_pcm_ = true;
        break;
    }
    case LineKind::train:
        // The modem fell back to V.34: the server trains as a V.34 answerer
        // with all of V.34's rates, and the caller names the rate.
        if (m.a == 1 && state_ != State::idle) {
            if (state_ == State::answered) send(LineKind::answer_tone, 0);
            encoder_.reset();
            LineMessage r;
            r.kind = LineKind::train;
            r.a = 0;
            r.b = 0x3FFF;
            r.c = 12;
            link_->send(r);
            state_ = State::v34_training;
        }
        break;
    case LineKind::connect:
        if (state_ == State::v34_training && m.a >= 5 && m.a <= 18) {
            v34_rate_ = m.a;
            state_ = State::v34;
            last_ticks_ = sim::clock_ticks();
            credit_ = 0;
            if (data_link_ != nullptr) data_link_->start(true);
        }
        break;
    case LineKind::data:
        if ((state_ == State::data || state_ == State::v34) && data_link_ != nullptr) data_link_->upstream(m.data);
        break;
    case LineKind::call_down:
        hang_up();
        break;
    default:
        break;
    }
}

// The frames due since the last poll, 8000 symbols a second.
void V90DigitalServer::send_pcm() {
    const std::uint64_t now = sim::clock_ticks();
    credit_ += (now - last_ticks_) * kFramesPerSecond;
    last_ticks_ = now;
    std::size_t frames = static_cast<std::size_t>(credit_ / kTicksPerSecond);
    credit_ -= frames * kTicksPerSecond;
    const auto frame_bits = static_cast<std::size_t>(encoder_->frame_bits());
    while (frames > 0) {
        const std::size_t n = std::min(frames, kFramesPerMessage);
        frames -= n;
        std::vector<std::uint8_t> bits(n * frame_bits, 1);
        if (data_link_ != nullptr)
            for (auto& b : bits) b = data_link_->next_bit() & 1;
        LineMessage m;
        m.kind = LineKind::pcm;
        m.a = first_pcm_ ? 1 : 0;  // the first frames for this constellation
        first_pcm_ = false;
        m.data = encoder_->encode(bits);
        link_->send(m);
    }
}

// The octets due on the V.34 data path: a framed character costs ten bits,
// a raw octet eight.
void V90DigitalServer::send_octets() {
    const std::uint64_t now = sim::clock_ticks();
    credit_ += (now - last_ticks_) * kV34BitRate[v34_rate_];
    last_ticks_ = now;
    if (data_link_ == nullptr) {
        credit_ = 0;
        return;
    }
    const std::size_t max = std::min<std::size_t>(kMaxLineOctets, static_cast<std::size_t>(credit_ / (8 * kTicksPerSecond)));
    if (max == 0) return;
    LineMessage m;
    m.kind = LineKind::data;
    m.data = data_link_->next_octets(max);
    if (m.data.empty()) {
        credit_ = 0;  // idle: the line's flags or marks
        return;
    }
    for (std::size_t i = 1; i < m.data.size(); i += 2)
        credit_ -= std::min<std::uint64_t>(credit_, ((m.data[i] & octet_flag::raw) ? 8u : 10u) * kTicksPerSecond);
    link_->send(m);
}

void V90DigitalServer::poll() {
    LineMessage m;
    while (link_->receive(&m)) take(m);
    if (state_ == State::data) send_pcm();
    if (state_ == State::v34) send_octets();
}

}  // namespace sim
