/*
 * Supplies NtBoot with the names and start and stop functions for a machine run by card services,
 * and lets the card be pulled or inserted while it runs.
 */
#include "apps/tarnsim/cs_boot.h"

#include "platform/pcmcia/pcmcia.h"

namespace tarnsim {

namespace {

// The manager comes up on the bridge's socket and goes with its state.
NTSTATUS start_manager(DRIVER_OBJECT*) {
    // The manager is installed for one socket before the bridge is attached to it as socket 0.
    pcmcia::install(1);
    pcmcia::attach_bridge(0, 0, kBridgeDevice, 0);
    return STATUS_SUCCESS;
}

void stop_manager(DRIVER_OBJECT*) { pcmcia::reset(); }

const NtSystem kCardServices = {
    .socket_service = "CardS",
    .start_socket = start_manager,
    .stop_socket = stop_manager,
    .modem_driver = "tarncs",
    .other_socket_service = "kelmen",
    .left_note = "this runner holds no such driver on a machine with card services",
};

}  // namespace

CsBoot::CsBoot() : NtBoot(kCardServices) {}

bool CsBoot::remove_card(std::string* reason) {
    if (!card().inserted()) {
        *reason = "the card is not in its socket";
        return false;
    }
    card().remove();
    // The poll comes after the card has moved, so the manager finds the change now; with the
    // socket down it is skipped.
    if (socket_up()) pcmcia::poll();
    return true;
}

bool CsBoot::insert_card(std::string* reason) {
    if (card().inserted()) {
        *reason = "the card is already in its socket";
        return false;
    }
    card().insert();
    if (socket_up()) pcmcia::poll();
    return true;
}

}  // namespace tarnsim
