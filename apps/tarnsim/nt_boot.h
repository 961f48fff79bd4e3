// The simulated NT 4.0 machine under one modem: a CardBus bridge with the
// modem card in its socket, the registry as installation left it, and the
// boot, one service loop for both NT 4.0 systems. What sets the two apart is
// small and stated by each (NtSystem): the service that runs the card's
// socket, the modem driver this runner holds, and what it notes and leaves.
// On the standalone machine the socket enabler kelmen powers and programs
// the card (its DSP then answers where the enabler put it) and tarnnt finds
// it (standalone_boot.h); with card services the PC Card manager runs the
// socket and tarncs takes the card through Card Services (cs_boot.h).
#pragma once

#include <string>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "platform/nt/ntio.h"

namespace tarnsim {

// One NT 4.0 system as its runner boots it.
struct NtSystem {
    // The service that runs the card's socket: its start (status; the
    // service's own driver object given, for a service that is a driver)
    // and its stop, once started.
    const char* socket_service;
    NTSTATUS (*start_socket)(DRIVER_OBJECT* driver);
    void (*stop_socket)(DRIVER_OBJECT* driver);
    // The modem driver this runner holds: its driver entry is the one the
    // runner is linked with.
    const char* modem_driver;
    // Left with a note: any other modem driver ("tarn..."), and this
    // service of the other system (null: none); the note after the name.
    const char* other_socket_service;
    const char* left_note;
};

class NtBoot {
public:
    NtBoot(const NtBoot&) = delete;
    NtBoot& operator=(const NtBoot&) = delete;

    // Starts the services in order: the socket's service and the modem
    // driver are started here (a driver's entry runs); the system's serial
    // driver publishes the machine's own ports; the others are the system's
    // and start nothing here, except those the system leaves with a note.
    // false and a reason when a service fails to start.
    bool boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error);
    // The COM port's name as the driver published it under SERIALCOMM
    // ("COM3"), empty before the boot.
    std::string com_name() const;
    // Unloads the modem driver, then stops the socket's service.
    void shut_down();

    // The card in its socket.
    sim::CardBusModem& card() { return slot_.card(); }
    const sim::CardBusModem& card() const { return slot_.card(); }
    CardSlot& slot() { return slot_; }

protected:
    // Each system's boot (StandaloneBoot, CsBoot) gives its own.
    explicit NtBoot(const NtSystem& system);
    ~NtBoot();
    bool socket_up() const { return socket_up_; }

private:
    const NtSystem& system_;
    CardSlot slot_;
    DRIVER_OBJECT socket_driver_{};
    DRIVER_OBJECT modem_driver_{};
    bool socket_up_ = false;
    bool modem_up_ = false;
};

}  // namespace tarnsim
