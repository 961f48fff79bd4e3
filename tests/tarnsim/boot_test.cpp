// What a boot runs: the services the machine's registry and file tree name,
// in start-type and group order, after the replacements scheduled for the
// restart; and the real programs' round trip on one machine, standalone and
// with card services: a bare machine, the modem installed by kelmset, booted
// with its COM port, removed by Rinsero, booted without it; and the fresh
// machine --os names, made with the modem installed and booted.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/tarnsim/nt_modem.h"
#include "apps/tarnsim/nt_services.h"
#include "platform/nt/registry_store.h"
#include "tests/rig/rig.h"
#include "tests/tarnsim/program.h"

namespace {

namespace fs = std::filesystem;
using tarnsimtest::Clock;
using tarnsimtest::read_until;

std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BootPlan : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tarnsim-bootXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
        std::string error;
        ASSERT_TRUE(tarnsim::create_bare(root + "/m", machine::System::Nt4, &error)) << error;
        folder = machine::Folder::open(root + "/m", &error);
        ASSERT_TRUE(folder) << error;
        ASSERT_TRUE(folder->load_registry(ntsim::registry(), &error)) << error;
    }
    void TearDown() override {
        folder.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A kernel-driver service with its start type, group and image.
    void service(const std::string& name, int start, const std::string& group, const std::string& image,
                 bool image_exists = true) {
        std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" +
                           name + "]\r\n\"Type\"=dword:00000001\r\n\"Start\"=dword:0000000" + std::to_string(start) +
                           "\r\n";
        if (!group.empty()) text += "\"Group\"=\"" + group + "\"\r\n";
        std::string escaped;
        for (char c : image) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        text += "\"ImagePath\"=\"" + escaped + "\"\r\n";
        std::string error;
        ASSERT_TRUE(ntsim::registry().import_text(text, &error)) << error;
        if (image_exists) {
            const fs::path file = fs::path(folder->drive_c()) / "WINNT" / "System32" / "drivers" / (name + ".sys");
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "image\n";
        }
    }
    std::vector<std::string> ours(const std::vector<std::string>& all) {
        std::vector<std::string> out;
        for (const auto& s : all)
            if (s.rfind("zz", 0) == 0 || s == "kelmen" || s == "tarnnt") out.push_back(s);
        return out;
    }

    std::string root;
    std::unique_ptr<machine::Folder> folder;
};

TEST_F(BootPlan, TheBareMachineStartsOnlyTheSystemsOwnDrivers) {
    tarnsim::BootPlan plan = tarnsim::plan_boot(*folder);
    EXPECT_EQ(plan.services, (std::vector<std::string>{"Pcmcia", "Serial"}));
    EXPECT_TRUE(plan.notes.empty());
    EXPECT_EQ(plan.renames, 0);
}

TEST_F(BootPlan, ServicesGoByStartTypeThenGroupOrder) {
    // The enabler is in a later group than the serial ports in name order,
    // but its group comes first; boot start before system start before
    // automatic start, whatever the groups.
    service("tarnnt", 2, "Extended base", "System32\\drivers\\tarnnt.sys");
    service("kelmen", 2, "PCI Configuration", "C:\\WINNT\\System32\\drivers\\kelmen.sys");
    service("zzboot", 0, "Extended base", "\\SystemRoot\\System32\\drivers\\zzboot.sys");
    service("zzsystem", 1, "", "System32\\drivers\\zzsystem.sys");
    service("zzdemand", 3, "Base", "System32\\drivers\\zzdemand.sys");
    service("zzoff", 4, "Base", "System32\\drivers\\zzoff.sys");
    EXPECT_EQ(ours(tarnsim::plan_boot(*folder).services),
              (std::vector<std::string>{"zzboot", "zzsystem", "kelmen", "tarnnt"}));
}

TEST_F(BootPlan, TheMachinesGroupOrderRules) {
    std::string error;
    ASSERT_TRUE(ntsim::registry().import_text(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder]\r\n"
        "\"List\"=hex(7):45,00,78,00,74,00,65,00,6e,00,64,00,65,00,64,00,20,00,62,00,61,00,73,00,65,00,00,00,"
        "50,00,43,00,49,00,20,00,43,00,6f,00,6e,00,66,00,69,00,67,00,75,00,72,00,61,00,74,00,69,00,6f,00,6e,00,00,00,00,00\r\n",
        &error))
        << error;
    service("kelmen", 2, "PCI Configuration", "System32\\drivers\\kelmen.sys");
    service("tarnnt", 2, "Extended base", "System32\\drivers\\tarnnt.sys");
    EXPECT_EQ(ours(tarnsim::plan_boot(*folder).services), (std::vector<std::string>{"tarnnt", "kelmen"}));
}

