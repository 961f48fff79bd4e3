// A dial-in login on a tarnsim terminal, answered by Debian's mgetty as on a
// serial port: mgetty waits for RING, answers, prints its login prompt and
// hands the line to login with the terminal out of local mode. When the
// caller hangs up, the carrier goes: the login is hung up and ends, and the
// next mgetty, opening the link again, answers the next call. Dialling,
// ringing and training take their real time (about ten seconds a call).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/tarnsim/program.h"
#include "tests/tarnsim_call/terminal.h"

namespace {

using std::chrono::seconds;
using tarnsimtest::Clock;
using tarnsimtest::Terminal;

std::string mgetty_program() {
    for (const char* path : {"/usr/sbin/mgetty", "/sbin/mgetty"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

// mgetty on the terminal behind link, data only, as init would run it. It
// names its line relative to /dev.
class Mgetty {
public:
    Mgetty(const std::string& program, const std::string& link) : line_(".." + link) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
        ::execl(program.c_str(), "mgetty", "-D", "-x", "0", line_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ~Mgetty() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // What mgetty leaves behind for its line: the lock and the log.
        std::string lock = line_, log = line_;
        std::replace(lock.begin(), lock.end(), '/', '_');
        std::replace(log.begin(), log.end(), '/', '-');
        ::unlink(("/var/lock/LCK.." + lock).c_str());
        ::unlink(("/var/log/mgetty/mg_" + log + ".log").c_str());
    }
    Mgetty(const Mgetty&) = delete;
    Mgetty& operator=(const Mgetty&) = delete;

    // true once mgetty (by then login) ended before the deadline.
    bool ended(Clock::time_point deadline) {
        while (pid_ > 0 && Clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            else ::usleep(20000);
        }
        return pid_ <= 0;
    }

private:
    std::string line_;
    pid_t pid_ = -1;
};

// The caller dials the second modem, blind (X1: the dial tone is not what
// this test is about), and waits for mgetty's login prompt.
void call_and_reach_login(Terminal& caller) {
    auto step = [] { return Clock::now() + seconds(30); };
    ASSERT_TRUE(caller.is_open());
    ASSERT_TRUE(caller.type("ATX1DT1002\r", step()));
    ASSERT_TRUE(caller.expect("CONNECT", step())) << caller.since_mark();
    ASSERT_TRUE(caller.expect("login: ", step())) << "no login prompt: " << caller.since_mark();
}

TEST(TarnsimMgetty, TheLoginEndsWhenTheCallerHangsUpAndTheNextCallIsAnswered) {
    const std::string mgetty = mgetty_program();
    if (mgetty.empty()) GTEST_SKIP() << "mgetty is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "mgetty and login run as root";
    tarnsimtest::Program program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10))) << "tarnsim printed no terminal paths";
    const std::string first_terminal = program.path2();
    {
        Mgetty answering(mgetty, program.link2());
        {
            Terminal caller(program.link());
            call_and_reach_login(caller);
            ASSERT_TRUE(caller.type("tarnsimtest\r", Clock::now() + seconds(5)));
            ASSERT_TRUE(caller.expect("Password:", Clock::now() + seconds(10))) << caller.since_mark();
        }  // the caller closes its terminal: DTR drops and its modem hangs up
        EXPECT_TRUE(answering.ended(Clock::now() + seconds(10))) << "the login outlived the call";
        const std::string log = program.read_log("lost the carrier", Clock::now() + seconds(1));
        EXPECT_NE(log.find("lost the carrier: " + first_terminal + " hung up"), std::string::npos) << log;
    }
    // The next mgetty opens the link, now to a fresh terminal, and answers.
    {
        Mgetty answering(mgetty, program.link2());
        Terminal caller(program.link());
        call_and_reach_login(caller);
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0) << "tarnsim ended cleanly";
}

}  // namespace
