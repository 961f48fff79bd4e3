// NT 4.0 with card services: the card pulled and put back 20 times while a
// program holds the COM port open through tarnsim's bridge and keeps
// typing; each time the removal ends the program's requests, the handle
// that outlived the card is refused, the bridge opens the port again once
// the card is back, and AT is answered; the pool does not grow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "apps/tarnsim/nt_modem.h"
#include "platform/nt/registry_store.h"
#include "tests/tarnsim/card_cycles.h"

namespace {

TEST(CsCardCycles, TwentyRemovalsWithThePortHeldOpenEachEndWithAtAnswered) {
    ntsim::clock_use_virtual(true);
    ntsim::io_reset();
    ntsim::registry().reset();
    char dir[] = "/tmp/cardsvc-cyclesXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string machine_dir = std::string(dir) + "/machine1";
    std::string error;
    ASSERT_TRUE(tarnsim::create_fresh(machine_dir, machine::System::Nt4CardServices, &error)) << error;
    bool created = false;
    {
        std::unique_ptr<machine::Folder> folder = tarnsim::boot_machine(machine_dir, &created, &error);
        ASSERT_NE(folder, nullptr) << error;
        int fds[2] = {-1, -1};
        ASSERT_TRUE(sim::make_line_sockets(fds));
        std::unique_ptr<tarnsim::Machine> machine = tarnsim::Machine::with_exchange(fds[0]);
        std::unique_ptr<sim::LineLink> other = sim::make_socket_link(fds[1]);
        std::vector<std::string> notes;
        ASSERT_TRUE(machine->boot({"CardS", "Serial", "tarncs"}, &notes, &error)) << error;
        {
            tarnsim::ComBridge com(machine->com_name());
            ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
            tarnsimtest::run_card_cycles(*machine, com);
        }
        machine->shut_down();
        other.reset();
        machine.reset();
    }
    ntsim::io_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
