// kelmset on a simulated machine:
//   kelmset --machine DIR [--script FILE] [--medium DIR] [--user NAME] [command line]
// The machine must not be running (its lock). The installation medium (the
// program's own directory, drive D) is the one the build made unless
// --medium names another. The logged-on user is the machine's first unless
// --user names one. With --script the dialogs follow the script and a
// transcript is printed; in a terminal they are drawn and take keys;
// otherwise each is printed and completed with its default button.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/mfc/frontend.h"
#include "platform/nt/registry_store.h"
#include "platform/win32/session.h"
#include "tools/config/bare_machine.h"
#include "tools/config/kelmset.h"

#ifndef KELMSET_MEDIUM_DIR
#define KELMSET_MEDIUM_DIR ""
#endif

int main(int argc, char** argv) {
    std::string machine_dir, script_file, medium = KELMSET_MEDIUM_DIR, user;
    std::string arguments;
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
        arguments += (arguments.empty() ? "" : " ") + a;
    }
    if (machine_dir.empty()) {
        std::cerr << "usage: kelmset --machine DIR [--script FILE] [--medium DIR] [--user NAME] [command line]\n";
        return 2;
    }
    std::string error;
    auto folder = machine::Folder::open(machine_dir, &error);
    if (!folder) {
        std::cerr << "kelmset: " << error << "\n";
        return 2;
    }
    ntsim::RegistryStore& store = ntsim::registry();
    if (!folder->load_registry(store, &error) || !kelmset::load_hardware_snapshot(*folder, store, &error)) {
        std::cerr << "kelmset: " << error << "\n";
        return 2;
    }
    win32sim::Session session;
    session.system = folder->system();
    session.users = folder->users();
    session.user = user.empty() ? (folder->users().empty() ? std::string() : folder->users().front().name) : user;
    session.drive_c = folder->drive_c();
    session.drive_d = medium;
    session.module_path = "D:\\KELMSET.EXE";
    session.machine_dir = folder->dir();
    win32sim::session_begin(session);

    kelmset::RegisterResources();
    kelmset::reset();
    mfcsim::set_app_title("kelmset");
    if (!mfcsim::use_program_front_end(script_file, &error)) {
        std::cerr << "kelmset: " << error << "\n";
        return 2;
    }

    kelmset::CKelmsetApp app;
    mfcsim::run_app(app, arguments);

    if (!folder->save_registry(store, &error)) {
        std::cerr << "kelmset: " << error << "\n";
        return 1;
    }
    if (win32sim::exit_windows_requested() != 0)
        std::cout << "== Windows NT restarts: the machine boots at its next run\n";
    return 0;
}
