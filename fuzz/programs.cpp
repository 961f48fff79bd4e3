#include "fuzz/programs.h"

#include <unistd.h>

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

#ifndef KELMSET_MEDIUM_DIR
#define KELMSET_MEDIUM_DIR ""
#endif

namespace fs = std::filesystem;

namespace fuzz {

namespace {

struct Machine {
    std::string root, medium, pristine_c, registry_text;
    std::unique_ptr<machine::Folder> folder;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "the fuzz machine: %s\n", what.c_str());
    std::abort();
}

void remove_root() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("fuzz-programs-" + std::to_string(::getpid())), ec);
}

Machine& the_machine() {
    static Machine* made = [] {
        auto* m = new Machine;
        m->root = (fs::temp_directory_path() / ("fuzz-programs-" + std::to_string(::getpid()))).string();
        fs::remove_all(m->root);
        fs::create_directories(m->root);
        std::atexit(remove_root);
        m->medium = m->root + "/medium";
        fs::copy(KELMSET_MEDIUM_DIR, m->medium, fs::copy_options::recursive);
        std::string error;
        m->folder = machine::create_bare_machine(m->root + "/machine", machine::System::Nt4, &error);
        if (!m->folder) fail(error);
        m->pristine_c = m->root + "/pristine-c";
        fs::copy(m->folder->drive_c(), m->pristine_c, fs::copy_options::recursive);
        ntsim::RegistryStore& store = ntsim::registry();
        store.reset();
        if (!m->folder->load_registry(store, &error) || !machine::load_hardware_snapshot(*m->folder, store, &error))
            fail(error);
        m->registry_text = store.export_text();
        return m;
    }();
    return *made;
}

}  // namespace

void prepare_machine() { the_machine(); }

void begin_program(const char* module_path, bool registry) {
    Machine& m = the_machine();
    ntsim::RegistryStore& store = ntsim::registry();
    store.reset();
    std::string error;
    if (registry && !store.import_text(m.registry_text, &error)) fail(error);
    win32sim::Session session;
    session.system = machine::System::Nt4;
    session.users = m.folder->users();
    session.user = "Administrator";
    session.drive_c = m.folder->drive_c();
    session.drive_d = m.medium;
    session.module_path = module_path;
    session.command_line = module_path;
    session.machine_dir = m.folder->dir();
    win32sim::session_reset();  // handles, services started, the control panel
    win32sim::session_begin(session);
    fs::remove(m.folder->dir() + "/start-pending");
    static std::ostringstream dropped;
    dropped.str({});
    mfcsim::reset();
    mfcsim::set_front_end(mfcsim::make_default_front_end(dropped));
}

void restore_drive_c() {
    Machine& m = the_machine();
    fs::remove_all(m.folder->drive_c());
    fs::copy(m.pristine_c, m.folder->drive_c(), fs::copy_options::recursive);
}

void write_medium_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(the_machine().medium + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("cannot write " + name);
}

}  // namespace fuzz
