// The real tarnsim program: started with --link, spoken to through the link
// as a communications program would, ended by a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/rig/rig.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads from fd until the text ends with one of the endings or the deadline
// passes.
std::string read_until(int fd, std::initializer_list<std::string> endings, Clock::time_point deadline) {
    std::string got;
    while (Clock::now() < deadline) {
        for (const auto& e : endings) {
            if (got.size() >= e.size() && got.compare(got.size() - e.size(), e.size(), e) == 0) return got;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

class Tarnsim : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tarnsimXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        link_ = dir_ + "/com";
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(TARNSIM_PATH, "tarnsim", "--link", link_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = out[0];
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
        ::unlink(link_.c_str());
        ::rmdir(dir_.c_str());
    }

    // Waits for the program to end; its exit status, or -1 after the deadline.
    int wait_exit(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return -1;
    }

    std::string dir_, link_;
    pid_t pid_ = -1;
    int stdout_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Signals, Tarnsim, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_P(Tarnsim, AnswersATThroughTheLinkAndEndsCleanly) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string path = read_until(stdout_, {"\n"}, deadline);
    ASSERT_FALSE(path.empty()) << "no terminal path printed";
    path.pop_back();
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "cannot open " << link_;
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("AT\r\r\nOK\r\n"));
    ASSERT_EQ(::write(fd, "ATI3\r", 5), 5);
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)),
              rig::escape("ATI3\r\r\nBrevon Nimbrel2 CardBus Modem 56 Vantuo (Revision 1.86.2)\r\n\r\nOK\r\n"));
    ::close(fd);

    ::kill(pid_, GetParam());
    EXPECT_EQ(wait_exit(deadline), 0);
    EXPECT_NE(::access(link_.c_str(), F_OK), 0) << "link left behind";
}

}  // namespace
