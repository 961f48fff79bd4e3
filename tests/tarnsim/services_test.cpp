// The services the NT 4.0 runner starts from a boot plan, on the virtual
// clock: the socket enabler and the modem driver it holds start, another
// system's modem drivers are left with a note and nothing else is touched,
// and a socket enabler that does not start stops the boot with its status.
#include <string>
#include <vector>

#include "tests/tarnsim/nt_machine.h"

namespace {

using TarnsimServices = tarnsimtest::NtMachine;

TEST_F(TarnsimServices, TheRunnersOwnServicesStartAndAnotherSystemsDriversAreNoted) {
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(machine->boot({"kelmen", "CardS", "Serial", "tarnwdm", "tarnnt", "tarncs"}, &notes, &error)) << error;
    EXPECT_EQ(notes, (std::vector<std::string>{"tarnwdm: this runner holds no such driver; not started",
                                               "tarncs: this runner holds no such driver; not started"}));
    EXPECT_EQ(machine->com_name(), "COM3");
    const std::string answer = at_session();
    EXPECT_NE(answer.find("OK\r\n"), std::string::npos) << answer;
}

TEST_F(TarnsimServices, ASocketEnablerThatDoesNotStartStopsTheBootWithItsStatus) {
    std::string error;
    ASSERT_TRUE(ntsim::registry().import_text("Windows Registry Editor Version 5.00\r\n\r\n"
                                              "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen]\r\n",
                                              &error))
        << error;
    std::vector<std::string> notes;
    EXPECT_FALSE(machine->boot({"kelmen", "Serial", "tarnnt"}, &notes, &error));
    EXPECT_EQ(error, "kelmen did not start: 0xC0000001");
    EXPECT_EQ(machine->com_name(), "");
}

}  // namespace
