// The services the runner of an NT 4.0 machine with card services starts
// from a boot plan, on the virtual clock: the PC Card manager and tarncs
// start, the standalone machine's socket enabler and another modem driver
// are left with a note, and the driver unloads before the manager goes.
#include <string>
#include <vector>

#include "tests/tarnsim/nt_machine.h"

namespace {

class CsServices : public tarnsimtest::NtMachine {
protected:
    CsServices() { fresh_system = machine::System::Nt4CardServices; }
};

TEST_F(CsServices, TheRunnersOwnServicesStartAndTheStandaloneMachinesAreNoted) {
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(machine->boot({"CardS", "kelmen", "Serial", "tarnnt", "tarncs"}, &notes, &error)) << error;
    const std::string left = ": this runner holds no such driver on a machine with card services; not started";
    EXPECT_EQ(notes, (std::vector<std::string>{"kelmen" + left, "tarnnt" + left}));
    const std::string answer = at_session();
    EXPECT_NE(answer.find("OK\r\n"), std::string::npos) << answer;
    machine->shut_down();
    EXPECT_EQ(machine->com_name(), "") << "the driver's port went with it";
}

}  // namespace
