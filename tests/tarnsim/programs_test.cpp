// The message and diagnostics programs tarnsim plays, on an NT 4.0 machine
// booted from a fresh folder on the virtual clock: they hand the driver
// their Win32 events through its diagnostics device, and the modem going
// off and on hook and the driver stopping reach them.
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

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(TarnsimPrograms, HookChangesAndTheDriverStoppingReachTheProgramsEvents) {
    ntsim::clock_use_virtual(true);
    ntsim::io_reset();
    ntsim::registry().reset();
    char dir[] = "/tmp/tarnsim-programsXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string machine_dir = std::string(dir) + "/machine1";
    std::string error;
    bool created = false;
    std::unique_ptr<machine::Folder> folder = tarnsim::boot_machine(machine_dir, &created, &error);
    ASSERT_NE(folder, nullptr) << error;
    {
        int fds[2] = {-1, -1};
        ASSERT_TRUE(sim::make_line_sockets(fds));
        std::unique_ptr<tarnsim::Machine> machine = tarnsim::Machine::with_exchange(fds[0]);
        std::unique_ptr<sim::LineLink> other = sim::make_socket_link(fds[1]);
        tarnsim::NtPrograms programs(*folder);
        std::vector<std::string> notes;
        ASSERT_TRUE(machine->boot({"kelmen", "Serial", "tarnnt"}, &notes, &error)) << error;
        programs.start();
        tarnsim::ComBridge com(machine->com_name());
        ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
        std::string answer;
        auto run = [&](int ms) {
            for (int t = 0; t < ms; t += 5) {
                ntsim::clock_advance_ms(5);
                machine->step();
                com.pump();
                answer += com.read(4096);
                programs.poll_events();
            }
        };
        ::testing::internal::CaptureStderr();
        com.write("ATH1\r");
        run(1000);
        com.write("ATH0\r");
        run(1000);
        com.close();
        programs.stop();
        machine->shut_down();
        programs.poll_events();
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(answer, "OK\r\n"), 2) << answer;
        EXPECT_EQ(count(printed, "tarnsim: diagnostics: the modem went off or on hook\n"), 2) << printed;
        EXPECT_EQ(count(printed, "tarnsim: modem message 0: the modem driver is stopping\n"), 1) << printed;
        EXPECT_TRUE(programs.finish());
        other.reset();
    }
    folder.reset();
    ntsim::io_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
