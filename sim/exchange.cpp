/*
 * Connects the simulated telephone lines: it takes hook and dialling messages from each line's
 * link, moves calls through their states, and relays call traffic between the two ends. One poll
 * first empties the links, which may change states and start tones or ringing, and then advances
 * digit time-outs and cadences by the clock. The two lines of a call refer to each other by index
 * into lines_, so both sides are set and cleared together. Faults are settings on a line: some
 * alter the next call set-up, others damage the data that line sends.
 */
#include "sim/exchange.h"

#include <limits>

#include "sim/clock.h"

namespace sim {

// Durations are in milliseconds, sound and silence by turns, beginning with sound: {400, 200, 400,
// 2000} sounds twice and then pauses for two seconds. The list repeats from its start, so it needs
// an even number of entries to keep alternating.
const CountryTones kNorthAmerica{"North America", {2000, 4000}, {2000, 4000}, {500, 500}};
const CountryTones kUnitedKingdom{"United Kingdom", {400, 200, 400, 2000}, {400, 200, 400, 2000}, {375, 375}};
const CountryTones kGermany{"Germany", {1000, 4000}, {1000, 4000}, {480, 480}};
const CountryTones kJapan{"Japan", {1000, 2000}, {1000, 2000}, {500, 500}};

namespace {

// An empty cadence has no segment to end, so start gives it a change time that is never reached
// and the tone stays on.
const Cadence kSteady{};

// The clock counts tenths of a millisecond, hence the division by 10.
std::uint64_t now_ms() { return sim::clock_ticks() / 10; }

}  // namespace

// Returns the line's index, which stays its identity in calls. Only the address of tones is kept,
// so the object passed must outlive the exchange.
int Exchange::add_line(std::string number, std::unique_ptr<LineLink> link, const CountryTones& tones) {
    Line l;
    l.number = std::move(number);
    l.link = std::move(link);
    l.tones = &tones;
    l.cid_name = "LINE " + l.number;
    lines_.push_back(std::move(l));
    return static_cast<int>(lines_.size()) - 1;
}

// Exact match only; with duplicate numbers the line added first is found. -1 means no such line.
int Exchange::find(const std::string& number) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].number == number) return static_cast<int>(i);
    }
    return -1;
}

// An unknown number yields one shared spare line outside lines_, so the fault setters need no
// check: what they write there reaches no real call.
Exchange::Line& Exchange::line(const std::string& number) {
    static Line none{};
    int i = find(number);
    return i < 0 ? none : lines_[static_cast<std::size_t>(i)];
}

Exchange::State Exchange::state(const std::string& number) const {
    int i = find(number);
    return i < 0 ? State::idle : lines_[static_cast<std::size_t>(i)].state;
}

// The digits stay after hanging up and are cleared at the next off-hook, so the last number
// dialled can still be read once the call is over.
std::string Exchange::dialled(const std::string& number) const {
    int i = find(number);
    return i < 0 ? std::string() : lines_[static_cast<std::size_t>(i)].digits;
}

std::string Exchange::peer(const std::string& number) const {
    int i = find(number);
    if (i < 0) return {};
    int p = lines_[static_cast<std::size_t>(i)].peer;
    return p < 0 ? std::string() : lines_[static_cast<std::size_t>(p)].number;
}

// ------------------------------------------------------------------ polling

void Exchange::poll() {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        int index = static_cast<int>(i);
        LineMessage m;
        while (lines_[i].link && lines_[i].link->receive(&m)) take(index, m);
        // A card that went away leaves its line on hook.
        if (lines_[i].link && lines_[i].link->closed()) on_hook(index);
    }
    // The time is read after the messages: a digit taken above is stamped
    // with a later time than one read before them, and the difference would
    // wrap into a digit time-out.
    const std::uint64_t now = now_ms();
    for (Line& l : lines_) {
        if (l.state == State::dialling && now - l.last_digit_ms >= kDigitTimeoutMs) {
            // The index is recovered from the element's address, which relies on lines_ being
            // contiguous.
            to_busy(static_cast<int>(&l - lines_.data()));
        }
        play(l);
    }
}

// True only when no line has a call, a sounding cadence or a caller ID still to send.
bool Exchange::at_rest() const {
    for (const Line& l : lines_) {
        if (l.state != State::idle || l.off_hook || l.ring_player.active() || l.tone_player.active() || l.cid_due_ms != 0)
            return false;
    }
    return true;
}

