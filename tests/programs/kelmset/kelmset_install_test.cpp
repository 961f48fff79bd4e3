// kelmset installing on fresh machines: what it writes and places.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win32/session.h"
#include "platform/win32/winsvc.h"
#include "tests/programs/kelmset/program_machine.h"

namespace {

namespace fs = std::filesystem;

// Runs kelmset unattended on newly made machines and compares the complete registry change with a
// stored text. A test runs the program, takes the difference between baseline_ and the registry as
// it is now, and passes it to expected, which reads the stored text through fixture. Copied files,
// started services and a requested restart are checked separately, as the registry text does not
// show them.
std::string fixture(const std::string& name);
using programs_test::registry_changes;

// The expected changes; with PROGRAM_FIXTURES_UPDATE set in the environment
// the actual changes are written in their place (for review with git diff).
std::string expected(const std::string& name, const std::string& actual) {
    // When updating, the stored text is replaced before it is read, so the comparison passes and
    // the change shows up as a difference in the fixture.
    if (std::getenv("PROGRAM_FIXTURES_UPDATE") != nullptr)
        std::ofstream(std::string(PROGRAM_FIXTURES) + "/" + name, std::ios::binary | std::ios::trunc) << actual;
    return fixture(name);
}

std::string fixture(const std::string& name) {
    // A fixture that does not exist reads as empty text, so the comparison fails and shows the
    // actual changes.
    std::ifstream in(std::string(PROGRAM_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class KelmsetInstall : public programs_test::ProgramMachine {};

TEST_F(KelmsetInstall, SilentStandaloneInstallWritesTheReviewedChanges) {
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    // Only the instructions appear; no restart question with NOREBOOT.
    EXPECT_NE(transcript.find("IMPORTANT INSTRUCTIONS - PLEASE READ"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("restart"), std::string::npos) << transcript;
    std::string changes = registry_changes(baseline_, registry_text());
    EXPECT_EQ(changes, expected("nt4_standalone_silent.reg", changes));
    EXPECT_TRUE(fs::exists(host_c("WINNT/System32/drivers/KELMEN.SYS")));
    EXPECT_TRUE(fs::exists(host_c("WINNT/System32/tarnnt.sys")));
    EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"kelmen", "tarnnt"}));
    EXPECT_EQ(win32sim::exit_windows_requested(), 0u);
}

TEST_F(KelmsetInstall, SilentCardServicesInstallWritesTheReviewedChanges) {
    make_machine(machine::System::Nt4CardServices);
    std::string transcript = run_kelmset("SILENT NOREBOOT");
    EXPECT_EQ(transcript.find("message box"), std::string::npos) << transcript;
    std::string changes = registry_changes(baseline_, registry_text());
    EXPECT_EQ(changes, expected("nt4cs_silent.reg", changes));
    EXPECT_TRUE(fs::exists(host_c("WINNT/System32/tarncs.SYS")));
    EXPECT_TRUE(fs::exists(host_c("WINNT/INF/tarnis3.inf")));
    EXPECT_TRUE(fs::exists(host_c("WINNT/System32/drivers/QUARNEL.SYS")));
    EXPECT_TRUE(win32sim::services_started().empty());
}

TEST_F(KelmsetInstall, SilentWithoutNorebootAsksToRestartAndRestarts) {
    // The first answer closes the instructions and the second accepts the restart, which is asked
    // for because NOREBOOT is absent.
    std::string transcript = run_kelmset("SILENT", "answer OK\nanswer Yes\n");
    EXPECT_NE(transcript.find("Installation for Brevon CardBus Modem Configuration for NT completed successfully."),
              std::string::npos)
        << transcript;
    EXPECT_NE(win32sim::exit_windows_requested(), 0u);
}

}  // namespace
