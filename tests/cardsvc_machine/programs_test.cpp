// The diagnostics program tarnsim plays, on an NT 4.0 machine with card
// services on the virtual clock: the card pulled from its socket in a call
// ends the call with no on-hook signal from the modem, and once the card is
// back the modem's next going off hook is said as such.
#include <gtest/gtest.h>

#include <string>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/console.h"
#include "apps/tarnsim/nt_modem.h"
#include "tests/cardsvc_machine/cs_machine.h"
#include "tests/rig/rig.h"

namespace {

using CsPrograms = tarnsimtest::CsMachine;

TEST_F(CsPrograms, TheHookIsSaidRightAfterTheCardWasPulledInACall) {
    tarnsim::NtPrograms programs(*folder);
    programs.set_name("line 1001");
    programs.start();
    tarnsim::Console console(-1, *machine);
    console.on_card_removed([&] { programs.card_removed(); });
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
    std::string answer;
    const auto poll = [&] { programs.poll_events(); };

    ::testing::internal::CaptureStderr();
    com.write("ATDT2000\r");
    for (int ms = 0; ms < 60'000 && answer.find(tarnsim::kServerBanner) == std::string::npos; ms += 5)
        run(com, 5, &answer, poll);
    ASSERT_NE(answer.find(tarnsim::kServerBanner), std::string::npos) << rig::escape(answer);
    console.run("remove");
    run(com, 500, &answer, poll);
    console.run("insert");
    // The bridge opens the port again by itself once the card is back.
    for (int ms = 0; ms < 3000 && com.reopened() == 0; ms += 5) run(com, 5, &answer, poll);
    run(com, 200, &answer, poll);
    answer.clear();
    com.write("ATH1\r");
    run(com, 1000, &answer, poll);
    com.write("ATH0\r");
    run(com, 1000, &answer, poll);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    com.close();
    programs.stop();
    machine->shut_down();
    programs.poll_events();
    EXPECT_TRUE(programs.finish());

    EXPECT_EQ(rig::escape(answer), rig::escape("ATH1\r\r\nOK\r\nATH0\r\r\nOK\r\n"));
    const std::string off = "tarnsim: line 1001: diagnostics: the modem went off hook\n";
    const std::string on = "tarnsim: line 1001: diagnostics: the modem went on hook\n";
    const std::size_t first_off = printed.find(off);
    const std::size_t pulled = printed.find("tarnsim: the card was pulled from its socket\n");
    const std::size_t second_off = printed.find(off, pulled);
    ASSERT_NE(first_off, std::string::npos) << printed;
    ASSERT_NE(pulled, std::string::npos) << printed;
    EXPECT_NE(second_off, std::string::npos) << "the off hook after the card came back\n" << printed;
    EXPECT_NE(printed.find(on, second_off == std::string::npos ? pulled : second_off), std::string::npos) << printed;
}

}  // namespace
