// kelmset's routines and dialogs, case by case, through the scripted front end.
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mfc/frontend.h"
#include "platform/win32/session.h"
#include "platform/win32/winbase.h"
#include "platform/win32/winreg.h"
#include "platform/win32/winsvc.h"
#include "tests/programs/kelmset/program_machine.h"
#include "tools/config/kelmset.h"

namespace {

namespace fs = std::filesystem;
using namespace kelmset;
using programs_test::registry_changes;
using programs_test::registry_subtree;

// Tests kelmset's routines one at a time and as whole runs on simulated NT 4 machines, with and
// without card services. A test prepares the machine with apply, set_ini or changes to the medium,
// then calls a routine directly or uses run_kelmset, whose script answers the dialogs and whose
// transcript shows what appeared. The outcome is read from the registry, drive C, the list of
// started services and exit_code_. Later groups damage or cancel a run and check what the next run
// makes of the remains. make_machine has to come before apply and dialog(), which depend on the
// machine in place.
constexpr const char* kEnablerParams = "SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters";

// A key counts as present when it can be opened for reading. The handle is closed at once, so that
// no test keeps a key open while the program works on it.
bool key_exists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

std::string text_value(const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char data[512] = {};
    DWORD size = sizeof data - 1;
    LONG status = RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(data) : "<none>";
}

DWORD dword_value(const char* path, const char* name) {
    HKEY key = nullptr;
    // The start value doubles as the answer for a key that cannot be opened or a value that is not
    // there. A test that expects a real number thus fails on either.
    DWORD v = 0xFFFFFFFF, size = 4;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return v;
    RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    return v;
}

// The line of the transcript that describes a control.
std::string control_line(const std::string& transcript, int id) {
    // The prefix is two blanks and the id in brackets, the form in which the transcript lists
    // controls. The result starts after the blanks and ends before the line break, such as [1013]
    // text "4.00".
    std::string want = "  [" + std::to_string(id) + "] ";
    // The first match is taken, which is the control as first shown. Changes the script makes
    // afterwards appear further down, so this gives the preselected value even in a run that
    // selects another.
    std::size_t at = transcript.find(want);
    if (at == std::string::npos) return "<not shown>";
    return transcript.substr(at + 2, transcript.find('\n', at) - at - 2);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Adds to the machine what a direct call of kelmset's routines needs: the registered dialogs, a
// clean program state and a front end with an empty script, so that message boxes take their
// default answers.
class Kelmset : public programs_test::ProgramMachine {
protected:
    // The framework is reset before the dialogs are registered and the front end is set, because
    // both belong to the state that the reset clears. The base class comes first, as it makes the
    // machine.
    void SetUp() override {
        ProgramMachine::SetUp();
        mfcsim::reset();
        kelmset::RegisterResources();
        kelmset::reset();
        mfcsim::set_front_end(mfcsim::make_script_front_end("", transcript_));
    }
    // A dialog object as the routines see it, with the INI's driver name.
    CResourcesDlg& dialog() {
        // Replaces the dialog of an earlier call, so a reference from that call must not be used
        // any more. Tests that need the dialog twice keep one reference.
        dlg_ = std::make_unique<CResourcesDlg>();
        // The INI key depends on the machine's mode, and the name is read now. Changes through
        // make_machine or set_ini must therefore be made before this call.
        dlg_->m_driver_name = IniRead(IsSoftexCardServices() ? "SOFTEX_MODEM_DRIVER" : "MODEM_DRIVER", 256);
        return *dlg_;
    }

    // Collects the boxes shown by routines that a test calls directly; run_kelmset returns a
    // transcript of its own.
    std::ostringstream transcript_;
    std::unique_ptr<CResourcesDlg> dlg_;
};

// ---------------------------------------------------------------- start-up

TEST_F(Kelmset, SwitchesAreFoundAsSubstringsOfTheArgumentsInAnyCase) {
    // NOREBOOT takes effect together with SILENT alone: by itself it leaves restart_allowed true.
    // The words are looked for anywhere in the text, which is why SILENTNOREBOOT sets both.
    struct Case {
        const char* arguments;
        bool uninstall, silent, restart_allowed;
    } cases[] = {
        {"/silent /noreboot", false, true, false},
        {"uninstall", true, false, true},
        {"SILENTNOREBOOT", false, true, false},
        {"NOREBOOT", false, false, true},
        {"silent", false, true, true},
        {"", false, false, true},
    };
    for (const Case& c : cases) {
        bool uninstall = false;
        Switches s = ParseSwitches(c.arguments, &uninstall);
        EXPECT_EQ(uninstall, c.uninstall) << c.arguments;
        EXPECT_EQ(s.silent, c.silent) << c.arguments;
        EXPECT_EQ(s.restart_allowed, c.restart_allowed) << c.arguments;
    }
}

TEST_F(Kelmset, TheProgramPathIsNoSwitch) {
    win32sim::session().module_path = "D:\\SILENT\\KELMSET.EXE";
    fs::create_directories(medium_ + "/SILENT");
    // The program looks for its INI file and drivers beside itself, so the medium's files are
    // copied into the new folder. Directories are passed over, among them SILENT, which would
    // otherwise be copied into itself.
    for (const auto& entry : fs::directory_iterator(medium_))
        if (entry.is_regular_file()) fs::copy(entry.path(), medium_ + "/SILENT/" + entry.path().filename().string());
    // No switch is given. If the folder's name were read as one, the run would install unattended;
    // the dialog appearing and the missing enabler key show that it is not.
    std::string transcript = run_kelmset("", "click 2\n");
    EXPECT_TRUE(contains(transcript, "== dialog 102")) << transcript;
    EXPECT_FALSE(key_exists(kEnablerParams));
}

TEST_F(Kelmset, OtherSystemsThanNt4AreRefused) {
    for (machine::System system : {machine::System::Win2000, machine::System::Win98, machine::System::Win95}) {
        // Changes the system of the running session and nothing else, so the registry is the one
        // baseline_ was taken from. The comparison after the loop covers the three runs together.
        win32sim::session().system = system;
        std::string transcript = run_kelmset("SILENT NOREBOOT");
        EXPECT_TRUE(contains(transcript, "This program is for Windows NT 4.0 only.")) << transcript;
        EXPECT_FALSE(contains(transcript, "== dialog"));
    }
    EXPECT_EQ(registry_text(), baseline_);
}

TEST_F(Kelmset, APlainUserIsRefused) {
    win32sim::session().user = "Fenwick";
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(contains(transcript, "does not have Administrative privileges")) << transcript;
    // The front end writes the icon of a message box in brackets, so this checks that the refusal
    // is shown as an error.
    EXPECT_TRUE(contains(transcript, "[stop]"));
    EXPECT_EQ(registry_text(), baseline_);
}

TEST_F(Kelmset, AnAdministratorWithALongNameIsAnAdministrator) {
    const std::string name = "Administrator-of-the-branch-office";  // 34 characters
    // The session's user has to be in the list of users. A routine that cut the name to a shorter
    // buffer would look for somebody who is not listed.
    win32sim::session().users.push_back({name, true});
    win32sim::session().user = name;
    EXPECT_EQ(IsUserAdministrator(), 1);
}

TEST_F(Kelmset, AnUnknownUserEndsTheProgramWithCodeOneAfterSayingSo) {
    // The program ends through its host (which saves the machine and gives
    // the code), not in the middle of the framework.
    win32sim::session().user = "nobody";
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_EQ(exit_code_, 1);
    EXPECT_TRUE(contains(transcript, "Unable to determine what level of privileges the current user has."))
        << transcript;
    EXPECT_FALSE(contains(transcript, "== dialog")) << transcript;
    EXPECT_EQ(registry_text(), baseline_);
}

TEST_F(Kelmset, UninstRemovesTheEnablerKeysAndSaysSo) {
    // Installs first so that there is something to remove. The assertion keeps the check after the
    // removal from passing on a machine that had no keys at all.
    run_kelmset("SILENT NOREBOOT");
    ASSERT_TRUE(key_exists(kEnablerParams));
    std::string transcript = run_kelmset("UNINST");
    EXPECT_TRUE(contains(transcript, "The modem configuration was removed from the registry.")) << transcript;
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\kelmen"));
}

TEST_F(Kelmset, UninstReportsAKeyThatSurvived) {
    // NT 4 does not delete a key that has subkeys. The additional key below Parameters makes the
    // removal fail, and the program has to report that and not success.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters\\Extra]\r\n\"x\"=dword:1\r\n");
    std::string transcript = run_kelmset("UNINST");
    EXPECT_FALSE(contains(transcript, "was removed from the registry")) << transcript;
    EXPECT_TRUE(contains(transcript, "could not be removed")) << transcript;
}

// ---------------------------------------------------------------- the dialog

TEST_F(Kelmset, TheComPortListOffersTheFreePortsAndPreselectsTheLowest) {
    // SERIALCOMM of the bare machine: Serial0 COM1, Serial1 COM2.
    std::string transcript = run_kelmset("", "click 2\n");
    // The transcript writes a list as its selected entry followed by the entries in braces. COM1
    // and COM2 are taken, so the list runs from COM3 to COM8.
    EXPECT_EQ(control_line(transcript, 1036), "[1036] list \"COM3\" {COM3, COM4, COM5, COM6, COM7, COM8}") << transcript;
    EXPECT_EQ(control_line(transcript, 1019), "<not shown>");  // standalone: lists, not edit fields
    EXPECT_EQ(registry_text(), baseline_);                     // Cancel writes nothing
}

TEST_F(Kelmset, StandaloneListsAndDefaultsFromTheResourceMap) {
    std::string transcript = run_kelmset("", "click 2\n");
    // 0x2E8 is preselected because it is free. The tests further down show the fallbacks when it
    // is taken: the entry at index 30, or the first one if the list is shorter than that.
    EXPECT_TRUE(contains(control_line(transcript, 1031), "[1031] list \"0x2E8\" {0x200, 0x208")) << transcript;
    EXPECT_FALSE(contains(control_line(transcript, 1031), "0x3F8")) << "the serial port at 0x3F8 is in use";
    EXPECT_TRUE(contains(control_line(transcript, 1032), "\"11\" {5, 6, 7, 9, 10, 11, 12, 14, 15}")) << transcript;
    EXPECT_TRUE(contains(control_line(transcript, 1029), "\"0xD4000\"")) << transcript;
    EXPECT_TRUE(contains(control_line(transcript, 1030), "\"0xD000\"")) << transcript;
    EXPECT_EQ(control_line(transcript, 1013), "[1013] text \"4.00\"");  // pcmcia.sys FileVersion
}

TEST_F(Kelmset, ASecondDriverWithTheSameNameInSerialCommStopsAFirstInstallation) {
    // Two things together make another modem: a SERIALCOMM value under the driver's name and a
    // service key for that driver. The next test leaves out the service, and the installation then
    // goes ahead.
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarnnt\"=\"COM5\"\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt]\r\n\"Type\"=dword:1\r\n");
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(contains(transcript, "Setup has detected another Modem with the same properties")) << transcript;
    EXPECT_FALSE(key_exists(kEnablerParams));
    EXPECT_EQ(exit_code_, 1);
}

// The entry of a modem an uninstallation removed (its driver's service is
// gone; the entry goes at the next boot) is no other modem: the
// installation goes on.
TEST_F(Kelmset, TheEntryOfARemovedModemDoesNotStopAFirstInstallation) {
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarnnt\"=\"COM5\"\r\n");
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_FALSE(contains(transcript, "Setup has detected another Modem")) << transcript;
    EXPECT_EQ(exit_code_, 0) << transcript;
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt"), "COM5") << "the modem keeps its port";
}

