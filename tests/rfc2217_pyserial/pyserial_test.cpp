// pyserial's rfc2217:// client, an independent implementation of the
// client side, against the server and a fake COM port. It runs on the real
// clock (the client paces itself with sleeps) and skips when no python3
// with the serial module is there.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "apps/tarnsim/rfc2217_server.h"
#include "tests/rfc2217/child_process.h"
#include "tests/rfc2217/fake_port.h"

namespace {

using namespace tarnsim::rfc2217;
using rfc2217test::find_python;
using rfc2217test::spawn;
using Clock = std::chrono::steady_clock;

TEST(Rfc2217Pyserial, ClientSetsUpThePortExchangesDataAndSeesCarrierDropWithDtr) {
    const std::string python = find_python();
    if (python.empty()) GTEST_SKIP() << "no python3 with the serial module (Debian package python3-serial)";

    rfc2217test::FakePort port;
    port.echo = true;
    port.drop_cd_with_dtr = true;
    port.lines = MODEM_CD | MODEM_DSR | MODEM_CTS;
    Server server(port, "tarnsim COM1");
    std::string error;
    ASSERT_TRUE(server.listen(0, &error)) << error;

    int out = -1;
    const pid_t pid = spawn({python, PYSERIAL_CLIENT, "rfc2217://127.0.0.1:" + std::to_string(server.tcp_port())},
                            &out);
    ASSERT_GT(pid, 0);
    std::string output;
    int status = -1;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(30);
    std::uint8_t lines = port.lines;
    while (Clock::now() < deadline) {
        std::vector<pollfd> fds;
        server.add_poll_fds(fds);
        fds.push_back({out, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        server.poll(static_cast<std::uint64_t>(ms));
        // What the runner does on a WaitCommEvent modem-line event.
        if (port.lines != lines) {
            lines = port.lines;
            server.modem_event(lines);
        }
        char buf[512];
        const ssize_t n = ::read(out, buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<std::size_t>(n));
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        status = -1;
    }
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("OK"), std::string::npos) << output;

    const PortSettings expected{19200, 7, Parity::even, StopBits::two, OutboundFlow::cts, InboundFlow::rts};
    EXPECT_EQ(port.current, expected);
    // The client purges at open, then the script's own steps.
    const std::vector<std::string> wanted{"purge rx", "break on", "break off", "purge rx", "dtr off"};
    std::vector<std::string> seen;
    for (const std::string& entry : port.log)
        if (std::find(wanted.begin(), wanted.end(), entry) != wanted.end()) seen.push_back(entry);
    EXPECT_EQ(seen, wanted);
    EXPECT_EQ(port.written, (std::vector<std::uint8_t>{'A', 'T', 0xFF, '\r', '\n'}));
}

}  // namespace