void Exchange::take(int index, LineMessage& m) {
    Line& l = lines_[static_cast<std::size_t>(index)];
    switch (m.kind) {
    case LineKind::hook:
        if (m.a) off_hook(index);
        else on_hook(index);
        return;
    case LineKind::digit:
        digit(index, static_cast<char>(m.a));
        return;
    case LineKind::answer_tone:
    case LineKind::train:
    case LineKind::connect:
    case LineKind::retrain:
    case LineKind::cleardown:
    case LineKind::data:
    case LineKind::signal:
    case LineKind::fax_carrier:
    case LineKind::voice:
    case LineKind::pcm_offer:
    case LineKind::constellation:
    case LineKind::pcm:
        // Call traffic passes only between two connected ends; after a cut the state is still
        // talking, so the cut flag has to be tested as well.
        if (l.state != State::talking || l.cut || l.peer < 0) return;
        if (m.kind == LineKind::data) {
            // The fault belongs to the sending line, so each direction is damaged independently.
            // When every octet was in a lost frame, no empty message is sent on.
            damage(l.data_fault, m.data);
            if (m.data.empty()) return;
        }
        lines_[static_cast<std::size_t>(l.peer)].link->send(m);
        return;
    default:
        return;  // only the exchange sends the others
    }
}

// ------------------------------------------------------------- call states

void Exchange::off_hook(int index) {
    Line& l = lines_[static_cast<std::size_t>(index)];
    if (l.off_hook) return;
    l.off_hook = true;
    l.digits.clear();
    // Going off hook while ringing answers the call: ringing and ringback stop and both ends enter
    // talking together. Otherwise the line is starting a call of its own.
    if (l.state == State::ringing && l.peer >= 0) {
        Line& caller = lines_[static_cast<std::size_t>(l.peer)];
        stop_ring(l);
        stop_tone(caller);
        l.state = caller.state = State::talking;
        l.cut = caller.cut = false;
        return;
    }
    // In the dead state digits are ignored, since digit accepts them only during dial tone or
    // dialling.
    if (l.no_dial_tone) {
        l.state = State::dead;
        return;
    }
    l.state = State::dial_tone;
    start_tone(l, ToneKind::dial, &kSteady);
}

// What happens to the peer depends on the state of the line hanging up, so that state is read
// before it is reset to idle below.
void Exchange::on_hook(int index) {
    Line& l = lines_[static_cast<std::size_t>(index)];
    if (!l.off_hook) return;
    l.off_hook = false;
    stop_tone(l);
    if (l.peer >= 0) {
        Line& p = lines_[static_cast<std::size_t>(l.peer)];
        if (l.state == State::talking) {
            p.state = State::released;
            p.peer = -1;
            send(p, LineKind::call_down);
            // The line left behind hears busy tone until it hangs up.
            start_tone(p, ToneKind::busy, &p.tones->busy);
        } else if (l.state == State::ringback) {
            // The caller gave up before an answer: the called line never went off hook, so it
            // returns straight to idle.
            stop_ring(p);
            p.state = State::idle;
            p.peer = -1;
        }
    }
    l.state = State::idle;
    l.peer = -1;
    l.cut = false;
    // The next call begins outside any frame. Fault counts not yet used up, such as frames still
    // to lose, remain and apply to that call.
    l.data_fault.losing = l.data_fault.in_frame = l.data_fault.damaged = false;
}

void Exchange::digit(int index, char d) {
    Line& l = lines_[static_cast<std::size_t>(index)];
    if (l.state != State::dial_tone && l.state != State::dialling) return;
    if (l.state == State::dial_tone) {
        stop_tone(l);
        l.state = State::dialling;
    }
    l.digits += d;
    // Each digit restarts the time-out, and routing is tried at once without waiting for the
    // number to end.
    l.last_digit_ms = now_ms();
    route(index);
}

void Exchange::route(int index) {
    Line& l = lines_[static_cast<std::size_t>(index)];
    int target = find(l.digits);
    if (target < 0) {
        for (const Line& other : lines_) {
            if (other.number.compare(0, l.digits.size(), l.digits) == 0) return;  // more digits to come
        }
        to_busy(index);
        return;
    }
    Line& called = lines_[static_cast<std::size_t>(target)];
    if (target == index || called.always_busy || called.state != State::idle) {
        to_busy(index);
        return;
    }
    l.state = State::ringback;
    start_tone(l, ToneKind::ringback, &l.tones->ringback);
    // Neither line gets a peer here and the called line stays idle, so it can still place calls of
    // its own, and the caller's hang-up has no ringing to stop.
    if (called.no_answer) return;  // rings back, never rings
    l.peer = target;
    called.peer = index;
    called.state = State::ringing;
    start_ring(called);
}

