// Two modems on the simulated telephone line, each a whole controller with
// the card under it and its emulated UART driven as the serial layer drives
// it: AT commands dial and answer, the CONNECT text names the rate and the
// protocol, and data written to one UART comes out of the other. The
// controller's state is global, so the answering modem runs in a child
// process; each process runs its own virtual clock and the two keep in step
// every 10 ms over a socket of their own, beside the line's socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apps/tarnsim/machine.h"
#include "tests/tarnsim/serial_side.h"
#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "platform/nt/ntkern.h"
#include "port/nt4/eeprom_image.h"
#include "tests/rig/rig.h"

namespace {

// Bytes the computer keeps queued for the UART at most, as the runner does.
constexpr std::size_t kMaxPending = 4096;
// The machine runs in steps of this many ms between ticks: the DSP's
// transmit FIFO holds more than a step's octets at 33 600 bit/s.
constexpr int kStepMs = 5;

// One modem of the pair: the machine, the controller over it and the
// computer's side of its UART.
class ModemEnd {
public:
    explicit ModemEnd(std::unique_ptr<tarnsim::Machine> machine) : machine_(std::move(machine)) {
        tarnsim::controller_on_card(tarnsim::kDspBase, tarnsim::kDspLine);
        modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
        modem::UART_init();
        serial_.open();
    }
    ~ModemEnd() {
        modem::UART_reset();
        tarnsim::controller_off_card();
    }

    // ms milliseconds of the machine.
    void step_ms(int ms) {
        ntsim::clock_advance_ms(ms);
        machine_->step();
    }

    // The modem tick, with the computer writing what it has queued and
    // reading everything that arrived.
    void tick() {
        if (sent_ < out_.size() && serial_.tx_pending() < kMaxPending) {
            std::size_t n = std::min(out_.size() - sent_, kMaxPending - serial_.tx_pending());
            serial_.write(std::string_view(out_).substr(sent_, n));
            serial_.isr();
            sent_ += n;
        }
        tarnsim::modem_pass(serial_);
        in_ += serial_.take_received();
    }

