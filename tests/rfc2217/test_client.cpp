/*
 * Builds the byte sequences a Telnet client sends and turns the server's stream back into events
 * that tests can compare. The builders return plain byte strings, joined with + into one send. The
 * parser's output and the expected events made by verb, reply and data have the same form, with
 * IAC doubling already undone, so == is enough. The to_string functions print events in hex for
 * failure messages.
 */
#include "tests/rfc2217/test_client.h"

#include <cstdio>

namespace rfc2217test {

using namespace tarnsim::rfc2217;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes option(std::uint8_t verb, std::uint8_t option) { return {IAC, verb, option}; }

Bytes com(std::uint8_t command, const Bytes& value) {
    Bytes out{IAC, SB, OPT_COM_PORT, command};
    // A value byte of 255 would otherwise read as the start of IAC SE: a value of 7, 255 goes out
    // as 7, 255, 255.
    for (std::uint8_t b : value) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

Bytes agree_all() {
    return option(WILL, OPT_BINARY) + option(DO, OPT_BINARY) + option(WILL, OPT_SGA) + option(DO, OPT_SGA) +
           option(WILL, OPT_COM_PORT);
}

Event verb(std::uint8_t v, std::uint8_t o) { return Event{Event::verb, v, o, {}}; }

Event reply(std::uint8_t command, const Bytes& value) {
    // The command leads the payload, as the parser delivers it; the option is held in code.
    return Event{Event::sub, OPT_COM_PORT, 0, Bytes{command} + value};
}

Event data(const Bytes& b) { return Event{Event::data, 0, 0, b}; }

std::string to_string(const Event& e) {
    std::string out;
    char buf[8];
    switch (e.kind) {
    case Event::data: out = "data"; break;
    case Event::verb:
        out = e.code == WILL ? "WILL" : e.code == WONT ? "WONT" : e.code == DO ? "DO" : "DONT";
        std::snprintf(buf, sizeof buf, " %u", e.option);
        return out + buf;
    case Event::sub:
        std::snprintf(buf, sizeof buf, "SB %u", e.code);
        out = buf;
        break;
    }
    for (std::uint8_t b : e.bytes) {
        std::snprintf(buf, sizeof buf, " %02X", b);
        out += buf;
    }
    return out;
}

std::string to_string(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) out += "[" + to_string(e) + "] ";
    return out;
}

std::vector<Event> Parser::parse(const Bytes& stream) {
    std::vector<Event> out;
    auto put_data = [&](std::uint8_t b) {
        // Runs merge within one call; data continuing in the next call starts a new event.
        if (out.empty() || out.back().kind != Event::data) out.push_back(data({}));
        out.back().bytes.push_back(b);
    };
    for (std::uint8_t b : stream) {
        switch (state_) {
        case State::data:
            if (b == IAC) state_ = State::iac;
            else put_data(b);
            break;
        case State::iac:
            // Set first, so that a two-byte command matched by no branch below is skipped and data
            // goes on.
            state_ = State::data;
            if (b == IAC) {
                put_data(b);
            } else if (b >= WILL) {
                verb_ = b;
                state_ = State::option;
            } else if (b == SB) {
                sb_.clear();
                state_ = State::sb;
            }
            break;
        case State::option:
            out.push_back(verb(verb_, b));
            state_ = State::data;
            break;
        case State::sb:
            if (b == IAC) state_ = State::sb_iac;
            else sb_.push_back(b);
            break;
        case State::sb_iac:
            if (b == IAC) {
                sb_.push_back(b);
                state_ = State::sb;
            } else {
                // SE ends it; the server never sends anything else here.
                Event e{Event::sub, sb_.empty() ? std::uint8_t{0} : sb_[0], 0, {}};
                // The first byte is the option, already in code; the rest is the payload.
                if (!sb_.empty()) e.bytes.assign(sb_.begin() + 1, sb_.end());
                out.push_back(e);
                state_ = State::data;
            }
            break;
        }
    }
    return out;
}

}  // namespace rfc2217test
