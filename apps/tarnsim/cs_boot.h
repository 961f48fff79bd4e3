// The simulated NT 4.0 machine with card services under one modem: a
// CardBus bridge whose socket holds the maker's modem card, the PC Card
// manager (the system's card services, "CardS") running the socket, and the
// modem driver tarncs, which takes the card through Card Services and serves
// its COM port. The card can be pulled from its socket and put back while
// the machine runs: the manager sees the socket change and tells the driver.
#pragma once

#include <string>

#include "apps/tarnsim/nt_boot.h"

namespace tarnsim {

class CsBoot : public NtBoot {
public:
    CsBoot();

    // Pulls the card from its socket or puts it back; the manager's status
    // change follows at once. false with a reason when nothing changed.
    bool remove_card(std::string* reason);
    bool insert_card(std::string* reason);
};

}  // namespace tarnsim
