// Rinsero: removal round trips after kelmset, discovery, the Windows 95 and
// 98 clean-up and the debug boxes, through the scripted front end.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mfc/frontend.h"
#include "platform/win32/session.h"
#include "platform/win32/winbase.h"
#include "platform/win32/winreg.h"
#include "tests/programs/kelmset/program_machine.h"
#include "tools/uninstall/rinsero.h"

namespace {

namespace fs = std::filesystem;
using programs_test::registry_changes;

// The script of a full removal on NT: start it, confirm the question, click on in the dialog and
// close the final box. The Windows 95 and 98 tests write out their own scripts, which have no
// click on 1005.
constexpr const char* kRemove = "click 3\nanswer Yes\nclick 1005\nanswer OK\n";

// With PROGRAM_FIXTURES_UPDATE set, the actual text is written first and then read back, so the
// comparison passes and the fixture is renewed. Otherwise a fixture that cannot be opened reads as
// empty text, which fails against any real change. Binary mode keeps the line endings as they are.
std::string fixture(const std::string& name, const std::string& actual) {
    const std::string file = std::string(RINSERO_FIXTURES) + "/" + name;
    if (std::getenv("PROGRAM_FIXTURES_UPDATE") != nullptr) std::ofstream(file, std::ios::binary | std::ios::trunc) << actual;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Any failure to open the key counts as absent, not just a key that does not exist.
bool key_exists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool value_exists(const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    // With a null data pointer the query asks for the size alone, so a value of any type or length
    // is found without a buffer. An empty name asks for the default value of the key.
    bool found = RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The texts of the message boxes of a transcript, in order.
std::vector<std::string> boxes(const std::string& transcript) {
    std::vector<std::string> out;
    std::istringstream in(transcript);
    std::string line;
    bool next = false;
    while (std::getline(in, line)) {
        // The flag is tested before it is set again, so it holds for the one line after a box
        // header. After "== message box" the line "  | Debug ON" gives "Debug ON", and further
        // lines of the same box are not collected.
        if (next && line.rfind("  | ", 0) == 0) out.push_back(line.substr(4));
        next = line.rfind("== message box", 0) == 0;
    }
    return out;
}

// Puts Rinsero on the same simulated machine as kelmset. A test can install with run_kelmset,
// alter the registry or files, and then let run_rinsero remove what it finds.
class Rinsero : public programs_test::ProgramMachine {
protected:
    // Runs Rinsero with the arguments and the script; the transcript.
    std::string run_rinsero(const std::string& arguments, const std::string& script) {
        std::ostringstream transcript;
        // The dialog side is reset before the resources, title and script are set up, because a
        // kelmset run in the same test has left its own there. The machine itself is not reset.
        mfcsim::reset();
        rinsero::RegisterResources();
        rinsero::reset();
        mfcsim::set_app_title("Rinsero");
        mfcsim::set_front_end(mfcsim::make_script_front_end(script, transcript));
        // The path comes from module_ and is set before the program starts, since a test can
        // switch debugging on through it.
        win32sim::session().module_path = module_;
        // The command line begins with the program's path, and the space is added only when
        // arguments follow: "DBG" gives D:\RINSERO.EXE DBG.
        win32sim::session().command_line = module_ + (arguments.empty() ? "" : " " + arguments);
        // Plays the user's part in the Modems control panel. When Rinsero starts the panel, this
        // callback removes the modems, so tests that expect the modem's class instance to be gone
        // rely on it as well as on Rinsero.
        win32sim::set_control_panel([](const std::string&) { win32sim::modem_cpl_remove_modems("Brevon"); });
        rinsero::CRinseroApp app;
        exit_code_ = programs::RunProgram(app, arguments);
        return transcript.str();
    }
    void edit_rinsero_ini(const std::string& section, const std::string& key, const std::string& value) {
        std::string file = medium_ + "/RINSERO.INI";
        std::string dos = "D:\\RINSERO.INI";
        // An empty value is passed as null, which deletes the key from the section. A test that
        // needs the key present with nothing after the equals sign calls WritePrivateProfileString
        // itself with an empty string.
        WritePrivateProfileString(section.c_str(), key.c_str(), value.empty() ? nullptr : value.c_str(), dos.c_str());
        (void)file;
    }
    // Makes bare driver service keys, which is enough for Rinsero to discover a model without an
    // installation. No modem class instance is made, so a test that wants a removal to run to its
    // end must add one.
    void services(const std::vector<std::string>& names) {
        std::string text;
        for (const auto& n : names) text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + n + "]\r\n\"Type\"=dword:1\r\n";
        apply(text);
    }

    std::string module_ = "D:\\RINSERO.EXE";
};

// ---------------------------------------------------------------- round trips

TEST_F(Rinsero, RemovesAStandaloneInstallationLeavingOnlyWhatStays) {
    // Listed before kelmset runs, so that the comparison at the end covers all files the
    // installation added to drive C.
    const std::vector<std::string> fresh_files = drive_c_files();
    run_kelmset("SILENT NOREBOOT");
    std::string transcript = run_rinsero("", kRemove);
    EXPECT_EQ(exit_code_, 0) << transcript;
    EXPECT_EQ(rinsero::last_status(), "Device removal complete.");
    // The last program started is the Modems control panel, which shows that the removal got past
    // its own clean-up to the step left to the panel.
    EXPECT_EQ(win32sim::programs_started().back(), "C:\\WINNT\\system32\\control.exe modem.cpl");
    // What stays: the COM port's Ports value and serial entry (the modem
    // driver removes the entry at its first start), and Modem\Enum.
    std::string changes = registry_changes(baseline_, registry_text());
    // The changes are passed as the actual text too, for the mode in which fixture rewrites its
    // file.
    EXPECT_EQ(changes, fixture("nt4_standalone_left.reg", changes));
    EXPECT_EQ(drive_c_files(), fresh_files);
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt"));
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\kelmen"));
    // Removed before any boot: the serial-port entry goes too.
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\tarnnt"));
}

TEST_F(Rinsero, KeysWithNestedSubkeysGoWhole) {
    // A driver's service key and the modem's class instance with keys two
    // levels deep: the services go whole (the next boot starts none) and
    // the Modems control panel removes the modem without looping.
    run_kelmset("SILENT NOREBOOT");
    // RegDeleteKey on NT refuses a key that still has subkeys, so these deletions succeed only if
    // the code goes down to the deepest key first. Port\Options lies two levels below Parameters,
    // and Init\Deeper two below the class instance.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt\\Parameters\\Port\\Options]\r\n"
          "\"x\"=dword:1\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Linkage]\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}"
          "\\0000\\Init\\Deeper]\r\n\"1\"=\"AT\"\r\n");
    std::string transcript = run_rinsero("", kRemove);
    EXPECT_EQ(rinsero::last_status(), "Device removal complete.") << transcript;
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt"));
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\kelmen"));
    EXPECT_FALSE(
        key_exists("SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000"));
}

TEST_F(Rinsero, AServiceKeyThatCannotBeDeletedIsReportedAsAnIncompleteRemoval) {
    // A subkey of the modem driver's service whose security denies its
    // deletion: the service survives, and the removal says so, after
    // removing everything else.
    run_kelmset("SILENT NOREBOOT");
    // Two subkeys are added but just Security is protected. Enum is there to show whether the
    // deletion carries on beside the one that fails.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt\\Security]\r\n\"Security\"=hex:01,00\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt\\Enum]\r\n\"Count\"=dword:1\r\n");
    // Denied after kelmset and apply have finished, so that the protection bears on the removal
    // alone.
    ASSERT_TRUE(win32sim::registry_deny_deletion("SYSTEM\\CurrentControlSet\\Services\\tarnnt\\Security"));
    std::string transcript = run_rinsero("", kRemove);
    EXPECT_EQ(rinsero::last_status(), "Unable to completely remove adapter.") << transcript;
    const std::vector<std::string> shown = boxes(transcript);
    // Searched for among all the boxes, as its place in the sequence is not what this test is
    // about.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Unable to update registry."), shown.end()) << transcript;
    // An incomplete removal still ends with exit code 0. The status text and the box are what tell
    // it from a full one.
    EXPECT_EQ(exit_code_, 0);
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt\\Security"));
    // The sibling of the protected key is gone, so one failed subkey does not stop the rest of the
    // service from being cleared.
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt\\Enum"));
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\kelmen"));
    EXPECT_FALSE(
        key_exists("SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000"));
}

TEST_F(Rinsero, RemovesACardServicesInstallationLeavingOnlyWhatStays) {
    // Replaces the machine made by SetUp and renews baseline_ with it. The file list must
    // therefore be taken after this line.
    make_machine(machine::System::Nt4CardServices);
    const std::vector<std::string> fresh_files = drive_c_files();
    run_kelmset("SILENT NOREBOOT");
    std::string transcript = run_rinsero("", kRemove);
    EXPECT_EQ(exit_code_, 0) << transcript;
    // The Softex entry is back under the serial service; the device nodes,
    // the Unimodem key, the Softex database key and zolm4418's emptied key
    // stay.
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ0"));
    std::string changes = registry_changes(baseline_, registry_text());
    EXPECT_EQ(changes, fixture("nt4cs_left.reg", changes));
    // QUARNEL.SYS replaced nothing of the system and stays beside serial.sys.
    std::vector<std::string> expected = fresh_files;
    expected.push_back("WINNT/System32/drivers/QUARNEL.SYS");
    // drive_c_files returns a sorted list, so the added name has to be sorted into place before
    // the two are compared.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(drive_c_files(), expected);
}

TEST_F(Rinsero, AFileInUseIsDeletedAtTheRestart) {
    run_kelmset("SILENT NOREBOOT");
    // Marked after the installation, which has to be able to write the file.
    win32sim::file_set_in_use("C:\\WINNT\\system32\\drivers\\KELMEN.SYS", true);
    run_rinsero("", kRemove);
    // The removal cannot delete the file while it is in use, so it is still on the disk when the
    // program ends.
    EXPECT_TRUE(fs::exists(host_c("WINNT/System32/drivers/KELMEN.SYS")));
    // The mark is lifted before the pending operations run, as a restart ends the use of the
    // driver. The count of 1 shows that this file alone was put off and the others were deleted at
    // once.
    win32sim::file_set_in_use("C:\\WINNT\\system32\\drivers\\KELMEN.SYS", false);
    EXPECT_EQ(win32sim::run_pending_file_renames(), 1);
    EXPECT_FALSE(fs::exists(host_c("WINNT/System32/drivers/KELMEN.SYS")));
}

TEST_F(Rinsero, AnsweringNoChangesNothing) {
    run_kelmset("SILENT NOREBOOT");
    // Taken after the installation, so the comparison of the whole export text would show any
    // write made before the question was answered.
    const std::string before = registry_text();
    run_rinsero("", "click 3\nanswer No\n");
    EXPECT_EQ(rinsero::last_status(), "Device removal has been aborted.  No changes were made.");
    EXPECT_EQ(registry_text(), before);
}

TEST_F(Rinsero, AnEmptyModemClassEndsAfterTheCleanUpWithoutTheControlPanel) {
    // Service keys without a class instance: Rinsero discovers a model, yet finds no modem when it
    // comes to the control panel.
    services({"tarnnt", "kelmen"});
    std::string transcript = run_rinsero("", "click 3\nanswer Yes\n");
    EXPECT_TRUE(contains(transcript, "There is no modem installed in the system.")) << transcript;
    EXPECT_EQ(exit_code_, 1);
    EXPECT_TRUE(win32sim::programs_started().empty());
    // The service is gone although the program ended with code 1, so the clean-up comes before the
    // check for a modem.
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt"));
}

// ---------------------------------------------------------------- discovery

TEST_F(Rinsero, DiscoveryByServices) {
    // Two services of one model list its name twice, as the second row shows. In the last row the
    // names come in another order than the services, so the list does not follow the order in
    // which the keys were made.
    struct Case {
        std::vector<std::string> services;
        std::string listed;  // the combo box line
    } cases[] = {
        {{"tarnnt"}, "{Brevon Nimbrel2 CardBus Modem 56 Vantuo}"},
        {{"tarnnt3", "tarncs3"},
         "{Brevon Nimbrel2 CardBus Modem 56 Win-Paldrix, Brevon Nimbrel2 CardBus Modem 56 Win-Paldrix}"},
        {{"tarncs2"}, "{Brevon Nimbrel2 CardBus Modem 56 Orsalo}"},
        {{"tarncs"}, "{Brevon Nimbrel2 CardBus Modem 56 Vantuo}"},
        {{"tarnnt4"}, "{Brevon CardBus Modem 56 Vantuo}"},
        {{"zols4418"}, "{Brevon CardBus Modem 56OR}"},
        {{"zols4418", "tarncs4"}, "{Brevon CardBus Modem 56 Vantuo, Brevon CardBus Modem 56OR}"},
    };
    for (const Case& c : cases) {
        // A fresh machine for each row, as service keys left by the row before would add their
        // models to the list.
        make_machine(machine::System::Nt4);
        services(c.services);
        std::string transcript = run_rinsero("", "click 2\n");
        // The opening brace and the line end fix both ends of the list, so a further model before
        // or after the expected ones fails the check.
        EXPECT_TRUE(contains(transcript, c.listed + "\n")) << transcript;
        EXPECT_EQ(exit_code_, 0);
    }
    // With no service key there is nothing to discover, and the program ends by itself with code 1
    // after a single box.
    make_machine(machine::System::Nt4);
    std::string transcript = run_rinsero("", "click 2\n");
    EXPECT_EQ(boxes(transcript), (std::vector<std::string>{"No modems found.  Dalvoran will now exit."}));
    EXPECT_EQ(exit_code_, 1);
}

TEST_F(Rinsero, OnlyTorva2RunsWithoutTheIniFile) {
    // The medium belongs to the test and not to a machine, so the file stays away for the second
    // machine below too.
    fs::remove(medium_ + "/RINSERO.INI");
    services({"zols4418"});
    std::string transcript = run_rinsero("", "click 2\n");
    EXPECT_EQ(exit_code_, 0) << transcript;
    // The first service has to go with its machine. If it stayed, two models would be found and
    // the second run would no longer test tarnnt by itself.
    make_machine(machine::System::Nt4);
    services({"tarnnt"});
    transcript = run_rinsero("", "click 2\n");
    EXPECT_TRUE(contains(transcript, "Configuration file RINSERO.INI is missing")) << transcript;
    EXPECT_EQ(exit_code_, 1);
}

TEST_F(Rinsero, TheIniFileIsCheckedForEveryModelChosen) {
    fs::remove(medium_ + "/RINSERO.INI");
    make_win9x_machine(machine::System::Win98, "Brevon CardBus Modem 56OR");
    // Adds a second modem whose model needs the file, beside the installed card whose model runs
    // without it. The check must follow the model selected in the dialog and not the one found
    // first.
    apply("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Modem\\0002]\r\n"
          "\"DriverDesc\"=\"Brevon Nimbrel2 CardBus Modem 56 Vantuo\"\r\n");
    std::string transcript = run_rinsero("", "select 1010 Brevon Nimbrel2 CardBus Modem 56 Vantuo\nclick 3\n");
    EXPECT_TRUE(contains(transcript, "Configuration file RINSERO.INI is missing")) << transcript;
    EXPECT_EQ(exit_code_, 1);
    // The card's PCI key is still there, so the program stopped before it cleaned up anything.
    EXPECT_TRUE(key_exists("Enum\\PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D&REV_01"));
}

TEST_F(Rinsero, OperatingSystemsAndRights) {
    struct Case {
        machine::System system;
        const char* box;  // first box, "" for none
        int exit;
    } cases[] = {
        {machine::System::Win2000, "This application cannot run on Windows 2000.", 1},
    };
    for (const Case& c : cases) {
        make_machine(machine::System::Nt4);
        services({"tarnnt"});
        // Changed after the machine is made: the registry stays that of NT 4.0 and just the
        // reported system differs, so the refusal comes from the system check.
        win32sim::session().system = c.system;
        std::string transcript = run_rinsero("", "click 2\n");
        EXPECT_EQ(boxes(transcript).front(), c.box) << transcript;
        EXPECT_EQ(exit_code_, c.exit);
        // The refusal must come before any removal, so the service key has to be untouched.
        EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt"));
    }
    make_machine(machine::System::Nt4);
    services({"tarnnt"});
    // Any name but the Administrator set by bind would do here. The system is a supported one,
    // which leaves the rights as the reason for the refusal.
    win32sim::session().user = "Fenwick";
    std::string transcript = run_rinsero("", "click 2\n");
    EXPECT_TRUE(contains(transcript, "does not have Administrative privileges")) << transcript;
    EXPECT_EQ(exit_code_, 1);
}

TEST_F(Rinsero, OperatingSystemCodes) {
    struct Case {
        machine::System system;
        int code;
    } cases[] = {{machine::System::Win95, rinsero::kWin95},
                 {machine::System::Win98, rinsero::kWin98},
                 {machine::System::Win98SE, rinsero::kWin98SE},
                 {machine::System::Nt4, rinsero::kNt4},
                 {machine::System::Win2000, rinsero::kWin2000}};
    for (const Case& c : cases) {
        // Only the system of the session changes between rows. The detection is called directly,
        // so no machine of that system is needed.
        win32sim::session().system = c.system;
        EXPECT_EQ(rinsero::DetectOsVersion(), c.code);
    }
}

// ---------------------------------------------------------------- the removal engine on NT

TEST_F(Rinsero, Torva1WithoutItsSoftexNameRemovesOnlyItsOwnService) {
    // The empty value deletes the key, so the name is absent from the section rather than present
    // and empty.
    edit_rinsero_ini("TORVA1", "ZOLS4418", "");
    services({"tarnnt4", "tarncs3"});
    // Gives the modem class an instance. Without one the removal would end at the box that says no
    // modem is installed.
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
          "\"DriverDesc\"=\"Brevon CardBus Modem 56 Vantuo\"\r\n");
    // The two services belong to different models, so the script selects the one to remove before
    // it starts.
    std::string transcript = run_rinsero("", std::string("select 1010 Brevon CardBus Modem 56 Vantuo\n") + kRemove);
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt4")) << transcript;
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarncs3")) << "another model's service";
}

TEST_F(Rinsero, EmptyServiceNamesTakeTheModelsDefaults) {
    // An empty string, not null, leaves the keys in the file with nothing after the equals sign.
    // This is a different case from a deleted key and has to reach the same defaults.
    for (const char* key : {"ZOLS4418", "KELMEN"}) WritePrivateProfileString("HALVEN1", key, "", "D:\\RINSERO.INI");
    services({"tarnnt", "tarncs", "kelmen"});
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
          "\"DriverDesc\"=\"Brevon\"\r\n");
    std::string transcript = run_rinsero("", kRemove);
    EXPECT_EQ(exit_code_, 0) << transcript;
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarncs"));
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\kelmen"));
    // If the empty name were used as it stands, Services\name\Parameters would shrink to
    // Services\Parameters, a key in the middle of the service list.
    EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\Parameters")) << "no key made in Services itself";
}

