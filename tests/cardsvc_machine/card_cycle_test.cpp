// NT 4.0 with card services: the card pulled and put back 20 times while a
// program holds the COM port open through tarnsim's bridge and keeps
// typing; each time the removal ends the program's requests, the handle
// that outlived the card is refused, the bridge opens the port again once
// the card is back, and AT is answered; the pool does not grow.
#include <gtest/gtest.h>

#include "tests/cardsvc_machine/cs_machine.h"
#include "tests/tarnsim/card_cycles.h"

namespace {

using CsCardCycles = tarnsimtest::CsMachine;

TEST_F(CsCardCycles, TwentyRemovalsWithThePortHeldOpenEachEndWithAtAnswered) {
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
    tarnsimtest::run_card_cycles(*machine, com);
}

}  // namespace
