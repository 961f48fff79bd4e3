// The runner's terminal side: a program opening and closing the terminal
// raises and drops DTR.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/nt_modem.h"
#include "apps/tarnsim/runner.h"
#include "platform/nt/registry_store.h"
#include "platform/nt/trace.h"
#include "port/serial/serial.h"
#include "controller/datalink/io_task.h"
#include "tests/rig/rig.h"

using namespace modem;

namespace {

class PtyPort : public rig::ControllerTest {};

// The machine with the enabler and the driver booted, its COM port bridged
// to a terminal by the runner, on the virtual clock.
class PtyBridge : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::registry().reset();
        ntsim::io_reset();
        modem::x_restore_task_table();
        ASSERT_TRUE(sim::make_line_sockets(line));
        std::string error;
        ASSERT_TRUE(ntsim::registry().import_text(tarnsim::fresh_machine_registry(), &error)) << error;
        machine = tarnsim::Machine::on_socket(line[0]);
        ASSERT_TRUE(machine->boot(&error)) << error;
        EXPECT_EQ(machine->com_name(), "COM3");
        ASSERT_TRUE(pty.create(&error)) << error;
        com = std::make_unique<tarnsim::ComBridge>(machine->com_name());
        runner = std::make_unique<tarnsim::Runner>(pty, *com, machine.get());
    }
    void TearDown() override {
        runner.reset();
        com.reset();
        machine.reset();
        if (line[1] >= 0) ::close(line[1]);
        ntsim::clock_use_virtual(false);
    }
    // 2 ms of the machine and a turn of the runner's loop.
    void turn() {
        ntsim::clock_advance_ms(2);
        machine->step();
        runner->tick();
        runner->serve(0);
    }
    // Runs until fd has given text (true), at most limit turns; a read
    // that ends the terminal (end of file or an error) stops it too. The
    // runner reads the terminal on a thread of its own, in real time: each
    // turn waits up to a millisecond for the answer.
    bool read_until(int fd, const std::string& text, std::string* got, int limit = 2000) {
        for (int i = 0; i < limit; ++i) {
            turn();
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 1);
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got->append(buf, static_cast<std::size_t>(n));
            if (got->find(text) != std::string::npos) return true;
            if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
        }
        return false;
    }

    int line[2] = {-1, -1};
    std::unique_ptr<tarnsim::Machine> machine;
    tarnsim::PtyPort pty;
    std::unique_ptr<tarnsim::ComBridge> com;
    std::unique_ptr<tarnsim::Runner> runner;
};

// The whole road: the runner opens the driver's COM port when a program
// opens the terminal and closes it when the program closes it.
TEST_F(PtyBridge, TerminalOpenAndCloseDriveDtrThroughTheDriver) {
    runner->serve(0);
    EXPECT_FALSE(com->is_open());
    EXPECT_EQ(io_uart_status & LEAD_DTR, 0);

    int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    runner->serve(0);
    EXPECT_TRUE(com->is_open());
    EXPECT_EQ(io_uart_status & LEAD_DTR, LEAD_DTR);

    // The program's terminal settings reach the driver, one speed and
    // then another.
    PDEVICE_OBJECT port = ntsim::find_device(u"\\Device\\tarnnt");
    ASSERT_NE(port, nullptr);
    for (speed_t speed : {B9600, B115200}) {
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        t.c_cflag |= CRTSCTS;
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        // The settings are looked at every 20 ms of the loop's turns.
        for (int i = 0; i < 11; ++i) turn();
        EXPECT_EQ(serial_extension(port)->CurrentBaud, speed == B9600 ? 9600u : 115200u);
        EXPECT_EQ(serial_extension(port)->HandFlow.FlowReplace & SERIAL_RTS_MASK, SERIAL_RTS_HANDSHAKE);
    }

    // Speed 0 (B0) hangs up as on a serial port: DTR drops and the speed in
    // force stays; a speed set again raises DTR.
    for (speed_t speed : {B0, B9600}) {
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        for (int i = 0; i < 11; ++i) turn();
        EXPECT_EQ(io_uart_status & LEAD_DTR, speed == B0 ? 0 : LEAD_DTR) << (speed == B0 ? "B0" : "9600");
        EXPECT_EQ(serial_extension(port)->CurrentBaud, speed == B0 ? 115200u : 9600u);
    }

    // Closing the terminal closes the port once what the program wrote
    // last has gone to the modem.
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    ::close(fd);
    runner->serve(0);
    EXPECT_TRUE(com->is_open());
    for (int i = 0; i < 100 && com->is_open(); ++i) {
        ntsim::clock_advance_ms(2);
        machine->step();
        runner->tick();
    }
    EXPECT_FALSE(com->is_open());
    EXPECT_EQ(io_uart_status & LEAD_DTR, 0);
}