TEST_F(Rinsero, ASoftexEntryThatCannotBeCopiedStaysWhereItIs) {
    std::string big = "hex:00";
    // The first byte and 600 more make a value of 601 bytes, which is over the 512 the copy can
    // take.
    for (int i = 0; i < 600; ++i) big += ",00";
    services({"tarnnt", "tarncs"});
    apply("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarncs\\Parameters\\ZZZ1]\r\n\"Big\"=" + big + "\r\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
          "\"DriverDesc\"=\"Brevon\"\r\n");
    // The dialog is built here without a program run, so its resources have to be registered by
    // hand.
    rinsero::RegisterResources();
    rinsero::CRinseroDlg dlg;
    // Names the ini section of the model, which decides the services that RestoreSoftexPorts works
    // on.
    dlg.m_section = "HALVEN1";
    EXPECT_EQ(rinsero::RestoreSoftexPorts(dlg), 0);
    // The entry that could not be copied must still exist at its source, or the port would be lost
    // from both places.
    EXPECT_TRUE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarncs\\Parameters\\ZZZ1"));
}

// A card-services removal with a Softex port entry that cannot go back
// whole (a value beyond the copy's 512 bytes, or a subkey): the entry stays
// where it is, whole, with the service that holds it; nothing of it is left
// half-copied under the serial service; the entries that can go still go;
// and the removal says it is incomplete, naming the entry.
TEST_F(Rinsero, ASoftexEntryThatCannotBeMovedWholeStaysWithItsServiceAndTheRemovalIsIncomplete) {
    std::string big = "hex:00";
    for (int i = 0; i < 600; ++i) big += ",00";
    const std::string own = "SYSTEM\\CurrentControlSet\\Services\\tarncs\\Parameters\\ZZZ0";
    const std::string serial = "SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ0";
    // The damage is export text applied after the installation. Together with undeletable it
    // decides whether the move fails while copying or while deleting the source.
    struct Case {
        const char* what;
        std::string damage;
        bool undeletable = false;
    } cases[] = {
        {"a value over 512 bytes", "[HKEY_LOCAL_MACHINE\\" + own + "]\r\n\"Big\"=" + big + "\r\n"},
        {"a subkey", "[HKEY_LOCAL_MACHINE\\" + own + "\\Options]\r\n\"Fifo\"=dword:00000001\r\n"},
        // Copied whole, but the entry cannot be deleted where it is: the
        // copy goes again, so the port is not there twice.
        {"an entry that cannot be deleted", "", true},
        // An entry of the same name under the serial service is not written
        // into either.
        {"a value over 512 bytes, the name taken under the serial service",
         "[HKEY_LOCAL_MACHINE\\" + own + "]\r\n\"Big\"=" + big + "\r\n[HKEY_LOCAL_MACHINE\\" + serial +
             "]\r\n\"DosDevices\"=\"COM9\"\r\n"},
        // Copied into the serial service's entry of the same name, then not
        // deletable where it is: that entry gets back its own values.
        {"an entry that cannot be deleted, the name taken under the serial service",
         "[HKEY_LOCAL_MACHINE\\" + serial + "]\r\n\"DosDevices\"=\"COM9\"\r\n\"Fifo\"=dword:00000001\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a reset session and a new machine, so that what the row before did
        // to the registry cannot decide this one.
        win32sim::session_reset();
        make_machine(machine::System::Nt4CardServices);
        run_kelmset("SILENT NOREBOOT");
        // The rows make sense only if the installation really put the port entry under tarncs, so
        // this is checked before it is damaged.
        ASSERT_TRUE(key_exists(own.c_str()));
        // ZZZ5 is an undamaged entry beside the damaged one. It shows that one entry that has to
        // stay does not hold back the others.
        apply(c.damage + "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarncs\\Parameters\\ZZZ5]\r\n"
                         "\"PortAddress\"=dword:000003e8\r\n\"DosDevices\"=\"COM7\"\r\n");
        if (c.undeletable) {
            ASSERT_TRUE(win32sim::registry_deny_deletion(own.c_str()));
        }
        // Both snapshots are taken after the damage and before the removal, so they hold the exact
        // state that must survive.
        const std::string entry = programs_test::registry_subtree(registry_text(), own);
        // Where the serial service has no such entry this text is empty. The comparison after the
        // run then also proves that no key was created there, not even an empty one.
        const std::string serial_entry = programs_test::registry_subtree(registry_text(), serial);
        const std::string transcript = run_rinsero("", kRemove);
        EXPECT_EQ(rinsero::last_status(), "Unable to completely remove adapter.") << transcript;
        const std::vector<std::string> shown = boxes(transcript);
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& box) {
            return contains(box, "The Softex port entries ZZZ0 could not be moved back whole");
        })) << transcript;
        EXPECT_EQ(programs_test::registry_subtree(registry_text(), own), entry) << "kept whole where it was";
        EXPECT_EQ(programs_test::registry_subtree(registry_text(), serial), serial_entry)
            << "no half copy under the serial service";
        // A value is looked for and not just the key, since an empty key would mean that the entry
        // arrived without its contents.
        EXPECT_TRUE(value_exists("SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ5", "DosDevices"));
        EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarncs\\Parameters\\ZZZ5"));
        // The other driver's service goes although tarncs has to stay for the entry it holds.
        EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\tarnnt"));
    }
}