    void write(std::string_view bytes) { out_.append(bytes); }
    // The computer closes the port, which drops DTR.
    void close_terminal() { serial_.close(); }
    bool all_written() const { return sent_ == out_.size() && serial_.tx_pending() == 0; }
    // Everything the computer read so far.
    const std::string& read() const { return in_; }
    tarnsim::Machine& machine() { return *machine_; }

private:
    std::unique_ptr<tarnsim::Machine> machine_;
    tarnsim::SerialSide serial_;
    std::string out_;
    std::size_t sent_ = 0;
    std::string in_;
};

// A computer's script: steps run in turn at each tick, each until it says
// it is finished.
using Step = std::function<bool()>;

// The data each modem sends: alternate blocks of English-like text, which
// V.42bis compresses, and random octets, which it sends transparently.
std::string call_data(std::size_t size, unsigned seed) {
    static const char* const kWords[] = {"the ", "modem ", "line ", "carrier ", "frame ", "window ", "of ",
                                         "and ", "to ",    "data ",  "call ",     "rate ",  "a ",      "is ",
                                         "compression ", "dictionary ", "error ", "control ", "\r\n", "in "};
    std::mt19937 random(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        std::size_t block_end = std::min(size, out.size() + 64 * 1024);
        bool text = (out.size() / (64 * 1024)) % 2 == 0;
        while (out.size() < block_end) {
            if (text) out += kWords[random() % std::size(kWords)];
            else out.push_back(static_cast<char>(random() & 0xFF));
        }
        out.resize(block_end);
    }
    return out;
}

// Keeps the two processes in step: each tick both tell the other whether
// their script is finished.
struct Sync {
    int fd;
    bool peer_done = false;
    bool exchange(bool done) {
        std::uint8_t out = done ? 1 : 0;
        std::uint8_t in = 0;
        // The other process may be gone: no SIGPIPE, just the end.
        if (::send(fd, &out, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &in, 1, 0) != 1) return false;
        peer_done = in != 0;
        return true;
    }
};

// Runs the end's script in step with the other process until both are
// finished, the other process is gone or limit_ms of virtual time passed.
// Returns the index of the step that did not finish, or -1.
int run(ModemEnd& end, Sync& sync, const std::vector<Step>& script, std::uint32_t limit_ms) {
    std::size_t next = 0;
    for (std::uint32_t ms = 0; ms < limit_ms; ms += 10) {
        for (int i = 0; i < 10; i += kStepMs) end.step_ms(kStepMs);
        end.tick();
        while (next < script.size() && script[next]()) ++next;
        bool done = next == script.size();
        if (!sync.exchange(done)) return done ? -1 : static_cast<int>(next);
        if (done && sync.peer_done) return -1;
    }
    return static_cast<int>(next);
}

// The CONNECT line the computer read, with its line end, or "" while it is
// incomplete.
std::string connect_line(const std::string& read) {
    std::size_t at = read.find("CONNECT");
    if (at == std::string::npos) return {};
    std::size_t end = read.find("\r\n", at);
    return end == std::string::npos ? std::string() : read.substr(at, end + 2 - at);
}

constexpr std::uint32_t kLimitMs = 600'000;  // of virtual time
const char* const kConnect = "CONNECT 33600 V42bis\r\n";

// The last bytes the computer read, for a failure message.
std::string tail(const std::string& read) {
    return rig::escape(read.substr(read.size() - std::min<std::size_t>(read.size(), 80)));
}

// The caller on line 1001 runs in the test's process with the exchange; the
// answerer on line 1002 in a child process, whose exit status is its result.
class TwoModems : public ::testing::Test {
protected:
    using Answerer = std::function<int(ModemEnd&, Sync&)>;

    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::clock_set_read_quantum(1);
        nt4::eeprom_image_reset();
        modem::x_restore_task_table();
        ASSERT_TRUE(sim::make_line_sockets(line_));
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, step_), 0);
    }

    void TearDown() override {
        caller.reset();
        if (step_[0] >= 0) ::close(step_[0]);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }

    // Starts the answerer, then the caller.
    void start(const Answerer& answerer) {
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::close(line_[0]);
            ::close(step_[0]);
            int status;
            {
                ModemEnd end(tarnsim::Machine::on_socket(line_[1]));
                Sync to_caller{step_[1]};
                status = answerer(end, to_caller);
            }
            ::_exit(status);
        }
        ::close(line_[1]);
        ::close(step_[1]);
        caller = std::make_unique<ModemEnd>(tarnsim::Machine::with_exchange(line_[0]));
        sync = Sync{step_[0]};
    }

    // The answerer's exit status once it ended.
    int answerer_status() {
        caller.reset();
        ::close(step_[0]);
        step_[0] = -1;
        int status = -1;
        if (::waitpid(child_, &status, 0) != child_) return -1;
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::unique_ptr<ModemEnd> caller;
    Sync sync{-1};

private:
    int line_[2] = {-1, -1};
    int step_[2] = {-1, -1};
    pid_t child_ = -1;
};

constexpr std::size_t kBlock = 1024 * 1024;

// The answerer of the data call: answers on the first ring, sends its block,
// receives the caller's and then sees the carrier go.
int answer_data_call(ModemEnd& end, Sync& sync, const std::string& to_caller, const std::string& expected) {
    std::size_t data_from = 0;
    std::string connect;
    std::uint16_t frame_errors = 0;
    std::vector<Step> script = {
        [&] {
            end.write("ATS0=1\r");
            return true;
        },
        [&] { return end.read().find("OK\r\n") != std::string::npos; },
        [&] {
            connect = connect_line(end.read());
            if (connect.empty()) return false;
            data_from = end.read().find(connect) + connect.size();
            end.write(to_caller);
            return true;
        },
        [&] {
            frame_errors = modem::x_status.rx_frame_errors;
            return end.read().size() >= data_from + expected.size();
        },
        [&] { return end.read().find("NO CARRIER\r\n", data_from + expected.size()) != std::string::npos; },
    };
    int failed = run(end, sync, script, kLimitMs);
    if (failed >= 0) {
        std::fprintf(stderr, "answerer: stopped at step %d after %zu bytes: %s\n", failed, end.read().size(),
                     tail(end.read()).c_str());
        return 10 + failed;
    }
    if (connect != kConnect) {
        std::fprintf(stderr, "answerer: %s\n", rig::escape(connect).c_str());
        return 2;
    }
    if (end.read().compare(data_from, expected.size(), expected) != 0) {
        std::fprintf(stderr, "answerer: the caller's data arrived changed\n");
        return 3;
    }
    if (frame_errors == 0) {
        std::fprintf(stderr, "answerer: no frame went wrong on the line\n");
        return 4;
    }
    return 0;
}