TEST_F(BootPlan, ADriverWithoutItsImageDoesNotStartAndIsNamed) {
    service("kelmen", 1, "PCI Configuration", "System32\\drivers\\kelmen.sys");
    service("tarnnt", 2, "Extended base", "System32\\drivers\\tarnnt.sys", false);
    tarnsim::BootPlan plan = tarnsim::plan_boot(*folder);
    EXPECT_EQ(ours(plan.services), (std::vector<std::string>{"kelmen"}));
    ASSERT_EQ(plan.notes.size(), 1u);
    EXPECT_EQ(plan.notes[0], "tarnnt: its image file System32\\drivers\\tarnnt.sys is missing; not started");
}

TEST_F(BootPlan, AServiceStartedWhileTheMachineWasDownStartsOnceAfterTheRenames) {
    // A demand-start driver started by a program, its image in place only
    // once the replacement scheduled for the restart is carried out.
    service("zzdemand", 3, "Base", "System32\\drivers\\zzdemand.sys", false);
    const fs::path drivers = fs::path(folder->drive_c()) / "WINNT" / "System32" / "drivers";
    std::ofstream(drivers / "zzdemand.new") << "new image\n";
    std::string error;
    ASSERT_TRUE(ntsim::registry().import_text(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager]\r\n"
        "\"PendingFileRenameOperations\"=hex(7):" +
            [] {
                std::string items = std::string("\\??\\C:\\WINNT\\System32\\drivers\\zzdemand.new") + '\0' +
                                    "!\\??\\C:\\WINNT\\System32\\drivers\\zzdemand.sys" + '\0' + '\0';
                std::string hex;
                char b[8];
                for (char c : items) {
                    std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
                    hex += b;
                }
                hex.pop_back();
                return hex;
            }() + "\r\n",
        &error))
        << error;
    std::ofstream(folder->dir() + "/start-pending") << "zzdemand\n";

    tarnsim::BootPlan plan = tarnsim::plan_boot(*folder);
    EXPECT_EQ(plan.renames, 1);
    EXPECT_EQ(ours(plan.services), (std::vector<std::string>{"zzdemand"}));
    EXPECT_EQ(read_file((drivers / "zzdemand.sys").string()), "new image\n");
    EXPECT_FALSE(fs::exists(folder->dir() + "/start-pending"));
    // The next boot: the list was used up.
    EXPECT_TRUE(ours(tarnsim::plan_boot(*folder).services).empty());
}

// ---------------------------------------------------------------- the real programs

int run(const std::vector<std::string>& args, std::string* output) { return tarnsimtest::run_to_end(args, output); }

// A program on the running machine's COM port types AT and gets OK.
void expect_at_ok(const std::string& link, Clock::time_point deadline) {
    int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("AT\r\r\nOK\r\n"));
    ::close(fd);
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tarnsim-roundXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        machines = dir;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(machines, ec);
    }
    std::string machines;
};

struct RoundTripCase {
    const char* os;
    const char* com;  // the modem's port as installation names it
};

