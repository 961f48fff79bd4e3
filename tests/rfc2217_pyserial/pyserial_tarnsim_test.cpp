// pyserial's rfc2217:// client against the real tarnsim program serving its
// first modem's COM port with --rfc2217: commands and answers, the modem
// lines, a speed change and DTR reach the modem through the driver. Real
// clock; skips when no python3 with the serial module is there.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/rfc2217/child_process.h"
#include "tests/tarnsim/program.h"

namespace {

using tarnsimtest::Clock;
using std::chrono::seconds;

TEST(Rfc2217PyserialTarnsim, ClientTalksToTheModemAndMovesItsLines) {
    const std::string python = rfc2217test::find_python();
    if (python.empty()) GTEST_SKIP() << "no python3 with the serial module (Debian package python3-serial)";
    const int port = rfc2217test::free_port();
    ASSERT_GT(port, 0);
    tarnsimtest::Program program;
    ASSERT_TRUE(program.start({}, {"--rfc2217", std::to_string(port)}));
    const std::string log = program.read_log("served over RFC 2217", Clock::now() + seconds(20));
    ASSERT_NE(log.find("served over RFC 2217"), std::string::npos) << log;
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10)));

    int out = -1;
    const pid_t pid =
        rfc2217test::spawn({python, PYSERIAL_TARNSIM, "rfc2217://localhost:" + std::to_string(port)}, &out);
    ASSERT_GT(pid, 0);
    std::string output;
    EXPECT_EQ(rfc2217test::wait_child(pid, out, Clock::now() + seconds(60), &output), 0) << output;
    EXPECT_NE(output.find("OK"), std::string::npos) << output;

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0);
}

}  // namespace