// A program that writes a command and closes at once, as
// printf 'ATDT1002\r' > terminal does, before the loop has looked: its
// bytes go to the modem and the port closes after them (DTR drops: a dial
// it began ends), or they are dropped; the next program to open the
// terminal reads nothing of them, not even their echo, and its own command
// finds the modem idle, as it was stored.
TEST_F(PtyBridge, AProgramsBytesWrittenBeforeItClosedAreNeverTheNextOnes) {
    for (const char* command : {"ATDT1002\r", "ATE0\r"}) {
        SCOPED_TRACE(rig::escape(command));
        int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, command, std::strlen(command)), static_cast<ssize_t>(std::strlen(command)));
        ::close(fd);
        for (int i = 0; i < 500; ++i) turn();  // a second of the machine
        EXPECT_FALSE(com->is_open());
        EXPECT_EQ(io_uart_status & LEAD_DTR, 0);

        fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        std::string got;
        EXPECT_FALSE(read_until(fd, "\r", &got, 500)) << "the next program read " << rig::escape(got);
        ASSERT_EQ(::write(fd, "AT\r", 3), 3);
        EXPECT_TRUE(read_until(fd, "OK\r\n", &got)) << rig::escape(got);
        EXPECT_EQ(rig::escape(got), rig::escape("AT\r\r\nOK\r\n"));
        ::close(fd);
        for (int i = 0; i < 100 && com->is_open(); ++i) turn();
    }
}

// A program closes the terminal and the next opens it at once, before the
// loop has looked: the port still closes in between, and DTR stays low long
// enough for the modem to take the drop (as a serial port holds it low after
// a close), so the modem forgets what the last program set and not stored
// (echo off), and a dial the last program began ends; the next program's
// command finds the modem as it was stored.
TEST_F(PtyBridge, ACloseFollowedAtOnceByAnOpenClosesThePortInBetween) {
    struct Case {
        const char* what;
        const char* command;
        const char* answer;  // awaited before the close
    };
    const Case cases[] = {
        {"echo off, not stored", "ATE0\r", "OK\r\n"},
        {"a dial under way", "ATDT1002\r", "ATDT1002\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        ASSERT_EQ(::write(fd, c.command, std::strlen(c.command)), static_cast<ssize_t>(std::strlen(c.command)));
        std::string got;
        ASSERT_TRUE(read_until(fd, c.answer, &got)) << rig::escape(got);
        for (int i = 0; i < 50; ++i) turn();
        ::close(fd);
        fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        got.clear();
        ASSERT_EQ(::write(fd, "AT\r", 3), 3);
        EXPECT_TRUE(read_until(fd, "OK\r\n", &got)) << rig::escape(got);
        EXPECT_EQ(rig::escape(got), rig::escape("AT\r\r\nOK\r\n"));
        ::close(fd);
        for (int i = 0; i < 100 && com->is_open(); ++i) turn();
    }
}

// The bridge reads the port as a Win32 communications program does: a wait
// on the port's events stays with the driver, and a read is made when it
// reports received characters. A program holding the terminal idle for
// 30 s of the machine's time costs no request; what the modem sends still
// arrives.
TEST_F(PtyBridge, AQuietPortCostsNoRequest) {
    struct IrpCount : ntsim::TraceSink {
        void event(ntsim::TraceKind kind, std::string_view) override { n += kind == ntsim::TraceKind::Request; }
        int n = 0;
    } irps;
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    std::string got;
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    ASSERT_TRUE(read_until(fd, "OK\r\n", &got)) << rig::escape(got);

    ntsim::set_trace_sink(&irps, ntsim::trace_bit(ntsim::TraceKind::Request));
    for (int ms = 0; ms < 30'000; ms += 10) {
        ntsim::clock_advance_ms(10);
        machine->step();
        runner->tick();
        runner->serve(0);
    }
    ntsim::set_trace_sink(nullptr);
    EXPECT_LE(irps.n, 2) << "requests on an idle port";

    got.clear();
    ASSERT_EQ(::write(fd, "ATI3\r", 5), 5);
    EXPECT_TRUE(read_until(fd, "OK\r\n", &got)) << rig::escape(got);
    EXPECT_NE(got.find("Nimbrel2"), std::string::npos) << rig::escape(got);
    ::close(fd);
}

// A serial port hangs up its terminal when carrier detect drops and the
// terminal is not in local mode, as getty programs set it for a login: the
// programs on it get end of file, and the next program opens a terminal
// that works. In local mode the drop changes nothing. Here the carrier goes
// as the modem's CD follows the line again (&C0, then &C1, on hook).
TEST_F(PtyBridge, CarrierLossHangsUpTheTerminalUnlessItIsLocal) {
    char dir[] = "/tmp/tarnhupXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/com";
    std::string error;
    ASSERT_TRUE(pty.link(link, &error)) << error;
    // The terminal starts in local mode, as a serial port does.
    termios fresh{};
    ASSERT_EQ(::tcgetattr(pty.fd(), &fresh), 0);
    EXPECT_NE(fresh.c_cflag & CLOCAL, 0u);

    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "CLOCAL on" : "CLOCAL off");
        const std::string before = pty.path();
        const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfmakeraw(&t);
        t.c_cflag = local ? (t.c_cflag | CLOCAL) : (t.c_cflag & ~tcflag_t{CLOCAL});
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        std::string got;
        ASSERT_EQ(::write(fd, "AT&C0\r", 6), 6);
        ASSERT_TRUE(read_until(fd, "OK\r\n", &got)) << rig::escape(got);
        DWORD lines = 0;
        ASSERT_TRUE(GetCommModemStatus(com->handle(), &lines));
        ASSERT_NE(lines & MS_RLSD_ON, 0u) << "&C0: CD on";

        got.clear();
        ASSERT_EQ(::write(fd, "AT&C1\r", 6), 6);
        const bool answered = read_until(fd, "OK\r\n", &got);
        if (local) {
            EXPECT_TRUE(answered) << rig::escape(got);
            EXPECT_EQ(pty.path(), before);
            EXPECT_TRUE(com->is_open());
        } else {
            EXPECT_FALSE(answered) << rig::escape(got);
            char c;
            EXPECT_EQ(::read(fd, &c, 1), 0) << "the program gets end of file";
            EXPECT_NE(pty.path(), before) << "a fresh terminal in its place";
            char target[256] = {};
            ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
            EXPECT_EQ(pty.path(), target) << "the link follows";
            EXPECT_FALSE(com->is_open()) << "the port closed, DTR dropped";
            EXPECT_EQ(io_uart_status & LEAD_DTR, 0);
        }
        ::close(fd);
        for (int i = 0; i < 100 && com->is_open(); ++i) turn();
    }

    // The next program, through the link, has the port.
    const int next = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(next, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(next, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(next, TCSANOW, &t), 0);
    std::string got;
    ASSERT_EQ(::write(next, "AT\r", 3), 3);
    EXPECT_TRUE(read_until(next, "OK\r\n", &got)) << rig::escape(got);
    ::close(next);
    pty.remove_link();
    ::rmdir(dir);
}

