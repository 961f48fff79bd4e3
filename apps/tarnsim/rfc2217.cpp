/*
 * Runs the server side of a telnet session that carries a serial port, as RFC 2217 describes,
 * leaving the socket to its caller. Bytes from the client pass through a state machine that
 * separates plain data, queued for the port, from commands, which change the port or the option
 * states and queue their answers. Port data, modem changes and line events go the other way into
 * one client queue, so they keep their order among the replies. start() must come first, since it
 * resets the session and opens the negotiation. Callers ask for room before they hand over data,
 * because full queues drop bytes.
 */
#include "apps/tarnsim/rfc2217.h"

#include <algorithm>
#include <array>

namespace tarnsim::rfc2217 {

// The switch has no default, so a compiler can warn of an enumerator left out; "?" answers for a
// number outside the enumeration.
const char* to_string(Parity p) {
    switch (p) {
    case Parity::none: return "none";
    case Parity::odd: return "odd";
    case Parity::even: return "even";
    case Parity::mark: return "mark";
    case Parity::space: return "space";
    }
    return "?";
}

const char* to_string(StopBits s) {
    switch (s) {
    case StopBits::one: return "1";
    case StopBits::two: return "2";
    case StopBits::one_and_half: return "1.5";
    }
    return "?";
}

const char* to_string(OutboundFlow f) {
    switch (f) {
    case OutboundFlow::none: return "none";
    case OutboundFlow::xon_xoff: return "xon/xoff";
    case OutboundFlow::cts: return "cts";
    case OutboundFlow::dcd: return "dcd";
    case OutboundFlow::dsr: return "dsr";
    }
    return "?";
}

const char* to_string(InboundFlow f) {
    switch (f) {
    case InboundFlow::none: return "none";
    case InboundFlow::xon_xoff: return "xon/xoff";
    case InboundFlow::rts: return "rts";
    case InboundFlow::dtr: return "dtr";
    }
    return "?";
}

// A byte pushed to a full queue is dropped without a sign, so a caller that must not lose it
// checks room() first.
void ByteQueue::push(std::uint8_t byte) {
    if (room() == 0) return;
    bytes_.push_back(byte);
}

// Consumed bytes are only skipped by head_ until there are at least 4096 of them and they make up
// half the storage or more. With head_ at 4096, a storage of 8192 is compacted and one of 10000 is
// not. A compaction thus never moves more bytes than were consumed since the last one. A count
// above size() just empties the queue.
void ByteQueue::consume(std::size_t count) {
    head_ += std::min(count, size());
    if (head_ == bytes_.size()) {
        clear();
    } else if (head_ >= 4096 && head_ * 2 >= bytes_.size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

namespace {

constexpr std::uint8_t CR = 0x0D;

// cts is the hardware choice in this direction, as rts is in inbound_code().
std::uint8_t outbound_code(OutboundFlow f) {
    switch (f) {
    case OutboundFlow::none: return CONTROL_FLOW_NONE;
    case OutboundFlow::xon_xoff: return CONTROL_FLOW_XON_XOFF;
    case OutboundFlow::cts: return CONTROL_FLOW_HARDWARE;
    case OutboundFlow::dcd: return CONTROL_FLOW_DCD;
    case OutboundFlow::dsr: return CONTROL_FLOW_DSR;
    }
    return CONTROL_FLOW_NONE;
}

std::uint8_t inbound_code(InboundFlow f) {
    switch (f) {
    case InboundFlow::none: return CONTROL_INBOUND_NONE;
    case InboundFlow::xon_xoff: return CONTROL_INBOUND_XON_XOFF;
    case InboundFlow::rts: return CONTROL_INBOUND_HARDWARE;
    case InboundFlow::dtr: return CONTROL_INBOUND_DTR;
    }
    return CONTROL_INBOUND_NONE;
}

}  // namespace

// The client queue holds at least two reserves: data_room() keeps one back for replies, so a
// smaller queue could leave no room for data at all. With exactly two, an empty queue takes half a
// reserve of data.
Engine::Engine(ComPort& port, std::string signature, std::size_t client_buffer, std::size_t port_buffer)
    : port_(port),
      signature_(std::move(signature)),
      to_client_(std::max(client_buffer, 2 * kReplyReserve)),
      to_port_(port_buffer) {}

// Also serves for a new client on the same engine: queued bytes, a half-read command and the old
// option states all go. The queues are emptied before the offers are written, or the offers would
// be lost with them.
void Engine::start() {
    to_client_.clear();
    to_port_.clear();
    parse_ = Parse::data;
    verb_ = 0;
    cr_ = false;
    sb_.clear();
    sb_overflow_ = false;
    binary_ = {};
    sga_ = {};
    com_port_ = {};
    overflowed_ = false;
    suspended_ = false;
    dtr_ = true;
    rts_ = true;
    break_ = false;
    // Taken from the port, so that the first modem_event() is compared with the lines as they
    // stand now.
    lines_ = static_cast<std::uint8_t>(port_.modem_lines() & MODEM_LINES);
    // The client must ask for line-state reports with SET_LINESTATE_MASK, but gets every modem
    // change unless it narrows the mask.
    linestate_mask_ = 0;
    modemstate_mask_ = 0xFF;
    client_signature_.clear();

    // Both directions binary, no go-aheads, and the COM port offered; the
    // client's answers complete the negotiation.
    for (std::uint8_t option : {OPT_BINARY, OPT_SGA}) {
        OptionState* s = option_state(option);
        // want_yes marks the offer as ours, so negotiate() takes the client's WILL or DO as the
        // answer to it and sends nothing back.
        s->us = Q::want_yes;
        send_command(WILL, option);
        s->him = Q::want_yes;
        send_command(DO, option);
    }
    com_port_.him = Q::want_yes;
    send_command(DO, OPT_COM_PORT);
}

// One direction is enough, so a client that sends DO for the COM port is served as well as one
// that answers our DO with WILL.
bool Engine::com_port_enabled() const { return com_port_.us == Q::yes || com_port_.him == Q::yes; }
bool Engine::binary_to_client() const { return binary_.us == Q::yes; }
bool Engine::binary_from_client() const { return binary_.him == Q::yes; }

// ---- output ----------------------------------------------------------------

bool Engine::put(std::span<const std::uint8_t> bytes) {
    // All or nothing: a command cut short would make the client misread the bytes after it. A
    // refusal is remembered in overflowed_, which start() clears.
    if (bytes.size() > to_client_.room()) {
        overflowed_ = true;
        return false;
    }
    for (std::uint8_t b : bytes) to_client_.push(b);
    return true;
}

void Engine::send_command(std::uint8_t verb, std::uint8_t option) {
    const std::array<std::uint8_t, 3> bytes{IAC, verb, option};
    // The result is not used here or in send_reply(); overflowed_ carries the failure.
    put(bytes);
}

void Engine::send_reply(std::uint8_t command, std::span<const std::uint8_t> value) {
    // IAC SB COM-PORT-OPTION command value... IAC SE, IAC in the value doubled.
    std::vector<std::uint8_t> bytes{IAC, SB, OPT_COM_PORT, command};
    // A single 255 in the value would be read as the start of a command or of the closing IAC SE.
    // The value 01 FF therefore goes out as 01 FF FF.
    for (std::uint8_t b : value) {
        bytes.push_back(b);
        if (b == IAC) bytes.push_back(IAC);
    }
    bytes.push_back(IAC);
    bytes.push_back(SE);
    put(bytes);
}

void Engine::send_reply(std::uint8_t command, std::uint8_t value) {
    send_reply(command, std::span<const std::uint8_t>(&value, 1));
}

// How many data bytes send_data() may be given now. With the reserve plus 100 places free the
// answer is 50, since all 50 might double. A suspended client gets 0 here, yet replies and
// notifications still go out.
std::size_t Engine::data_room() const {
    if (suspended_ || to_client_.room() <= kReplyReserve) return 0;
    // Each byte may go out as two (IAC IAC, or CR NUL in NVT mode).
    return (to_client_.room() - kReplyReserve) / 2;
}

void Engine::send_data(std::span<const std::uint8_t> bytes) {
    const bool binary = binary_to_client();
    for (std::uint8_t b : bytes) {
        // Two places are asked for even when the byte needs one, so a doubled byte is never cut in
        // half. A caller that stays within data_room() does not reach this.
        if (to_client_.room() < 2) {
            overflowed_ = true;
            return;
        }
        to_client_.push(b);
        if (b == IAC) to_client_.push(IAC);
        else if (b == CR && !binary) to_client_.push(0);
    }
}

// ---- input -----------------------------------------------------------------

void Engine::receive(std::span<const std::uint8_t> bytes) {
    // The parser's state is kept in members, so a command, a subnegotiation or a CR NUL pair split
    // between two calls continues where it stopped.
    for (std::uint8_t b : bytes) parse(b);
}

void Engine::deliver(std::uint8_t byte) {
    // In NVT mode a CR is sent as CR NUL: the NUL is not data.
    const bool nvt = !binary_from_client();
    // In NVT mode 41 0D 00 42 is delivered as 41 0D 42; in binary mode all four bytes pass. cr_ is
    // set anew on each byte, so a second NUL after the CR is data again.
    const bool stuffing = nvt && cr_ && byte == 0;
    cr_ = nvt && byte == CR;
    if (stuffing) return;
    if (to_port_.room() == 0) return;  // the caller gave more than port_room()
    to_port_.push(byte);
}

void Engine::parse(std::uint8_t byte) {
    switch (parse_) {
    case Parse::data:
        if (byte == IAC) parse_ = Parse::iac;
        else deliver(byte);
        return;
    case Parse::iac:
        command(byte);
        return;
    case Parse::option:
        // The command is complete with this byte, so the next one is data whatever negotiate()
        // decides.
        parse_ = Parse::data;
        negotiate(verb_, byte);
        return;
    case Parse::sb_option:
        sb_option_ = byte;
        sb_.clear();
        sb_overflow_ = false;
        parse_ = Parse::sb;
        return;
    case Parse::sb:
        if (byte == IAC) {
            parse_ = Parse::sb_iac;
        } else if (sb_.size() < kSubnegotiationLimit) {
            sb_.push_back(byte);
        } else {
            // Bytes past the limit are dropped, but the state stays until IAC SE; otherwise the
            // rest of a long subnegotiation would reach the port as data. At the SE the whole of
            // it is ignored.
            sb_overflow_ = true;
        }
        return;
    case Parse::sb_iac:
        if (byte == SE) {
            parse_ = Parse::data;
            if (!sb_overflow_) subnegotiation();
        } else if (byte == IAC) {
            // A doubled IAC stands for one byte of 255 and counts once against the limit.
            parse_ = Parse::sb;
            if (sb_.size() < kSubnegotiationLimit) sb_.push_back(IAC);
            else sb_overflow_ = true;
        } else {
            // A command inside a subnegotiation ends it unfinished: the
            // subnegotiation is dropped and the command is obeyed.
            sb_.clear();
            command(byte);
        }
        return;
    }
}

// The byte after an IAC outside a subnegotiation.
void Engine::command(std::uint8_t byte) {
    // Data comes next unless the byte is a negotiation verb or SB. Setting it here also leaves the
    // subnegotiation when parse() calls from Parse::sb_iac.
    parse_ = Parse::data;
    switch (byte) {
    case IAC:
        deliver(IAC);
        return;
    case WILL:
    case WONT:
    case DO:
    case DONT:
        verb_ = byte;
        parse_ = Parse::option;
        return;
    case SB:
        parse_ = Parse::sb_option;
        return;
    default:
        // NOP, go-ahead, data mark, break, interrupt and the other NVT
        // functions mean nothing to a COM port; SE outside a
        // subnegotiation is ignored.
        return;
    }
}

Engine::OptionState* Engine::option_state(std::uint8_t option) {
    switch (option) {
    case OPT_BINARY: return &binary_;
    case OPT_SGA: return &sga_;
    case OPT_COM_PORT: return &com_port_;
    default: return nullptr;
    }
}

// RFC 1143's negotiation without the queue: every option we know we accept,
// every other option we refuse, and nothing is answered twice.
void Engine::negotiate(std::uint8_t verb, std::uint8_t option) {
    // Noted before any state changes, so the last lines can tell when the COM port option goes on
    // or off as a whole. When the second direction is agreed later, no further notification is
    // sent.
    const bool was_com_port = com_port_enabled();
    OptionState* s = option_state(option);
    const bool enable = verb == WILL || verb == DO;
    const bool his = verb == WILL || verb == WONT;
    if (s == nullptr) {
        // WONT and DONT for an unknown option get no answer: it is off already, and a reply to
        // each refusal could go back and forth without end.
        if (verb == WILL) send_command(DONT, option);
        else if (verb == DO) send_command(WONT, option);
        return;
    }
    // WILL and WONT speak of the client's side, DO and DONT of ours, and each side has its own
    // state. A DO that finds us at no turns it to yes and sends WILL; one that finds want_yes only
    // turns it to yes, since our WILL has already gone out.
    Q& q = his ? s->him : s->us;
    const std::uint8_t agree = his ? DO : WILL;
    const std::uint8_t refuse = his ? DONT : WONT;
    if (enable) {
        switch (q) {
        case Q::no:
            q = Q::yes;
            send_command(agree, option);
            break;
        case Q::yes: break;
        case Q::want_no: q = Q::no; break;  // our refusal answered by an offer
        case Q::want_yes: q = Q::yes; break;
        }
    } else {
        switch (q) {
        case Q::no: break;
        case Q::yes:
            q = Q::no;
            send_command(refuse, option);
            break;
        // A refusal of our own offer settles the matter without an answer.
        case Q::want_no:
        case Q::want_yes: q = Q::no; break;
        }
    }
    // Comes after the agreeing command is queued, so the client reads the agreement before the
    // first notification.
    if (!was_com_port && com_port_enabled()) enter_com_port();
    // With the option off, subnegotiation() would ignore a FLOWCONTROL_RESUME, and a suspension
    // left standing would hold data_room() at 0.
    if (was_com_port && !com_port_enabled()) suspended_ = false;
}

// The COM port has just been agreed on: the client learns the modem lines
// at once (with the default mask, all of them).
void Engine::enter_com_port() {
    send_reply(NOTIFY_MODEMSTATE + SERVER_OFFSET, static_cast<std::uint8_t>(lines_ & modemstate_mask_));
}

void Engine::subnegotiation() {
    // Drops subnegotiations of other options, those that come before the COM port is agreed on,
    // and empty ones, for which sb_[0] would not exist.
    if (sb_option_ != OPT_COM_PORT || !com_port_enabled() || sb_.empty()) return;
    com_port_command(sb_[0], std::span<const std::uint8_t>(sb_).subspan(1));
}

void Engine::com_port_command(std::uint8_t command, std::span<const std::uint8_t> value) {
    // An answer carries the client's command code raised by the server offset, which tells the two
    // directions apart.
    const std::uint8_t reply = static_cast<std::uint8_t>(command + SERVER_OFFSET);
    switch (command) {
    case SIGNATURE:
        // An empty value asks for our signature; any other is the client's own, which is kept and
        // not answered.
        if (value.empty()) {
            send_reply(reply, std::span<const std::uint8_t>(
                                  reinterpret_cast<const std::uint8_t*>(signature_.data()), signature_.size()));
        } else {
            client_signature_.assign(value.begin(), value.end());
        }
        return;
    case SET_BAUDRATE: {
        if (value.size() < 4) return;
        // The rate comes with its high byte first: 00 00 25 80 gives 0x2580, which is 9600. Zero
        // asks for the rate and changes nothing.
        const std::uint32_t baud = static_cast<std::uint32_t>(value[0]) << 24 |
                                   static_cast<std::uint32_t>(value[1]) << 16 |
                                   static_cast<std::uint32_t>(value[2]) << 8 | value[3];
        if (baud != 0) {
            PortSettings s = port_.settings();
            s.baud_rate = baud;
            port_.set_settings(s);
        }
        // Read back from the port instead of echoed, so that a client whose rate was not taken
        // learns the one in force.
        const std::uint32_t now = port_.settings().baud_rate;
        const std::array<std::uint8_t, 4> bytes{
            static_cast<std::uint8_t>(now >> 24), static_cast<std::uint8_t>(now >> 16),
            static_cast<std::uint8_t>(now >> 8), static_cast<std::uint8_t>(now)};
        send_reply(reply, bytes);
        return;
    }
    case SET_DATASIZE:
    case SET_PARITY:
    case SET_STOPSIZE: {
        if (value.empty()) return;
        const std::uint8_t v = value[0];
        // The settings are read whole, changed in one field and written back, which keeps the
        // other fields. The casts need the values of Parity and StopBits to equal the protocol's
        // codes, both here and in the reply.
        PortSettings s = port_.settings();
        bool valid = false;
        if (command == SET_DATASIZE && v >= 5 && v <= 8) {
            s.data_bits = v;
            valid = true;
        } else if (command == SET_PARITY && v >= 1 && v <= 5) {
            s.parity = static_cast<Parity>(v);
            valid = true;
        } else if (command == SET_STOPSIZE && v >= 1 && v <= 3) {
            s.stop_bits = static_cast<StopBits>(v);
            valid = true;
        }
        // 0 asks; a value out of range changes nothing and is answered with
        // what the port has.
        if (valid) port_.set_settings(s);
        s = port_.settings();
        send_reply(reply, command == SET_DATASIZE ? s.data_bits
                          : command == SET_PARITY ? static_cast<std::uint8_t>(s.parity)
                                                  : static_cast<std::uint8_t>(s.stop_bits));
        return;
    }
    case SET_CONTROL: {
        if (value.empty()) return;
        bool answer = false;
        const std::uint8_t state = control(value[0], &answer);
        if (answer) send_reply(reply, state);
        return;
    }
    case NOTIFY_LINESTATE:
        // The line state is made of events, reported as they come; there is
        // no standing state to answer a poll with.
        return;
    case NOTIFY_MODEMSTATE:
        // A poll is answered with the lines as last stored and no delta bits, since deltas are not
        // kept after modem_event() returns.
        send_reply(reply, static_cast<std::uint8_t>(lines_ & modemstate_mask_));
        return;
    case FLOWCONTROL_SUSPEND:
        // Holds back port data only, through data_room().
        suspended_ = true;
        return;
    case FLOWCONTROL_RESUME:
        suspended_ = false;
        return;
    case SET_LINESTATE_MASK:
        if (value.empty()) return;
        linestate_mask_ = value[0];
        send_reply(reply, linestate_mask_);
        return;
    case SET_MODEMSTATE_MASK:
        if (value.empty()) return;
        modemstate_mask_ = value[0];
        send_reply(reply, modemstate_mask_);
        return;
    case PURGE_DATA: {
        // The range check leaves receive, transmit and both, and "both" has the bits of the other
        // two, so the two tests below sort out all three.
        if (value.empty() || value[0] < PURGE_RECEIVE || value[0] > PURGE_BOTH) return;
        const bool receive = value[0] & PURGE_RECEIVE;
        const bool transmit = value[0] & PURGE_TRANSMIT;
        // to_port_ holds bytes the port has not taken yet, so a transmit purge must empty it as
        // well as the port's own buffer. to_client_ is left as it is, because commands and replies
        // stand among its data.
        if (transmit) to_port_.clear();
        port_.purge(receive, transmit);
        send_reply(reply, value[0]);
        return;
    }
    default:
        // Unknown commands (and server commands sent back to us) are ignored.
        return;
    }
}

// SET-CONTROL: obeys the value and returns the state to answer with; no
// answer for values the protocol does not define.
std::uint8_t Engine::control(std::uint8_t value, bool* answer) {
    *answer = true;
    PortSettings s = port_.settings();
    switch (value) {
    case CONTROL_OUTBOUND_QUERY: return outbound_code(s.outbound);
    case CONTROL_FLOW_NONE:
    case CONTROL_FLOW_XON_XOFF:
    case CONTROL_FLOW_HARDWARE: {
        // These set both directions.
        static constexpr OutboundFlow out[] = {OutboundFlow::none, OutboundFlow::xon_xoff, OutboundFlow::cts};
        static constexpr InboundFlow in[] = {InboundFlow::none, InboundFlow::xon_xoff, InboundFlow::rts};
        // The index needs the three codes to follow one another in the order of the tables:
        // CONTROL_FLOW_HARDWARE gives 2, which selects cts and rts.
        s.outbound = out[value - CONTROL_FLOW_NONE];
        s.inbound = in[value - CONTROL_FLOW_NONE];
        port_.set_settings(s);
        return outbound_code(port_.settings().outbound);
    }
    case CONTROL_FLOW_DCD:
    case CONTROL_FLOW_DSR:
        // These two concern the outbound direction alone, so the inbound setting stays as it was.
        s.outbound = value == CONTROL_FLOW_DCD ? OutboundFlow::dcd : OutboundFlow::dsr;
        port_.set_settings(s);
        return outbound_code(port_.settings().outbound);
    case CONTROL_INBOUND_QUERY: return inbound_code(s.inbound);
    case CONTROL_INBOUND_NONE:
    case CONTROL_INBOUND_XON_XOFF:
    case CONTROL_INBOUND_HARDWARE:
    case CONTROL_INBOUND_DTR:
        s.inbound = value == CONTROL_INBOUND_NONE       ? InboundFlow::none
                    : value == CONTROL_INBOUND_XON_XOFF ? InboundFlow::xon_xoff
                    : value == CONTROL_INBOUND_HARDWARE ? InboundFlow::rts
                                                        : InboundFlow::dtr;
        port_.set_settings(s);
        return inbound_code(port_.settings().inbound);
    case CONTROL_BREAK_ON:
    case CONTROL_BREAK_OFF:
        // break_ follows only a request the port accepts. A refused one falls through to the query
        // and is answered with the unchanged state; DTR and RTS below work the same way.
        if (port_.set_break(value == CONTROL_BREAK_ON)) break_ = value == CONTROL_BREAK_ON;
        [[fallthrough]];
    case CONTROL_BREAK_QUERY: return break_ ? CONTROL_BREAK_ON : CONTROL_BREAK_OFF;
    case CONTROL_DTR_ON:
    case CONTROL_DTR_OFF:
        if (port_.set_dtr(value == CONTROL_DTR_ON)) dtr_ = value == CONTROL_DTR_ON;
        [[fallthrough]];
    case CONTROL_DTR_QUERY: return dtr_ ? CONTROL_DTR_ON : CONTROL_DTR_OFF;
    case CONTROL_RTS_ON:
    case CONTROL_RTS_OFF:
        if (port_.set_rts(value == CONTROL_RTS_ON)) rts_ = value == CONTROL_RTS_ON;
        [[fallthrough]];
    case CONTROL_RTS_QUERY: return rts_ ? CONTROL_RTS_ON : CONTROL_RTS_OFF;
    default:
        *answer = false;
        return 0;
    }
}

// ---- COM port events --------------------------------------------------------

void Engine::modem_event(std::uint8_t lines, std::uint8_t deltas) {
    lines &= MODEM_LINES;
    // Changes found by comparison are added to the deltas the caller passes. A line that dropped
    // and came back between two events compares as equal, and only the caller's delta makes it
    // known.
    const std::uint8_t changed = lines ^ lines_;
    std::uint8_t d = deltas & MODEM_DELTAS;
    if (changed & MODEM_CD) d |= MODEM_DELTA_CD;
    if (changed & MODEM_DSR) d |= MODEM_DELTA_DSR;
    if (changed & MODEM_CTS) d |= MODEM_DELTA_CTS;
    // The ring delta marks only the end of a ring; its start shows as a change of MODEM_RI itself.
    if ((lines_ & MODEM_RI) && !(lines & MODEM_RI)) d |= MODEM_RI_TRAILING_EDGE;
    // Stored even while the option is off, so that enter_com_port() and later polls report the
    // current lines.
    lines_ = lines;
    if (!com_port_enabled()) return;
    // Sent when a bit the mask selects changed: a line's state or its delta.
    if (((changed | d) & modemstate_mask_) == 0) return;
    // If only the carrier is lost while DSR and CTS are on, a full mask sends MODEM_DSR, MODEM_CTS
    // and MODEM_DELTA_CD. With a mask of MODEM_CTS alone the test above has already returned,
    // since neither the carrier nor its delta is selected.
    send_reply(NOTIFY_MODEMSTATE + SERVER_OFFSET, static_cast<std::uint8_t>((lines | d) & modemstate_mask_));
}

void Engine::line_event(std::uint8_t state) {
    if (!com_port_enabled()) return;
    // The mask is 0 until the client sets it, so no line event is sent before that. An event it
    // does not select is not kept for later.
    const std::uint8_t masked = state & linestate_mask_;
    if (masked == 0) return;
    send_reply(NOTIFY_LINESTATE + SERVER_OFFSET, masked);
}

}  // namespace tarnsim::rfc2217