TEST_F(Kelmset, CardServicesShowsTheExistingInterruptAndTheRelease) {
    make_machine(machine::System::Nt4CardServices);
    // The fields show whole ranges: 8 ports from ComIo, so 2F8 becomes 02F8 - 02FF, and 256 from
    // ModemIo, so A100 becomes A100 - A1FF. The interrupt is shown in decimal, 0x0B as 11. The
    // spin position for the port is its distance from 0x200 in steps of 8: (0x2F8 - 0x200) / 8 =
    // 31.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarncs]\r\n\"ComIo\"=dword:000002f8\r\n"
          "\"ComIsr\"=dword:0000000b\r\n\"ModemIo\"=dword:0000a100\r\n");
    std::string transcript = run_kelmset("", "click 2\n");
    EXPECT_EQ(control_line(transcript, 1017), "[1017] edit \"11\"") << transcript;
    EXPECT_EQ(control_line(transcript, 1018), "[1018] spin 8 (0..12)");
    EXPECT_EQ(control_line(transcript, 1019), "[1019] edit \"02F8 - 02FF\"");
    EXPECT_EQ(control_line(transcript, 1020), "[1020] spin 31 (0..63)");
    EXPECT_EQ(control_line(transcript, 1021), "[1021] edit \"A100 - A1FF\"");
    EXPECT_EQ(control_line(transcript, 1015), "[1015] edit \"AUTO\" (disabled)");
    EXPECT_EQ(control_line(transcript, 1011), "[1011] text \"Softex Card Services\"");
    EXPECT_EQ(control_line(transcript, 1013), "[1013] text \"3.10\"");
    EXPECT_EQ(control_line(transcript, 1031), "<not shown>");
}

TEST_F(Kelmset, SpinClicksStayWithinTheirLimits) {
    make_machine(machine::System::Nt4CardServices);
    // Both fields start at AUTO, position 0. One click up gives 0x200 + 8 = 0x208. Twelve clicks
    // on the interrupt reach its last position, which is 15, and the thirteenth has nowhere to go.
    std::string transcript = run_kelmset("", "spin 1020 -1\nspin 1020 1\nspin 1018 12\nspin 1018 1\nclick 2\n");
    // At AUTO (position 0) a click down would give 0x1F8: refused.
    std::size_t first = transcript.find("> spin 1020 -1");
    ASSERT_NE(first, std::string::npos) << transcript;
    // The refusal must be the line directly below the echoed command. Its 14 characters and the
    // line break are the 15 compared.
    EXPECT_EQ(transcript.substr(transcript.find('\n', first) + 1, 15), "! spin refused\n");
    EXPECT_TRUE(contains(transcript, "[1019] edit \"0208 - 020F\"")) << transcript;
    EXPECT_TRUE(contains(transcript, "[1017] edit \"15\"")) << transcript;
    // The last click would pass 15: refused as well.
    std::size_t last = transcript.find("> spin 1018 1\n");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(transcript.substr(transcript.find('\n', last) + 1, 15), "! spin refused\n");
}

TEST_F(Kelmset, TheAboutBoxShowsTheProgramsVersion) {
    std::string transcript = run_kelmset("", "syscommand 16\nclick 2\n");
    EXPECT_TRUE(contains(transcript, "== dialog 100 \"About kelmset\"")) << transcript;
    EXPECT_TRUE(contains(transcript, "[1003] text \"Brevon CardBus Modem 56\""));
    EXPECT_TRUE(contains(transcript, "[1013] text \"1.02\""));
}

// ---------------------------------------------------------------- resource detection

std::vector<std::uint8_t> resource_list(std::vector<std::array<std::uint32_t, 3>> partials, std::uint32_t count) {
    // Builds the binary resource list that NT drivers store in the registry: a 20-byte header for
    // one bus, then 16 bytes for each partial descriptor. The count is passed separately from the
    // descriptors, so a test can write one that promises more than the value holds.
    std::vector<std::uint8_t> b;
    auto put32 = [&](std::uint32_t v) {
        // Lowest byte first, as the format is that of a little-endian machine: 0x2E8 becomes e8 02
        // 00 00.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(1);
    put32(1);
    put32(0);
    // Two 16-bit fields in one write, version 1 and revision 1.
    put32(0x00010001);
    put32(count);
    for (auto [type, start, length] : partials) {
        b.push_back(static_cast<std::uint8_t>(type));
        b.push_back(1);
        b.push_back(0);
        b.push_back(0);
        put32(start);
        // The middle word depends on the type. A port or memory range has a 64-bit start, whose
        // upper half is 0 here. An interrupt (type 2) has level and vector, and both get the same
        // number: 11 is written as level 11, vector 11.
        put32(type == 2 ? start : 0);
        put32(length);
    }
    return b;
}

TEST_F(Kelmset, ResourceListsAreReadWithinTheirValue) {
    // result is 1 when the list was read to its end and 0 when reading stopped early. Whatever was
    // collected before the stop remains: a count of 40000000 with one descriptor present still
    // yields 2E8. A bus number stops the reading, so the port after it is not seen, while DMA and
    // device-specific entries are skipped.
    struct Case {
        const char* what;
        std::vector<std::array<std::uint32_t, 3>> partials;
        std::uint32_t count;
        int result;
        std::vector<std::string> ports, interrupts, memory;
    } cases[] = {
        {"port, interrupt, memory", {{1, 0x2E8, 8}, {2, 3, 0}, {3, 0xD8000, 0x1000}}, 3, 1, {"2E8"}, {"3"}, {"D8000"}},
        {"bus number before the port", {{6, 0, 0}, {1, 0x2E8, 8}}, 2, 0, {}, {}, {}},
        {"DMA and device-specific are passed over", {{4, 1, 0}, {5, 0, 0}, {1, 0x300, 8}}, 3, 1, {"300"}, {}, {}},
        {"count beyond the value", {{1, 0x2E8, 8}}, 40000000, 0, {"2E8"}, {}, {}},
        {"no partial descriptors", {}, 0, 1, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // Detected resources add up from call to call, so the lists are emptied before each case.
        reset_detection();
        std::vector<std::uint8_t> list = resource_list(c.partials, c.count);
        EXPECT_EQ(ParseResources(list.data(), list.size()), c.result) << c.what;
        EXPECT_EQ(used_resources().ports, c.ports) << c.what;
        EXPECT_EQ(used_resources().interrupts, c.interrupts) << c.what;
        EXPECT_EQ(used_resources().memory, c.memory) << c.what;
    }
}

TEST_F(Kelmset, UsedRangesStrikeTheCandidatesTheyOverlap) {
    reset_detection();
    auto p1 = resource_list({{1, 0x20, 2}, {1, 0x2E8, 8}, {2, 11, 0}, {3, 0xD4000, 0x1000}}, 4);
    ParseResources(p1.data(), p1.size());
    BuildFreeResourceLists();
    const ResourceLists& l = resource_lists();
    // The candidates are the 64 bases from 0x200 to 0x3F8 in steps of 8. The used range 0x2E8 to
    // 0x2EF takes away one.
    EXPECT_EQ(l.free_modem_io.size(), 63u);
    EXPECT_EQ(std::count(l.free_modem_io.begin(), l.free_modem_io.end(), "0x2E8"), 0);
    EXPECT_EQ(std::count(l.free_modem_io.begin(), l.free_modem_io.end(), "0x200"), 1) << "0x20 is not 0x200";
    EXPECT_EQ(std::count(l.free_memory.begin(), l.free_memory.end(), "0xD4000"), 0);
    EXPECT_EQ(l.free_memory.size(), 15u);
    EXPECT_EQ(std::count(l.free_interrupt.begin(), l.free_interrupt.end(), "11"), 0);
    // The ranges used here lie below the controller's candidates, so its list stays complete at
    // 81. The next test strikes one of them and expects 80.
    EXPECT_EQ(l.free_controller_io.size(), 81u);
}

TEST_F(Kelmset, AControllerBaseIsStruckByAnyPortOfItsWindow) {
    // The controller window is 256 ports: a device at 0xD080 sits inside
    // the window at 0xD000, while the modem port's 8 are free of it.
    reset_detection();
    // The first range is 0xD080 to 0xD09F, in the middle of the window 0xD000 to 0xD0FF, and
    // leaves the window at 0xD100 alone. The second is the single port 0x2FF, the last of the
    // eight at 0x2F8, so that base is struck and 0x2F0, which ends at 0x2F7, stays.
    auto list = resource_list({{1, 0xD080, 0x20}, {1, 0x2FF, 1}}, 2);
    ParseResources(list.data(), list.size());
    BuildFreeResourceLists();
    const ResourceLists& l = resource_lists();
    EXPECT_EQ(std::count(l.free_controller_io.begin(), l.free_controller_io.end(), "0xD000"), 0);
    EXPECT_EQ(std::count(l.free_controller_io.begin(), l.free_controller_io.end(), "0xD100"), 1);
    EXPECT_EQ(l.free_controller_io.size(), 80u);
    EXPECT_EQ(std::count(l.free_modem_io.begin(), l.free_modem_io.end(), "0x2F8"), 0);
    EXPECT_EQ(std::count(l.free_modem_io.begin(), l.free_modem_io.end(), "0x2F0"), 1);
}

TEST_F(Kelmset, TheDialogPreselectsByTheDetectionRules) {
    // 0x2E8 taken: the 31st free entry; interrupt 11 taken: offered again.
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\RESOURCEMAP\\OtherDrivers\\Other]\r\n"
          "\"\\\\Device\\\\Other.Raw\"=hex(8):01,00,00,00,01,00,00,00,00,00,00,00,01,00,01,00,02,00,00,00,"
          "01,01,00,00,e8,02,00,00,00,00,00,00,08,00,00,00,02,01,00,00,0b,00,00,00,0b,00,00,00,ff,ff,ff,ff\r\n");
    // The value lists ports 0x2E8 to 0x2EF and interrupt 0x0B, which is 11. The free bases 0x200
    // to 0x2E0 fill indexes 0 to 28, 0x2F0 is 29 and 0x300 is 30.
    std::string transcript = run_kelmset("", "click 2\n");
    // 0x2F8 and 0x3F8 belong to the serial ports: index 30 of the free list is 0x300.
    EXPECT_TRUE(contains(control_line(transcript, 1031), "list \"0x300\"")) << transcript;
    EXPECT_FALSE(contains(control_line(transcript, 1031), "0x2E8"));
    // 11 is struck from its place in the sequence and then added at the end, so the preferred
    // interrupt can still be chosen.
    EXPECT_TRUE(contains(control_line(transcript, 1032), "\"11\" {5, 6, 7, 9, 10, 12, 14, 15, 11}")) << transcript;
}

