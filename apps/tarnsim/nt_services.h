// What an NT 4.0 machine starts when it boots, read from its registry and
// file tree: the replacements scheduled for the restart are carried out
// first, then the kernel-driver services are taken by start type (boot,
// system, automatic) and, within one start type, by the order of their
// groups; a service a program started while the machine was not running
// (the folder's start-pending list) starts too. A driver whose image file is
// missing, or that is disabled, does not start.
#pragma once

#include <string>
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

}  // namespace tarnsim
