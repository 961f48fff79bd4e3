// The simulated NT 4.0 machine under one modem: a CardBus bridge with the
// modem card in its socket, the registry as installation left it, and the
// boot: the socket enabler kelmen powers and programs the card from its
// parameters (its DSP then answers where the enabler put it), then the modem
// driver tarnnt finds it and creates its COM port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "platform/nt/ntio.h"

namespace tarnsim {

class NtBoot {
public:
    NtBoot();
    ~NtBoot();
    NtBoot(const NtBoot&) = delete;
    NtBoot& operator=(const NtBoot&) = delete;

    // Starts the services in order: kelmen and tarnnt are loaded (their
    // driver entries run); the system's serial driver publishes the
    // machine's own ports; the others are the system's and start nothing
    // here, except a modem driver this runner does not hold, which is
    // reported in notes. false and a reason when a driver fails to start.
    bool boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error);
    // The COM port's name as the driver published it under SERIALCOMM
    // ("COM3"), empty before the boot.
    std::string com_name() const;
    // Unloads tarnnt then kelmen.
    void shut_down();

    // The card in its socket, which the enabler powers and programs.
    sim::CardBusModem& card() { return slot_.card(); }
    const sim::CardBusModem& card() const { return slot_.card(); }
    CardSlot& slot() { return slot_; }

private:
    CardSlot slot_;
    DRIVER_OBJECT kelmen_{};
    DRIVER_OBJECT tarnnt_{};
    bool kelmen_up_ = false;
    bool tarnnt_up_ = false;
};

}  // namespace tarnsim
