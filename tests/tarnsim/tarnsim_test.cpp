// The real tarnsim program: started with --link and --link2, spoken to
// through both links as a communications program would, ended by a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
        link2_ = dir_ + "/com2";
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(TARNSIM_PATH, "tarnsim", "--link", link_.c_str(), "--link2", link2_.c_str(),
                    static_cast<char*>(nullptr));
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
        ::unlink(link2_.c_str());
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

    std::string dir_, link_, link2_;
    pid_t pid_ = -1;
    int stdout_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Signals, Tarnsim, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_P(Tarnsim, BothModemsAnswerATThroughTheirLinksAndEndCleanly) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string paths = read_until(stdout_, {"\n"}, deadline);
    if (std::count(paths.begin(), paths.end(), '\n') < 2) paths += read_until(stdout_, {"\n"}, deadline);
    auto first_end = paths.find('\n');
    ASSERT_NE(first_end, std::string::npos) << "no terminal path printed";
    std::string path = paths.substr(0, first_end);
    std::string path2 = paths.substr(first_end + 1);
    ASSERT_FALSE(path2.empty()) << "no second terminal path printed";
    path2.pop_back();
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(path2.rfind("/dev/pts/", 0), 0u) << path2;
    EXPECT_NE(path, path2);

    int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "cannot open " << link_;
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("AT\r\r\nOK\r\n"));
    ASSERT_EQ(::write(fd, "ATI3\r", 5), 5);
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)),
              rig::escape("ATI3\r\r\nBrevon Nimbrel2 CardBus Modem 56 Vantuo (Revision 1.86.2)\r\n\r\nOK\r\n"));
    ::close(fd);

    int fd2 = ::open(link2_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd2, 0) << "cannot open " << link2_;
    ASSERT_EQ(::write(fd2, "ATE0\r", 5), 5);
    EXPECT_EQ(rig::escape(read_until(fd2, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("ATE0\r\r\nOK\r\n"));
    ::close(fd2);

    ::kill(pid_, GetParam());
    EXPECT_EQ(wait_exit(deadline), 0) << "both modems ended cleanly";
    EXPECT_NE(::access(link_.c_str(), F_OK), 0) << "link left behind";
    EXPECT_NE(::access(link2_.c_str(), F_OK), 0) << "second link left behind";
}

}  // namespace