TEST_F(RoundTrip, InstalledBootsWithTheComPortRemovedBootsWithout) {
    // Standalone (kelmen and tarnnt) and with card services (tarncs).
    const RoundTripCase cases[] = {{"nt4", "COM3"}, {"nt4cs", "COM4"}};
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.os);
        const std::string dir = machines + "/machine1";
        std::error_code ec;
        fs::remove_all(dir, ec);
        std::string out;
        ASSERT_EQ(run({TARNSIM_PATH, "--machine", dir, "--os", c.os, "--bare"}, &out), 0) << out;
        out.clear();
        ASSERT_EQ(run({KELMSET_PATH, "--machine", dir, "SILENT", "NOREBOOT"}, &out), 0) << out;

        {
            tarnsimtest::Program program;
            ASSERT_TRUE(program.start(machines));
            auto deadline = Clock::now() + std::chrono::seconds(10);
            ASSERT_TRUE(program.read_paths(deadline)) << program.read_log("\n", deadline);
            expect_at_ok(program.link(), deadline);
            program.signal(SIGTERM);
            EXPECT_EQ(program.wait_exit(deadline), 0);
        }
        // The running machine's COM ports, for the programs.
        const std::string hardware = read_file(dir + "/hardware.reg");
        EXPECT_NE(hardware.find("\"tarnnt\"=\"" + std::string(c.com) + "\""), std::string::npos) << hardware;
        EXPECT_NE(hardware.find("\"Serial0\"=\"COM1\""), std::string::npos) << hardware;

        const std::string script = machines + "/remove.script";
        std::ofstream(script) << "click 3\nanswer Yes\nclick 1005\nanswer OK\n";
        out.clear();
        ASSERT_EQ(run({RINSERO_PATH, "--machine", dir, "--script", script}, &out), 0) << out;
        EXPECT_NE(out.find("Device removal complete."), std::string::npos) << out;

        // Without the driver the first machine has no COM port: no terminal
        // and no link (an empty line in its place), and one line says why;
        // the second modem is served as before.
        tarnsimtest::Program program;
        ASSERT_TRUE(program.start(machines));
        auto deadline = Clock::now() + std::chrono::seconds(10);
        ASSERT_TRUE(program.read_paths(deadline));
        EXPECT_EQ(program.path(), "");
        EXPECT_NE(::access(program.link().c_str(), F_OK), 0) << "a link to no terminal";
        expect_at_ok(program.link2(), deadline);
        const std::string log = program.read_log("line 1002 on", deadline);
        const std::string why = "tarnsim: line 1001: machine " + dir +
                                " has no COM port of the modem (its driver is not installed): no terminal\n";
        EXPECT_NE(log.find(why), std::string::npos) << log;
        EXPECT_EQ(log.find("line 1001 on"), std::string::npos) << log;
        EXPECT_EQ(log.find("has no COM port", log.find(why) + why.size()), std::string::npos) << "said once: " << log;
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(deadline), 0);
        EXPECT_EQ(read_file(dir + "/hardware.reg").find("tarnnt"), std::string::npos);
    }
}

// A machine's registry export as keys (by name, lower case) with their value
// lines.
std::map<std::string, std::vector<std::string>> reg_keys(const std::string& text) {
    std::map<std::string, std::vector<std::string>> keys;
    std::istringstream in(text);
    std::string line, key;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            key = line.substr(1, line.size() - 2);
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            keys[key];
        } else if (!key.empty() && !line.empty() && line.front() == '"') {
            keys[key].push_back(line);
        }
    }
    return keys;
}

// The names of the subkeys of parent (lower case) in an export.
std::vector<std::string> reg_subkeys(const std::map<std::string, std::vector<std::string>>& keys,
                                     const std::string& parent) {
    std::vector<std::string> names;
    const std::string prefix = parent + "\\";
    for (const auto& [name, values] : keys)
        if (name.rfind(prefix, 0) == 0 && name.find('\\', prefix.size()) == std::string::npos)
            names.push_back(name.substr(prefix.size()));
    return names;
}

