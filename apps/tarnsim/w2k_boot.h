// The simulated Windows 2000 machine under one modem: the modem card in its
// CardBus socket, the registry with the modem's driver installed, and the
// boot: the driver tarnwdm is loaded and the Plug-and-Play manager finds the
// card (its hardware ids from the card's PCI identifiers, its resources raw
// and translated), adds the driver's device and starts it. No socket
// enabler runs: the system's own CardBus driver powers and programs the card
// with the resources the machine assigns it, and its DSP answers there.
#pragma once

#include <string>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "platform/nt/ntpnp.h"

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

    // The console's events on the card's device; each answers false with a
    // reason when it does not apply or the driver refused it.
    // The card leaves its socket without warning (surprise removal, then
    // remove).
    bool surprise_remove(std::string* reason);
    // The card is back in its socket and the bus finds it again: the driver
    // adds and starts its device.
    bool enumerate_again(std::string* reason);
    // A rebalance in two halves: query-stop and stop, then start with the
    // same resources.
    bool stop_device(std::string* reason);
    bool start_device(std::string* reason);
    // The system goes to standby (S3) and back to S0.
    bool sleep(std::string* reason);
    bool wake(std::string* reason);
    bool asleep() const;
    // The card's device is on the bus (not removed).
    bool enumerated() const { return pdo_ != nullptr; }
    // The card rings: when the system sleeps with wait-wake armed the ring
    // wakes it (true).
    bool ring_wakes();
    // A program opened the COM port: the modem class driver above the port
    // asks it to wake the system on a ring (the internal wait-wake control),
    // which the driver honours until the port closes.
    void wake_on_ring();

    // The card as the bus reports it to the Plug-and-Play manager: its ids
    // from its configuration space, the DSP's range where its register is.
    ntsim::PnpDeviceSpec card_spec() const;
    // The card in its socket.
    sim::CardBusModem& card() { return slot_.card(); }
    const sim::CardBusModem& card() const { return slot_.card(); }
    CardSlot& slot() { return slot_; }

private:
    CardSlot slot_;
    DRIVER_OBJECT tarnwdm_{};
    PDEVICE_OBJECT pdo_ = nullptr;
    bool loaded_ = false;
    bool stopped_ = false;
};

}  // namespace tarnsim
