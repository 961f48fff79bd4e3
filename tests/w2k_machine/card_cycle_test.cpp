// Windows 2000: the card pulled and put back 20 times while a program holds
// the COM port open through tarnsim's bridge and keeps typing; each time
// the surprise removal ends the program's requests and gives back the
// card's interrupt, the modem's timer and threads and the port's name at
// once, the bridge lets the port go (the remove follows its close), and
// after the insertion (at once, or after the close) it opens the port again
// and AT is answered; neither the pool nor the process's memory grows.
#include <gtest/gtest.h>

#include "tests/tarnsim/card_cycles.h"
#include "tests/w2k_machine/installed_machine.h"

namespace {

TEST(W2kCardCycles, TwentyRemovalsWithThePortHeldOpenEachEndWithAtAnswered) {
    ASSERT_TRUE(fresh_installed_w2k_kernel());
    int fds[2] = {-1, -1};
    ASSERT_TRUE(sim::make_line_sockets(fds));
    std::unique_ptr<tarnsim::Machine> machine = tarnsim::Machine::with_exchange(fds[0]);
    std::unique_ptr<sim::LineLink> other = sim::make_socket_link(fds[1]);
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(machine->boot({"Serial", "tarnwdm"}, &notes, &error)) << error;
    {
        tarnsim::ComBridge com(machine->com_name());
        ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false}));
        // What the surprise removal gives back while the program still
        // holds the port: the card's interrupt, the modem's timer and
        // threads, and the port's name.
        tarnsimtest::run_card_cycles(*machine, com, 20, [&] {
            for (const std::string& left : ntsim::kernel_leftovers())
                ADD_FAILURE() << "the removal left the kernel with " << left;
            EXPECT_EQ(machine->com_name(), "") << "the port's name went with the card";
        });
    }
    machine->shut_down();
    other.reset();
    machine.reset();
    ntsim::io_reset();
}

}  // namespace