void Exchange::to_busy(int index) {
    Line& l = lines_[static_cast<std::size_t>(index)];
    l.state = State::busy;
    start_tone(l, ToneKind::busy, &l.tones->busy);
}

// ------------------------------------------------------- tones and ringing

void Exchange::start(Player& p, const Cadence* cadence, std::uint64_t now) {
    p.cadence = cadence;
    p.segment = 0;
    p.on = true;
    p.next_ms = cadence->empty() ? std::numeric_limits<std::uint64_t>::max() : now + (*cadence)[0];
}

// Advances a cadence to now and tells whether sound and silence have changed over since the last
// step. Several segments may pass in one late poll: with {400, 200, 400, 2000} begun at 0, a first
// step at 650 goes through the silence into the second sound and reports no change.
bool Exchange::step(Player& p, std::uint64_t now) {
    if (!p.active()) return false;
    bool was = p.on;
    while (now >= p.next_ms) {
        p.segment = (p.segment + 1) % p.cadence->size();
        p.on = p.segment % 2 == 0;
        std::uint32_t ms = (*p.cadence)[p.segment];
        // Counting from the previous change time, not from now, keeps late polls from stretching
        // the cadence. A zero duration counts as 1 ms so that the loop always ends.
        p.next_ms += ms == 0 ? 1 : ms;
    }
    return p.on != was;
}

void Exchange::start_tone(Line& l, ToneKind kind, const Cadence* cadence) {
    l.tone = kind;
    start(l.tone_player, cadence, now_ms());
    send(l, LineKind::tone, 1, static_cast<std::uint16_t>(kind));
}

void Exchange::stop_tone(Line& l) {
    // In the silent part of a cadence the off message has already gone out, so it is sent only if
    // the tone is sounding.
    if (l.tone_player.active() && l.tone_player.on) send(l, LineKind::tone, 0, 0);
    l.tone_player.cadence = nullptr;
    l.tone = ToneKind::none;
}

void Exchange::start_ring(Line& l) {
    l.cid_sent = false;
    l.cid_due_ms = 0;
    start(l.ring_player, &l.tones->ring, now_ms());
    send(l, LineKind::ring, 1);
}

void Exchange::stop_ring(Line& l) {
    l.cid_due_ms = 0;
    if (l.ring_player.active() && l.ring_player.on) send(l, LineKind::ring, 0);
    l.ring_player.cadence = nullptr;
}

void Exchange::play(Line& l) {
    std::uint64_t now = now_ms();
    if (step(l.tone_player, now)) {
        send(l, LineKind::tone, l.tone_player.on ? 1 : 0, static_cast<std::uint16_t>(l.tone_player.on ? l.tone : ToneKind::none));
    }
    if (step(l.ring_player, now)) {
        send(l, LineKind::ring, l.ring_player.on ? 1 : 0);
        // The end of a ring burst is where caller ID gets its chance, because it belongs in the
        // silence between rings.
        if (!l.ring_player.on) caller_id_after_ring(l, now);
    }
    if (l.cid_due_ms != 0 && now >= l.cid_due_ms) {
        // Cleared before the test, so a caller ID whose moment has passed, because the call was
        // answered or the next ring has begun, is dropped rather than retried. Zero means none is
        // due.
        l.cid_due_ms = 0;
        if (l.state == State::ringing && l.ring_player.active() && !l.ring_player.on) send_caller_id(l);
    }
}

void Exchange::send(Line& l, LineKind kind, std::uint8_t a, std::uint16_t b) {
    if (!l.link) return;
    LineMessage m;
    m.kind = kind;
    m.a = a;
    m.b = b;
    l.link->send(m);
}

// ------------------------------------------------------------------ faults

void Exchange::fault_no_dial_tone(const std::string& number, bool on) { line(number).no_dial_tone = on; }
void Exchange::fault_busy(const std::string& number, bool on) { line(number).always_busy = on; }
void Exchange::fault_no_answer(const std::string& number, bool on) { line(number).no_answer = on; }

// Both ends are told the call is down but stay in talking with cut set, so nothing more is
// relayed. Busy tone comes only when one of them hangs up.
void Exchange::cut_carrier(const std::string& number) {
    Line& l = line(number);
    if (l.state != State::talking || l.peer < 0) return;
    Line& p = lines_[static_cast<std::size_t>(l.peer)];
    l.cut = p.cut = true;
    send(l, LineKind::call_down);
    send(p, LineKind::call_down);
}

