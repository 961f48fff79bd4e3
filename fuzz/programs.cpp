#include "fuzz/programs.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/machine_setup/bare_machine.h"
#include "platform/mfc/frontend.h"
#include "platform/nt/registry_store.h"
#include "platform/win32/session.h"
#include "tools/common/programs.h"
#include "tools/config/kelmset.h"

#ifndef KELMSET_MEDIUM_DIR
#define KELMSET_MEDIUM_DIR ""
#endif

namespace fs = std::filesystem;

namespace fuzz {

namespace {

struct Machine {
    machine::System system = machine::System::Nt4;
    std::string user, pristine_c, registry_text;
    std::unique_ptr<machine::Folder> folder;
};

struct Machines {
    std::string root, medium;
    // Indexed by the value of Setup, Bare at 0 to Win98 at 4, so a new setup needs a larger array.
    // A slot stays null until its machine is complete.
    std::array<std::unique_ptr<Machine>, 5> made;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "the fuzz machine: %s\n", what.c_str());
    std::abort();
}

std::string root_dir() {
    return (fs::temp_directory_path() / ("fuzz-programs-" + std::to_string(::getpid()))).string();
}

// Runs at exit, so it works out the path again from the process id and takes an error code instead
// of letting a failed removal throw.
void remove_root() {
    std::error_code ec;
    fs::remove_all(root_dir(), ec);
}

Machines& machines() {
    static Machines* made = [] {
        auto* m = new Machines;
        m->root = root_dir();
        // A folder left behind under a reused process id would make the copy of the medium below
        // fail on files that already exist.
        fs::remove_all(m->root);
        fs::create_directories(m->root);
        std::atexit(remove_root);
        m->medium = m->root + "/medium";
        fs::copy(KELMSET_MEDIUM_DIR, m->medium, fs::copy_options::recursive);
        return m;
    }();
    return *made;
}

// The stand-ins on the machine, its registry as store holds it.
void bind(const Machine& m, const char* module_path) {
    win32sim::Session session;
    session.system = m.system;
    session.users = m.folder->users();
    session.user = m.user;
    session.drive_c = m.folder->drive_c();
    session.drive_d = machines().medium;
    session.module_path = module_path;
    session.command_line = module_path;
    session.machine_dir = m.folder->dir();
    win32sim::session_reset();  // handles, services started, the control panel
    win32sim::session_begin(session);
}

// The package installed as kelmset SILENT NOREBOOT installs it, before any
// boot.
void install(const Machine& m) {
    bind(m, "D:\\KELMSET.EXE");
    std::ostringstream dropped;
    mfcsim::reset();
    mfcsim::set_front_end(mfcsim::make_default_front_end(dropped));
    mfcsim::set_app_title("kelmset");
    kelmset::RegisterResources();
    kelmset::reset();
    kelmset::CKelmsetApp app;
    if (programs::RunProgram(app, "SILENT NOREBOOT") != 0) fail("kelmset did not install: " + dropped.str());
    mfcsim::reset();  // its front end writes to dropped
}

Machine& machine_of(Setup setup) {
    Machines& all = machines();
    // A reference into the array, so the move at the end fills the slot for later calls.
    std::unique_ptr<Machine>& slot = all.made[static_cast<std::size_t>(setup)];
    if (slot) return *slot;
    auto m = std::make_unique<Machine>();
    const std::string dir = all.root + "/machine" + std::to_string(static_cast<int>(setup));
    std::string error;
    m->user = "Administrator";
    switch (setup) {
        case Setup::Bare:
        case Setup::Nt4Installed: m->system = machine::System::Nt4; break;
        case Setup::CardServicesInstalled: m->system = machine::System::Nt4CardServices; break;
        case Setup::Win95: m->system = machine::System::Win95; break;
        case Setup::Win98: m->system = machine::System::Win98; break;
    }
    if (setup == Setup::Win95 || setup == Setup::Win98) {
        m->folder = machine::create_win9x_machine(dir, m->system, "Brevon CardBus Modem 56OR", &error);
        m->user = "Owner";
    } else {
        m->folder = machine::create_bare_machine(dir, m->system, &error);
    }
    if (!m->folder) fail(error);
    ntsim::RegistryStore& store = ntsim::registry();
    store.reset();
    if (!m->folder->load_registry(store, &error) || !machine::load_hardware_snapshot(*m->folder, store, &error))
        fail(error);
    if (setup == Setup::Nt4Installed || setup == Setup::CardServicesInstalled) install(*m);
    // Taken after the install, so the spare drive and the registry text below include the package
    // wherever the setup has it.
    m->pristine_c = all.root + "/pristine-c" + std::to_string(static_cast<int>(setup));
    fs::copy(m->folder->drive_c(), m->pristine_c, fs::copy_options::recursive);
    m->registry_text = store.export_text();
    slot = std::move(m);
    return *slot;
}

}  // namespace

void prepare_machine(bool installed) {
    machine_of(Setup::Bare);
    if (!installed) return;
    for (Setup s : {Setup::Nt4Installed, Setup::CardServicesInstalled, Setup::Win95, Setup::Win98}) machine_of(s);
}

void begin_program(const char* module_path, bool registry, Setup setup) {
    // Has to come before the store is reset: the first call for a setup makes the machine and
    // leaves its registry in the store.
    Machine& m = machine_of(setup);
    ntsim::RegistryStore& store = ntsim::registry();
    store.reset();
    std::string error;
    // Without registry the store stays empty, which saves parsing the text for each input.
    if (registry && !store.import_text(m.registry_text, &error)) fail(error);
    bind(m, module_path);
    fs::remove(m.folder->dir() + "/start-pending");
    // Static because the front end goes on writing to it after this function returns; emptied here
    // so that it does not grow from run to run.
    static std::ostringstream dropped;
    dropped.str({});
    mfcsim::reset();
    mfcsim::set_front_end(mfcsim::make_default_front_end(dropped));
}

void restore_drive_c(Setup setup) {
    Machine& m = machine_of(setup);
    // Removed first, since files a run added would outlive a plain copy, and the copy fails on
    // files that exist.
    fs::remove_all(m.folder->drive_c());
    fs::copy(m.pristine_c, m.folder->drive_c(), fs::copy_options::recursive);
}

void write_medium_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(machines().medium + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("cannot write " + name);
}

}  // namespace fuzz
