// The card-services machine the cs_* targets boot: a bare NT 4.0 machine
// with card services and a fresh installation, the card in its socket.
#pragma once

#include <string>

#include "apps/tarnsim/cs_boot.h"
#include "apps/tarnsim/nt_modem.h"
#include "fuzz/machine_fuzz.h"
#include "platform/machine_setup/bare_machine.h"
#include "platform/nt/registry_store.h"
#include "sim/pci.h"

namespace fuzz {

// Not booted yet; the card's records are off (they grow with every command).
inline tarnsim::CsBoot* new_cs_machine(const char* target) {
    std::string error;
    if (!ntsim::registry().import_text(machine::bare_registry_text(machine::System::Nt4CardServices), &error) ||
        !ntsim::registry().import_text(tarnsim::fresh_cs_installation(), &error))
        boot_failed(target, error);
    sim::pci_reset();
    auto* machine = new tarnsim::CsBoot;
    machine->card().set_recording(false);
    machine->card().insert();
    return machine;
}

}  // namespace fuzz