// The fixed clean-up of every control set, 001 to 005 (004 absent here):
// the standalone driver's enum and parameters, then the two fixed service
// keys (the first of them that driver's key, names being case-blind), and
// the fixed SERIALCOMM value; nothing else, and no control set made.
TEST_F(Rinsero, TheFixedCleanUpVisitsEveryControlSetUpToFive) {
    std::string text = "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"tarndrv\"=\"COM6\"\r\n";
    // CurrentControlSet leads to control set 001 on this machine, which is why the checks below
    // read ControlSet001 for what is written here under the other name.
    const char* sets[] = {"CurrentControlSet", "ControlSet002", "ControlSet003", "ControlSet005"};
    for (const char* set : sets) {
        const std::string services = std::string("[HKEY_LOCAL_MACHINE\\SYSTEM\\") + set + "\\Services\\";
        // The unrelated service Other is put into the same sets, so that a clean-up reaching too
        // far would show.
        text += services + "zolm4418\\enum]\r\n\"Count\"=dword:1\r\n" + services + "zolm4418\\parameters]\r\n" +
                services + "ZOLS4418]\r\n\"Type\"=dword:1\r\n" + services +
                "Other]\r\n\"Type\"=dword:1\r\n";
    }
    apply(text);
    // Called directly, without a dialog or a script, because the keys it deletes are fixed and do
    // not depend on a chosen model.
    rinsero::DeleteServiceKeysAllControlSets();
    EXPECT_FALSE(value_exists("HARDWARE\\DEVICEMAP\\SERIALCOMM", "tarndrv"));
    // Serial0 comes with the machine's hardware data. It must outlive the removal of the one fixed
    // value in the same key.
    EXPECT_TRUE(value_exists("HARDWARE\\DEVICEMAP\\SERIALCOMM", "Serial0"));
    for (const char* set : {"ControlSet001", "ControlSet002", "ControlSet003", "ControlSet005"}) {
        SCOPED_TRACE(set);
        const std::string services = std::string("SYSTEM\\") + set + "\\Services\\";
        EXPECT_FALSE(key_exists((services + "zolm4418\\enum").c_str()));
        EXPECT_FALSE(key_exists((services + "zolm4418\\parameters").c_str()));
        EXPECT_FALSE(key_exists((services + "ZOLS4418").c_str()));
        EXPECT_FALSE(key_exists((services + "ZOLM4418").c_str()));
        EXPECT_TRUE(key_exists((services + "Other").c_str()));
    }
    // Opening the absent set must not create it, as a call that creates keys on the way would.
    EXPECT_FALSE(key_exists("SYSTEM\\ControlSet004"));
}

