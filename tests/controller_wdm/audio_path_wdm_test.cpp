// The Plug-and-Play build looks for the controller on bus 0 only.
#include "controller/core/board.h"
#include "tests/board/audio_path.h"

using namespace modem;

namespace {

TEST(AudioPathWdm, OnlyBusZero) {
    sim::pci_reset();
    audio_path::place(2, 7);
    TavrelSound_Enable();
    EXPECT_TRUE(sim::pci_write_log().empty());

    auto before = audio_path::place(0, 3);
    TavrelSound_Enable();
    audio_path::expect_unmuted(0, 3, before);
}

}  // namespace
