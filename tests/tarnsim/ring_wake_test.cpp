// A modem asleep (S89 seconds idle stopped its timer) on an NT 4.0 machine
// booted from a fresh folder on the virtual clock: the DSP's ring interrupt
// wakes it, and the program holding the COM port reads RING.
#include <string>

#include "controller/core/executive.h"
#include "port/serial/dudad.h"
#include "tests/rig/rig.h"
#include "tests/tarnsim/nt_machine.h"

namespace {

using TarnsimSleep = tarnsimtest::NtMachine;

TEST_F(TarnsimSleep, ARingWakesTheSleepingModem) {
    std::string error;
    ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
    std::string read;
    com.write("ATS89=5\r");
    run(com, 500, &read);
    ASSERT_NE(read.find("OK\r\n"), std::string::npos) << rig::escape(read);
    run(com, 6000, &read);
    ASSERT_EQ(VMODEM_Timer_Active.load(), 0u) << "the modem went to sleep";
    read.clear();
    dial_from_the_other_line("1001");
    for (int ms = 0; ms < 10'000 && read.find("RING\r\n") == std::string::npos; ms += 100) run(com, 100, &read);
    EXPECT_NE(read.find("RING\r\n"), std::string::npos) << rig::escape(read);
    EXPECT_EQ(VMODEM_Timer_Active.load(), 1u);
    com.close();
}

}  // namespace