// Hardware that counts its steps; at rest it waits for its line (the loop
// steps it only when something happened), else it runs on time (a call).
struct CountingHardware : tarnsim::Hardware {
    explicit CountingHardware(bool at_rest) : rests(at_rest) {}
    std::atomic<int> steps{0};
    const bool rests;
    void step() override { ++steps; }
    bool at_rest() const override { return rests; }
};

// The runner's loop on a fresh terminal, in a thread of its own, with the
// COM port of no machine (the program never gets it) and a stop
// descriptor; stopped when it goes.
class LoopThread {
public:
    explicit LoopThread(tarnsim::Hardware& hardware) {
        std::string error;
        created_ = pty_.create(&error) && ::pipe2(stop_pipe_, O_CLOEXEC) == 0;
        if (!created_) return;
        runner_ = std::make_unique<tarnsim::Runner>(pty_, com_, &hardware);
        runner_->add_wait_fd([this] { return stop_pipe_[0]; });
        loop_ = std::thread([this] { runner_->run(stop_); });
    }
    ~LoopThread() {
        if (!created_) return;
        stop_ = 1;
        if (::write(stop_pipe_[1], "x", 1) != 1) std::abort();
        loop_.join();
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }
    bool created() const { return created_; }
    const tarnsim::PtyPort& pty() const { return pty_; }

private:
    tarnsim::PtyPort pty_;
    tarnsim::ComBridge com_{"COM9"};
    std::unique_ptr<tarnsim::Runner> runner_;
    int stop_pipe_[2] = {-1, -1};
    volatile std::sig_atomic_t stop_ = 0;
    bool created_ = false;
    std::thread loop_;
};

