// The runner's terminal side: a program opening and closing the terminal
// raises and drops DTR.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/runner.h"
#include "apps/tarnsim/serial_side.h"
#include "controller/datalink/io_task.h"
#include "tests/rig/rig.h"

using namespace modem;

namespace {

class PtyPort : public rig::ControllerTest {};

TEST_F(PtyPort, TerminalOpenAndCloseDriveDtr) {
    tarnsim::PtyPort pty;
    std::string error;
    ASSERT_TRUE(pty.create(&error)) << error;
    tarnsim::SerialSide serial;
    serial.close();
    tarnsim::Runner runner(pty, serial);

    runner.serve(0);
    EXPECT_FALSE(pty.peer_present());
    EXPECT_EQ(io_uart_status & LEAD_DTR, 0);

    int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    runner.serve(0);
    EXPECT_TRUE(serial.is_open());
    EXPECT_EQ(io_uart_status & LEAD_DTR, LEAD_DTR);

    ::close(fd);
    runner.serve(0);
    EXPECT_FALSE(serial.is_open());
    EXPECT_EQ(io_uart_status & LEAD_DTR, 0);
}

TEST_F(PtyPort, LinkReplacesOnlySymbolicLinks) {
    tarnsim::PtyPort pty;
    std::string error;
    ASSERT_TRUE(pty.create(&error)) << error;
    char dir[] = "/tmp/tarnlinkXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/file";
    std::string link = std::string(dir) + "/link";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_FALSE(pty.link(file, &error));
    ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0);
    EXPECT_TRUE(pty.link(link, &error)) << error;
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(pty.path(), target);
    pty.remove_link();
    EXPECT_NE(::access(link.c_str(), F_OK), 0);
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);
    ::unlink(file.c_str());
    ::rmdir(dir);
}

}  // namespace
