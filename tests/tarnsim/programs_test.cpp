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

// The diagnostics program's hook lines in what it printed, in order: "off "
// or "on " for each.
std::string hook_lines(const std::string& printed) {
    std::string hooks;
    for (std::size_t at = printed.find("diagnostics: the modem went"); at != std::string::npos;
         at = printed.find("diagnostics: the modem went", at + 1)) {
        hooks += printed.compare(at, 31, "diagnostics: the modem went off") == 0 ? "off " : "on ";
    }
    return hooks;
}

// A voice call's off-hook and on-hook reach the diagnostics program as a data
// call's do, so its lines follow the line through calls of either kind.
TEST_F(TarnsimPrograms, HookLinesFollowVoiceCallsToo) {
    tarnsim::NtPrograms programs(*folder);
    programs.set_name("line 1001 (COM3)");
    std::string error;
    ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    programs.start();
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
    std::string answer;
    ::testing::internal::CaptureStderr();
    // The hang-up of a voice call leaves voice mode.
    const char* const lines[] = {"AT+FCLASS=8\r", "AT+VLS=1\r", "ATH\r", "AT+FCLASS=8\r", "AT+VLS=1\r", "ATH\r",
                                 "AT+FCLASS=8\r", "AT+VSP=1\r", "ATH\r", "ATH1\r",       "ATH0\r"};
    for (const char* line : lines) {
        com.write(line);
        run(com, 1500, &answer, [&] { programs.poll_events(); });
    }
    com.close();
    programs.stop();
    machine->shut_down();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(answer, "OK\r\n"), 11) << answer;
    // Off, on, four times over: three voice calls and a data one.
    const std::string off = "tarnsim: line 1001 (COM3): diagnostics: the modem went off hook\n";
    const std::string on = "tarnsim: line 1001 (COM3): diagnostics: the modem went on hook\n";
    const std::string hooks = hook_lines(printed);
    EXPECT_EQ(hooks, "off on off on off on off on ") << printed;
    EXPECT_EQ(count(printed, off), 4) << printed;
    EXPECT_EQ(count(printed, on), 4) << printed;
    EXPECT_TRUE(programs.finish());
}

// A data call refused on a digital line never takes the line: the modem
// still signals the call's record stored, and the diagnostics program's hook
// lines stay as the line is, on hook.
TEST_F(TarnsimPrograms, HookLinesStayOnHookForACallRefusedOnADigitalLine) {
    tarnsim::NtPrograms programs(*folder);
    programs.set_name("line 1001 (COM3)");
    std::string error;
    ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    programs.start();
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
    std::string answer;
    ::testing::internal::CaptureStderr();
    machine->card().set_digital_line(true);
    com.write("ATDT1002\r");
    run(com, 3000, &answer, [&] { programs.poll_events(); });
    EXPECT_NE(answer.find("DLP ERROR\r\n"), std::string::npos) << answer;
    machine->card().set_digital_line(false);
    for (const char* line : {"ATH1\r", "ATH0\r"}) {
        com.write(line);
        run(com, 1500, &answer, [&] { programs.poll_events(); });
    }
    com.close();
    programs.stop();
    machine->shut_down();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(answer, "OK\r\n"), 2) << answer;
    const std::string hooks = hook_lines(printed);
    EXPECT_EQ(hooks, "off on ") << printed;
    EXPECT_TRUE(programs.finish());
}

}  // namespace
