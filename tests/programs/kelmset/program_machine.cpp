/*
 * Builds a throwaway simulated machine for a test, runs kelmset on it and renders its registry as
 * text that can be compared. SetUp makes a private root folder with a copy of the medium, then a
 * machine maker creates the folder object and hands over to bind, which fills the process-wide
 * registry store, begins a session and records baseline_. Later calls change that same store and
 * session, so what one program leaves behind is what the next one finds. Because this state is
 * global to the process, both SetUp and TearDown reset it.
 */
#include "tests/programs/kelmset/program_machine.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine_setup/bare_machine.h"
#include "platform/mfc/frontend.h"
#include "platform/win32/session.h"
#include "tools/config/kelmset.h"

namespace fs = std::filesystem;

namespace programs_test {

namespace {

struct Block {
    std::string header;
    std::vector<std::pair<std::string, std::string>> values;  // name, whole entry text
};

// Splits export text into its key blocks.
std::vector<Block> blocks_of(const std::string& text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline leaves the CR of a CRLF line, so it is cut here and texts with either line
        // ending compare alike.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.rfind("Windows Registry Editor", 0) == 0) continue;
        if (line[0] == '[') {
            blocks.push_back(Block{line, {}});
            continue;
        }
        if (blocks.empty()) continue;
        // A long value goes on in lines indented by two spaces. They join the entry before them,
        // so the value is compared and printed whole.
        if (line.rfind("  ", 0) == 0 && !blocks.back().values.empty()) {
            blocks.back().values.back().second += "\n" + line;
            continue;
        }
        // The name keeps its quotes: "Type"=dword:1 has the closing quote and equals sign at index
        // 5, so the first 6 characters, "Type", are taken. A removal line can then be made by
        // adding =- alone.
        std::string name = line[0] == '@' ? "@" : line.substr(0, line.find("\"=") + 1);
        blocks.back().values.emplace_back(name, line);
    }
    return blocks;
}

}  // namespace

std::string registry_changes(const std::string& before, const std::string& after) {
    std::vector<Block> a = blocks_of(before), b = blocks_of(after);
    // The maps point into a and b, so these vectors must stay unchanged while the maps are used.
    std::map<std::string, const Block*> old_blocks, new_blocks;
    for (const Block& block : a) old_blocks[block.header] = &block;
    for (const Block& block : b) new_blocks[block.header] = &block;
    std::ostringstream out;
    for (const Block& block : b) {
        auto it = old_blocks.find(block.header);
        std::vector<std::string> lines;
        // A new key is printed even when it holds no values, since its creation is itself a
        // change.
        if (it == old_blocks.end()) {
            for (const auto& v : block.values) lines.push_back(v.second);
            out << block.header << "\n";
            for (const auto& l : lines) out << l << "\n";
            out << "\n";
            continue;
        }
        for (const auto& v : block.values) {
            bool same = false;
            for (const auto& o : it->second->values)
                if (o == v) same = true;
            if (!same) lines.push_back(v.second);
        }
        // Values are matched by name here. One whose text changed was printed by the loop above
        // and must not be reported as gone too.
        for (const auto& o : it->second->values) {
            bool kept = false;
            for (const auto& v : block.values)
                if (v.first == o.first) kept = true;
            if (!kept) lines.push_back(o.first + "=-");
        }
        if (lines.empty()) continue;
        out << block.header << "\n";
        for (const auto& l : lines) out << l << "\n";
        out << "\n";
    }
    // Keys that went come last, in the order of the before text. Dropping the opening bracket
    // turns [HKEY_X\A] into [-HKEY_X\A].
    for (const Block& block : a)
        if (new_blocks.find(block.header) == new_blocks.end()) out << "[-" << block.header.substr(1) << "\n\n";
    return out.str();
}

std::string registry_subtree(const std::string& text, const std::string& key) {
    const std::string header = "[HKEY_LOCAL_MACHINE\\" + key;
    std::istringstream in(text);
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        // The bracket or backslash after the key ends the match at a whole name, so asking for
        // ZZZ0 does not bring in ZZZ01. Value lines follow the state of their header.
        if (!line.empty() && line[0] == '[')
            inside = line.rfind(header + "]", 0) == 0 || line.rfind(header + "\\", 0) == 0;
        if (inside) out += line + "\n";
    }
    return out;
}

