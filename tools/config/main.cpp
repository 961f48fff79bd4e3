// kelmset on a simulated machine:
//   kelmset --machine DIR [--script FILE] [--medium DIR] [--user NAME] [command line]
// (the options as platform/machine_setup/program_host.h says).
#include <iostream>

#include "platform/machine_setup/program_host.h"
#include "platform/mfc/frontend.h"
#include "platform/win32/session.h"
#include "tools/config/kelmset.h"

#ifndef KELMSET_MEDIUM_DIR
#define KELMSET_MEDIUM_DIR ""
#endif

int main(int argc, char** argv) {
    machine::ProgramHost host{"kelmset", "D:\\KELMSET.EXE", KELMSET_MEDIUM_DIR, nullptr, ""};
    if (!machine::host_program_begin(argc, argv, host)) return 2;
    kelmset::RegisterResources();
    kelmset::reset();

    kelmset::CKelmsetApp app;
    const int code = programs::RunProgram(app, host.arguments, "kelmset");
    if (!machine::host_program_end(host)) return 1;
    if (code != 0) return code & 0xFF;
    if (win32sim::exit_windows_requested() != 0)
        std::cout << "== Windows NT restarts: the machine boots at its next run\n";
    return 0;
}
