/*
 * Brackets the run of a program on a simulated machine: begin fills the process-wide registry from
 * the machine folder and starts the session, and end writes that registry back. The caller sets
 * name, module_path and medium in ProgramHost beforehand. The folder stays in the ProgramHost, so
 * the machine's lock is held until that object lets it go, also after end or a failed begin.
 */
#include "platform/machine_setup/program_host.h"

#include <iostream>

#include "platform/machine_setup/bare_machine.h"
#include "platform/mfc/frontend.h"
#include "platform/nt/registry_store.h"
#include "platform/win32/session.h"

namespace machine {

bool host_program_begin(int argc, char** argv, ProgramHost& host) {
    std::string machine_dir, script_file, user;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option in last place has no value and falls through to the program's arguments: "/s
        // --user" is passed on whole.
        if ((a == "--machine" || a == "--script" || a == "--medium" || a == "--user") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--machine") machine_dir = v;
            if (a == "--script") script_file = v;
            if (a == "--medium") host.medium = v;
            if (a == "--user") user = v;
            continue;
        }
        host.arguments += (host.arguments.empty() ? "" : " ") + a;
    }
    if (machine_dir.empty()) {
        std::cerr << "usage: " << host.name
                  << " --machine DIR [--script FILE] [--medium DIR] [--user NAME] [command line]\n";
        return false;
    }
    std::string error;
    host.folder = machine::Folder::open(machine_dir, &error);
    ntsim::RegistryStore& store = ntsim::registry();
    // The order matters: load_registry needs an open folder and empties the store, so the hardware
    // snapshot comes last. The first failure supplies the message.
    if (!host.folder || !host.folder->load_registry(store, &error) ||
        !load_hardware_snapshot(*host.folder, store, &error)) {
        std::cerr << host.name << ": " << error << "\n";
        return false;
    }
    const machine::Folder& folder = *host.folder;
    win32sim::Session session;
    session.system = folder.system();
    session.users = folder.users();
    // The name from --user is taken without looking it up in the machine's users; with no users at
    // all the name is empty.
    session.user = !user.empty() ? user : folder.users().empty() ? std::string() : folder.users().front().name;
    session.drive_c = folder.drive_c();
    session.drive_d = host.medium;
    session.module_path = host.module_path;
    session.command_line = host.module_path + (host.arguments.empty() ? "" : " " + host.arguments);
    session.machine_dir = folder.dir();
    win32sim::session_begin(session);

    mfcsim::set_app_title(host.name);
    if (!mfcsim::use_program_front_end(script_file, &error)) {
        std::cerr << host.name << ": " << error << "\n";
        return false;
    }
    return true;
}

// Requires a host_program_begin that returned true, since the folder is used without a null test.
bool host_program_end(ProgramHost& host) {
    std::string error;
    if (!host.folder->save_registry(ntsim::registry(), &error)) {
        std::cerr << host.name << ": " << error << "\n";
        return false;
    }
    return true;
}

}  // namespace machine
