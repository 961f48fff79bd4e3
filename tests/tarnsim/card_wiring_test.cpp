// The NT 4.0 machine's card answers where the socket enabler programs it: the
// DSP sits at the base the enabler writes into the card's register from its
// parameters, and a register left wrong (here moved after the enabler ran)
// leaves the modem driver without its DSP. On the virtual clock.
#include <cstdio>
#include <string>

#include "sim/pci.h"
#include "tests/tarnsim/nt_machine.h"

namespace {

struct Wiring {
    const char* name;
    unsigned io_base;        // the enabler's IoBaseAddress parameter
    std::uint32_t moved_to;  // 0: the register stays as the enabler wrote it
    bool answers;            // AT is answered on the COM port
};

class CardWiring : public tarnsimtest::NtMachine, public ::testing::WithParamInterface<Wiring> {};

TEST_P(CardWiring, TheDspAnswersWhereTheEnablerProgrammedTheCard) {
    const Wiring& w = GetParam();
    std::string error;
    char parameters[256];
    std::snprintf(parameters, sizeof parameters,
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters]\r\n"
                  "\"IoBaseAddress\"=dword:%08x\r\n",
                  w.io_base);
    ASSERT_TRUE(ntsim::registry().import_text(parameters, &error)) << error;
    ASSERT_TRUE(boot({"kelmen"}, &error)) << error;
    EXPECT_EQ(machine->card().base(), w.io_base) << "the DSP follows the register the enabler wrote";
    if (w.moved_to != 0) {
        sim::pci_write(1, 0, 0, 0x10, w.moved_to, 4);
        ASSERT_NE(machine->card().base(), w.io_base) << "the DSP left the enabler's base";
    }
    const std::string answer = boot({"tarnnt"}, &error) ? at_session() : std::string();
    EXPECT_EQ(answer.find("OK\r\n") != std::string::npos, w.answers) << error << answer;
}

INSTANTIATE_TEST_SUITE_P(Registers, CardWiring,
                         ::testing::Values(Wiring{"AsInstalled", 0xF500, 0, true},
                                           Wiring{"AnotherBase", 0xF580, 0, true},
                                           Wiring{"RegisterLeftWrong", 0xF500, 0xF588, false}),
                         [](const ::testing::TestParamInfo<Wiring>& p) { return std::string(p.param.name); });

}  // namespace