void Exchange::retrain(const std::string& number, std::uint8_t max_rate) {
    Line& l = line(number);
    if (l.state != State::talking || l.cut || l.peer < 0) return;
    // Both ends get the rate cap before the named line is told to retrain, so the cap is already
    // sent when the retrain begins.
    send(l, LineKind::line_cap, max_rate);
    send(lines_[static_cast<std::size_t>(l.peer)], LineKind::line_cap, max_rate);
    send(l, LineKind::retrain_now);
}

// Lets skip octets through, then XORs the next count with mask. With skip 2, count 1 and mask
// 0x01, only the third octet changes. Octets of lost frames use up neither count.
void Exchange::corrupt_octets(const std::string& from, std::uint32_t skip, std::uint32_t count, std::uint8_t mask) {
    DataFault& f = line(from).data_fault;
    f.skip = skip;
    f.corrupt = count;
    f.mask = mask;
}

void Exchange::lose_frames(const std::string& from, std::uint32_t count) { line(from).data_fault.lose = count; }

// Each rate is a one-in-N chance, and 0 turns that kind of error off. The seed makes the sequence
// of random draws repeatable.
void Exchange::noise(const std::string& from, std::uint32_t octets_per_error, std::uint32_t frames_per_loss,
                     std::uint32_t seed) {
    DataFault& f = line(from).data_fault;
    f.octets_per_error = octets_per_error;
    f.frames_per_loss = frames_per_loss;
    f.random.seed(seed);
}

Exchange::Damage Exchange::damage_done(const std::string& from) const {
    int i = find(from);
    return i < 0 ? Damage{} : lines_[static_cast<std::size_t>(i)].data_fault.done;
}

void Exchange::fault_clear() {
    for (Line& l : lines_) {
        l.no_dial_tone = l.always_busy = l.no_answer = false;
        // This also zeroes the damage totals, so damage_done must be read first. A cut carrier is
        // not restored.
        l.data_fault = DataFault{};
    }
}

// Octets come in pairs, a value and then its flags. The framing state lives in f because a frame
// may span several messages: a loss or damage begun in one must carry on to the frame's end in a
// later one.
void Exchange::damage(DataFault& f, std::vector<std::uint8_t>& octets) {
    if (f.skip == 0 && f.corrupt == 0 && f.lose == 0 && !f.losing && !f.damaged && !f.noisy()) {
        // Nothing to do but follow the framing.
        for (std::size_t i = 1; i < octets.size(); i += 2) {
            if (octets[i] & octet_flag::sof) f.in_frame = true;
            if (octets[i] & octet_flag::eof) f.in_frame = false;
        }
        return;
    }
    std::vector<std::uint8_t> out;
    out.reserve(octets.size());
    for (std::size_t i = 0; i + 1 < octets.size(); i += 2) {
        std::uint8_t value = octets[i];
        std::uint8_t flags = octets[i + 1];
        if (flags & octet_flag::sof) {
            f.in_frame = true;
            f.damaged = false;
            if (f.lose > 0) {
                --f.lose;
                f.losing = true;
            } else if (f.frames_per_loss != 0 && f.random() % f.frames_per_loss == 0) {
                f.losing = true;
            }
            if (f.losing) ++f.done.frames_lost;
        }
        if (f.losing) {
            // The end octet is dropped with the rest, so a lost frame leaves nothing behind, not
            // even its end flag.
            if (flags & octet_flag::eof) f.losing = f.in_frame = false;
            continue;
        }
        std::uint8_t flip = 0;
        if (f.skip > 0) {
            --f.skip;
        } else if (f.corrupt > 0) {
            --f.corrupt;
            flip = f.mask;
        }
        if (f.octets_per_error != 0 && f.random() % f.octets_per_error == 0) {
            flip = static_cast<std::uint8_t>(flip ^ (1u << (f.random() % 8)));
        }
        if (flip != 0) {
            // Only a real change counts as damage; a zero mask, or a random bit that cancels the
            // mask, leaves flip at 0.
            value ^= flip;
            ++f.done.octets;
            if (f.in_frame) f.damaged = true;
        }
        if (flags & octet_flag::eof) {
            // The receiver learns of the damage at the frame's last octet, as with a failed frame
            // check. Octets changed outside a frame mark none as bad.
            if (f.damaged) flags |= octet_flag::bad;
            f.in_frame = f.damaged = false;
        }
        out.push_back(value);
        out.push_back(flags);
    }
    octets.swap(out);
}

}  // namespace sim