TEST_F(Kelmset, ARawValueOver820BytesIsSkippedAndTheOthersRead) {
    std::string big = "hex(8):01,00,00,00";
    // Four bytes and 830 more make 834, just above the limit. The second value sits in the same
    // key, which shows that one oversized value does not end the scan of its key.
    for (int i = 0; i < 830; ++i) big += ",00";
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\RESOURCEMAP\\OtherDrivers\\Other]\r\n\"A.Raw\"=" + big +
          "\r\n\"B.Raw\"=hex(8):01,00,00,00,01,00,00,00,00,00,00,00,01,00,01,00,01,00,00,00,"
          "01,01,00,00,00,03,00,00,00,00,00,00,08,00,00,00\r\n");
    reset_detection();
    ScanResourceMap();
    // Resources are kept in the order they are found. The oversized value adds nothing, 300 comes
    // from the second one, and 3F8 and 2F8 belong to the machine's own serial ports.
    EXPECT_EQ(used_resources().ports, (std::vector<std::string>{"300", "3F8", "2F8"}));
}

TEST_F(Kelmset, FewerThan31FreeModemPortsFallBackToTheFirst) {
    std::string map = "[HKEY_LOCAL_MACHINE\\HARDWARE\\RESOURCEMAP\\OtherDrivers\\Other]\r\n\"X.Raw\"=hex(8):01,00,00,00,"
                      "01,00,00,00,00,00,00,00,01,00,01,00,01,00,00,00,01,01,00,00,00,02,00,00,00,00,00,00,80,01,00,00\r\n";
    apply(map);  // 0x200-0x37F used: 15 entries are left
    std::string transcript = run_kelmset("", "click 2\n");
    // Of the 16 bases from 0x380 to 0x3F8 the serial port takes the last, which leaves 15. Index
    // 30 does not exist in a list that short, so the first entry is preselected.
    EXPECT_TRUE(contains(control_line(transcript, 1031), "list \"0x380\" {0x380,")) << transcript;
}

// ---------------------------------------------------------------- COM ports and registration

TEST_F(Kelmset, TheProposedComPortCountsSerialCommAndStepsPastTakenNames) {
    // The proposal is not simply the lowest free name: with COM1, 2, 3, 5 and 6 taken it is COM7,
    // although COM4 is free, and with an empty SERIALCOMM it is COM4. A value under the short
    // product name KELMEN gives a text in place of a port, which callers have to recognise before
    // they store it.
    struct Case {
        const char* values;
        const char* proposal;
    } cases[] = {
        {"", "COM4"},
        {"\"A\"=\"COM1\"\r\n\"B\"=\"COM2\"\r\n\"C\"=\"COM3\"\r\n\"D\"=\"COM5\"\r\n\"E\"=\"COM6\"\r\n", "COM7"},
        {"\"A\"=\"COM7\"\r\n\"B\"=\"COM4\"\r\n", "COM5"},
        {"\"KELMEN\"=\"COM6\"\r\n", "Already exists"},
    };
    for (const Case& c : cases) {
        // Deletes the key and makes it again, which removes the machine's own serial ports and the
        // values of the case before. Merely adding values would change the count the proposal
        // starts from.
        apply("[-HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n" +
              std::string(c.values));
        EXPECT_EQ(std::string(GetNextComPortName(dialog())), c.proposal) << c.values;
    }
}

TEST_F(Kelmset, SoftexEntriesMatchWholePortNames) {
    make_machine(machine::System::Nt4CardServices);
    // ZZZ10 belongs to COM10, which begins with COM1, and ZZZ1 is stored with a colon. ZZZ7
    // already sits under the card-services driver, so it shows what happens to an entry from an
    // earlier choice of port.
    apply("[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ0]\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ10]\r\n\"DosDevices\"=\"COM10\"\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ1]\r\n\"DosDevices\"=\"COM1:\"\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarncs\\Parameters\\ZZZ7]\r\n\"PortAddress\"=dword:3e8\r\n");
    // The move works in both directions. The entry for COM1 goes from the serial service to the
    // driver, and the driver's old entry ZZZ7 goes back to the serial service. COM10 is a
    // different port and stays.
    EXPECT_EQ(MoveSoftexPortKeys("COM1", 0x2E8, 9), 1);
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarncs\\Parameters\\ZZZ1"));
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ10"));
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ7"));
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ1"));
}

TEST_F(Kelmset, AnEntryThatCannotBeMovedStopsTheMoveWithAFailure) {
    make_machine(machine::System::Nt4CardServices);
    std::string big = "hex:00";
    for (int i = 0; i < 600; ++i) big += ",00";  // more than an entry's value may hold
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ0]\r\n\"Big\"=" + big + "\r\n");
    // The return value 0 reports the failure. The original entry is still in place, so a copy that
    // cannot be completed does not cost the port its settings.
    EXPECT_EQ(MoveSoftexPortKeys("COM4", 0x2E8, 9), 0);
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ0"));
}

TEST_F(Kelmset, RegistrationWritesTenCharacterNamesWholeAndFailsWhenTheEntryIsMissing) {
    CResourcesDlg& dlg = dialog();
    // The port's name goes to two places, the SERIALCOMM value and DosDevices in the serial
    // service's entry for this driver. COM10 checks both for names longer than COM1 to COM9.
    EXPECT_EQ(RegisterComPort(dlg, "COM10", 0x2E8, 11), 1);
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt"), "COM10");
    EXPECT_EQ(text_value("System\\CurrentControlSet\\Services\\Serial\\Parameters\\tarnnt", "DosDevices"), "COM10");
    // Without the serial service's parameters the entry cannot be made: a failure.
    apply("[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters]\r\n");
    EXPECT_EQ(RegisterComPort(dlg, "COM5", 0x2E8, 11), 0);
}

TEST_F(Kelmset, ChangeComPortLeavesModemsWithoutAFriendlyNameAlone) {
    // An empty text is contained in any name, so instance 0000 would be taken for the modem by a
    // plain comparison of parts. Instance 0002 has no friendly name at all. Only 0001 may change,
    // although its stored name is shorter than the one passed in.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
          "\"FriendlyName\"=\"\"\r\n\"AttachedTo\"=\"COM1\"\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001]\r\n"
          "\"FriendlyName\"=\"Brevon CardBus\"\r\n\"AttachedTo\"=\"COM3\"\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0002]\r\n"
          "\"AttachedTo\"=\"COM2\"\r\n"
          "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarnnt\"=\"COM3\"\r\n");
    EXPECT_EQ(ChangeComPort(dialog(), "COM6", "Brevon CardBus Modem 56"), 1);
    const char* cls = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\";
    EXPECT_EQ(text_value((std::string(cls) + "0000").c_str(), "AttachedTo"), "COM1");
    EXPECT_EQ(text_value((std::string(cls) + "0001").c_str(), "AttachedTo"), "COM6");
    EXPECT_EQ(text_value((std::string(cls) + "0002").c_str(), "AttachedTo"), "COM2");
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt"), "COM6");
}

TEST_F(Kelmset, CardServicesModeNeedsCardSAndEnablerWithoutSocketS) {
    EXPECT_EQ(IsSoftexCardServices(), 0);
    make_machine(machine::System::Nt4CardServices);
    EXPECT_EQ(IsSoftexCardServices(), 1);
    // The bare key is enough to end card-services mode; no value in it is looked at here.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SocketS]\r\n");
    EXPECT_EQ(IsSoftexCardServices(), 0);
}

// ---------------------------------------------------------------- device registration

TEST_F(Kelmset, TheClassInstanceTakesTheFirstFreeNameAndTheDriverNumbersFromZero) {
    make_machine(machine::System::Nt4CardServices);
    const std::string cls = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\";
    // Leaves a gap between 0000 and 0002. The new instance has to fill it, not go after the
    // highest number.
    apply(cls + "0000]\r\n" + cls + "0002]\r\n");
    CResourcesDlg& dlg = dialog();
    // The port must be set before the call, since it is what gets stored as AttachedTo in the new
    // instance.
    dlg.m_attached_port = "COM4";
    EXPECT_EQ(InstallModemClassKey(dlg), 1);
    EXPECT_EQ(std::string(dlg.m_class_instance), "0001");
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001",
                         "AttachedTo"),
              "COM4");
}

TEST_F(Kelmset, TheModemNodesDriverIsTheClassInstanceMadeForIt) {
    // Another modem holds instance 0000: the new node's driver key is 0001,
    // the instance with our settings and port, not the other modem's.
    make_machine(machine::System::Nt4CardServices);
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
          "\"DriverDesc\"=\"Standard Modem\"\r\n\"AttachedTo\"=\"COM1\"\r\n");
    CResourcesDlg& dlg = dialog();
    dlg.m_attached_port = "COM4";
    EXPECT_EQ(CreateModemDevice(dlg), 1);
    EXPECT_EQ(std::string(dlg.m_class_instance), "0001");
    // The node finds its settings through this text, the class followed by the instance number.
    // With the wrong number the node would use the settings of the other modem.
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Enum\\Root\\PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D\\0000", "Driver"),
              "{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001");
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000",
                         "AttachedTo"),
              "COM1");
}

TEST_F(Kelmset, AbsentServiceNameGivesIniErrorAfterTheModemNode) {
    make_machine(machine::System::Nt4CardServices);
    // Set before dialog() is called, so the dialog gets an empty driver name. The modem node needs
    // no driver name and is made first; the failure comes at the next step, which is why the node
    // exists although the result is 0.
    set_ini("SOFTEX_MODEM_DRIVER", "");
    EXPECT_EQ(CreateModemDevice(dialog()), 0);
    EXPECT_TRUE(contains(transcript_.str(), "| Ini Error")) << transcript_.str();
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Enum\\Root\\PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D\\0000", "Driver"),
              "{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000");
}

TEST_F(Kelmset, AbsentModemDescriptionShowsTheErrorAndUsesTheDefault) {
    make_machine(machine::System::Nt4CardServices);
    set_ini("MODEM_DESC", "");
    // A missing description is reported but does not end the installation: the result is 1 and the
    // built-in name is used.
    EXPECT_EQ(CreateModemDevice(dialog()), 1);
    EXPECT_TRUE(contains(transcript_.str(), "Installation Error - Please be sure")) << transcript_.str();
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Enum\\Root\\PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D\\0000",
                         "FriendlyName"),
              "Brevon CardBus Modem 56");
}

TEST_F(Kelmset, ModemEnumWithoutCountStartsAtZero) {
    // The Modem service keeps a numbered list of its devices. Without a Count the first entry gets
    // the name "0", and Count and NextInstance become 1, where the next device would go on.
    EXPECT_EQ(InstallDriverService(dialog()), 1);
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Services\\Modem\\Enum", "0"),
              "Root\\PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D\\0000");
    EXPECT_EQ(dword_value("SYSTEM\\CurrentControlSet\\Services\\Modem\\Enum", "Count"), 1u);
    EXPECT_EQ(dword_value("SYSTEM\\CurrentControlSet\\Services\\Modem\\Enum", "NextInstance"), 1u);
}

