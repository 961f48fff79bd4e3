// The NT 4.0 machine's card answers where the socket enabler programs it: the
// DSP sits at the base the enabler writes into the card's register from its
// parameters, and a register left wrong (here moved after the enabler ran)
// leaves the modem driver without its DSP. On the virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/nt_modem.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"
#include "sim/pci.h"

namespace {

struct Wiring {
    const char* name;
    unsigned io_base;           // the enabler's IoBaseAddress parameter
    std::uint32_t moved_to;     // 0: the register stays as the enabler wrote it
    bool answers;               // AT is answered on the COM port
};

class CardWiring : public ::testing::TestWithParam<Wiring> {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        ntsim::registry().reset();
        ASSERT_NE(::mkdtemp(dir_), nullptr);
    }
    void TearDown() override {
        ntsim::io_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    char dir_[32] = "/tmp/tarnsim-wiringXXXXXX";
};

TEST_P(CardWiring, TheDspAnswersWhereTheEnablerProgrammedTheCard) {
    const Wiring& w = GetParam();
    std::string error;
    bool created = false;
    std::unique_ptr<machine::Folder> folder = tarnsim::boot_machine(std::string(dir_) + "/m", &created, &error);
    ASSERT_NE(folder, nullptr) << error;
    char parameters[256];
    std::snprintf(parameters, sizeof parameters,
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters]\r\n"
                  "\"IoBaseAddress\"=dword:%08x\r\n",
                  w.io_base);
    ASSERT_TRUE(ntsim::registry().import_text(parameters, &error)) << error;
    int fds[2] = {-1, -1};
    ASSERT_TRUE(sim::make_line_sockets(fds));
    std::unique_ptr<tarnsim::Machine> machine = tarnsim::Machine::with_exchange(fds[0]);
    std::unique_ptr<sim::LineLink> other = sim::make_socket_link(fds[1]);
    std::vector<std::string> notes;
    ASSERT_TRUE(machine->boot({"kelmen"}, &notes, &error)) << error;
    EXPECT_EQ(machine->card().base(), w.io_base) << "the DSP follows the register the enabler wrote";
    if (w.moved_to != 0) {
        sim::pci_write(1, 0, 0, 0x10, w.moved_to, 4);
        ASSERT_NE(machine->card().base(), w.io_base) << "the DSP left the enabler's base";
    }
    const bool started = machine->boot({"tarnnt"}, &notes, &error);
    std::string answer;
    if (started && !machine->com_name().empty()) {
        tarnsim::ComBridge com(machine->com_name());
        if (com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) {
            com.write("AT\r");
            for (int ms = 0; ms < 2000 && answer.find("OK\r\n") == std::string::npos; ms += 5) {
                ntsim::clock_advance_ms(5);
                machine->step();
                com.pump();
                answer += com.read(4096);
            }
            com.close();
        }
    }
    EXPECT_EQ(answer.find("OK\r\n") != std::string::npos, w.answers) << error << answer;
    machine->shut_down();
}

INSTANTIATE_TEST_SUITE_P(Registers, CardWiring,
                         ::testing::Values(Wiring{"AsInstalled", 0xF500, 0, true},
                                           Wiring{"AnotherBase", 0xF580, 0, true},
                                           Wiring{"RegisterLeftWrong", 0xF500, 0xF588, false}),
                         [](const ::testing::TestParamInfo<Wiring>& info) { return std::string(info.param.name); });

}  // namespace