// ---------------------------------------------------------------- Windows 95 and 98

TEST_F(Rinsero, Windows98CleanUpRemovesTheCardsTraces) {
    make_win9x_machine(machine::System::Win98, "Brevon CardBus Modem 56OR");
    // Taken once the card is installed, so the fixture records what the clean-up takes away from a
    // working machine.
    const std::string before = registry_text();
    std::string transcript = run_rinsero("", "click 3\nanswer Yes\nanswer OK\n");
    EXPECT_EQ(exit_code_, 0) << transcript;
    std::string changes = registry_changes(before, registry_text());
    EXPECT_EQ(changes, fixture("win98_cleanup.reg", changes));
    EXPECT_FALSE(fs::exists(host_c("WINDOWS/SYSTEM/zolm4418.vxd")));
    EXPECT_FALSE(fs::exists(host_c("WINDOWS/INF/OTHER/BrevonZOL44180.INF")));
    // serial.vxd lies in the same folder as the card's files but belongs to the system.
    EXPECT_TRUE(fs::exists(host_c("WINDOWS/SYSTEM/serial.vxd")));
    // COM3 is the port of the card and COM2 another one, so the clean-up must pick the value by
    // port name and not clear the key.
    EXPECT_FALSE(value_exists("HARDWARE\\DEVICEMAP\\SERIALCOMM", "COM3"));
    EXPECT_TRUE(value_exists("HARDWARE\\DEVICEMAP\\SERIALCOMM", "COM2"));
}

