// The real tarnsim program: started with --link and --link2, spoken to
// through both links as a communications program would, ended by a signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/rig/rig.h"
#include "tests/tarnsim/program.h"

namespace {

using tarnsimtest::Clock;
using tarnsimtest::read_until;

class Tarnsim : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(program.start()); }

    tarnsimtest::Program program;
};

INSTANTIATE_TEST_SUITE_P(Signals, Tarnsim, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_P(Tarnsim, BothModemsAnswerATThroughTheirLinksAndEndCleanly) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    ASSERT_TRUE(program.read_paths(deadline)) << "no terminal paths printed";
    EXPECT_EQ(program.path().rfind("/dev/pts/", 0), 0u) << program.path();
    EXPECT_EQ(program.path2().rfind("/dev/pts/", 0), 0u) << program.path2();
    EXPECT_NE(program.path(), program.path2());

    int fd = ::open(program.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "cannot open " << program.link();
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("AT\r\r\nOK\r\n"));
    ASSERT_EQ(::write(fd, "ATI3\r", 5), 5);
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)),
              rig::escape("ATI3\r\r\nBrevon Nimbrel2 CardBus Modem 56 Vantuo (Revision 1.86.2)\r\n\r\nOK\r\n"));
    ::close(fd);

    int fd2 = ::open(program.link2().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd2, 0) << "cannot open " << program.link2();
    ASSERT_EQ(::write(fd2, "ATE0\r", 5), 5);
    EXPECT_EQ(rig::escape(read_until(fd2, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("ATE0\r\r\nOK\r\n"));
    // The cards have the voice class beside data and fax.
    ASSERT_EQ(::write(fd2, "AT+FCLASS=?\r", 12), 12);
    EXPECT_EQ(rig::escape(read_until(fd2, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("\r\n0,1,8\r\n\r\nOK\r\n"));
    ASSERT_EQ(::write(fd2, "AT+FCLASS=8\r", 12), 12);
    EXPECT_EQ(rig::escape(read_until(fd2, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("\r\nOK\r\n"));
    ::close(fd2);

    program.signal(GetParam());
    EXPECT_EQ(program.wait_exit(deadline), 0) << "both modems ended cleanly";
    EXPECT_NE(::access(program.link().c_str(), F_OK), 0) << "link left behind";
    EXPECT_NE(::access(program.link2().c_str(), F_OK), 0) << "second link left behind";
}

}  // namespace
