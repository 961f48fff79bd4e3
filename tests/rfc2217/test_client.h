// The client side of Telnet and RFC 2217, written for the tests from the
// RFCs alone: it builds what a client sends and splits what the server
// sends into data, option commands and subnegotiations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/tarnsim/rfc2217.h"

namespace rfc2217test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& text);
Bytes operator+(Bytes a, const Bytes& b);

// IAC verb option.
Bytes option(std::uint8_t verb, std::uint8_t option);
// IAC SB COM-PORT-OPTION command value IAC SE, with IAC in the value doubled.
Bytes com(std::uint8_t command, const Bytes& value = {});
// The client's half of a session: agrees to all the server offered.
Bytes agree_all();

struct Event {
    enum Kind { data, verb, sub } kind;
    std::uint8_t code = 0;    // the verb (WILL...), or the subnegotiation's option
    std::uint8_t option = 0;  // for verbs
    Bytes bytes;              // data, or the subnegotiation's payload after the option
    bool operator==(const Event&) const = default;
};
std::string to_string(const Event& e);
std::string to_string(const std::vector<Event>& events);

Event verb(std::uint8_t verb, std::uint8_t option);
// A server reply: IAC SB COM-PORT-OPTION command value IAC SE.
Event reply(std::uint8_t command, const Bytes& value);
Event data(const Bytes& bytes);

// Splits a byte stream from the server; data runs are merged. Bytes of an
// unfinished sequence at the end stay in the parser for the next call.
class Parser {
public:
    std::vector<Event> parse(const Bytes& stream);

private:
    enum class State { data, iac, option, sb, sb_iac } state_ = State::data;
    std::uint8_t verb_ = 0;
    Bytes sb_;
};

}  // namespace rfc2217test