TEST_F(Rinsero, Windows95MatchesByContainmentBothWays) {
    make_win9x_machine(machine::System::Win95, "Brevon CardBus Modem 56OR");
    // The description is the product name with " (2)" after it, so an equality test would miss it.
    // Containment finds it, because the shorter text lies within the longer.
    apply("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Modem\\0002]\r\n"
          "\"DriverDesc\"=\"Brevon CardBus Modem 56OR (2)\"\r\n");
    run_rinsero("", "click 3\nanswer Yes\nanswer OK\n");
    EXPECT_FALSE(key_exists("System\\CurrentControlSet\\Services\\Class\\Modem\\0001"));
    EXPECT_FALSE(key_exists("System\\CurrentControlSet\\Services\\Class\\Modem\\0002"));
    // Instance 0000 is a different modem whose description does not match, so it marks the limit
    // of the containment rule.
    EXPECT_TRUE(key_exists("System\\CurrentControlSet\\Services\\Class\\Modem\\0000"));
    EXPECT_FALSE(key_exists("Enum\\PCI\\VEN_11C1&DEV_0420"));
    EXPECT_TRUE(key_exists("Enum\\PCI\\VEN_8086&DEV_7110"));
}

TEST_F(Rinsero, EmptyIniValuesTakeTheirDefaultsAndMatchNoOtherDevice) {
    // "KEY=" with nothing after it: an empty text is contained in every name
    // and would take other devices' keys with the card's.
    for (machine::System system : {machine::System::Win95, machine::System::Win98}) {
        make_win9x_machine(system, "Brevon CardBus Modem 56OR");
        // Written as empty strings so that the keys remain in the file. These three texts are what
        // the clean-up matches device names against.
        for (const char* key : {"PRODUCT_NAME", "CIS_STRING", "CIS_STRING_SLASH"})
            WritePrivateProfileString("TORVA2", key, "", "D:\\RINSERO.INI");
        const std::string prob_key =
            "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\ASD\\Prob\\{CF2524C0-29AE-11CF-97EA-00AA0034319D}";
        // Deleting the key and making it again in one text clears it, so it holds exactly two
        // values: one of another PCI device and one of the card. One must stay and the other must
        // go.
        apply("[-" + prob_key + "]\r\n[" + prob_key + "]\r\n"
              "\"PCI\\\\VEN_8086&DEV_7110\\\\BUS_00&DEV_07&FUNC_00\"=hex:01,00,00,00\r\n"
              "\"PCI\\\\VEN_11C1&DEV_0420&SUBSYS_0027115D\\\\BUS_00&DEV_0B&FUNC_00\"=hex:01,00,00,00\r\n");
        std::string transcript = run_rinsero("", "click 3\nanswer Yes\nanswer OK\n");
        EXPECT_EQ(exit_code_, 0) << transcript;
        EXPECT_TRUE(key_exists("System\\CurrentControlSet\\Services\\Class\\Modem\\0000")) << "the standard modem";
        EXPECT_FALSE(key_exists("System\\CurrentControlSet\\Services\\Class\\Modem\\0001"));
        EXPECT_TRUE(key_exists("Enum\\PCI\\VEN_8086&DEV_7110")) << "another PCI device";
        // Windows 95 names the PCI key by vendor and device alone, while the Windows 98 key has
        // the subsystem and revision in its name too.
        EXPECT_FALSE(key_exists(system == machine::System::Win95 ? "Enum\\PCI\\VEN_11C1&DEV_0420"
                                                                 : "Enum\\PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D&REV_01"));
        const char* prob = "System\\CurrentControlSet\\Control\\ASD\\Prob\\{CF2524C0-29AE-11CF-97EA-00AA0034319D}";
        EXPECT_TRUE(value_exists(prob, "PCI\\VEN_8086&DEV_7110\\BUS_00&DEV_07&FUNC_00"));
        EXPECT_FALSE(value_exists(prob, "PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D\\BUS_00&DEV_0B&FUNC_00"));
    }
    // An id of four characters or fewer leaves nothing to look for.
    make_win9x_machine(machine::System::Win98, "Brevon CardBus Modem 56OR");
    // PCI has three characters, so nothing would be left of it to compare. Used as it stands, it
    // could match devices that have nothing to do with the card.
    WritePrivateProfileString("TORVA2", "CIS_STRING", "PCI", "D:\\RINSERO.INI");
    run_rinsero("", "click 3\nanswer Yes\nanswer OK\n");
    EXPECT_TRUE(key_exists("Enum\\PCI\\VEN_8086&DEV_7110"));
}