TEST_F(TwoModems, DialAnswerAndOneMegabyteEachWayWithV42bisOverANoisyLine) {
    const std::string to_answerer = call_data(kBlock, 1);
    const std::string to_caller = call_data(kBlock, 2);
    start([&](ModemEnd& end, Sync& s) { return answer_data_call(end, s, to_caller, to_answerer); });

    sim::Exchange& exchange = *caller->machine().exchange();
    std::size_t data_from = 0;
    std::string connect;
    std::size_t hangup_from = 0;
    std::uint32_t quiet = 0;
    std::uint16_t frame_errors = 0;
    // While the data flows the line is noisy both ways: now and then an
    // octet with a bit turned over, or a frame lost whole.
    auto noise = [&](bool on) {
        exchange.noise("1001", on ? 20000 : 0, on ? 300 : 0, 1);
        exchange.noise("1002", on ? 20000 : 0, on ? 300 : 0, 2);
    };
    std::vector<Step> script = {
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
        [&] {
            connect = connect_line(caller->read());
            if (connect.empty()) return false;
            data_from = caller->read().find(connect) + connect.size();
            caller->write(to_answerer);
            noise(true);
            return true;
        },
        [&] {
            frame_errors = modem::x_status.rx_frame_errors;
            if (caller->read().size() < data_from + to_caller.size() || !caller->all_written()) return false;
            noise(false);
            return true;
        },
        // The escape: a second of quiet either side of +++, then ATH.
        [&] { return ++quiet >= 150; },
        [&] {
            hangup_from = caller->read().size();
            caller->write("+++");
            return true;
        },
        [&] { return caller->read().find("OK\r\n", hangup_from) != std::string::npos; },
        [&] {
            hangup_from = caller->read().size();
            caller->write("ATH\r");
            return true;
        },
        [&] { return caller->read().find("OK\r\n", hangup_from) != std::string::npos; },
    };
    int failed = run(*caller, sync, script, kLimitMs);
    EXPECT_EQ(failed, -1) << "the caller stopped at this step after " << caller->read().size()
                          << " bytes: " << tail(caller->read());
    EXPECT_EQ(rig::escape(connect), rig::escape(kConnect));
    EXPECT_TRUE(caller->read().compare(data_from, to_caller.size(), to_caller) == 0) << "the answerer's data";
    for (const char* from : {"1001", "1002"}) {
        EXPECT_GT(exchange.damage_done(from).octets, 10u) << from;
        EXPECT_GT(exchange.damage_done(from).frames_lost, 10u) << from;
    }
    EXPECT_GT(frame_errors, 0) << "frames went wrong on the line";
    EXPECT_EQ(answerer_status(), 0);
}

// The call ends without a word from the caller's computer: the computer
// closes the port (DTR drops) or the line is cut. The answerer sees NO
// CARRIER, and both modems go on hook.
class CallEnds : public TwoModems, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Ways, CallEnds, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
    return p.param ? "TerminalClosed" : "LineCut";
});

TEST_P(CallEnds, TheOtherSideSeesNoCarrier) {
    const bool terminal_closed = GetParam();
    start([](ModemEnd& end, Sync& s) {
        std::vector<Step> script = {
            [&] { return end.read().find("RING\r\n") != std::string::npos; },
            [&] {
                end.write("ATA\r");
                return true;
            },
            [&] { return !connect_line(end.read()).empty(); },
            [&] { return end.read().find("NO CARRIER\r\n") != std::string::npos; },
        };
        int failed = run(end, s, script, 60'000);
        if (failed >= 0) std::fprintf(stderr, "answerer: stopped at step %d: %s\n", failed, tail(end.read()).c_str());
        return failed >= 0 ? 10 + failed : 0;
    });
    sim::Exchange& exchange = *caller->machine().exchange();
    std::vector<Step> script = {
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
        [&] { return !connect_line(caller->read()).empty(); },
        [&] {
            if (terminal_closed) caller->close_terminal();
            else exchange.cut_carrier("1001");
            return true;
        },
        [&] { return terminal_closed || caller->read().find("NO CARRIER\r\n") != std::string::npos; },
        [&] {
            return exchange.state("1001") == sim::Exchange::State::idle &&
                   exchange.state("1002") == sim::Exchange::State::idle;
        },
    };
    EXPECT_EQ(run(*caller, sync, script, 60'000), -1) << tail(caller->read());
    EXPECT_EQ(rig::escape(connect_line(caller->read())), rig::escape(kConnect));
    EXPECT_EQ(answerer_status(), 0);
}

}  // namespace