// ---------------------------------------------------------------- file placement

TEST_F(Kelmset, CopyIfNewerTable) {
    const char* source = "D:\\KELMEN.SYS";
    const char* target = "C:\\WINNT\\System32\\drivers\\KELMEN.SYS";
    FILETIME source_time{};
    ASSERT_TRUE(GetFileTimeByName(source, &source_time));
    auto shifted = [&](long long seconds) {
        // A FILETIME is a count of 100-nanosecond steps in two halves, so 60 seconds are
        // 600,000,000. Joining the halves to 64 bits first carries an overflow of the lower half
        // into the upper one.
        std::uint64_t t = (static_cast<std::uint64_t>(source_time.dwHighDateTime) << 32) | source_time.dwLowDateTime;
        t += static_cast<std::uint64_t>(seconds * 10000000LL);
        return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    };
    // Absent target: copied with the source's time.
    EXPECT_EQ(CopyFileIfNewer(source, target), kCopied);
    FILETIME t{};
    ASSERT_TRUE(GetFileTimeByName(target, &t));
    EXPECT_EQ(CompareFileTime(&t, &source_time), 0);
    // Equal in time, then newer: nothing copied.
    EXPECT_EQ(CopyFileIfNewer(source, target), kCopyNotNewer);
    std::ofstream(host_c("WINNT/System32/drivers/KELMEN.SYS"), std::ios::trunc) << "newer";
    // Writing the file gave it the present time, so the time wanted is set afterwards. The size of
    // 5 bytes checked below proves that the text "newer" was not overwritten.
    FILETIME newer = shifted(60);
    SetFileTimeByName(target, &newer);
    EXPECT_EQ(CopyFileIfNewer(source, target), kCopyNotNewer);
    EXPECT_EQ(fs::file_size(host_c("WINNT/System32/drivers/KELMEN.SYS")), 5u);
    // Source missing.
    EXPECT_EQ(CopyFileIfNewer("D:\\MISSING.SYS", target), kCopySourceMissing);
    // With neither source nor target there is nothing the system could use, and the result is a
    // failure. With the target in place, as in the line before, a missing source has a result of
    // its own, and the caller can tell the two apart.
    EXPECT_EQ(CopyFileIfNewer("D:\\MISSING.SYS", "C:\\WINNT\\System32\\drivers\\NEW.SYS"), kCopyFailed);
    // No folder for the target: nothing is left behind.
    EXPECT_EQ(CopyFileIfNewer(source, "C:\\NOWHERE\\KELMEN.SYS"), kCopyFailed);
}

TEST_F(Kelmset, ATargetInUseIsReplacedAtTheNextRestart) {
    const char* target = "C:\\WINNT\\System32\\drivers\\KELMEN.SYS";
    std::ofstream(host_c("WINNT/System32/drivers/KELMEN.SYS")) << "old";
    FILETIME old_time{};
    ASSERT_TRUE(GetFileTimeByName("D:\\KELMEN.SYS", &old_time));
    old_time.dwHighDateTime -= 1;  // some seven minutes older
    ASSERT_TRUE(SetFileTimeByName(target, &old_time));
    win32sim::file_set_in_use(target, true);
    EXPECT_EQ(CopyFileIfNewer("D:\\KELMEN.SYS", target), kCopyAtRestart);
    // Three bytes are the text "old", so nothing was written to the file while it was in use.
    EXPECT_EQ(fs::file_size(host_c("WINNT/System32/drivers/KELMEN.SYS")), 3u);  // the old file stays until then
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char data[1024] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueEx(key, "PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // The value is a list of pairs, source then target, in which an empty target means delete. It
    // first deletes the old file and then renames the waiting copy to its name. Each text ends
    // with a zero, and one more ends the list.
    const std::string expected = std::string("\\??\\C:\\WINNT\\System32\\drivers\\KELMEN.SYS") + '\0' + '\0' +
                                 "\\??\\C:\\WINNT\\System32\\drivers\\KELMEN.SYS.~new" + '\0' +
                                 "\\??\\C:\\WINNT\\System32\\drivers\\KELMEN.SYS" + '\0' + '\0';
    // The length is given explicitly because the data has zeros inside; a plain conversion would
    // stop at the first of them.
    EXPECT_EQ(std::string(data, size), expected);
    // The next boot carries them out.
    win32sim::file_set_in_use(target, false);
    EXPECT_EQ(win32sim::run_pending_file_renames(), 2);
    EXPECT_GT(fs::file_size(host_c("WINNT/System32/drivers/KELMEN.SYS")), 3u);
    EXPECT_FALSE(fs::exists(host_c("WINNT/System32/drivers/KELMEN.SYS.~new")));
}

TEST_F(Kelmset, AnotherEnablerFileNameIsCopiedAndTheServicePointsAtIt) {
    fs::copy_file(medium_ + "/KELMEN.SYS", medium_ + "/CBM2.SYS");
    set_ini("CBMODEM_SYS", "CBM2.SYS");
    run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(fs::exists(host_c("WINNT/System32/drivers/CBM2.SYS")));
    // The service has to name the file that was really copied. If it kept the built-in name, the
    // next boot would look for a driver that is not there.
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Services\\kelmen", "ImagePath"),
              "C:\\WINNT\\System32\\drivers\\CBM2.SYS");
}

TEST_F(Kelmset, IniNamesWithPathSeparatorsAreRefused) {
    set_ini("CBMODEM_SYS", "..\\..\\evil.sys");
    // A name from the INI becomes part of a target path. One with separators could lead out of the
    // drivers folder, so the built-in name is used in its place.
    EXPECT_EQ(std::string(IniNameOrString("CBMODEM_SYS", 32, IDS_CBMODEM_SYS)), "KELMEN.SYS");
}

TEST_F(Kelmset, AnEmptyIniNameCountsAsAbsent) {
    // "KEY=" with nothing after it names no service, key or file.
    WritePrivateProfileString("kelmset", "CBMODEM_SYS", "", "D:\\TORVA.INI");
    EXPECT_EQ(std::string(IniNameOrString("CBMODEM_SYS", 32, IDS_CBMODEM_SYS)), "KELMEN.SYS");
    WritePrivateProfileString("kelmset", "REG_SERVICE_CBMODEM_PARAMS", "", "D:\\TORVA.INI");
    EXPECT_EQ(std::string(IniOrString("REG_SERVICE_CBMODEM_PARAMS", 256, IDS_REG_CBMODEM_PARAMS)), kEnablerParams);
    // Without a driver name nothing is installed: no values land in the
    // Services key or in the serial service's Parameters themselves.
    WritePrivateProfileString("kelmset", "MODEM_DRIVER", "", "D:\\TORVA.INI");
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(contains(transcript, "The modem driver for softex was not found")) << transcript;
    EXPECT_EQ(registry_text(), baseline_);
}

TEST_F(Kelmset, TheModulePathBeyondThePathLimitStopsTheDialog) {
    // The path is longer than the 260 characters of a Windows path, so the program cannot learn
    // its own folder, where its INI file and drivers are.
    win32sim::session().module_path = "D:\\" + std::string(300, 'x') + "\\KELMSET.EXE";
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(contains(transcript, "Error Getting Program Dir")) << transcript;
    EXPECT_EQ(registry_text(), baseline_);
}

// ---------------------------------------------------------------- installation

TEST_F(Kelmset, WithoutTheIniFileNothingIsInstalledInEitherMode) {
    // The file is removed once, and making a new machine in the loop does not bring it back, so
    // both modes run without it.
    remove_ini();
    for (machine::System system : {machine::System::Nt4, machine::System::Nt4CardServices}) {
        make_machine(system);
        std::string transcript = run_kelmset("SILENT NOREBOOT");
        EXPECT_TRUE(contains(transcript, "The modem driver for softex was not found")) << transcript;
        EXPECT_EQ(registry_text(), baseline_);
    }
}

std::vector<std::string> box_texts(const std::string& transcript) {
    // Lists the message boxes of a run in order, each by the first line of its text. The four
    // characters of the line's prefix are dropped and at most 40 are kept, so the expected texts
    // in the tests are cut at that length.
    std::vector<std::string> out;
    std::istringstream in(transcript);
    std::string line;
    bool next = false;
    while (std::getline(in, line)) {
        // next tells whether the previous line opened a message box, so it is tested before it is
        // set for the current line. Further lines of a longer text are passed over for the same
        // reason.
        if (next && line.rfind("  | ", 0) == 0) out.push_back(line.substr(4, 40));
        next = line.rfind("== message box", 0) == 0;
    }
    return out;
}

TEST_F(Kelmset, ACardServicesDriverNameMissingFromTheIniStopsAtTheDevice) {
    make_machine(machine::System::Nt4CardServices);
    set_ini("SOFTEX_MODEM_DRIVER", "");
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    // The order shows how far the run got: the warning at the start, the error of the device step
    // and then the failure of the installation as a whole.
    EXPECT_EQ(box_texts(transcript), (std::vector<std::string>{
                                         "The modem driver for softex was not foun",
                                         "Ini Error",
                                         "Installation Error - Please be sure you ",
                                     }))
        << transcript;
    // Stopped there: no resource values for the driver.
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\zolm4418"));
}

TEST_F(Kelmset, ACardServicesServiceSectionMissingFromTheIniIsAFailedInstallation) {
    make_machine(machine::System::Nt4CardServices);
    set_ini("SOFTEX_INF_SERVICE1", "");
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_EQ(box_texts(transcript), (std::vector<std::string>{
                                         "Setup failed to locate the Softex inform",
                                         "Installation Error - Please be sure you ",
                                     }))
        << transcript;
    EXPECT_EQ(exit_code_, 1);
    // No service key of the driver without Type, Start and ImagePath, with
    // only resource values in it.
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarncs"));
    // With the section named again, the next run installs.
    set_ini("SOFTEX_INF_SERVICE1", "tarncs_service");
    // The failed run must leave nothing that makes this one believe the modem is installed
    // already. The driver's key then has both its resource values and the image path from the INF.
    transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_EQ(exit_code_, 0) << transcript;
    EXPECT_EQ(dword_value("SYSTEM\\CurrentControlSet\\Services\\tarncs", "ComIo"), 0x2E8u);
    EXPECT_NE(text_value("SYSTEM\\CurrentControlSet\\Services\\tarncs", "ImagePath"), "<none>");
}

TEST_F(Kelmset, AFailedComPortRegistrationIsReportedAndTheInstallationGoesOn) {
    apply("[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters]\r\n");
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    // The failed registration is announced before the instructions, and both services start all
    // the same: losing the port's entry does not stop the modem's installation.
    EXPECT_EQ(box_texts(transcript), (std::vector<std::string>{
                                         "An error has occured while updating the ",
                                         "After reading these instructions, click ",
                                     }))
        << transcript;
    EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"kelmen", "tarnnt"}));
}