TEST_F(Rinsero, AdjacentMatchingPciKeysAreAllDeleted) {
    make_win9x_machine(machine::System::Win98SE, "Brevon CardBus Modem 56OR");
    // Adds a second matching key directly after the first. When keys are deleted during an
    // enumeration by index, the next one moves down: with REV_01 at index 1 deleted, REV_02
    // becomes 1, and a loop going on to 2 would pass it by.
    apply("[HKEY_LOCAL_MACHINE\\Enum\\PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D&REV_02\\BUS_01&DEV_00&FUNC_00]\r\n"
          "\"PORTNAME\"=\"COM3\"\r\n");
    run_rinsero("", "click 3\nanswer Yes\nanswer OK\n");
    EXPECT_FALSE(key_exists("Enum\\PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D&REV_01"));
    EXPECT_FALSE(key_exists("Enum\\PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D&REV_02"));
    EXPECT_FALSE(fs::exists(host_c("WINDOWS/SYSTEM/tarnwdm3.sys")));
}

TEST_F(Rinsero, WithoutAPciKeyTheSerialCommDefaultValueStays) {
    make_win9x_machine(machine::System::Win98, "Brevon CardBus Modem 56OR");
    // Without the PCI key there is no PORTNAME to read. An empty port name would address the
    // default value of SERIALCOMM, so that value is set here to show whether it gets deleted.
    apply("[-HKEY_LOCAL_MACHINE\\Enum\\PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D&REV_01]\r\n"
          "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n@=\"kept\"\r\n");
    // The DBG argument turns on the debug boxes, and through them the failed step can be seen in
    // the transcript.
    std::string transcript = run_rinsero("DBG", "click 3\nanswer Yes\nanswer OK\n");
    EXPECT_TRUE(value_exists("HARDWARE\\DEVICEMAP\\SERIALCOMM", ""));
    EXPECT_TRUE(contains(transcript, "| Unable to remove From serial section")) << transcript;
}

