// Rinsero on a simulated machine:
//   Rinsero --machine DIR [--script FILE] [--medium DIR] [--user NAME] [command line]
// as kelmset (platform/machine_setup/program_host.h; the same installation medium,
// drive D). In the Modems control panel the user removes the Brevon modems,
// as the program's instructions ask. The exit code is the program's.
#include <iostream>

#include "platform/machine_setup/program_host.h"
#include "platform/mfc/frontend.h"
#include "platform/win32/session.h"
#include "tools/uninstall/rinsero.h"

#ifndef KELMSET_MEDIUM_DIR
#define KELMSET_MEDIUM_DIR ""
#endif

int main(int argc, char** argv) {
    machine::ProgramHost host{"Rinsero", "D:\\RINSERO.EXE", KELMSET_MEDIUM_DIR, nullptr, ""};
    if (!machine::host_program_begin(argc, argv, host)) return 2;
    win32sim::set_control_panel([](const std::string&) { win32sim::modem_cpl_remove_modems("Brevon"); });
    rinsero::RegisterResources();
    rinsero::reset();

    rinsero::CRinseroApp app;
    const int code = programs::RunProgram(app, host.arguments, "Rinsero");
    if (!machine::host_program_end(host)) return 1;
    return code & 0xFF;
}