void ProgramMachine::SetUp() {
    // The process id separates test processes running side by side, the counter the tests within
    // one process.
    static int counter = 0;
    root_ = (fs::temp_directory_path() / ("programs-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                .string();
    fs::remove_all(root_);
    fs::create_directories(root_);
    medium_ = root_ + "/medium";
    fs::copy(KELMSET_MEDIUM_DIR, medium_, fs::copy_options::recursive);
    mfcsim::reset();
    win32sim::session_reset();
    make_machine(machine::System::Nt4);
}

void ProgramMachine::TearDown() {
    folder_.reset();
    win32sim::session_reset();
    mfcsim::reset();
    ntsim::registry().reset();
    fs::remove_all(root_);
}

void ProgramMachine::make_machine(machine::System system) {
    folder_.reset();
    // Numbered folders let one test make several machines under the same root_.
    static int machines = 0;
    std::string dir = root_ + "/machine" + std::to_string(++machines);
    std::string error;
    folder_ = machine::create_bare_machine(dir, system, &error);
    ASSERT_NE(folder_, nullptr) << error;
    bind(system);
}

void ProgramMachine::make_win9x_machine(machine::System system, const std::string& product) {
    folder_.reset();
    static int machines = 0;
    std::string dir = root_ + "/win9x" + std::to_string(++machines);
    std::string error;
    folder_ = machine::create_win9x_machine(dir, system, product, &error);
    ASSERT_NE(folder_, nullptr) << error;
    bind(system);
    // Comes after bind, which begins a session with Administrator as its user.
    win32sim::session().user = "Owner";
}

// The hardware snapshot is loaded on top of the stored registry and before baseline_ is taken, so
// hardware entries do not show up as changes.
void ProgramMachine::bind(machine::System system) {
    std::string error;
    ntsim::RegistryStore& store = ntsim::registry();
    ASSERT_TRUE(folder_->load_registry(store, &error)) << error;
    ASSERT_TRUE(machine::load_hardware_snapshot(*folder_, store, &error)) << error;
    win32sim::Session session;
    session.system = system;
    session.users = folder_->users();
    session.user = "Administrator";
    session.drive_c = folder_->drive_c();
    session.drive_d = medium_;
    session.module_path = "D:\\KELMSET.EXE";
    session.machine_dir = folder_->dir();
    win32sim::session_begin(session);
    baseline_ = registry_text();
}

std::string ProgramMachine::registry_text() { return ntsim::registry().export_text({}, false); }

void ProgramMachine::apply(const std::string& text) {
    std::string error;
    ASSERT_TRUE(ntsim::registry().import_text("Windows Registry Editor Version 5.00\r\n\r\n" + text, &error)) << error;
}

// Sections are not looked at: a line starting with key= is replaced wherever it stands, and a new
// key goes to the end of the file.
void ProgramMachine::set_ini(const std::string& key, const std::string& value) {
    std::string file = medium_ + "/TORVA.INI";
    std::ifstream in(file);
    std::ostringstream out;
    std::string line;
    bool done = false;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            if (!value.empty()) out << key << "=" << value << "\n";
            done = true;
            continue;
        }
        out << line << "\n";
    }
    if (!done && !value.empty()) out << key << "=" << value << "\n";
    std::ofstream(file, std::ios::trunc) << out.str();
}

void ProgramMachine::remove_ini() { fs::remove(medium_ + "/TORVA.INI"); }

// The session and registry are left as they are, so the installation stays in place for a program
// run afterwards. Only the dialog side starts afresh.
std::string ProgramMachine::run_kelmset(const std::string& command_line, const std::string& script) {
    std::ostringstream transcript;
    mfcsim::reset();
    kelmset::RegisterResources();
    kelmset::reset();
    mfcsim::set_app_title("kelmset");
    mfcsim::set_front_end(mfcsim::make_script_front_end(script, transcript));
    kelmset::CKelmsetApp app;
    exit_code_ = programs::RunProgram(app, command_line);
    return transcript.str();
}

std::vector<std::string> ProgramMachine::drive_c_files() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder_->drive_c()))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder_->drive_c()).string());
    // Directory iteration has no fixed order, so the list is sorted to make two listings
    // comparable.
    std::sort(files.begin(), files.end());
    return files;
}

std::string ProgramMachine::host_c(const std::string& relative) const { return folder_->drive_c() + "/" + relative; }

}  // namespace programs_test