TEST_F(Rinsero, FilesInUseGoToWininitWhoseRenameSectionIsKeptWhole) {
    make_win9x_machine(machine::System::Win98, "Brevon CardBus Modem 56OR");
    win32sim::file_set_in_use("C:\\WINDOWS\\system\\zolm4418.vxd", true);
    win32sim::file_set_in_use("C:\\WINDOWS\\system\\zolp4418.vxd", true);
    run_rinsero("", "click 3\nanswer Yes\nanswer OK\n");
    std::ifstream in(host_c("WINDOWS/WININIT.INI"));
    std::stringstream text;
    text << in.rdbuf();
    // Both lines have the same name, NUL, which tells Windows to delete the file at the next
    // start. Writing them as ordinary ini keys would let the second replace the first, so the
    // section must grow by a line for each file.
    EXPECT_EQ(text.str(), "[Rename]\r\nNUL=C:\\WINDOWS\\system\\zolm4418.vxd\r\nNUL=C:\\WINDOWS\\system\\zolp4418.vxd\r\n");

    // The new machine has its own Windows folder, so the two lines written above are not in its
    // WININIT.INI.
    make_win9x_machine(machine::System::Win98, "Brevon CardBus Modem 56OR");
    std::string long_section = "[Other]\r\nx=1\r\n[Rename]\r\n";
    // A line has 42 characters plus the digits of its number. 800 of them make 33600 and 2290, and
    // with the 24 of the section headers and x=1 the text is 35914 long.
    for (int i = 0; i < 800; ++i) long_section += "NUL=C:\\WINDOWS\\TEMP\\old-file-number-" + std::to_string(i) + ".tmp\r\n";
    std::ofstream(host_c("WINDOWS/WININIT.INI"), std::ios::binary) << long_section;
    // Makes sure the text stays long enough to show a section being cut off by a buffer of limited
    // size, should the lines above be changed.
    ASSERT_GT(long_section.size(), 32000u);
    win32sim::file_set_in_use("C:\\WINDOWS\\system\\zolc4418.vxd", true);
    run_rinsero("", "click 3\nanswer Yes\nanswer OK\n");
    std::ifstream again(host_c("WINDOWS/WININIT.INI"));
    std::stringstream after;
    after << again.rdbuf();
    // The old text must come back byte for byte with the new line behind it. Rename is the last
    // section, so its end is also the end of the file.
    EXPECT_EQ(after.str(), long_section + "NUL=C:\\WINDOWS\\system\\zolc4418.vxd\r\n");
}