TEST_F(Kelmset, WithNoFreeComPortTheInstallationFailsAndChangesNothing) {
    // COM1 to COM8 all belong to other devices: the list is empty and the
    // modem would get no port. The installation says so and writes nothing,
    // unattended or with the dialog.
    std::string values;
    for (int n = 1; n <= 8; ++n)
        values += "\"Other" + std::to_string(n) + "\"=\"COM" + std::to_string(n) + "\"\r\n";
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n" + values);
    // Taken after the ports were added, so that the comparison concerns what the program changed
    // and not what the test prepared.
    const std::string before = registry_text();
    for (const char* run : {"SILENT NOREBOOT", ""}) {
        std::string transcript = run_kelmset(run, "click 1\n");
        // Exactly one box is expected. A question about a restart or a message of success would
        // add another.
        EXPECT_EQ(box_texts(transcript), (std::vector<std::string>{"Installation Error - Please be sure you "}))
            << transcript;
        EXPECT_TRUE(contains(transcript, "Resource Detect found no free COM port for the modem.")) << transcript;
        EXPECT_FALSE(contains(transcript, "completed successfully")) << transcript;
        EXPECT_EQ(registry_text(), before) << run;
        EXPECT_TRUE(win32sim::services_started().empty());
    }
    // Nor is the modem moved to no port.
    CResourcesDlg& dlg = dialog();
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarnnt\"=\"COM3\"\r\n");
    // An empty port is what an empty list would supply. The call must return 0 and leave the
    // stored COM3 alone.
    EXPECT_EQ(ChangeComPort(dlg, "", "Brevon CardBus Modem 56"), 0);
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt"), "COM3");
}

TEST_F(Kelmset, CancellingTheInstructionsLeavesNoServicesAndNoQuestion) {
    // The files and the configuration are written before the instructions appear, and Cancel
    // leaves them. What is missing afterwards is what would let the enabler start: its Enum key
    // and its ImagePath. Later tests rely on this state being recognised as unfinished.
    std::string transcript = run_kelmset("", "click 1\nanswer Cancel\n");
    EXPECT_FALSE(contains(transcript, "restart now")) << transcript;
    EXPECT_TRUE(fs::exists(host_c("WINNT/System32/drivers/KELMEN.SYS")));
    EXPECT_TRUE(key_exists(kEnablerParams));
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt"));
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\tarnnt"));
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\kelmen\\Enum"));
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Services\\kelmen", "ImagePath"), "<none>");
    EXPECT_TRUE(win32sim::programs_started().empty());
}

TEST_F(Kelmset, AnExistingEnablerServiceGivesTheGeneralQuestion) {
    // The key with nothing but a Type is enough for the program to treat the modem as configured.
    // It then changes the settings and asks for a restart, and starts no service.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen]\r\n\"Type\"=dword:1\r\n");
    std::string transcript = run_kelmset("", "select 1036 COM5\nclick 1\nanswer OK\nanswer No\n");
    EXPECT_TRUE(contains(transcript, "| The Modem resources will be changed to the new settings next time your system "
                                     "is started.\n  | Do you want to restart now?"))
        << transcript;
    EXPECT_TRUE(win32sim::services_started().empty());
    // No: message 103 alone follows.
    EXPECT_TRUE(contains(transcript, "> No\n== message box \"Brevon CardBus Modem Configuration for NT\" [none] OK\n"
                                     "  | The Modem resources will be changed"))
        << transcript;
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt"), "COM5");
}

// The enabler is started once more a second after a failed start, unless
// it runs already; the modem driver is started either way.
TEST_F(Kelmset, AnEnablerThatFailsToStartIsTriedOnceMoreAndTheModemDriverStillStarts) {
    for (DWORD error : {DWORD{ERROR_SERVICE_REQUEST_TIMEOUT}, DWORD{ERROR_SERVICE_ALREADY_RUNNING}}) {
        SCOPED_TRACE(error);
        // Clears the started services and start attempts of the round before, which would
        // otherwise be counted again.
        win32sim::session_reset();
        make_machine(machine::System::Nt4);
        // The failure is set after the machine is made and before the run. It applies to each
        // start of the enabler, so the second try fails as well.
        win32sim::service_fail_start("kelmen", error);
        std::string transcript = run_kelmset("SILENT", "answer OK\nanswer No\n");
        EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"tarnnt"}));
        EXPECT_TRUE(contains(transcript, "completed successfully")) << transcript;
        const std::vector<win32sim::StartAttempt>& tried = win32sim::service_start_attempts();
        std::vector<std::string> names;
        for (const auto& attempt : tried) names.push_back(attempt.name);
        if (error == ERROR_SERVICE_ALREADY_RUNNING) {
            EXPECT_EQ(names, (std::vector<std::string>{"kelmen", "tarnnt"}));
        } else {
            ASSERT_EQ(names, (std::vector<std::string>{"kelmen", "kelmen", "tarnnt"}));
            // slept_ms is compared between the two attempts, and the difference is the time the
            // program slept in between. The retry is given only for the timeout; a service that
            // runs already needs none.
            EXPECT_GE(tried[1].slept_ms - tried[0].slept_ms, 1000u) << "the retry waits a second";
        }
    }
}

TEST_F(Kelmset, ASecondInstallationTakesTheExistingPath) {
    run_kelmset("SILENT NOREBOOT");
    // The second run picks another port and interrupt. The port check below reads the list as
    // first shown and so sees the installed COM3, while the registry afterwards has the new
    // choices.
    std::string transcript = run_kelmset("", "select 1036 COM6\nselect 1032 9\nclick 1\nanswer No\n");
    // The dialog preselects the installed port and resources.
    EXPECT_TRUE(contains(control_line(transcript, 1036), "\"COM3\"")) << transcript;
    EXPECT_FALSE(contains(transcript, "IMPORTANT INSTRUCTIONS"));
    EXPECT_TRUE(contains(transcript, "next time your system is started.\n  | Do you want to restart now?"));
    EXPECT_EQ(dword_value(kEnablerParams, "InterruptNumber"), 9u);
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000",
                         "AttachedTo"),
              "COM6");
}

TEST_F(Kelmset, CardServicesFieldsAreUsedOnlyOverAnExistingConfiguration) {
    make_machine(machine::System::Nt4CardServices);
    // First installation: typed values give way to the fixed ones.
    run_kelmset("", "select 1036 COM5\ntype 1019 03F8 - 03FF\ntype 1017 10\nclick 1\nanswer No\n");
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\tarncs";
    EXPECT_EQ(dword_value(key, "ComIo"), 0x2E8u);
    EXPECT_EQ(dword_value(key, "ComIsr"), 9u);
    EXPECT_EQ(dword_value(key, "ModemIo"), 0u);
    EXPECT_EQ(dword_value(key, "ModemIsr"), 9u);
    // Over the existing configuration with AUTO fields.
    run_kelmset("", "type 1019 AUTO\ntype 1021 AUTO\ntype 1017 AUTO\nclick 1\nanswer No\n");
    // AUTO gives the same numbers as the first installation: 0x2E8, no controller address and
    // interrupt 9.
    EXPECT_EQ(dword_value(key, "ComIo"), 0x2E8u);
    EXPECT_EQ(dword_value(key, "ModemIo"), 0u);
    EXPECT_EQ(dword_value(key, "ComIsr"), 9u);
    // And with typed values.
    run_kelmset("", "type 1019 03E8 - 03EF\ntype 1021 B000 - B0FF\ntype 1017 10\nclick 1\nanswer No\n");
    // Of a typed range the first number counts, read as hexadecimal: 03E8 - 03EF is stored as
    // 0x3E8. The interrupt is read as decimal, so 10 stays 10.
    EXPECT_EQ(dword_value(key, "ComIo"), 0x3E8u);
    EXPECT_EQ(dword_value(key, "ModemIo"), 0xB000u);
    EXPECT_EQ(dword_value(key, "ModemIsr"), 10u);
}

// Over an existing card-services installation the typed values are the
// driver's: one the fields' spin buttons do not offer is refused with a
// message, nothing is written, and the run ends with exit code 1.
TEST_F(Kelmset, CardServicesValuesTheDialogDoesNotOfferAreRefusedAndNothingIsWritten) {
    make_machine(machine::System::Nt4CardServices);
    run_kelmset("", "select 1036 COM5\nclick 1\nanswer No\n");
    ASSERT_EQ(exit_code_, 0);
    // The reference for the cases below. As a refused value changes nothing, each case starts from
    // this same installation and their order does not matter.
    const std::string installed = registry_text();
    struct Case {
        int field;
        const char* text;
        const char* said;
    } cases[] = {
        {1017, "99", "interrupt \"99\""},
        {1017, "2", "interrupt \"2\""},
        {1017, "-9", "interrupt \"-9\""},
        {1019, "FFFF", "modem input/output address \"FFFF\""},
        {1019, "02E9 - 02F0", "modem input/output address \"02E9 - 02F0\""},  // between two offered bases
        {1019, "1000002E8", "modem input/output address \"1000002E8\""},      // 0x2E8 beyond 32 bits
        {1019, "COM2", "modem input/output address \"COM2\""},
        {1021, "FFFFFFF0", "controller input/output address \"FFFFFFF0\""},
        {1021, "9F00 - 9FFF", "controller input/output address \"9F00 - 9FFF\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No is scripted for the restart question as well, so if a value were accepted by mistake,
        // the run would end normally and the checks below would report it.
        const std::string transcript =
            run_kelmset("", "type " + std::to_string(c.field) + " " + c.text + "\nclick 1\nanswer No\n");
        EXPECT_EQ(exit_code_, 1) << transcript;
        EXPECT_TRUE(contains(transcript, std::string("The ") + c.said + " is not a value the modem can use"))
            << transcript;
        EXPECT_FALSE(contains(transcript, "restart now")) << transcript;
        EXPECT_EQ(registry_changes(installed, registry_text()), "");
    }
    // The offered extremes are taken.
    run_kelmset("", "type 1019 03F8 - 03FF\ntype 1021 F000 - F0FF\ntype 1017 15\nclick 1\nanswer No\n");
    EXPECT_EQ(exit_code_, 0);
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\tarncs";
    EXPECT_EQ(dword_value(key, "ComIo"), 0x3F8u);
    EXPECT_EQ(dword_value(key, "ModemIo"), 0xF000u);
    EXPECT_EQ(dword_value(key, "ComIsr"), 15u);
}

TEST_F(Kelmset, SilentCardServicesWithTheShortProductInSerialCommUsesItsRealPort) {
    make_machine(machine::System::Nt4CardServices);
    // The short product name in SERIALCOMM makes the port proposal answer "Already exists". The
    // instance disagrees with SERIALCOMM about the port, COM3 against COM6, and SERIALCOMM must
    // win; the text of the proposal must not end up in the registry.
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"KELMEN\"=\"COM6\"\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
          "\"FriendlyName\"=\"Brevon CardBus Modem 56\"\r\n\"AttachedTo\"=\"COM3\"\r\n");
    run_kelmset("SILENT NOREBOOT");
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000",
                         "AttachedTo"),
              "COM6");
    EXPECT_EQ(registry_text().find("Already exists"), std::string::npos);
}

}  // namespace

// ---------------------------------------------------------------- failures and re-runs