// Installed, booted, removed, installed again and booted: one modem, one COM
// port, one entry of the Modem service, and with card services one node of
// the modem (its driver the modem's class instance) and one of its driver;
// what the removal keeps is used again, never doubled.
TEST_F(RoundTrip, InstallRemoveInstallBootLeavesOneOfEverything) {
    const RoundTripCase cases[] = {{"nt4", "COM3"}, {"nt4cs", "COM4"}};
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.os);
        const std::string dir = machines + "/machine1";
        std::error_code ec;
        fs::remove_all(dir, ec);
        std::string out;
        ASSERT_EQ(run({TARNSIM_PATH, "--machine", dir, "--os", c.os, "--bare"}, &out), 0) << out;
        auto boot = [&] {
            tarnsimtest::Program program;
            ASSERT_TRUE(program.start(machines));
            auto deadline = Clock::now() + std::chrono::seconds(10);
            ASSERT_TRUE(program.read_paths(deadline)) << program.read_log("\n", deadline);
            expect_at_ok(program.link(), deadline);
            program.signal(SIGTERM);
            EXPECT_EQ(program.wait_exit(deadline), 0);
        };
        out.clear();
        ASSERT_EQ(run({KELMSET_PATH, "--machine", dir, "SILENT", "NOREBOOT"}, &out), 0) << out;
        boot();
        const std::string script = machines + "/remove.script";
        std::ofstream(script) << "click 3\nanswer Yes\nclick 1005\nanswer OK\n";
        out.clear();
        ASSERT_EQ(run({RINSERO_PATH, "--machine", dir, "--script", script}, &out), 0) << out;
        out.clear();
        ASSERT_EQ(run({KELMSET_PATH, "--machine", dir, "SILENT", "NOREBOOT"}, &out), 0) << out;
        boot();

        const auto keys = reg_keys(read_file(dir + "/registry.reg"));
        const auto hardware = reg_keys(read_file(dir + "/hardware.reg"));
        const std::string cls = "hkey_local_machine\\system\\currentcontrolset\\control\\class\\"
                                "{4d36e96d-e325-11ce-bfc1-08002be10318}";
        const std::vector<std::string> modems = reg_subkeys(keys, cls);
        EXPECT_EQ(modems.size(), 1u) << ::testing::PrintToString(modems);
        std::vector<std::string> com_ports;
        for (const std::string& v : hardware.at("hkey_local_machine\\hardware\\devicemap\\serialcomm"))
            if (v.rfind("\"Serial", 0) != 0) com_ports.push_back(v);
        EXPECT_EQ(com_ports, std::vector<std::string>{"\"tarnnt\"=\"" + std::string(c.com) + "\""});
        std::vector<std::string> ports;  // the Ports values the program writes (no colon)
        auto p = keys.find("hkey_local_machine\\software\\microsoft\\windows nt\\currentversion\\ports");
        if (p != keys.end())
            for (const std::string& v : p->second)
                if (v.substr(0, v.find('=')).find(':') == std::string::npos) ports.push_back(v);
        EXPECT_LE(ports.size(), 1u) << ::testing::PrintToString(ports);
        std::vector<std::string> listed;  // the Modem service's devices
        for (const std::string& v : keys.at("hkey_local_machine\\system\\currentcontrolset\\services\\modem\\enum"))
            if (v.rfind("\"Count\"", 0) != 0 && v.rfind("\"NextInstance\"", 0) != 0) listed.push_back(v);
        EXPECT_EQ(listed.size(), 1u) << ::testing::PrintToString(listed);
        if (std::string(c.os) == "nt4cs") {
            const std::string root = "hkey_local_machine\\system\\currentcontrolset\\enum\\root\\";
            const std::vector<std::string> nodes = reg_subkeys(keys, root + "pci&ven_11c1&dev_0420&subsys_0027115d");
            EXPECT_EQ(nodes.size(), 1u) << ::testing::PrintToString(nodes);
            EXPECT_EQ(reg_subkeys(keys, root + "legacy_tarncs").size(), 1u);
            if (nodes.size() == 1 && modems.size() == 1) {
                const auto& node = keys.at(root + "pci&ven_11c1&dev_0420&subsys_0027115d\\" + nodes[0]);
                EXPECT_NE(std::find(node.begin(), node.end(),
                                    "\"Driver\"=\"{4D36E96D-E325-11CE-BFC1-08002BE10318}\\\\" + modems[0] + "\""),
                          node.end())
                    << "the modem's node names its class instance: " << ::testing::PrintToString(node);
            }
        }
    }
}

