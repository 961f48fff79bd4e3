// The DSP model's data-call personality: the DSP on a telephone line.
#include <algorithm>

#include "sim/clock.h"
#include "sim/dsp_card.h"

namespace sim {

namespace {

constexpr std::uint8_t kFullRate = 18;
constexpr std::size_t kRxLimit = 8192;
// The two FCS octets and the flag after an HDLC frame.
constexpr std::uint64_t kFrameEndBits = 24;

// Bit rates of the line-rate codes 1-18.
constexpr std::uint32_t kBitRate[19] = {0,     75,    300,   600,   1200,  2400,  4800,  7200,  9600, 12000,
                                        14400, 16800, 19200, 21600, 24000, 26400, 28800, 31200, 33600};

// RAM words the DSP keeps up to date while on a line.
constexpr std::uint16_t kStatusWord = 58;
constexpr std::uint16_t kLineEnergy = 39;
constexpr std::uint16_t kAnswerTone = 40;
constexpr std::uint16_t kRates = 54;
constexpr std::uint16_t kV32bisRates = 53;
constexpr std::uint16_t kTxEmpty = 70;
constexpr std::uint16_t kStartupState = 0x80;
constexpr std::uint16_t kCarrier = 0x8E;
constexpr std::uint16_t kStartupCheck = 0xCF;
constexpr std::uint16_t kWideBand = 0x354;
constexpr std::uint16_t kToneBand = 0x794;
constexpr std::uint16_t kV34Set = 0x817;

char dtmf_character(std::uint8_t code) {
    if (code <= 9) return static_cast<char>('0' + code);
    if (code == 10) return '*';
    if (code == 11) return '#';
    return static_cast<char>('A' + (code - 12));
}

// The best rate of the V.32bis word (DSP RAM 1) or, without it, of the
// low-speed modulation bits (DSP RAM 2).
std::uint8_t other_rate(std::uint16_t v32, std::uint16_t low) {
    if (v32 != 0) {
        static constexpr std::pair<std::uint16_t, std::uint8_t> bits[] = {
            {0x4000, 12}, {0x2000, 11}, {0x1000, 10}, {0x0400, 9}, {0x0040, 8}, {0x0200, 7}};
        for (auto [bit, code] : bits) {
            if (v32 & bit) return code;
        }
        return 6;
    }
    if (low & 0x01) return 5;
    if (low & 0x82) return 4;
    if (low & 0x30) return 2;
    return 0;
}

// The V.32bis rate-signal bits offered up to a rate code.
std::uint16_t v32bis_offer(std::uint8_t code) {
    std::uint16_t bits = 0x0110;
    if (code >= 7) bits |= 0x0200;
    if (code >= 8) bits |= 0x0040;
    if (code >= 9) bits |= 0x0400;
    if (code >= 10) bits |= 0x1000;
    return bits;
}

int highest_bit(std::uint16_t v) {
    int n = -1;
    while (v != 0) {
        v >>= 1;
        ++n;
    }
    return n;
}

}  // namespace

void DspCard::attach_line(LineLink* link, CallTiming timing) {
    line_ = link;
    timing_ = timing;
    if (timing_.tx_fifo < 6) timing_.tx_fifo = 6;
    now_ = sim::clock_ticks();
    set_digital_line(false);
    publish();
}

void DspCard::set_digital_line(bool digital) {
    std::uint8_t bit = rom_.newer_family ? 0x10 : 0x80;
    std::uint8_t b = line_inputs_[1];
    line_inputs_[1] = static_cast<std::uint8_t>(digital ? b & ~bit : b | bit);
}

void DspCard::poll() {
    advance(true);
    update_irq();
}

bool DspCard::at_rest() const {
    return !hook_off_ && !ringing_ && pending_pulses_ == 0 && dtmf_pending_ < 0 && mod_ == Modulation::none && !tone_on_ &&
           fax_ == Fax::off && !voice_ && cid_next_bit_ >= cid_bits_.size() && !v90_ && tx_fifo_.empty() &&
           !interrupt_asserted();
}

void DspCard::send_line(LineKind kind, std::uint8_t a, std::uint16_t b, std::uint16_t c) {
    LineMessage m;
    m.kind = kind;
    m.a = a;
    m.b = b;
    m.c = c;
    line_->send(m);
}

// ------------------------------------------------------------------- time

void DspCard::advance(bool take_all) {
    if (line_ == nullptr) return;
    now_ = sim::clock_ticks();
    // A port access runs the timers once per clock tick and looks at the line
    // at most once a millisecond (a look at a line to another process is a
    // system call); a poll does both always.
    if (!take_all && now_ == link_polled_) return;
    link_polled_ = now_;
    if (take_all || now_ - line_looked_ >= kTicksPerMs) {
        line_looked_ = now_;
        LineMessage m;
        while (line_->receive(&m)) take_line(m);
    }
    if (dtmf_pending_ >= 0 && now_ >= dtmf_heard_at_) {
        send_line(LineKind::digit, static_cast<std::uint8_t>(dtmf_pending_), 0);
        dtmf_pending_ = -1;
    }
    if (pending_pulses_ != 0 && now_ >= digit_until_) {
        std::uint8_t n = pending_pulses_;
        pending_pulses_ = 0;
        send_line(LineKind::digit, static_cast<std::uint8_t>(n == 10 ? '0' : '0' + n), 1);
    }
    if (ringing_ && !hook_off_ && now_ >= next_ring_pulse_) {
        events_ |= 0x02;
        next_ring_pulse_ = now_ + timing_.ring_pulse_ms * kTicksPerMs;
    }
    bool training = mod_ == Modulation::training || mod_ == Modulation::retrain;
    if (training && now_ >= next_step_) {
        ram_[kStartupState] = static_cast<std::uint16_t>(0x6000 + (++step_ & 0xFF));
        next_step_ = now_ + 100 * kTicksPerMs;
    }
    if (training && master_ && now_ >= phase_end_) finish_training();
    run_caller_id();
    run_fax();
    run_voice(take_all);
    if (take_all) run_v90();
    transmit_to_line(take_all);
    // What the DSP shows is brought up to date by a poll, and before the host
    // reads a register or gives a command, not at every write.
    if (take_all) publish();
}

// ------------------------------------------------------------ what it shows

std::uint8_t DspCard::status_byte() const {
    if (voice_) return voice_detectors();
    std::uint8_t rate = static_cast<std::uint8_t>(std::min(rate_ >= 2 ? rate_ - 2 : 0, 15));
    if (mod_ == Modulation::connected) return static_cast<std::uint8_t>(rate | 0x40);
    if (mod_ == Modulation::retrain) return static_cast<std::uint8_t>(rate | 0x10);
    return 0;
}

void DspCard::publish() {
    if (line_ == nullptr) return;
    bool up = mod_ == Modulation::connected || mod_ == Modulation::retrain;
    bool signal = tone_ || heard_answer_tone_ || up || mod_ == Modulation::training;
    std::uint16_t w = static_cast<std::uint16_t>(ram_[kStatusWord] & ~0x1038);
    if (tone_) w |= 0x1000;
    if (ringing_ && !hook_off_) w |= 0x20;
    if (now_ < digit_until_) w |= 0x10;
    if (up) w |= 0x08;
    ram_[kStatusWord] = w;
    ram_[kToneBand] = tone_ ? 3000 : 8;
    ram_[kWideBand] = tone_ ? 4000 : 16;
    ram_[kLineEnergy] = signal ? 600 : 0;
    ram_[kAnswerTone] = static_cast<std::uint16_t>((ram_[kAnswerTone] & ~0x3F0) | (heard_answer_tone_ ? 0x100 : 0));
    ram_[kCarrier] = static_cast<std::uint16_t>((ram_[kCarrier] & ~0x02) | (up ? 0x02 : 0));
    ram_[kTxEmpty] = static_cast<std::uint16_t>((ram_[kTxEmpty] & 0x7FFF) | (tx_fifo_.empty() ? 0x8000 : 0));
    presented_[0x32] = status_byte();
    presented_[0x19] = static_cast<std::uint8_t>((presented_[0x19] & ~0x10) | (up ? 0x10 : 0));
    publish_fax();
    publish_voice();
}

DspCard::Caps DspCard::own_caps() const {
    std::uint16_t v34 = ram_[0x80D];
    std::uint16_t v32 = ram_[1];
    std::uint16_t low = ram_[2];
    // Nothing set up since the last restart: everything the DSP can do.
    if (v34 == 0 && v32 == 0 && low == 0) return Caps{0x3FFF, 12};
    Caps c;
    c.v34 = v34 == 0xF000 ? 0 : static_cast<std::uint16_t>(v34 & 0x3FFF);
    c.other = other_rate(v32, low);
    return c;
}

// ----------------------------------------------------------------- commands

void DspCard::line_command(std::uint8_t code) {
    if (fax_command(code)) {
        publish();
        return;
    }
    switch (code) {
    case 0x07:
        tone_command(latch_[0x36]);
        break;
    case 0x20:
        voice_start();
        break;
    case 0x11:
        if (!hook_off_) {
            hook_off_ = true;
            send_line(LineKind::hook, 1);
        }
        break;
    case 0x12:
        go_on_hook();
        break;
    case 0x13:
        cid_rx_on_ = false;
        voice_off();
        tone_off();
        stop_modulation(true);
        break;
    case 0x0A:
        dtmf_digit(latch_[0x36]);
        break;
    case 0x0B: {
        // A pulse is a make and a break: without either the exchange
        // counts nothing.
        std::uint8_t pulses = latch_[0x36];
        digit_until_ = now_ + pulses * (std::uint64_t{ram_[25]} + ram_[26]) * kTicksPerMs;
        bool timing = ram_[25] != 0 && ram_[26] != 0;
        pending_pulses_ = hook_off_ && timing && pulses >= 1 && pulses <= 10 ? pulses : 0;
        break;
    }
    case 0x0C:
        start_analog_loop();
        break;
    case 0x0E:
        // On hook the answering receiver listens for caller ID.
        if (!hook_off_) caller_id_receiver_on();
        else start_modulation(latch_[0x36] == 1);
        break;
    case 0x0F:
        begin_retrain(timing_.retrain_ms);
        break;
    case 0x02:
        if (ram_[0x80D] == 0xF000 || ram_[1] == 0x8880) stop_modulation(true);  // cleardown
        else begin_retrain(timing_.retrain_ms / 2);
        break;
    case 0x29:
        mode_bits_ = latch_[0x34];
        rx_bits_ = -1;
        rx_need_mark_ = false;
        rx_in_frame_ = false;
        break;
    case 0x2E:
        if (latch_[0x36] == 1) third_revision_ = latch_[0x35] == 0x24;
        break;
    default:
        break;
    }
    publish();
}

// A DTMF digit of the dialler (command 0x0A): its tone for RAM 23 ms, then
// RAM 24 ms of silence, the digit bit of RAM 58 set for both. The far end
// takes the digit once its tone has sounded its whole time. A next digit
// given while the tone still sounds cuts it short: that digit is not
// heard. The same digit given again during the silence joins its tone to
// the last one's: the two are heard as one.
void DspCard::dtmf_digit(std::uint8_t digit) {
    if (dtmf_pending_ >= 0 && now_ >= dtmf_heard_at_) {
        send_line(LineKind::digit, static_cast<std::uint8_t>(dtmf_pending_), 0);
        dtmf_pending_ = -1;
    }
    const bool running = now_ < digit_until_;
    const bool cut = dtmf_pending_ >= 0;
    if (cut) {
        note("DTMF digit " + std::string(1, static_cast<char>(dtmf_pending_)) + " cut short");
        dtmf_pending_ = -1;
        ++dtmf_lost_;
    }
    digit_until_ = now_ + (std::uint64_t{ram_[23]} + ram_[24]) * kTicksPerMs;
    if (digit > 15) {
        tone_off();
        return;
    }
    const char c = dtmf_character(digit);
    if (hook_off_) {
        if (running && !cut && c == dtmf_last_) {
            note("DTMF digit " + std::string(1, c) + " joins the last one");
            ++dtmf_lost_;
        } else {
            dtmf_pending_ = c;
            dtmf_heard_at_ = now_ + std::uint64_t{ram_[23]} * kTicksPerMs;
        }
        dtmf_last_ = c;
    }
    dtmf_tone(digit);
}

void DspCard::go_on_hook() {
    cid_rx_on_ = false;
    v90_off();
    voice_off();
    tone_off();
    fax_off(true);
    heard_f1_ = heard_f2_ = 0;
    far_fax_on_ = false;
    stop_modulation(true);
    if (hook_off_) {
        hook_off_ = false;
        send_line(LineKind::hook, 0);
    }
    tone_ = false;
    heard_answer_tone_ = false;
    caller_waiting_ = false;
    pending_pulses_ = 0;
    dtmf_pending_ = -1;
    cap_ = kFullRate;
}

void DspCard::stop_modulation(bool tell_peer) {
    if (loop_) tell_peer = false;  // the loop never reached the line
    if (tell_peer && mod_ == Modulation::answer_tone) send_line(LineKind::answer_tone, 0);
    if (tell_peer && mod_ != Modulation::none && mod_ != Modulation::answer_tone) send_line(LineKind::cleardown);
    loop_ = false;
    mod_ = Modulation::none;
    master_ = false;
    rate_ = 0;
    v34_set_ = 0;
    tx_fifo_.clear();
}

void DspCard::start_modulation(bool originate) {
    if (mod_ != Modulation::none) stop_modulation(true);
    originated_ = originate;
    Caps caps = own_caps();
    if (originate) {
        mod_ = Modulation::calling;
        send_line(LineKind::train, 1, caps.v34, caps.other);
    } else if (caller_waiting_) {
        reply_training();
    } else {
        mod_ = Modulation::answer_tone;
        send_line(LineKind::answer_tone, 1);
    }
}

// Analog loopback (command 0x0C): the transmitter is looped back onto the
// receiver inside the card, the line untouched. The loop trains against
// itself for the training time, shows its carrier at the best rate of its
// own limits, and from then on every octet transmitted comes back received.
void DspCard::start_analog_loop() {
    if (mod_ != Modulation::none) stop_modulation(true);
    loop_ = true;
    mod_ = Modulation::training;
    master_ = true;
    originated_ = true;
    phase_end_ = now_ + timing_.training_ms * kTicksPerMs;
    next_step_ = now_;
}

// The answerer hears the caller's training: its answer tone ends and it
// trains too, the caller timing the training.
void DspCard::reply_training() {
    if (mod_ == Modulation::answer_tone) send_line(LineKind::answer_tone, 0);
    Caps caps = own_caps();
    send_line(LineKind::train, 0, caps.v34, caps.other);
    mod_ = Modulation::training;
    master_ = false;
    caller_waiting_ = false;
    next_step_ = now_;
}

void DspCard::begin_retrain(std::uint32_t ms) {
    if (mod_ != Modulation::connected && mod_ != Modulation::retrain) return;
    mod_ = Modulation::retrain;
    master_ = true;
    phase_end_ = now_ + ms * kTicksPerMs;
    next_step_ = now_;
    Caps caps = own_caps();
    if (!loop_) send_line(LineKind::retrain, 0, caps.v34, caps.other);
}

// The end that timed the training names the rate both allow, within what
// the line carries.
void DspCard::finish_training() {
    Caps mine = own_caps();
    // A loop trains against itself, off the line.
    const Caps peer = loop_ ? mine : peer_caps_;
    const std::uint8_t cap = loop_ ? kFullRate : cap_;
    std::uint16_t common = static_cast<std::uint16_t>(mine.v34 & peer.v34);
    common = cap >= 5 ? static_cast<std::uint16_t>(common & ((1u << (cap - 4)) - 1)) : 0;
    std::uint8_t other = std::min({mine.other, peer.other, cap});
    std::uint8_t rate = 0;
    std::uint16_t set = 0;
    if (common != 0 && 5 + highest_bit(common) >= other) {
        rate = static_cast<std::uint8_t>(5 + highest_bit(common));
        set = static_cast<std::uint16_t>(common | 0x8000);
    } else if (other >= 2) {
        rate = other;
    }
    if (rate == 0) return;  // nothing in common: the training never ends
    if (!loop_) send_line(LineKind::connect, rate, set);
    connect(rate, set);
}

void DspCard::connect(std::uint8_t rate, std::uint16_t v34_set) {
    mod_ = Modulation::connected;
    master_ = false;
    rate_ = std::min(rate, kFullRate);
    v34_set_ = v34_set;
    std::uint16_t code = static_cast<std::uint16_t>(rate_ - 2);
    ram_[kRates] = static_cast<std::uint16_t>(code | (code << 8));
    ram_[kV34Set] = v34_set;
    if (v34_set != 0) {
        ram_[kStartupState] = third_revision_ ? 0x70E8 : 0x70EA;
        ram_[kStartupCheck] = third_revision_ ? 0x6B25 : 0x6B69;
        ram_[kV32bisRates] = 0;
    } else {
        ram_[kStartupState] = 0x6FFF;
        ram_[kStartupCheck] = 0;
        ram_[kV32bisRates] = rate_ >= 6 ? v32bis_offer(rate_) : 0;
    }
    tx_last_ = now_;
    tx_budget_ = 0;
    rx_bits_ = -1;
    rx_need_mark_ = false;
    rx_in_frame_ = false;
}

// ------------------------------------------------------------ from the line

void DspCard::take_line(const LineMessage& m) {
    if (fax_take_line(m)) return;
    v90_take_line(m);
    switch (m.kind) {
    case LineKind::tone:
        tone_ = m.a != 0;
        break;
    case LineKind::ring:
        ringing_ = m.a != 0;
        next_ring_pulse_ = now_;
        break;
    case LineKind::line_cap:
        cap_ = m.a;
        break;
    case LineKind::caller_id:
        take_caller_id(m);
        break;
    case LineKind::voice:
        voice_take_line(m);
        break;
    case LineKind::retrain_now:
        begin_retrain(timing_.retrain_ms);
        break;
    case LineKind::call_down:
    case LineKind::cleardown:
        // The far modem's carrier is gone.
        heard_answer_tone_ = false;
        caller_waiting_ = false;
        if (mod_ != Modulation::none && mod_ != Modulation::answer_tone && !loop_) stop_modulation(false);
        break;
    case LineKind::answer_tone:
        heard_answer_tone_ = m.a != 0;
        break;
    case LineKind::train:
        peer_caps_ = Caps{m.b, static_cast<std::uint8_t>(m.c)};
        if (m.a == 1) {
            if (mod_ == Modulation::answer_tone) reply_training();
            else if (mod_ == Modulation::none) caller_waiting_ = true;
        } else if (mod_ == Modulation::calling) {
            mod_ = Modulation::training;
            master_ = true;
            phase_end_ = now_ + timing_.training_ms * kTicksPerMs;
            next_step_ = now_;
        }
        break;
    case LineKind::connect:
        if (loop_) break;
        if (mod_ == Modulation::calling || mod_ == Modulation::training || mod_ == Modulation::retrain) {
            connect(m.a, m.b);
        }
        break;
    case LineKind::retrain:
        peer_caps_ = Caps{m.b, static_cast<std::uint8_t>(m.c)};
        if (m.a == 0 && (mod_ == Modulation::connected || mod_ == Modulation::retrain)) {
            // When both ends asked for the retrain at once, the caller times
            // it and the answerer follows; otherwise the end that asked.
            bool keep = mod_ == Modulation::retrain && master_ && originated_;
            mod_ = Modulation::retrain;
            master_ = keep;
            if (!keep) next_step_ = now_;
            Caps caps = own_caps();
            send_line(LineKind::retrain, 1, caps.v34, caps.other);
        }
        break;
    case LineKind::data:
        if (mod_ == Modulation::connected || mod_ == Modulation::retrain) queue_received(m.data);
        else rx_dropped_ += m.data.size() / 2;
        break;
    default:
        break;
    }
}

// ----------------------------------------------------------------- octets

void DspCard::transmit_to_line(bool now_anyway) {
    if (mod_ != Modulation::connected || tx_fifo_.empty()) {
        tx_last_ = now_;
        tx_budget_ = 0;
        return;
    }
    // Port accesses send at most once a millisecond, so that the octets go
    // in batches rather than one message each.
    if (!now_anyway && now_ - tx_last_ < kTicksPerMs) return;
    std::uint64_t elapsed = now_ - tx_last_;
    tx_last_ = now_;
    // Budget in bit-ticks: a tick is 0.1 ms, so an octet costs its bits
    // times 10 000: ten with its start and stop bits, eight raw.
    tx_budget_ += elapsed * kBitRate[rate_];
    LineMessage m;
    m.kind = LineKind::data;
    while (!tx_fifo_.empty() && m.data.size() < 2 * kMaxLineOctets) {
        std::uint64_t cost = ((tx_fifo_.front().second & octet_flag::raw) ? 8u : 10u) * 10000u;
        // A fax frame ends with its FCS and a flag, which also opens the
        // next frame of a burst: the next frame comes that much later.
        if (fax_ != Fax::off && hdlc() && (tx_fifo_.front().second & octet_flag::eof)) cost += kFrameEndBits * 10000u;
        if (tx_budget_ < cost) break;
        tx_budget_ -= cost;
        m.data.push_back(tx_fifo_.front().first);
        m.data.push_back(tx_fifo_.front().second);
        tx_fifo_.pop_front();
    }
    if (m.data.empty()) return;
    if (tx_fifo_.empty()) tx_budget_ = 0;
    if (loop_) queue_received(m.data);
    else line_->send(m);
}

// What the receiver makes of the octets depends on its data mode. A
// start-stop receiver sees the line's bits: an octet sent with start and stop
// bits is one character, a raw octet is eight bits, and characters are found
// by their start bits, so raw patterns that carry their own start and stop
// bits arrive as the characters they form. An HDLC receiver takes frames only;
// with its own CRC check (mode 0x40) a damaged frame ends flagged bad. The
// synchronous modes take the octets as they come.
void DspCard::queue_received(const std::vector<std::uint8_t>& octets) {
    bool checks_crc = mode_bits_ == 0x40;
    for (std::size_t i = 0; i + 1 < octets.size(); i += 2) {
        std::uint8_t value = octets[i];
        std::uint8_t f = octets[i + 1];
        if (start_stop()) {
            bool framed = (f & octet_flag::raw) == 0;
            if (framed) receive_bit(0);
            for (int b = 0; b < 8; ++b) receive_bit((value >> b) & 1);
            if (framed) receive_bit(1);
            continue;
        }
        if (hdlc()) {
            if (f & octet_flag::sof) rx_in_frame_ = true;
            if (!rx_in_frame_) continue;  // no flags around it: not a frame
            if (f & octet_flag::eof) rx_in_frame_ = false;
        }
        if (rx_entries_.size() >= kRxLimit) {
            ++rx_dropped_;
            continue;
        }
        std::uint8_t end = 0;
        if (f & octet_flag::eof) end = (checks_crc && (f & octet_flag::bad)) ? 0x40 : 0x80;
        rx_entries_.push_back(RxEntry{value, (f & octet_flag::sof) != 0, end, false});
    }
    present_receive();
}

// One bit into the start-stop receiver: a start bit (space), eight data bits
// least significant first, a stop bit. A character whose stop bit is a space
// (a framing error, or a break) is still delivered, and the receiver waits for
// a mark before it looks for the next start bit.
void DspCard::receive_bit(int bit) {
    if (rx_bits_ < 0) {
        if (rx_need_mark_) rx_need_mark_ = bit == 0;
        else if (bit == 0) rx_bits_ = 0;
        return;
    }
    if (rx_bits_ < 8) {
        rx_char_ = static_cast<std::uint8_t>((rx_char_ >> 1) | (bit << 7));
        ++rx_bits_;
        return;
    }
    rx_bits_ = -1;
    rx_need_mark_ = bit == 0;
    if (rx_entries_.size() >= kRxLimit) {
        ++rx_dropped_;
        return;
    }
    rx_entries_.push_back(RxEntry{rx_char_, false, 0, false});
}

}  // namespace sim
