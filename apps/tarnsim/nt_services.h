// What an NT 4.0 machine starts when it boots, read from its registry and
// file tree: the replacements scheduled for the restart are carried out
// first, then the kernel-driver services are taken by start type (boot,
// system, automatic) and, within one start type, by the order of their
// groups; a service a program started while the machine was not running
// (the folder's start-pending list) starts too. A driver whose image file is
// missing, or that is disabled, does not start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine_folder.h"

namespace tarnsim {

struct BootPlan {
    int renames = 0;                    // delayed file operations carried out
    std::vector<std::string> services;  // to start, in order
    std::vector<std::string> notes;     // what did not start, and why
};

// Binds the Win32 stand-in to the machine (its registry is the kernel's
// store, already loaded), carries out PendingFileRenameOperations, consumes
// the start-pending list and orders the services.
BootPlan plan_boot(const machine::Folder& folder);

// The host path of a service's image file from its ImagePath value ("" for
// the default System32\drivers\NAME.sys; "\SystemRoot\..."; a path relative
// to the Windows directory; "C:\..."). Needs the stand-in bound.
std::string service_image(const std::string& name, const std::string& image_path);

// What the system writes at every boot of an NT 4.0 machine, before the
// drivers start: the firmware tree's ISA adapter (under which the drivers
// write their entries). false with a reason when the registry refuses it.
bool import_firmware_tree(std::string* error);
// The system's serial driver: the machine's own COM1 and COM2 published
// under SERIALCOMM.
bool import_system_serial_ports(std::string* error);
// The COM port a driver published under SERIALCOMM with the value name
// given ("COM3"), empty when it published none.
std::string serialcomm_port(std::u16string_view value_name);

}  // namespace tarnsim
