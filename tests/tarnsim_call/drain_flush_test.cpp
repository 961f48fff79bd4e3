// A program that writes its last command, drains and closes the terminal at
// once loses nothing: the modem carries the command out every time. Real
// clock: the program races the bridge.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/tarnsim/program.h"

namespace {

using tarnsimtest::Clock;
using tarnsimtest::open_raw;
using tarnsimtest::read_until;
using std::chrono::seconds;

TEST(TarnsimTerminal, TheLastBytesBeforeDrainAndCloseArrive) {
    tarnsimtest::Program program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10)));
    int lost = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string value = std::to_string(20 + i);
        // A session: the program talks to the modem, then writes its last
        // command and exits at once.
        int fd = open_raw(program.link());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "AT\r", 3), 3);
        ASSERT_NE(read_until(fd, {"OK\r\n"}, Clock::now() + seconds(5)).find("OK"), std::string::npos);
        // Stored with &W: when the bridge closed the port before the next
        // program opened it, the open resets the modem to its stored profile.
        const std::string command = "ATS7=" + value + "&W\r";
        ASSERT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
        ::tcdrain(fd);
        ::close(fd);

        fd = open_raw(program.link());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "ATS7?\r", 6), 6);
        // The answer to the query; what the modem answered the last program
        // after it closed comes first (a terminal keeps it for the next).
        std::string answer;
        const auto deadline = Clock::now() + seconds(5);
        do {
            answer += read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline);
        } while (Clock::now() < deadline && (answer.find("ATS7?") == std::string::npos ||
                                             answer.rfind("OK\r\n") < answer.find("ATS7?")));
        ::close(fd);
        if (answer.find("ATS7?\r\r\n0" + value + "\r\n") == std::string::npos) {
            ++lost;
            ADD_FAILURE() << "repetition " << i << ": " << answer;
        }
    }
    EXPECT_EQ(lost, 0);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0);
}

// printf 'ATDT1002\r' > terminal, as users write to a modem: the command
// reaches the modem and the close that follows drops DTR (the dial ends),
// or nothing happens; the next program to open the terminal reads nothing
// of it and finds the modem idle.
TEST(TarnsimTerminal, AWriteAndCloseFromTheShellIsNotTheNextProgramsToRead) {
    tarnsimtest::Program program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10)));
    std::string output;
    ASSERT_EQ(tarnsimtest::run_to_end({"/bin/sh", "-c", "printf \"ATDT1002\\r\" > " + program.link()}, &output), 0)
        << output;
    const int fd = open_raw(program.link());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_until(fd, {"\n"}, Clock::now() + seconds(1)), "") << "the next program read it";
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    EXPECT_EQ(read_until(fd, {"OK\r\n", "ERROR\r\n", "NO CARRIER\r\n"}, Clock::now() + seconds(5)),
              "AT\r\r\nOK\r\n");
    ::close(fd);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0);
}

}  // namespace
