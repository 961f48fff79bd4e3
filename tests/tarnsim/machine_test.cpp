// The machine under one controller: the controller's own DSP start finds the
// card on the bus and is answered through the interrupt, and the card is on
// the telephone line of the exchange.
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/tarnsim/machine.h"
#include "controller/core/board.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_ram.h"
#include "platform/nt/ntkern.h"
#include "tests/rig/rig.h"
#include "testkit/serial_side.h"

using namespace modem;

namespace {

class Machine : public rig::ControllerTest {};

TEST_F(Machine, TheDspStartsAndTheLineGivesDialTone) {
    int fds[2];
    ASSERT_TRUE(sim::make_line_sockets(fds));
    auto machine = tarnsim::Machine::with_exchange(fds[0]);
    auto other = sim::make_socket_link(fds[1]);  // the other process's card
    machine->slot().configure(tarnsim::kDspBase, tarnsim::kDspLine);  // as the enabler would
    tarnsim::controller_on_card(tarnsim::kDspBase, tarnsim::kDspLine);

    ASSERT_TRUE(dp_init_modem());
    EXPECT_EQ(x_dsp_vorn, 1) << "identified by ROM checksum and version: the newer DSP, which does V.90";
    EXPECT_EQ(dp_version, 71);
    EXPECT_EQ(machine->exchange()->state(tarnsim::kServerNumber), sim::Exchange::State::idle)
        << "the V.90 server's line is on the exchange";
    EXPECT_EQ(machine->card().mask(), 0xF3);
    EXPECT_TRUE(machine->card().commands().empty()) << "a machine that runs for hours keeps no growing records";

    x_output(OUT_OFF_HOOK);  // line relay off hook
    for (int i = 0; i < 10; ++i) {
        ntsim::clock_advance_ms(1);
        machine->step();
    }
    EXPECT_TRUE(machine->card().off_hook());
    EXPECT_EQ(dp_read_dsp_ram(dsp_ram::STATUS) & 0x1000, 0x1000) << "dial tone";
    x_output(OUT_ON_HOOK);
    EXPECT_FALSE(machine->card().off_hook());

    EXPECT_FALSE(machine->finished());
    other.reset();
    machine->step();
    EXPECT_TRUE(machine->finished()) << "the other process went away";
    tarnsim::controller_off_card();
}

}  // namespace