TEST_F(Rinsero, DebugBoxesAppearInOrder) {
    module_ = "D:\\dbg\\RINSERO.EXE";  // the program's path switches debugging on
    // The program now runs from another folder, so a copy of its ini file is placed beside it
    // there.
    fs::create_directories(medium_ + "/dbg");
    fs::copy_file(medium_ + "/RINSERO.INI", medium_ + "/dbg/RINSERO.INI");
    make_win9x_machine(machine::System::Win98, "Brevon CardBus Modem 56OR");
    std::string transcript = run_rinsero("", "click 3\nanswer Yes\n");
    // The whole list is compared, so an extra box, a lost one or a changed order fails. As boxes
    // keeps the first line of a box, longer texts are checked by that line.
    EXPECT_EQ(boxes(transcript),
              (std::vector<std::string>{
                  "Debug ON",
                  "Remove modem from the system ?",
                  "Deleting C:\\WINDOWS\\INF\\OTHER\\Brevonzol44180.INF",
                  "RemoveDrivers():retrieve file ZOLM4418_VXD. TORVA2",
                  "Windows 98 or Windows 98 SE detected",
                  "Oem Name key opened. Deleting C:\\WINDOWS\\INF\\OTHER\\Brevonzol44180.INF Key",
                  "Deleted C:\\WINDOWS\\INF\\OTHER\\Brevonzol44180.INF successfully",
                  "Found our key Brevon CardBus Modem 56OR - Deleting",
                  "Opened \\ASD\\Prob\\Guid",
                  "Found CIS name in problem part of registry",
                  "PORTNAME = COM3",
                  "Removed COM port key",
                  "Device removal complete.",
              }))
        << transcript;
}

}  // namespace