namespace {

std::string read_text_file(const std::string& file) {
    // A file that cannot be opened reads as empty text.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Changes the first occurrence. The assertion fails when the text to replace is not there; without
// it a case could run on an undamaged file and prove nothing. It leaves this helper only, not the
// test that called it.
void replace_in_file(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = read_text_file(file);
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// "hex(8):.." text of bytes, for a resource-map value.
std::string hex8(const std::vector<std::uint8_t>& bytes) {
    // Turns bytes into the notation apply understands: 01 and 2E become hex(8):01,2e. The small
    // buffer has room for two digits and the zero.
    std::string text = "hex(8):";
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        text += (i ? "," : "") + std::string(b);
    }
    return text;
}

// Where the first modem of a machine is stored. On a machine with no other modem this is the one
// the program makes.
constexpr const char* kModemInstance =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000";

}  // namespace

// Bad media and bad INI files: each stops with its message, and the
// machine is left as it was (no service of ours for the next boot to start).
TEST_F(Kelmset, BadMediaAndBadIniFilesStopWithTheirMessageAndLeaveTheMachineAsItWas) {
    // damage runs after the medium was restored and the machine made, so a case changes one thing
    // on an otherwise good setup. Messages are matched as parts of the transcript, and some stop
    // before the explanation at their end. Driver names of 40 and 32 characters are refused here;
    // a later test shows that 31 are accepted.
    struct Case {
        const char* what;
        machine::System system;
        std::function<void()> damage;
        const char* message;
    } cases[] = {
        {"no enabler driver", machine::System::Nt4, [this] { fs::remove(medium_ + "/KELMEN.SYS"); },
         "KELMEN.SYS is missing from the installation disk."},
        {"no modem INF", machine::System::Nt4, [this] { fs::remove(medium_ + "/zol4418s.inf"); },
         "zol4418s.inf is missing from the installation disk."},
        {"garbage modem INF", machine::System::Nt4,
         [this] { std::ofstream(medium_ + "/zol4418s.inf", std::ios::trunc) << "\x01\x02garbage [Vers"; },
         "zol4418s.inf on the installation disk is not a readable information (inf) file."},
        {"INF without the service section", machine::System::Nt4,
         [this] { replace_in_file(medium_ + "/zol4418s.inf", "[tarnnt_service]", "[other]"); },
         "zol4418s.inf on the installation disk has no section [tarnnt_service]."},
        {"service section without an image", machine::System::Nt4,
         [this] {
             // Takes out the one line and leaves the section standing. The program thus finds the
             // section and has to notice that it gives no image.
             replace_in_file(medium_ + "/zol4418s.inf", "HKR,,ImagePath,0x00020000,\"System32\\tarnnt.sys\"", "");
         },
         "Section [tarnnt_service] of zol4418s.inf on the installation disk gives the driver no Type or ImagePath."},
        {"no card-services driver", machine::System::Nt4CardServices,
         [this] { fs::remove(medium_ + "/tarncs.SYS"); }, "tarncs.SYS is missing from the installation disk."},
        {"no serial driver", machine::System::Nt4CardServices,
         [this] { fs::remove(medium_ + "/QUARNEL.SYS"); },
         "QUARNEL.SYS is missing from the installation disk."},
        {"garbage card-services INF", machine::System::Nt4CardServices,
         [this] { std::ofstream(medium_ + "/tarnis3.inf", std::ios::trunc) << "garbage\n"; },
         "tarnis3.inf on the installation disk is not a readable information (inf) file."},
        {"card-services INF without devicespecific", machine::System::Nt4CardServices,
         [this] { replace_in_file(medium_ + "/tarnis3.inf", "[devicespecific]", "[other]"); },
         "tarnis3.inf on the installation disk has no section [devicespecific]."},
        {"driver name too long", machine::System::Nt4,
         [this] { set_ini("MODEM_DRIVER", std::string(40, 't')); }, "MODEM_DRIVER in TORVA.INI is not"},
        {"driver name with a comment", machine::System::Nt4,
         [this] { set_ini("MODEM_DRIVER", "tarnnt ; the NT 4.0 driver"); },
         "MODEM_DRIVER in TORVA.INI is not"},
        {"driver name with a path", machine::System::Nt4,
         [this] { set_ini("MODEM_DRIVER", "Serial\\Parameters"); }, "MODEM_DRIVER in TORVA.INI is not"},
        {"card-services driver name too long", machine::System::Nt4CardServices,
         [this] { set_ini("SOFTEX_MODEM_DRIVER", std::string(32, 'c')); },
         "SOFTEX_MODEM_DRIVER in TORVA.INI is not"},
        {"service section not in the INF", machine::System::Nt4,
         [this] { set_ini("INF_SERVICE", "missing_service"); },
         "zol4418s.inf on the installation disk has no section [missing_service]."},
    };
    // Kept beside the medium, not inside it, so that clearing the medium before each case leaves
    // the good copy alone.
    const std::string pristine = root_ + "/pristine";
    fs::copy(medium_, pristine, fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(medium_);
        fs::copy(pristine, medium_, fs::copy_options::recursive);
        win32sim::session_reset();
        make_machine(c.system);
        c.damage();
        std::string transcript = run_kelmset("SILENT NOREBOOT");
        EXPECT_TRUE(contains(transcript, c.message)) << transcript;
        EXPECT_FALSE(contains(transcript, "completed successfully")) << transcript;
        EXPECT_EQ(registry_changes(baseline_, registry_text()), "");
        EXPECT_TRUE(win32sim::services_started().empty());
    }
}

// A file that cannot be copied into the system (its folder is missing) is
// a failed installation: the message names it, nothing is registered and
// nothing started, and the exit code says so.
TEST_F(Kelmset, AFileThatCannotBePlacedIsAFailedInstallation) {
    struct Case {
        machine::System system;
        const char* folder;  // on drive C, removed
        const char* message;
    } cases[] = {
        {machine::System::Nt4, "WINNT/System32/drivers",
         "D:\\KELMEN.SYS could not be copied to C:\\WINNT\\System32\\Drivers\\KELMEN.SYS."},
        {machine::System::Nt4CardServices, "WINNT/INF",
         "D:\\tarnis3.inf could not be copied to C:\\WINNT\\INF\\tarnis3.inf."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        win32sim::session_reset();
        make_machine(c.system);
        // Removed after the machine was made, as make_machine sets up the folder. The source file
        // is intact, so the failure lies with the target alone.
        fs::remove_all(host_c(c.folder));
        const std::string transcript = run_kelmset("SILENT NOREBOOT");
        EXPECT_EQ(exit_code_, 1) << transcript;
        EXPECT_TRUE(contains(transcript, c.message)) << transcript;
        EXPECT_FALSE(contains(transcript, "completed successfully")) << transcript;
        EXPECT_EQ(registry_changes(baseline_, registry_text()), "");
        EXPECT_TRUE(win32sim::services_started().empty());
    }
}

TEST_F(Kelmset, AModemNotAddedInTheControlPanelIsAFailureAndTheNextRunFinishes) {
    // The user closes the Modems control panel without adding the modem:
    // no driver file, so no service of it and no enabler are left.
    win32sim::set_control_panel([](const std::string&) {});
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(contains(transcript, "The modem was not added in the Modems control panel")) << transcript;
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt"));
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\kelmen\\Enum"));
    EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Services\\kelmen", "ImagePath"), "<none>");
    EXPECT_TRUE(win32sim::services_started().empty());
    win32sim::set_control_panel(nullptr);
    // No session reset comes in between, so the list of started services covers both runs and
    // shows that the first started nothing.
    run_kelmset("SILENT NOREBOOT");
    EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"kelmen", "tarnnt"}));
}

TEST_F(Kelmset, ACancelledFirstInstallationIsFinishedByTheNextRun) {
    // In the same process SERIALCOMM keeps the value the cancelled run
    // wrote; in a new one (the registry reloaded) it is gone.
    for (bool serialcomm_kept : {true, false}) {
        SCOPED_TRACE(serialcomm_kept ? "SERIALCOMM kept" : "SERIALCOMM reloaded");
        win32sim::session_reset();  // no service started by the last round
        make_machine(machine::System::Nt4);
        run_kelmset("", "select 1036 COM5\nselect 1032 10\nclick 1\nanswer Cancel\n");
        ASSERT_TRUE(key_exists(kEnablerParams));
        // A minus sign after the equals sign deletes the value. This imitates a boot, where
        // SERIALCOMM is built anew and the driver that was never started has not registered its
        // port.
        if (!serialcomm_kept) apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarnnt\"=-\r\n");
        // The script selects neither port nor interrupt. COM5 and 10 can therefore come only from
        // what the cancelled run stored.
        std::string transcript = run_kelmset("", "click 1\nanswer OK\nanswer No\n");
        // The first run's choices are offered again (the port too, kept in
        // the serial-port entry when SERIALCOMM is rebuilt), and the run is
        // a first installation: the instructions, the services, the driver
        // file.
        const std::string port = "COM5";
        EXPECT_TRUE(contains(control_line(transcript, 1036), "\"" + port + "\"")) << transcript;
        EXPECT_TRUE(contains(control_line(transcript, 1032), "\"10\"")) << transcript;
        EXPECT_FALSE(contains(transcript, "Setup has detected another Modem")) << transcript;
        EXPECT_TRUE(contains(transcript, "IMPORTANT INSTRUCTIONS")) << transcript;
        EXPECT_TRUE(contains(transcript, "completed successfully")) << transcript;
        EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"kelmen", "tarnnt"}));
        EXPECT_TRUE(fs::exists(host_c("WINNT/System32/tarnnt.sys")));
        EXPECT_EQ(text_value(kModemInstance, "AttachedTo"), port);
        EXPECT_EQ(dword_value(kEnablerParams, "InterruptNumber"), 10u);
    }
}

TEST_F(Kelmset, ASiblingModelsPortIsAnotherDevice) {
    // tarnnt2 begins with this driver's name. Comparing only the beginning would take the
    // sibling's port for our own; with whole names COM3 is in use and this modem gets COM4.
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarnnt2\"=\"COM3\"\r\n");
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(contains(transcript, "IMPORTANT INSTRUCTIONS")) << transcript;
    EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"kelmen", "tarnnt"}));
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt"), "COM4");
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt2"), "COM3");
}

