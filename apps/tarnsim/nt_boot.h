// The simulated NT 4.0 machine under one modem: a CardBus bridge with the
// modem card in its socket, the registry as installation left it, and the
// boot: the socket enabler kelmen powers and programs the card, then the
// modem driver tarnnt finds it and creates its COM port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/nt/ntio.h"
#include "sim/cardbus.h"

namespace tarnsim {

// The card's ports and interrupt as the enabler's parameters give them.
inline constexpr std::uint16_t kCardIoBase = 0xF500;
inline constexpr unsigned kCardLine = 10;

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

private:
    sim::CardBusCard card_;
    std::unique_ptr<sim::CardBusBridge> bridge_;
    DRIVER_OBJECT kelmen_{};
    DRIVER_OBJECT tarnnt_{};
    bool kelmen_up_ = false;
    bool tarnnt_up_ = false;
};

}  // namespace tarnsim
