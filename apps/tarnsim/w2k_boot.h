// The simulated Windows 2000 machine under one modem: the modem card in its
// CardBus socket, the registry with the modem's driver installed, and the
// boot: the driver tarnwdm is loaded and the Plug-and-Play manager finds the
// card (its hardware ids from the card's PCI identifiers, its resources raw
// and translated), adds the driver's device and starts it. No socket
// enabler runs: the system's own CardBus driver powers and programs the card.
#pragma once

#include <string>
#include <vector>

#include "platform/nt/ntpnp.h"
#include "sim/cardbus.h"

namespace tarnsim {

class W2kBoot {
public:
    W2kBoot();
    ~W2kBoot();
    W2kBoot(const W2kBoot&) = delete;
    W2kBoot& operator=(const W2kBoot&) = delete;

    // What a machine with the driver installed holds (registry export
    // text): the driver's service, the card's Plug-and-Play instance with its
    // device parameters (the COM name) and its driver key.
    static const char* installed_registry();

    // Enumerates the card and, when the registry holds tarnwdm's service,
    // loads the driver and starts the card's device with it (the NT 4.0
    // drivers among the services are noted and left). false and a reason
    // when the driver or the device does not start.
    bool boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error);
    // The COM name the driver published under SERIALCOMM, empty before the boot.
    std::string com_name() const;
    // The card leaves the system (the driver releases it), then the driver
    // unloads.
    void shut_down();

    // The card as the bus reports it to the Plug-and-Play manager.
    ntsim::PnpDeviceSpec card_spec() const;

private:
    sim::CardBusCard card_;
    DRIVER_OBJECT tarnwdm_{};
    PDEVICE_OBJECT pdo_ = nullptr;
    bool loaded_ = false;
};

}  // namespace tarnsim