// A sibling model of the family, installed from an INF of the same name on
// COM5 with its own service, names and stored profile: a first
// installation of this modem adds its own instance and leaves the
// sibling's instance and service as they were.
TEST_F(Kelmset, ASiblingModelsModemIsLeftAsItWas) {
    struct Case {
        machine::System system;
        const char* inf;
        const char* service;
        const char* own_service;
    } cases[] = {
        {machine::System::Nt4, "zol4418s.inf", "tarnnt2", "tarnnt"},
        {machine::System::Nt4CardServices, "tarnis3.inf", "tarncs2", "tarncs"},
    };
    const std::string sibling_instance = kModemInstance;
    const std::string own_instance =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inf);
        win32sim::session_reset();
        make_machine(c.system);
        const std::string service = std::string("SYSTEM\\CurrentControlSet\\Services\\") + c.service;
        // The sibling resembles our modem as closely as possible: its names begin with ours, and
        // its INF file has the same name. It has a subkey and binary data as well, so that a
        // careless change would show in the comparison.
        apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarnnt2\"=\"COM5\"\r\n"
              "[HKEY_LOCAL_MACHINE\\" + sibling_instance + "]\r\n"
              "\"DriverDesc\"=\"Brevon CardBus Modem 56 Plus\"\r\n\"FriendlyName\"=\"Brevon CardBus Modem 56 Plus\"\r\n"
              "\"Model\"=\"Brevon CardBus Modem 56 Plus\"\r\n\"Manufacturer\"=\"Brevon\"\r\n"
              "\"InfPath\"=\"" + c.inf + "\"\r\n\"InfSection\"=\"settings\"\r\n\"AttachedTo\"=\"COM5\"\r\n"
              "\"ModemEEPROM\"=hex:3d,07,08,09\r\n"
              "[HKEY_LOCAL_MACHINE\\" + sibling_instance + "\\Init]\r\n\"1\"=\"AT<cr>\"\r\n"
              "[HKEY_LOCAL_MACHINE\\" + service + "]\r\n\"Type\"=dword:00000001\r\n\"Start\"=dword:00000002\r\n"
              "\"ImagePath\"=\"System32\\\\" + c.service + ".sys\"\r\n\"ModemName\"=\"Brevon CardBus Modem 56 Plus\"\r\n"
              "\"ComIo\"=dword:000003e8\r\n\"ComIsr\"=dword:00000005\r\n");
        const std::string before = registry_text();
        const std::string transcript = run_kelmset("SILENT NOREBOOT");
        EXPECT_EQ(exit_code_, 0) << transcript;
        const std::string after = registry_text();
        // Compares the text of the whole subtree before and after, so an added, changed or removed
        // value or subkey fails the test.
        EXPECT_EQ(registry_subtree(after, sibling_instance), registry_subtree(before, sibling_instance));
        EXPECT_EQ(registry_subtree(after, service), registry_subtree(before, service));
        EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt2"), "COM5");
        // This modem has an instance of its own, on its own port.
        EXPECT_EQ(text_value(own_instance.c_str(), "DriverDesc"), "Brevon CardBus Modem 56");
        // The port of the new instance is checked against SERIALCOMM and not against a fixed name,
        // since the two modes propose different ports. It must differ from the sibling's COM5.
        EXPECT_EQ(text_value(own_instance.c_str(), "AttachedTo"), text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", c.own_service));
        EXPECT_NE(text_value(own_instance.c_str(), "AttachedTo"), "COM5");
        if (c.system == machine::System::Nt4) {
            EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"kelmen", "tarnnt"}));
        }
    }
}

TEST_F(Kelmset, TheChosenPortIsTheCardServicesModemsPort) {
    make_machine(machine::System::Nt4CardServices);
    run_kelmset("", "select 1036 COM6\nclick 1\nanswer No\n");
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarncs"), "COM6");
    EXPECT_EQ(text_value(kModemInstance, "AttachedTo"), "COM6");
}

TEST_F(Kelmset, ReRunsWithoutChangesChangeNothing) {
    // Card services, booted: the driver registers its port under the
    // standalone driver's name.
    make_machine(machine::System::Nt4CardServices);
    run_kelmset("SILENT NOREBOOT");
    ASSERT_EQ(text_value(kModemInstance, "AttachedTo"), "COM4");
    // Puts the registry into the state after a boot: the value the installation wrote goes and the
    // running driver's own one comes. The program has to find the modem's port under the other
    // name.
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarncs\"=-\r\n\"tarnnt\"=\"COM4\"\r\n");
    std::string installed = registry_text();
    std::string transcript = run_kelmset("", "click 1\nanswer No\n");
    EXPECT_TRUE(contains(control_line(transcript, 1036), "\"COM4\"")) << transcript;
    run_kelmset("SILENT NOREBOOT");
    // Covers both runs since the reference was taken, the one confirmed in the dialog and the
    // unattended one.
    EXPECT_EQ(registry_changes(installed, registry_text()), "");

    // Standalone, with the user's own choices.
    win32sim::session_reset();
    make_machine(machine::System::Nt4);
    run_kelmset("SILENT NOREBOOT");
    // The choices differ from the defaults. A later run that fell back to detected values would
    // change the registry and be caught.
    run_kelmset("", "select 1036 COM6\nselect 1032 9\nselect 1031 0x300\nclick 1\nanswer No\n");
    installed = registry_text();
    transcript = run_kelmset("", "click 1\nanswer No\n");
    EXPECT_TRUE(contains(control_line(transcript, 1032), "\"9\"")) << transcript;
    run_kelmset("SILENT NOREBOOT");
    EXPECT_EQ(registry_changes(installed, registry_text()), "");
    EXPECT_EQ(dword_value(kEnablerParams, "InterruptNumber"), 9u);
    EXPECT_EQ(dword_value(kEnablerParams, "IoBaseAddress"), 0x300u);
    EXPECT_EQ(text_value(kModemInstance, "AttachedTo"), "COM6");
}

TEST_F(Kelmset, NoFreeInterruptIsAnErrorNotAZero) {
    std::vector<std::array<std::uint32_t, 3>> all;
    // Claims the interrupts 3 to 15, one descriptor each. None is left to offer, and a stored 0
    // would look like a setting, so the run has to stop with a message.
    for (std::uint32_t irq = 3; irq <= 15; ++irq) all.push_back({2, irq, 0});
    apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\RESOURCEMAP\\OtherDrivers\\Other]\r\n\"X.Raw\"=" +
          hex8(resource_list(all, static_cast<std::uint32_t>(all.size()))) + "\r\n");
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(contains(transcript, "Resource Detect found no free interrupt for the modem.")) << transcript;
    EXPECT_EQ(registry_changes(baseline_, registry_text()), "");
}

TEST_F(Kelmset, ADamagedLeftoverPreselectsTheDetectedDefaultsNotZeros) {
    // Each value is damaged in its own way: the interrupt is a text, the port is zero and the
    // controller address is two bytes of binary data. None may be used as a number, so the
    // detected values 11, 0x2E8 and 0xD000 take their place, and the memory address, absent here,
    // gets 0xD4000.
    apply(std::string("[HKEY_LOCAL_MACHINE\\") + kEnablerParams +
          "]\r\n\"InterruptNumber\"=\"11\"\r\n\"IoBaseAddress\"=dword:00000000\r\n\"DudadBaseAddress\"=hex:00,d0\r\n");
    // Cancel is given at the instructions, after the settings were written, so the values can be
    // checked without a complete installation.
    std::string transcript = run_kelmset("", "click 1\nanswer Cancel\n");
    EXPECT_TRUE(contains(control_line(transcript, 1032), "\"11\"")) << transcript;
    EXPECT_FALSE(contains(control_line(transcript, 1031), "\"0x0\"")) << transcript;
    EXPECT_EQ(dword_value(kEnablerParams, "InterruptNumber"), 11u);
    EXPECT_EQ(dword_value(kEnablerParams, "IoBaseAddress"), 0x2E8u);
    EXPECT_EQ(dword_value(kEnablerParams, "DudadBaseAddress"), 0xD000u);
    EXPECT_EQ(dword_value(kEnablerParams, "MemoryBaseAddress"), 0xD4000u);
}

TEST_F(Kelmset, ADriverNameOfTheFullLengthNamesEveryPlaceAlike) {
    // 31 characters is the longest name accepted, one below the length refused above. If one place
    // cut the name shorter than another, the service, the port entry and SERIALCOMM would no
    // longer belong together.
    const std::string name(31, 'm');
    set_ini("MODEM_DRIVER", name);
    run_kelmset("SILENT NOREBOOT");
    EXPECT_TRUE(key_exists(("SYSTEM\\CurrentControlSet\\Services\\" + name).c_str()));
    EXPECT_EQ(text_value(("System\\CurrentControlSet\\Services\\Serial\\Parameters\\" + name).c_str(), "DosDevices"),
              "COM3");
    EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", name.c_str()), "COM3");
    EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"kelmen", name}));
}

// ---------------------------------------------------------------- what a run leaves

namespace {

// The subkeys of a key, by name (none when it cannot be opened).
std::vector<std::string> subkeys(const char* path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    // Returning true asks for the next subkey. The names are copied because the text passed in is
    // not assumed to last beyond the call.
    programs::ForEachSubkey(key, [&](const char* name) {
        names.emplace_back(name);
        return true;
    });
    RegCloseKey(key);
    return names;
}

// The values of a key, by name (none when it cannot be opened).
std::vector<std::string> value_names(const char* path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Set anew for each value, because the call replaces it with the length of the name it
        // found; otherwise a longer name after a short one would not fit. The loop ends at the
        // first failure, normally the end of the values.
        DWORD cch = sizeof name;
        if (RegEnumValue(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name);
    }
    RegCloseKey(key);
    return names;
}

// The parent of the numbered modem instances, used to count them.
constexpr const char* kModemClass = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";
// Windows writes its port names here with a colon, such as COM1:. The program writes them without,
// and the tests use that to tell the two apart.
constexpr const char* kPorts = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

// One of everything an installation makes: one modem (class instance), one
// COM port (in SERIALCOMM, and standalone a Ports value of the program's, with
// no colon), one entry in the Modem
// service's list, and with card services one modem node and one node of
// the driver, the modem node's driver being the modem's instance.
void expect_one_of_everything(machine::System system) {
    // The checks here use EXPECT, so one call reports each kind of duplicate or missing piece. A
    // node or instance left by a failed run would show up as a count of 2.
    const std::vector<std::string> modems = subkeys(kModemClass);
    EXPECT_EQ(modems.size(), 1u) << ::testing::PrintToString(modems);
    std::vector<std::string> ports;  // the Ports values the program writes (standalone only)
    for (const std::string& name : value_names(kPorts))
        if (name.find(':') == std::string::npos) ports.push_back(name);
    EXPECT_EQ(ports.size(), system == machine::System::Nt4CardServices ? 0u : 1u) << ::testing::PrintToString(ports);
    std::vector<std::string> com_ports;  // SERIALCOMM values but the system's own serial ports
    for (const std::string& name : value_names("HARDWARE\\DEVICEMAP\\SERIALCOMM"))
        if (name.rfind("Serial", 0) != 0) com_ports.push_back(name);
    EXPECT_EQ(com_ports.size(), 1u) << ::testing::PrintToString(com_ports);
    const char* modem_enum = "SYSTEM\\CurrentControlSet\\Services\\Modem\\Enum";
    // The exact list of names means that there is an entry "0" and no "1", so a second run has not
    // added the same modem again.
    EXPECT_EQ(value_names(modem_enum), (std::vector<std::string>{"0", "Count", "NextInstance"}));
    EXPECT_EQ(dword_value(modem_enum, "Count"), 1u);
    if (system != machine::System::Nt4CardServices) return;
    const std::string root = "SYSTEM\\CurrentControlSet\\Enum\\Root\\";
    const std::vector<std::string> nodes = subkeys((root + "PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D").c_str());
    EXPECT_EQ(nodes.size(), 1u) << ::testing::PrintToString(nodes);
    EXPECT_EQ(subkeys((root + "LEGACY_TARNCS").c_str()).size(), 1u);
    // The checks above do not end the function, so the first elements are used only once both
    // lists are known to have exactly one.
    if (nodes.size() == 1 && modems.size() == 1) {
        EXPECT_EQ(text_value((root + "PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D\\" + nodes[0]).c_str(), "Driver"),
                  "{4D36E96D-E325-11CE-BFC1-08002BE10318}\\" + modems[0]);
    }
}

// The image the modem driver keeps in its class instance (as it writes it
// at its first start).
void store_modem_image() {
    // Needs an installed modem, as the image goes into its one instance. A failed assertion leaves
    // this helper only.
    const std::vector<std::string> modems = subkeys(kModemClass);
    ASSERT_EQ(modems.size(), 1u);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kModemClass) + "\\" + modems[0]).c_str(), 0, KEY_ALL_ACCESS,
                           &key),
              ERROR_SUCCESS);
    const BYTE image[4] = {0x3D, 0x01, 0x02, 0x03};
    RegSetValueEx(key, "ModemEEPROM", 0, REG_BINARY, image, sizeof image);
    RegCloseKey(key);
}