// With the hardware at rest, no timer set and nobody on the terminal, the
// loop sleeps; a program opening the terminal wakes it, and so does its
// stop descriptor.
TEST_F(PtyPort, TheLoopSleepsUntilSomethingHappens) {
    using namespace std::chrono_literals;
    CountingHardware hardware(true);
    const LoopThread loop(hardware);
    ASSERT_TRUE(loop.created());

    std::this_thread::sleep_for(100ms);
    int before = hardware.steps;
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(hardware.steps - before, 2);

    const int program = ::open(loop.pty().path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(program, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (hardware.steps == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GT(hardware.steps, before) << "the opening did not wake the loop";
    std::this_thread::sleep_for(100ms);
    before = hardware.steps;
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(hardware.steps - before, 2);
    ::close(program);
}

// Hardware that runs on time (a call) is stepped at least every kStepMs,
// but not at a faster fixed pace. How long the loop sleeps is what it asks
// of poll, asked of the runner here: that holds under any load. The loop
// itself is watched only for what load cannot make false: it keeps
// stepping on its own (twenty steps come, however long the host takes to
// run them), and it never steps faster than once a kStepMs (a loaded host
// wakes it late, never early).
TEST_F(PtyPort, HardwareThatRunsOnTimeIsSteppedEveryModemTick) {
    using namespace std::chrono_literals;
    {
        CountingHardware on_time(false), resting(true);
        tarnsim::PtyPort pty;
        std::string error;
        ASSERT_TRUE(pty.create(&error)) << error;
        tarnsim::ComBridge com("COM9");
        EXPECT_EQ(tarnsim::Runner(pty, com, &on_time).wait_ms(), tarnsim::kStepMs);
        EXPECT_EQ(tarnsim::Runner(pty, com, &resting).wait_ms(), -1) << "at rest it sleeps until something happens";
    }

    CountingHardware hardware(false);
    const LoopThread loop(hardware);
    ASSERT_TRUE(loop.created());
    const auto start = std::chrono::steady_clock::now();
    const int before = hardware.steps;
    while (hardware.steps - before < 20 && std::chrono::steady_clock::now() - start < 60s)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(hardware.steps - before, 20) << "the loop does not step the hardware by itself";

    const int counted = hardware.steps;
    const auto counting = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const int steps = hardware.steps - counted;
    const auto slept =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - counting);
    // At most one step a kStepMs, and one at each end for the steps under
    // way when the count was taken.
    EXPECT_LE(steps, slept.count() / tarnsim::kStepMs + 2);
}

// The terminal side is a serial device to programs run by members of the
// dialout group: read and write for the group, and a member who is not the
// owner opens it.
TEST_F(PtyPort, TheDialoutGroupMayOpenTheTerminal) {
    gid_t dialout = 0;
    if (!tarnsim::dialout_group(&dialout)) GTEST_SKIP() << "no dialout group on this system";
    tarnsim::PtyPort pty;
    std::string error;
    ASSERT_TRUE(pty.create(&error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(pty.path().c_str(), &st), 0);
    if (::geteuid() != 0 && st.st_gid != dialout) GTEST_SKIP() << "this user may not give the terminal to dialout";
    EXPECT_EQ(st.st_gid, dialout);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return;
    // nobody, in the dialout group only.
    const std::string open_as = "/usr/bin/setpriv --reuid=65534 --regid=65534 --groups=" + std::to_string(dialout) +
                                " -- /bin/sh -c 'exec 3<>" + pty.path() + "'";
    EXPECT_EQ(std::system(open_as.c_str()), 0) << "a dialout member cannot open " << pty.path();
    const std::string outsider = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -c 'exec 3<>" +
                                 pty.path() + "' 2>/dev/null";
    EXPECT_NE(std::system(outsider.c_str()), 0) << "a user outside dialout opened " << pty.path();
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

namespace {

// The bridge keeps only what the port has not taken yet, in a ring of fixed
// size: an upload never makes it grow.
TEST(ByteRing, HoldsOnlyWhatIsUnsentAndWraps) {
    tarnsim::ByteRing ring(8);
    EXPECT_EQ(ring.push("abcdef"), 6u);
    EXPECT_EQ(ring.push("ghijk"), 2u) << "no room beyond its size";
    char out[8];
    EXPECT_EQ(ring.peek(out, 5), 5u);
    EXPECT_EQ(std::string(out, 5), "abcde");
    ring.pop(5);
    EXPECT_EQ(ring.room(), 5u);
    EXPECT_EQ(ring.push("XYZ12"), 5u);
    EXPECT_EQ(ring.peek(out, 8), 8u);
    EXPECT_EQ(std::string(out, 8), "fghXYZ12") << "across the wrap";
    ring.pop(100);
    EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
