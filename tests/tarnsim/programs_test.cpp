// The message and diagnostics programs tarnsim plays, on an NT 4.0 machine
// booted from a fresh folder on the virtual clock: they hand the driver
// their Win32 events through its diagnostics device, and the modem going
// off and on hook and the driver stopping reach them.
#include <string>

#include "tests/tarnsim/nt_machine.h"

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using TarnsimPrograms = tarnsimtest::NtMachine;

TEST_F(TarnsimPrograms, HookChangesAndTheDriverStoppingReachTheProgramsEvents) {
    tarnsim::NtPrograms programs(*folder);
    programs.set_name("line 1001 (COM3)");
    std::string error;
    ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    programs.start();
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
    std::string answer;
    ::testing::internal::CaptureStderr();
    com.write("ATH1\r");
    run(com, 1000, &answer, [&] { programs.poll_events(); });
    com.write("ATH0\r");
    run(com, 1000, &answer, [&] { programs.poll_events(); });
    com.close();
    programs.stop();
    machine->shut_down();
    programs.poll_events();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(answer, "OK\r\n"), 2) << answer;
    // Each line names the modem; the hook lines say which way it went.
    EXPECT_EQ(count(printed, "tarnsim: line 1001 (COM3): diagnostics: the modem went off hook\n"), 1) << printed;
    EXPECT_EQ(count(printed, "tarnsim: line 1001 (COM3): diagnostics: the modem went on hook\n"), 1) << printed;
    EXPECT_LT(printed.find("went off hook"), printed.find("went on hook")) << printed;
    EXPECT_EQ(count(printed, "tarnsim: line 1001 (COM3): modem message 0: the modem driver is stopping\n"), 1)
        << printed;
    EXPECT_TRUE(programs.finish());
}

}  // namespace
