// The simulated NT 4.0 machine with card services under one modem: a
// CardBus bridge whose socket holds the maker's modem card, the PC Card
// manager (the system's card services) running the socket, and the modem
// driver tarncs, which takes the card through Card Services and serves its
// COM port. The card can be pulled from its socket and put back while the
// machine runs: the manager sees the socket change and tells the driver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "platform/nt/ntio.h"

namespace tarnsim {

class CsBoot {
public:
    CsBoot();
    ~CsBoot();
    CsBoot(const CsBoot&) = delete;
    CsBoot& operator=(const CsBoot&) = delete;

    // Starts the services in order: the card services ("CardS") bring up
    // the PC Card manager on the bridge; tarncs is loaded (its driver entry
    // runs); the system's serial driver publishes the machine's own ports;
    // the others are the system's and start nothing here, except a modem
    // driver this runner does not hold, which is reported in notes. false
    // and a reason when a driver fails to start.
    bool boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error);
    // The COM port's name as the driver published it under SERIALCOMM.
    std::string com_name() const;
    // Unloads tarncs, then the manager goes.
    void shut_down();

    sim::CardBusModem& card() { return slot_.card(); }
    const sim::CardBusModem& card() const { return slot_.card(); }
    CardSlot& slot() { return slot_; }
    // Pulls the card from its socket or puts it back; the manager's status
    // change follows at once. false with a reason when nothing changed.
    bool remove_card(std::string* reason);
    bool insert_card(std::string* reason);

private:
    CardSlot slot_;
    DRIVER_OBJECT tarncs_{};
    bool manager_up_ = false;
    bool tarncs_up_ = false;
};

}  // namespace tarnsim
