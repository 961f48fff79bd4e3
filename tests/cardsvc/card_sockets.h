// The PC Card sockets of the Card Services tests: CardBus bridges of the
// simulated machine wired to the PC Card manager stand-in, and cards built
// from CIS tuples and PCI identifiers put into them and pulled out (the
// manager hears of it at its next status change).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/cardbus.h"
#include "sim/cardbus_modem.h"

namespace cardsvc_test {

struct CardSpec {
    std::vector<sim::CisTuple> tuples;
    std::uint32_t id = 0x0104115D;         // device << 16 | vendor
    std::uint32_t subsystem = 0x0450115D;  // subsystem << 16 | its vendor
};

// The maker's card: configuration registers at 0x107 (base 0x100), the
// configuration-table entry given (by default index 1, 3.0 V, base
// register 1).
CardSpec our_card(std::vector<std::uint8_t> cftable = {0x41, 0x09, 0x01, 0x35, 0x02});

class Sockets {
public:
    ~Sockets();
    // Installs the manager with n sockets, each an empty bridge.
    void install(int n);
    // Puts the card into the socket (pulling the one there first); the
    // manager hears of it at once unless told not to (its next status
    // change then finds it).
    void insert(int socket, const CardSpec& card, bool announce = true);
    void remove(int socket);
    sim::CardBusBridge& bridge(int socket) { return *bridges_.at(socket); }

private:
    void clear();

    std::vector<std::unique_ptr<sim::CardBusBridge>> bridges_;
    std::vector<std::unique_ptr<sim::CardBusCard>> cards_;
};

}  // namespace cardsvc_test
