// Rinsero on a simulated machine:
//   Rinsero --machine DIR [--script FILE] [--medium DIR] [--user NAME] [command line]
// as kelmset (the same installation medium, drive D). In the Modems control
// panel the user removes the Brevon modems, as the program's instructions
// ask. The exit code is the program's.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/mfc/frontend.h"
#include "platform/nt/registry_store.h"
#include "platform/win32/session.h"
#include "tools/config/bare_machine.h"
#include "tools/uninstall/rinsero.h"

#ifndef KELMSET_MEDIUM_DIR
#define KELMSET_MEDIUM_DIR ""
#endif

int main(int argc, char** argv) {
    std::string machine_dir, script_file, medium = KELMSET_MEDIUM_DIR, user, arguments;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--machine" || a == "--script" || a == "--medium" || a == "--user") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--machine") machine_dir = v;
            if (a == "--script") script_file = v;
            if (a == "--medium") medium = v;
            if (a == "--user") user = v;
            continue;
        }
        arguments += " " + a;
    }
    if (machine_dir.empty()) {
        std::cerr << "usage: Rinsero --machine DIR [--script FILE] [--medium DIR] [--user NAME] [command line]\n";
        return 2;
    }
    std::string error;
    auto folder = machine::Folder::open(machine_dir, &error);
    ntsim::RegistryStore& store = ntsim::registry();
    if (!folder || !folder->load_registry(store, &error) || !kelmset::load_hardware_snapshot(*folder, store, &error)) {
        std::cerr << "Rinsero: " << error << "\n";
        return 2;
    }
    win32sim::Session session;
    session.system = folder->system();
    session.users = folder->users();
    session.user = user.empty() ? (folder->users().empty() ? std::string() : folder->users().front().name) : user;
    session.drive_c = folder->drive_c();
    session.drive_d = medium;
    session.module_path = "D:\\RINSERO.EXE";
    session.command_line = session.module_path + arguments;
    session.machine_dir = folder->dir();
    win32sim::session_begin(session);
    win32sim::set_control_panel([](const std::string&) { win32sim::modem_cpl_remove_modems("Brevon"); });

    rinsero::RegisterResources();
    rinsero::reset();
    mfcsim::set_app_title("Rinsero");
    if (!mfcsim::use_program_front_end(script_file, &error)) {
        std::cerr << "Rinsero: " << error << "\n";
        return 2;
    }

    int code = 0;
    try {
        rinsero::CRinseroApp app;
        mfcsim::run_app(app, arguments);
    } catch (const rinsero::ProgramExit& exit) {
        code = exit.code;
        std::cout << "== Rinsero ends with exit code " << code << "\n";
    }
    if (!folder->save_registry(store, &error)) {
        std::cerr << "Rinsero: " << error << "\n";
        return 1;
    }
    return code & 0xFF;
}