// Two bare machines: neither can serve, so nothing is served and tarnsim
// ends with status 1, saying why.
TEST_F(RoundTrip, NeitherMachineWithTheModemEndsTheProgramWithStatusOne) {
    for (const char* name : {"/machine1", "/machine2"}) {
        std::string out;
        ASSERT_EQ(run({TARNSIM_PATH, "--machine", machines + name, "--bare"}, &out), 0) << out;
    }
    tarnsimtest::Program program;
    ASSERT_TRUE(program.start(machines));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    EXPECT_EQ(program.wait_exit(deadline), 1);
    const std::string log = program.read_log("nothing to serve\n", deadline);
    EXPECT_NE(log.find("tarnsim: neither machine has a COM port of the modem: nothing to serve\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("line 1001: machine " + machines + "/machine1 has no COM port"), std::string::npos) << log;
    EXPECT_NE(log.find("line 1002: machine " + machines + "/machine2 has no COM port"), std::string::npos) << log;
    EXPECT_NE(::access(program.link().c_str(), F_OK), 0);
    EXPECT_NE(::access(program.link2().c_str(), F_OK), 0);
}

// What the user was told is what boots: a first installation cancelled at
// the instructions and finished by the next run, a run over it without
// changes, and an installation from a damaged medium that said it failed.
TEST_F(RoundTrip, EachRunBootsAsTheUserWasTold) {
    const std::string dir = machines + "/machine1";
    const std::string script = machines + "/cancel.script";
    std::ofstream(script) << "click 1\nanswer Cancel\n";
    auto boots_with_modem = [&](bool modem) {
        tarnsimtest::Program program;
        ASSERT_TRUE(program.start(machines));
        auto deadline = Clock::now() + std::chrono::seconds(10);
        ASSERT_TRUE(program.read_paths(deadline)) << program.read_log("\n", deadline);
        if (modem) {
            expect_at_ok(program.link(), deadline);
        } else {
            EXPECT_NE(program.read_log("has no COM port", deadline).find("has no COM port of the modem"),
                      std::string::npos);
        }
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(deadline), 0);
    };
    std::string out;
    ASSERT_EQ(run({TARNSIM_PATH, "--machine", dir, "--os", "nt4", "--bare"}, &out), 0) << out;
    // Cancelled: the installation did not complete, which the exit code says.
    ASSERT_EQ(run({KELMSET_PATH, "--machine", dir, "--script", script}, &out), 1) << out;
    out.clear();
    ASSERT_EQ(run({KELMSET_PATH, "--machine", dir, "SILENT", "NOREBOOT"}, &out), 0) << out;
    EXPECT_NE(out.find("IMPORTANT INSTRUCTIONS"), std::string::npos) << out;
    boots_with_modem(true);
    out.clear();
    ASSERT_EQ(run({KELMSET_PATH, "--machine", dir, "SILENT", "NOREBOOT"}, &out), 0) << out;
    EXPECT_EQ(out.find("IMPORTANT INSTRUCTIONS"), std::string::npos) << out;
    boots_with_modem(true);
    EXPECT_NE(read_file(dir + "/hardware.reg").find("\"tarnnt\"=\"COM3\""), std::string::npos);

    const std::string damaged = machines + "/medium";
    fs::copy(KELMSET_MEDIUM_DIR, damaged, fs::copy_options::recursive);
    fs::remove(damaged + "/KELMEN.SYS");
    fs::remove_all(dir);
    ASSERT_EQ(run({TARNSIM_PATH, "--machine", dir, "--os", "nt4", "--bare"}, &out), 0) << out;
    out.clear();
    ASSERT_EQ(run({KELMSET_PATH, "--machine", dir, "--medium", damaged, "SILENT", "NOREBOOT"}, &out), 1) << out;
    EXPECT_NE(out.find("KELMEN.SYS is missing from the installation disk."), std::string::npos) << out;
    boots_with_modem(false);
}

TEST_F(RoundTrip, AWindows98MachineIsMadeButNothingBootsThere) {
    const std::string dir = machines + "/machine1";
    std::string out;
    ASSERT_EQ(run({TARNSIM_PATH, "--machine", dir, "--os", "win98", "--bare"}, &out), 0) << out;
    EXPECT_NE(out.find("nothing boots there"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir + "/system").find("win98"), 0u);
    // The card installed there is one the uninstaller knows and removes.
    {
        const std::string script = machines + "/remove.script";
        std::ofstream(script) << "click 3\nanswer Yes\nanswer OK\n";
        out.clear();
        const std::string before = read_file(dir + "/registry.reg");
        ASSERT_EQ(run({RINSERO_PATH, "--machine", dir, "--script", script}, &out), 0) << out;
        EXPECT_NE(out.find("Device removal complete."), std::string::npos) << out;
        EXPECT_NE(read_file(dir + "/registry.reg"), before);
    }
    out.clear();
    EXPECT_EQ(run({TARNSIM_PATH, "--machine", dir, "--machine2", machines + "/machine2"}, &out), 1);
    EXPECT_NE(out.find("runs win98, which is a registry and a file tree only: nothing boots there"), std::string::npos)
        << out;
    out.clear();
    EXPECT_EQ(run({TARNSIM_PATH, "--machine", dir, "--bare"}, &out), 1) << "the folder already holds a machine";
    // Nothing boots there: refused, on the machine and on an empty folder.
    for (const std::string& folder : {dir, machines + "/empty"}) {
        out.clear();
        EXPECT_EQ(run({TARNSIM_PATH, "--machine", folder, "--os", "win98"}, &out), 1) << folder;
        EXPECT_NE(out.find("a win98 machine is a registry and a file tree only: nothing boots there"),
                  std::string::npos)
            << out;
    }
    EXPECT_FALSE(fs::exists(machines + "/empty"));
}

// ---------------------------------------------------------------- --os on a folder without a machine

std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files.push_back(fs::relative(entry.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

// The fresh machine with card services is the bare machine on which the
// configuration program installed the modem silently: the same registry,
// COM ports and files (the driver images are stand-ins, their names count).
TEST_F(RoundTrip, AFreshCardServicesMachineIsWhatTheConfigurationProgramInstalls) {
    const std::string installed = machines + "/installed";
    std::string out;
    ASSERT_EQ(run({TARNSIM_PATH, "--machine", installed, "--os", "nt4cs", "--bare"}, &out), 0) << out;
    ASSERT_EQ(run({KELMSET_PATH, "--machine", installed, "SILENT", "NOREBOOT"}, &out), 0) << out;
    const std::string fresh = machines + "/fresh";
    std::string error;
    ASSERT_TRUE(tarnsim::create_fresh(fresh, machine::System::Nt4CardServices, &error)) << error;

    for (const char* file : {"/system", "/registry.reg", "/hardware.reg", "/c/WINNT/INF/tarnis3.inf"})
        EXPECT_EQ(read_file(fresh + file), read_file(installed + file)) << file;
    EXPECT_EQ(files_below(fresh + "/c"), files_below(installed + "/c"));
    EXPECT_NE(read_file(fresh + "/registry.reg").find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarncs]"),
              std::string::npos);
}

struct FreshCase {
    const char* os;
    const char* runner;  // the program that boots it, as its messages name it
};

TEST_F(RoundTrip, OsOnAnEmptyFolderMakesThatSystemWithTheModemAndBootsIt) {
    const FreshCase cases[] = {{"nt4cs", "tarnsim_cs"}, {"w2k", "tarnsim-w2k"}, {"nt4", "tarnsim"}};
    for (const FreshCase& c : cases) {
        SCOPED_TRACE(c.os);
        std::error_code ec;
        fs::remove_all(machines + "/machine1", ec);
        // The first run makes the machine, the second boots the one it made.
        for (const bool first : {true, false}) {
            SCOPED_TRACE(first ? "made" : "booted again");
            tarnsimtest::Program program;
            ASSERT_TRUE(program.start(machines, {"--os", c.os}));
            // Making a machine and booting it under the sanitizers on a
            // loaded machine can take longer than 10 s.
            auto deadline = Clock::now() + std::chrono::seconds(30);
            ASSERT_TRUE(program.read_paths(deadline)) << program.read_log("\n", deadline);
            expect_at_ok(program.link(), deadline);
            program.signal(SIGTERM);
            EXPECT_EQ(program.wait_exit(deadline), 0);
            const std::string log = program.read_log(std::string(1, '\0'), deadline);  // to its end
            EXPECT_EQ(log.find("new " + std::string(c.os) + " machine") != std::string::npos, first) << log;
            EXPECT_EQ(log.find("no COM port of the modem"), std::string::npos) << log;
            EXPECT_EQ(read_file(machines + "/machine1/system").find(c.os), 0u);
        }
    }
}

TEST_F(RoundTrip, OsNamingAnotherSystemThanTheMachinesIsRefusedAndChangesNothing) {
    const std::string dir = machines + "/machine1";
    std::string out;
    ASSERT_EQ(run({TARNSIM_PATH, "--machine", dir, "--os", "nt4cs", "--bare"}, &out), 0) << out;
    const std::vector<std::string> files = files_below(dir);
    const std::string registry = read_file(dir + "/registry.reg");
    const std::string hardware = read_file(dir + "/hardware.reg");
    for (const char* os : {"nt4", "w2k"}) {
        SCOPED_TRACE(os);
        out.clear();
        EXPECT_EQ(run({TARNSIM_PATH, "--machine", dir, "--machine2", machines + "/machine2", "--os", os}, &out), 1);
        EXPECT_NE(out.find(dir + ": the machine runs nt4cs, not " + std::string(os) + ": nothing was booted"),
                  std::string::npos)
            << out;
        EXPECT_EQ(files_below(dir), files);
        EXPECT_EQ(read_file(dir + "/system").find("nt4cs"), 0u);
        EXPECT_EQ(read_file(dir + "/registry.reg"), registry);
        EXPECT_EQ(read_file(dir + "/hardware.reg"), hardware);
        EXPECT_FALSE(fs::exists(machines + "/machine2")) << "nothing booted";
    }
}

}  // namespace