bool modem_image_kept() {
    // With no instance or several the answer is false, because it would be unclear which modem the
    // image belongs to. The buffer is larger than the image, so a longer value is seen by its size
    // and not taken for the stored one.
    const std::vector<std::string> modems = subkeys(kModemClass);
    if (modems.size() != 1) return false;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kModemClass) + "\\" + modems[0]).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    BYTE image[8] = {};
    DWORD size = sizeof image;
    const bool kept = RegQueryValueEx(key, "ModemEEPROM", nullptr, nullptr, image, &size) == ERROR_SUCCESS &&
                      size == 4 && image[0] == 0x3D && image[3] == 0x03;
    RegCloseKey(key);
    return kept;
}

}  // namespace

// A run that failed or was cancelled, then a good run: the machine has one
// modem (one instance of the modem class), its driver started, and the
// driver's file in place.
TEST_F(Kelmset, AfterAFailedOrCancelledRunTheNextRunEndsWithExactlyOneModem) {
    // damage makes the first run fail and repair undoes it, so the second run differs from a
    // normal one only in the remains it finds. Where the failure is a user's choice in the dialog,
    // both are empty and script holds the clicks.
    struct Case {
        const char* what;
        machine::System system;
        std::function<void()> damage, repair;
        const char* script;  // of the failing run; SILENT without
    } cases[] = {
        // The Modems control panel adds the modem from the disk, but the
        // disk lacks the driver: "modem not added".
        {"modem not added", machine::System::Nt4,
         [this] { fs::rename(medium_ + "/NT4/tarnnt.sys", root_ + "/tarnnt.sys"); },
         [this] { fs::rename(root_ + "/tarnnt.sys", medium_ + "/NT4/tarnnt.sys"); }, nullptr},
        {"control panel closed", machine::System::Nt4, [] { win32sim::set_control_panel([](const std::string&) {}); },
         [] { win32sim::set_control_panel(nullptr); }, nullptr},
        {"instructions cancelled", machine::System::Nt4, [] {}, [] {}, "click 1\nanswer Cancel\n"},
        // The class instance is made, then the device nodes fail.
        {"card services: no device description", machine::System::Nt4CardServices,
         [this] { set_ini("DEVICE_DESC", ""); }, [this] { set_ini("DEVICE_DESC", "Brevon CardBus Modem 56"); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win32sim::session_reset();
        make_machine(c.system);
        c.damage();
        const std::string failed = c.script != nullptr ? run_kelmset("", c.script) : run_kelmset("SILENT NOREBOOT");
        EXPECT_NE(exit_code_, 0) << failed;
        // The session is not reset and no new machine is made here. The registry and files of the
        // failed run are exactly what the next run has to cope with.
        c.repair();
        const std::string good = run_kelmset("SILENT NOREBOOT");
        EXPECT_EQ(exit_code_, 0) << good;
        expect_one_of_everything(c.system);
        if (c.system == machine::System::Nt4) {
            // The list covers both runs, so it also shows that the failed one started no service.
            EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"kelmen", "tarnnt"}));
            EXPECT_TRUE(fs::exists(host_c("WINNT/System32/tarnnt.sys")));
        }
    }
}

// An installation that lost one of its pieces is taken as partial, and the
// next run (unattended) puts the piece back, with one of everything and the
// modem's stored profile kept.
TEST_F(Kelmset, APartialInstallationIsFinishedByTheNextRun) {
    struct Case {
        const char* what;
        machine::System system;
        const char* file;  // on drive C, deleted after a good installation
    } cases[] = {
        {"the enabler's file", machine::System::Nt4, "WINNT/System32/drivers/KELMEN.SYS"},
        {"the modem driver's file", machine::System::Nt4, "WINNT/System32/tarnnt.sys"},
        {"the card-services driver's file", machine::System::Nt4CardServices, "WINNT/System32/tarncs.SYS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win32sim::session_reset();
        make_machine(c.system);
        run_kelmset("SILENT NOREBOOT");
        // Done after the installation, which makes the instance, and before the file is deleted.
        // The repair must then work in that instance, since a fresh one would not have the image.
        store_modem_image();
        // The file list of the good installation is what the repaired one has to match, so a
        // temporary or additional file would be noticed too.
        const std::vector<std::string> files = drive_c_files();
        ASSERT_TRUE(fs::remove(host_c(c.file)));
        // Confirms that the missing file alone is enough for the installation to count as partial.
        // Without that the next run would be an ordinary change of settings.
        ASSERT_FALSE(InstallationComplete(c.system == machine::System::Nt4CardServices));
        const std::string again = run_kelmset("SILENT NOREBOOT");
        EXPECT_EQ(exit_code_, 0) << again;
        EXPECT_TRUE(fs::exists(host_c(c.file))) << "put back\n" << again;
        EXPECT_EQ(drive_c_files(), files);
        EXPECT_TRUE(InstallationComplete(c.system == machine::System::Nt4CardServices));
        expect_one_of_everything(c.system);
        EXPECT_TRUE(modem_image_kept()) << "the modem's stored profile is kept";
    }
}

// Cancel on the instructions keeps every choice, the COM port too, though
// the registry is loaded anew (SERIALCOMM is rebuilt at every boot): the
// next run offers and installs them. A port changed on the next run leaves
// nothing of the first under its name.
TEST_F(Kelmset, CancelKeepsEveryChoiceAndAChangedPortLeavesNothingStale) {
    // An empty text stands for keeping the first run's port. The script then has no select line
    // and the port offered must be COM5.
    for (const char* second_port : {"", "COM6"}) {
        SCOPED_TRACE(*second_port != '\0' ? "port changed" : "port kept");
        win32sim::session_reset();
        make_machine(machine::System::Nt4);
        run_kelmset("", "select 1036 COM5\nselect 1032 10\nclick 1\nanswer Cancel\n");
        apply("[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarnnt\"=-\r\n");
        const std::string port = *second_port != '\0' ? second_port : "COM5";
        const std::string choose = *second_port != '\0' ? "select 1036 " + port + "\n" : "";
        const std::string transcript = run_kelmset("", choose + "click 1\nanswer OK\nanswer No\n");
        if (*second_port == '\0') {
            EXPECT_TRUE(contains(control_line(transcript, 1036), "\"COM5\"")) << transcript;
        }
        EXPECT_TRUE(contains(control_line(transcript, 1032), "\"10\"")) << transcript;
        EXPECT_TRUE(contains(transcript, "completed successfully")) << transcript;
        EXPECT_EQ(text_value("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarnnt"), port);
        EXPECT_EQ(text_value(kModemInstance, "AttachedTo"), port);
        EXPECT_EQ(text_value("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\tarnnt", "DosDevices"), port);
        std::vector<std::string> ours;  // the Ports values without a colon: the ones the program writes
        for (const std::string& name : value_names(kPorts))
            if (name.find(':') == std::string::npos) ours.push_back(name);
        // Values in the Ports key are named after the port itself. Writing COM6 does not replace
        // COM5, so the old one has to be deleted, and a single name proves that it was.
        EXPECT_EQ(ours, std::vector<std::string>{port}) << "no Ports value of another port";
        expect_one_of_everything(machine::System::Nt4);
    }
}

// The exit code says whether the installation completed: 0 when it did, 1
// when it did not (refused, cancelled or failed), so that a script can tell
// whether an unattended run worked.
TEST_F(Kelmset, TheExitCodeSaysWhetherTheInstallationCompleted) {
    // setup runs after the machine and medium have been put in order. The two cancelled cases
    // differ in how far they get, one before anything is written and one after, and both count as
    // not completed.
    struct Case {
        const char* what;
        std::function<void()> setup;
        const char* command_line;
        const char* script;
        int code;
    } cases[] = {
        {"installed", [] {}, "SILENT NOREBOOT", "", 0},
        {"installed, no restart", [] {}, "", "click 1\nanswer OK\nanswer No\n", 0},
        {"Windows 2000", [] { win32sim::session().system = machine::System::Win2000; }, "SILENT NOREBOOT", "", 1},
        {"Windows 98", [] { win32sim::session().system = machine::System::Win98; }, "SILENT NOREBOOT", "", 1},
        {"not an administrator", [] { win32sim::session().user = "Fenwick"; }, "SILENT NOREBOOT", "", 1},
        {"installation failed", [this] { fs::remove(medium_ + "/KELMEN.SYS"); }, "SILENT NOREBOOT", "", 1},
        {"modem not added", [] { win32sim::set_control_panel([](const std::string&) {}); }, "SILENT NOREBOOT", "", 1},
        {"instructions cancelled", [] {}, "", "click 1\nanswer Cancel\n", 1},
        {"dialog cancelled", [] {}, "", "click 2\n", 1},
        {"no INI file", [this] { remove_ini(); }, "SILENT NOREBOOT", "", 1},
    };
    const std::string pristine = root_ + "/pristine";
    fs::copy(medium_, pristine, fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case may have deleted the INI file or a driver, so the medium is restored before each
        // one.
        fs::remove_all(medium_);
        fs::copy(pristine, medium_, fs::copy_options::recursive);
        win32sim::session_reset();
        make_machine(machine::System::Nt4);
        c.setup();
        const std::string transcript = run_kelmset(c.command_line, c.script);
        EXPECT_EQ(exit_code_, c.code) << transcript;
        // Brings back the normal control panel after the case that closed it, since the tests set
        // it apart from the machine.
        win32sim::set_control_panel(nullptr);
    }
    // UNINST: 0 when the configuration went, 1 when a key of it stayed.
    win32sim::session_reset();
    make_machine(machine::System::Nt4);
    run_kelmset("SILENT NOREBOOT");
    run_kelmset("UNINST");
    EXPECT_EQ(exit_code_, 0);
    // A subkey of Parameters that the removal cannot get past under NT 4, so that this run has
    // something left over to report.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters\\Extra]\r\n\"x\"=dword:1\r\n");
    run_kelmset("UNINST");
    EXPECT_EQ(exit_code_, 1);
}
