// A fresh Windows NT 4.0 machine folder with nothing of the modem installed:
// the system's own serial and PC Card pieces are there and the card is in
// its slot. Standalone (System::Nt4) or with Softex Card Services running
// the sockets (System::Nt4CardServices).
//
// Besides the folder's registry, a bare machine has DIR/hardware.reg: the
// HARDWARE hive (SERIALCOMM, the resource map) as the running system last
// built it. The hive is volatile, so it is not part of registry.reg; the
// programs load it to see the machine as it runs.
#pragma once

#include <memory>
#include <string>

#include "platform/machine/machine_folder.h"

namespace machine {

// The registry of a bare machine (export text).
std::string bare_registry_text(machine::System system);
// The HARDWARE hive of a bare running machine (export text).
std::string bare_hardware_text(machine::System system);
// Creates the machine folder (dir absent or empty) with its registry, its
// HARDWARE snapshot, users "Administrator" (administrator) and "Fenwick"
// (plain user), and drive C holding the Windows directory with the
// system's drivers. Null with a message on failure.
std::unique_ptr<machine::Folder> create_bare_machine(const std::string& dir, machine::System system,
                                                     std::string* error);
// A Windows 95, 98 or 98 SE machine (a registry and a file tree: nothing
// boots on it) on which the package installed the card of the given product
// name through Plug and Play: its modem class instance (beside another
// modem), its problem-device entry, its PCI enumeration key with the port
// COM3, its OEM INF reference and SERIALCOMM value, and its driver files.
std::unique_ptr<machine::Folder> create_win9x_machine(const std::string& dir, machine::System system,
                                                      const std::string& product_name, std::string* error);
// Loads DIR/hardware.reg into the store when the machine has one.
bool load_hardware_snapshot(const machine::Folder& folder, ntsim::RegistryStore& store, std::string* error);

}  // namespace machine
