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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/tarnsim/machine.h"
#include "testkit/call_data.h"
#include "testkit/serial_side.h"
#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/uart16550.h"
#include "controller/datalink/v16550.h"
#include "platform/nt/ntkern.h"
#include "port/serial/eeprom_image.h"
#include "sim/clock.h"
#include "tests/rig/param_names.h"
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
        machine_->slot().configure(tarnsim::kDspBase, tarnsim::kDspLine);  // as the enabler would
        tarnsim::controller_on_card(tarnsim::kDspBase, tarnsim::kDspLine);
        modem::ll_set_pci_id(0x0104, 0x115D, 0x0052, 0x115D);
        // The simulated line carries voice both ways: the answering machine,
        // which these boards' profile disables, is enabled for the test.
        modem::brevon_disable_tel_answ_mach = 0;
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
        std::string got = serial_.take_received();
        if (!holding_) {
            in_ += got;
            return;
        }
        // The program does not read: the serial layer keeps what the UART
        // hands over in its read buffer, drops what does not fit (an
        // overrun), and with RTS/CTS drops RTS when the buffer is nearly full.
        std::size_t fit = std::min(got.size(), kReadBuffer - held_.size());
        held_.append(got, 0, fit);
        overruns_ += got.size() - fit;
        if (rts_handshake_ && held_.size() >= kReadBuffer - kReadBuffer / 8) set_rts(false);
    }

    // The program stops reading and holds the modem off, with RTS (the
    // serial layer's handshake) or with XOFF; release() reads on.
    void hold(bool rts) {
        holding_ = true;
        rts_handshake_ = rts;
        if (!rts) write("\x13");
    }
    void release() {
        holding_ = false;
        in_ += held_;
        held_.clear();
        if (rts_handshake_) set_rts(true);
        else write("\x11");
    }
    std::size_t overruns() const { return overruns_; }

    void write(std::string_view bytes) { out_.append(bytes); }
    void set_rts(bool on) {
        using namespace modem::uart;
        modem::V16550_WriteReg(MCR, static_cast<std::uint8_t>(MCR_DTR | MCR_OUT2 | (on ? MCR_RTS : 0)));
    }
    // The computer closes the port, which drops DTR.
    void close_terminal() { serial_.close(); }
    bool all_written() const { return sent_ == out_.size() && serial_.tx_pending() == 0; }
    // Everything the computer read so far.
    const std::string& read() const { return in_; }
    tarnsim::Machine& machine() { return *machine_; }

private:
    // The serial layer's read buffer.
    static constexpr std::size_t kReadBuffer = 4096;

    std::unique_ptr<tarnsim::Machine> machine_;
    tarnsim::SerialSide serial_;
    std::string out_;
    std::size_t sent_ = 0;
    std::string in_;
    bool holding_ = false;
    bool rts_handshake_ = false;
    std::string held_;
    std::size_t overruns_ = 0;
};

// A computer's script: steps run in turn at each tick, each until it says
// it is finished.
using Step = std::function<bool()>;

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
    const std::string to_answerer = testkit::call_data(kBlock, 1);
    const std::string to_caller = testkit::call_data(kBlock, 2);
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

// ------------------------------------------------------- the data path

// What the computer read after the CONNECT line, or "" before it.
std::string after_connect(const std::string& read) {
    std::string line = connect_line(read);
    if (line.empty()) return {};
    return read.substr(read.find(line) + line.size());
}

// A plain answerer: answers the first ring with `setup` in force, reports
// its CONNECT line back through `connect`, sends `to_caller` once
// connected, and finishes once `expected` (all of it, whatever arrives
// around it) followed the CONNECT line.
int plain_answerer(ModemEnd& end, Sync& s, const std::string& setup, const std::string& to_caller,
                   const std::function<bool(const std::string&)>& done) {
    std::vector<Step> script = {
        [&] {
            end.write(setup + "S0=1\r");
            return true;
        },
        [&] { return end.read().find("OK\r\n") != std::string::npos; },
        [&] {
            if (connect_line(end.read()).empty()) return false;
            end.write(to_caller);
            return true;
        },
        [&] { return done(after_connect(end.read())); },
    };
    int failed = run(end, s, script, 120'000);
    if (failed >= 0) std::fprintf(stderr, "answerer: stopped at step %d: %s\n", failed, tail(end.read()).c_str());
    return failed >= 0 ? 10 + failed : 0;
}

// V.80 selected on one side of a call that connects at 1200 bit/s as plain
// data: nothing synchronous starts, and text crosses both ways unchanged.
TEST_F(TwoModems, PlainCallAt1200WithV80SelectedOnOneSideCarriesTextBothWays) {
    const std::string to_answerer = "typed on the V.80 side\r\n";
    const std::string to_caller = "typed on the plain side\r\n";
    start([&](ModemEnd& end, Sync& s) {
        return plain_answerer(end, s, "AT\\N0", to_caller, [&](const std::string& got) {
            return got.find(to_answerer) != std::string::npos;
        }) == 0 && after_connect(end.read()) == to_answerer ? 0 : 1;
    });
    std::vector<Step> script = {
        [&] {
            caller->write("AT+ES=6,,8;S37=2\r");
            return true;
        },
        [&] { return caller->read().find("OK\r\n") != std::string::npos; },
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
        [&] {
            if (connect_line(caller->read()).empty()) return false;
            caller->write(to_answerer);
            return true;
        },
        [&] { return after_connect(caller->read()).size() >= to_caller.size(); },
    };
    EXPECT_EQ(run(*caller, sync, script, 120'000), -1) << tail(caller->read());
    EXPECT_EQ(rig::escape(connect_line(caller->read())), rig::escape("CONNECT 1200 NoEC\r\n"));
    EXPECT_EQ(rig::escape(after_connect(caller->read())), rig::escape(to_caller));
    EXPECT_EQ(answerer_status(), 0);
}

// A break from the computer on a plain call (\N0): the far computer gets
// the break as a NUL, and the text typed after it arrives intact.
TEST_F(TwoModems, TextAfterABreakOnAPlainCallArrivesIntact) {
    start([&](ModemEnd& end, Sync& s) {
        int status = plain_answerer(end, s, "AT\\N0", "", [&](const std::string& got) {
            return got.find("the end\r\n") != std::string::npos;
        });
        if (status != 0) return status;
        // "before", the break as one or more NULs, then the rest intact.
        std::string got = after_connect(end.read());
        std::size_t text = got.find_first_not_of('\0', 6);
        if (got.compare(0, 6, "before") == 0 && text > 6 && text != std::string::npos &&
            got.substr(text) == "after the break, the end\r\n") {
            return 0;
        }
        std::fprintf(stderr, "answerer: %s\n", rig::escape(got).c_str());
        return 1;
    });
    std::uint32_t quiet = 0;
    std::vector<Step> script = {
        [&] {
            caller->write("AT\\N0\\K3\r");
            return true;
        },
        [&] { return caller->read().find("OK\r\n") != std::string::npos; },
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
        // The far modem may enter its data mode a step after this one
        // reports CONNECT: the computer starts typing a moment later, as a
        // person does.
        [&] { return !connect_line(caller->read()).empty() && ++quiet >= 30; },
        [&] {
            quiet = 0;
            caller->write("before");
            return true;
        },
        [&] { return caller->all_written() && ++quiet >= 50; },
        [&] {
            // The terminal program sends a break: LCR bit 6 set, then cleared.
            modem::V16550_Write_LCR(0x43);
            modem::V16550_Write_LCR(0x03);
            caller->write("after the break, the end\r\n");
            return true;
        },
        [&] { return caller->all_written() && ++quiet >= 150; },
    };
    EXPECT_EQ(run(*caller, sync, script, 120'000), -1) << tail(caller->read());
    EXPECT_EQ(answerer_status(), 0);
}

// V.80 framed mode without the FCS option (+ESA=,0) on both sides: each
// frame the computer ends with EM 0xB1 reaches the far computer with its
// EM 0xB1, none run together.
TEST_F(TwoModems, V80FramesWithoutTheFcsOptionArriveWithTheirEndMarks) {
    const std::string em_flag = {'\x19', '\xB1'};
    const std::string frames = "first frame" + em_flag + "second" + em_flag + "third and last" + em_flag;
    start([&](ModemEnd& end, Sync& s) {
        return plain_answerer(end, s, "AT+ES=6,,8;+ESA=,0", "", [&](const std::string& got) {
            return got.find("last") != std::string::npos && got.size() >= got.find("last") + 6;
        }) == 0 && after_connect(end.read()).ends_with(frames)
                   ? 0
                   : (std::fprintf(stderr, "answerer: %s\n", rig::escape(after_connect(end.read())).c_str()), 1);
    });
    std::uint32_t quiet = 0;
    std::vector<Step> script = {
        [&] {
            caller->write("AT+ES=6,,8;+ESA=,0\r");
            return true;
        },
        [&] { return caller->read().find("OK\r\n") != std::string::npos; },
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
        [&] {
            // The rate report and the first frame flag follow CONNECT.
            std::string got = after_connect(caller->read());
            if (got.size() < 6) return false;
            EXPECT_EQ(got.substr(0, 2), "\x19\xBE");
            EXPECT_EQ(got.substr(4, 2), em_flag);
            return true;
        },
        // The far modem may start its synchronous mode a step after this
        // one: the computer sends its frames a moment later.
        [&] { return ++quiet >= 30; },
        [&] {
            caller->write(frames);
            return true;
        },
        [&] { return caller->all_written(); },
    };
    EXPECT_EQ(run(*caller, sync, script, 120'000), -1) << tail(caller->read());
    EXPECT_EQ(answerer_status(), 0);
}

// Caller ID: the exchange sends the called line the caller's date, time,
// number and name between the first and the second ring; the called modem,
// with AT+VCID set, reports them between the two RINGs.
struct CallerIdCase {
    const char* name;
    sim::CallerIdFormat format;
    int vcid;
};

class CallerIdBetweenRings : public TwoModems, public ::testing::WithParamInterface<CallerIdCase> {};

INSTANTIATE_TEST_SUITE_P(Forms, CallerIdBetweenRings,
                         ::testing::Values(CallerIdCase{"MultipleFormatted", sim::CallerIdFormat::multiple, 1},
                                           CallerIdCase{"MultipleUnformatted", sim::CallerIdFormat::multiple, 2},
                                           CallerIdCase{"SingleFormatted", sim::CallerIdFormat::single, 1},
                                           CallerIdCase{"Off", sim::CallerIdFormat::multiple, 0},
                                           CallerIdCase{"NotSubscribed", sim::CallerIdFormat::none, 1}),
                         rig::ByName());

TEST_P(CallerIdBetweenRings, CalledModemReportsTheCaller) {
    const CallerIdCase c = GetParam();
    std::string report;
    if (c.vcid == 1 && c.format == sim::CallerIdFormat::multiple) {
        report = "\r\nDATE=1217\r\nTIME=0453\r\nNMBR=1001\r\nNAME=DOE JOHN\r\n";
    } else if (c.vcid == 1 && c.format == sim::CallerIdFormat::single) {
        report = "\r\nDATE=1217\r\nTIME=0453\r\nNMBR=1001\r\n";
    } else if (c.vcid == 2) {
        report = "\r\nMESG=";
        for (std::uint8_t o : sim::Exchange::caller_id_message(c.format, "12170453", "1001", "DOE JOHN")) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", o);
            report += hex;
        }
        report += "\r\n";
    }
    const std::string expected = "\r\nRING\r\n" + report + "\r\nRING\r\n";
    start([&](ModemEnd& end, Sync& s) {
        std::size_t from = 0;
        std::vector<Step> script = {
            [&] {
                end.write("AT+VCID=" + std::to_string(c.vcid) + "\r");
                return true;
            },
            [&] {
                std::size_t ok = end.read().find("OK\r\n");
                if (ok == std::string::npos) return false;
                from = ok + 4;
                return true;
            },
            [&] {
                std::size_t first = end.read().find("RING\r\n", from);
                return first != std::string::npos && end.read().find("RING\r\n", first + 6) != std::string::npos;
            },
        };
        int failed = run(end, s, script, 60'000);
        if (failed >= 0) {
            std::fprintf(stderr, "answerer: stopped at step %d: %s\n", failed, tail(end.read()).c_str());
            return 10 + failed;
        }
        std::string got = end.read().substr(from);
        if (got != expected) {
            std::fprintf(stderr, "answerer read %s\n  expected %s\n", rig::escape(got).c_str(),
                         rig::escape(expected).c_str());
            return 1;
        }
        return 0;
    });
    sim::Exchange& exchange = *caller->machine().exchange();
    exchange.set_caller_id_time("1217", "0453");
    exchange.set_caller_name("1001", "DOE JOHN");
    exchange.set_caller_id("1002", c.format);
    std::vector<Step> script = {
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
    };
    // The caller's script is done at once; both run until the answerer has
    // seen its two rings.
    EXPECT_EQ(run(*caller, sync, script, 60'000), -1);
    EXPECT_EQ(answerer_status(), 0);
}

// ------------------------------------------------------------------ fax

// A fax class 1 program, as a computer runs one: commands, their results,
// and the HDLC frames and image data between CONNECT and DLE ETX.
class Class1 {
public:
    explicit Class1(ModemEnd& end) : end_(end) {}

    static constexpr char DLE = 0x10;
    static constexpr char ETX = 0x03;

    // The first n commands (ATE0, AT+FCLASS=...) have been answered OK.
    bool ready(int n = 2) const {
        const std::string& r = end_.read();
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) {
            at = r.find("OK\r\n", at);
            if (at == std::string::npos) return false;
            at += 4;
        }
        return true;
    }
    void command(const std::string& line) {
        from_ = end_.read().size();
        end_.write(line + "\r");
    }
    // Ends the program with a reason.
    bool fail(const std::string& why) {
        why_ = why;
        failed_ = true;
        return true;
    }
    bool failed() const { return failed_; }
    const std::string& why() const { return why_; }
    // The result line that came after the last command or data, or "".
    std::string result() {
        const std::string& r = end_.read();
        // Rings, and in voice mode the events (DLE and a character), may
        // come before the result.
        const std::string ring = "\r\nRING\r\n";
        for (;;) {
            if (r.compare(from_, ring.size(), ring) == 0) from_ += ring.size();
            else if (from_ + 1 < r.size() && r[from_] == DLE && r[from_ + 1] != ETX) from_ += 2;
            else break;
        }
        for (const char* word : {"OK", "CONNECT", "ERROR", "NO CARRIER"}) {
            std::string line = std::string("\r\n") + word + "\r\n";
            if (r.compare(from_, line.size(), line) == 0) {
                from_ += line.size();
                return word;
            }
        }
        return {};
    }
    // Data after CONNECT up to DLE ETX, unshielded; false while incomplete.
    bool data(std::string* out) {
        const std::string& r = end_.read();
        std::string d;
        for (std::size_t i = from_; i + 1 < r.size(); ++i) {
            if (r[i] != DLE) {
                d.push_back(r[i]);
                continue;
            }
            if (r[i + 1] == ETX) {
                from_ = i + 2;
                *out = std::move(d);
                return true;
            }
            if (r[i + 1] == DLE) d.push_back(DLE);
            ++i;
        }
        return false;
    }
    // Octets for +FTH and +FTM: DLE doubled, DLE ETX behind.
    void send(const std::string& octets) {
        std::string s;
        for (char c : octets) {
            if (c == DLE) s.push_back(DLE);
            s.push_back(c);
        }
        from_ = end_.read().size();
        end_.write(s + std::string{DLE, ETX});
    }

    // 0 while the result is pending, 1 when it is the one wanted; any other
    // ends the program.
    int await(const char* wanted, const char* what) {
        std::string got = result();
        if (got.empty()) return 0;
        if (got == wanted) return 1;
        fail(std::string(what) + ": " + got);
        return -1;
    }

private:
    ModemEnd& end_;
    std::size_t from_ = 0;
    bool failed_ = false;
    std::string why_;
};

// HDLC FCS as T.30 frames carry it (ITU-T V.42 CRC-16, complemented).
std::uint16_t frame_fcs(const std::string& f) {
    std::uint16_t crc = 0xFFFF;
    for (char ch : f) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<std::uint16_t>(~crc);
}

// A received frame: address, control, FCF and its data, with a good FCS;
// the facsimile control field, or -1 for a damaged or short frame.
int fcf_of(const std::string& frame) {
    if (frame.size() < 5) return -1;
    std::string body = frame.substr(0, frame.size() - 2);
    std::uint16_t fcs = frame_fcs(body);
    if (static_cast<std::uint8_t>(frame[frame.size() - 2]) != (fcs & 0xFF) ||
        static_cast<std::uint8_t>(frame[frame.size() - 1]) != (fcs >> 8)) {
        return -1;
    }
    return static_cast<std::uint8_t>(body[2]);
}

// T.30 facsimile control fields (as the receiving end reads them; the
// caller's frames have the low bit set where the standard says).
constexpr std::uint8_t kDIS = 0x80, kCSI = 0x40, kDCS = 0x83, kTSI = 0x43, kCFR = 0x84, kFTT = 0x44, kMCF = 0x8C,
                       kRTN = 0x4C, kMPS = 0xF2, kEOP = 0xF4, kDCN = 0xFB;

// A frame: address, control (with the final bit unless more frames of the
// burst follow), FCF and data.
std::string frame(std::uint8_t fcf, const std::string& info = {}, bool final = true) {
    return std::string{'\xFF', final ? '\x13' : '\x03', static_cast<char>(fcf)} + info;
}

// A received frame after which the burst goes on.
bool more_follow(const std::string& received) { return received.size() >= 2 && received[1] == '\x03'; }

// The identification frames (CSI, TSI): the number in 20 characters, last
// digit first.
std::string identity(const std::string& number) {
    std::string id(number.rbegin(), number.rend());
    return id + std::string(20 - id.size(), ' ');
}

// The computer answers a frame that is not the burst's last this much
// later with the next +FRH (virtual 0.1 ms ticks): by then the next frame's
// octets are on the line, and the modem must have kept them.
constexpr std::uint64_t kNextFrameDelayTicks = 1500;

// DIS and DCS: V.29 9600, T.4 one-dimensional, A4, standard resolution.
const std::string kCapabilities{'\x00', '\x46', '\x00'};

// The image data of a page: EOL-led scan lines of T.4-like data, then RTC.
std::string fax_page(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string page;
    while (page.size() < size) {
        page += std::string{'\x00', '\x01'};  // EOL
        for (int i = 0; i < 60; ++i) page.push_back(static_cast<char>(random() & 0xFF));
    }
    for (int i = 0; i < 6; ++i) page += std::string{'\x00', '\x01'};  // RTC
    return page;
}

constexpr std::size_t kPageBytes = 24 * 1024;
// The image modulation of a call: its +FTM/+FRM code and bit rate; the
// training check is 1.5 s of zeros at that rate.
struct FaxModulation {
    const char* name;
    int code;
    std::uint32_t bit_rate;
    std::string ftm() const { return "AT+FTM=" + std::to_string(code); }
    std::string frm() const { return "AT+FRM=" + std::to_string(code); }
    std::size_t training_octets() const { return bit_rate * 3 / 16; }
};

// The page as the receiving program finds it in the received data: the
// preamble ones before it and the fill after it dropped.
std::string page_in(const std::string& received) {
    std::size_t first = received.find_first_not_of('\xFF');
    if (first == std::string::npos) return {};
    std::size_t last = received.find_last_not_of('\0');
    return received.substr(first, last + 1 - first);
}


// The receiving program (the answerer): sends DIS, checks the training after
// each DCS (CFR, or FTT when it fails), receives each page and answers MCF
// when it is intact or RTN when it is not; DCN ends the call. Its pages are
// those it accepted.
struct FaxReceiver {
    std::vector<std::string> accepted;
    int rtn_sent = 0;
    int identities = 0;  // TSI frames received

    int run_program(ModemEnd& end, Sync& sync, const std::vector<std::string>& pages,
                    const FaxModulation& modulation) {
        Class1 fax(end);
        enum class S { init, ring, answer, csi_sent, dis_sent, frh_again, frh, frame, frm, data, fth, reply_sent, done };
        S s = S::init;
        std::uint64_t again_at = 0;
        bool training = false;
        bool have_data = false;
        int fcf = -1;
        std::string reply, received;
        auto program = [&]() -> bool {
            int r;
            std::string d;
            switch (s) {
            case S::init:
                end.write("ATE0\rAT+FCLASS=1\r");
                s = S::ring;
                return false;
            case S::ring:
                if (!fax.ready() || end.read().find("RING\r\n") == std::string::npos) return false;
                fax.command("ATA");
                s = S::answer;
                return false;
            case S::answer:
                if ((r = fax.await("CONNECT", "ATA")) <= 0) return r < 0;
                fax.send(frame(kCSI, identity("1002"), false));
                s = S::csi_sent;
                return false;
            case S::csi_sent:
                if ((r = fax.await("CONNECT", "+FTH CSI")) <= 0) return r < 0;
                fax.send(frame(kDIS, kCapabilities));
                s = S::dis_sent;
                return false;
            case S::frh_again:
                if (sim::clock_ticks() < again_at) return false;
                fax.command("AT+FRH=3");
                s = S::frh;
                return false;
            case S::dis_sent:
            case S::reply_sent: {
                if ((r = fax.await("OK", "+FTH")) <= 0) return r < 0;
                bool page_next = s == S::reply_sent && (reply[2] == static_cast<char>(kCFR) ||
                                                        (reply[2] == static_cast<char>(kMCF) && fcf == kMPS));
                training = false;
                fax.command(page_next ? modulation.frm() : std::string("AT+FRH=3"));
                s = page_next ? S::frm : S::frh;
                return false;
            }
            case S::frh:
                if ((r = fax.await("CONNECT", "+FRH")) <= 0) return r < 0;
                s = S::frame;
                return false;
            case S::frame:
                if (!have_data) {
                    if (!fax.data(&received)) return false;
                    have_data = true;
                }
                if ((r = fax.await("OK", "+FRH frame")) <= 0) return r < 0;
                have_data = false;
                fcf = fcf_of(received);
                if (more_follow(received)) {
                    if (fcf != kTSI) return fax.fail("unexpected frame " + std::to_string(fcf));
                    ++identities;
                    again_at = sim::clock_ticks() + kNextFrameDelayTicks;
                    s = S::frh_again;
                    return false;
                }
                if (fcf == kDCN) {
                    s = S::done;
                    return true;
                }
                if (fcf == kDCS) {
                    training = true;
                    fax.command(modulation.frm());
                    s = S::frm;
                    return false;
                }
                if (fcf != kMPS && fcf != kEOP) return fax.fail("unexpected frame " + std::to_string(fcf));
                // The page just received decides the reply.
                reply = frame(page_ == pages.size() || page_in(last_page_) != pages[page_] ? kRTN : kMCF);
                if (reply[2] == static_cast<char>(kRTN)) {
                    ++rtn_sent;
                } else {
                    accepted.push_back(page_in(last_page_));
                    ++page_;
                }
                fax.command("AT+FTH=3");
                s = S::fth;
                return false;
            case S::frm:
                if ((r = fax.await("CONNECT", "+FRM")) <= 0) return r < 0;
                s = S::data;
                return false;
            case S::data:
                if (!have_data) {
                    if (!fax.data(&received)) return false;
                    have_data = true;
                }
                if ((r = fax.await("NO CARRIER", "+FRM data")) <= 0) return r < 0;
                have_data = false;
                d = received;
                if (training) {
                    std::size_t zeros = static_cast<std::size_t>(std::count(d.begin(), d.end(), '\0'));
                    reply = frame(zeros >= modulation.training_octets() / 2 ? kCFR : kFTT);
                    fax.command("AT+FTH=3");
                    s = S::fth;
                } else {
                    last_page_ = d;
                    fax.command("AT+FRH=3");
                    s = S::frh;
                }
                return false;
            case S::fth:
                if ((r = fax.await("CONNECT", "+FTH")) <= 0) return r < 0;
                fax.send(reply);
                s = S::reply_sent;
                return false;
            default:
                return true;
            }
        };
        int failed = run(end, sync, {program}, kLimitMs);
        if (failed >= 0 || fax.failed() || s != S::done) {
            std::fprintf(stderr, "receiver: %s after %zu pages: %s\n", fax.why().c_str(), page_,
                         tail(end.read()).c_str());
            return 10;
        }
        return 0;
    }

private:
    std::size_t page_ = 0;
    std::string last_page_;
};

// The sending program (the caller): dials, reads DIS, sends DCS and the
// training check until CFR, then each page with MPS (EOP after the last);
// RTN makes it train again and send the page again. DCN ends the call.
// before_page runs as each page starts to go out (a fault for the line).
struct FaxSender {
    int rtn_heard = 0;
    int identities = 0;  // CSI frames received
    std::string why;

    bool run_program(ModemEnd& end, Sync& sync, const std::vector<std::string>& pages, const FaxModulation& modulation,
                     const std::function<void(std::size_t page, int attempt)>& before_page) {
        Class1 fax(end);
        enum class S { init, ready, dial, frame, frh_again, fth, tsi_sent, dcs_sent, fts, ftm, data_sent, fts2, post_sent, done };
        S s = S::init;
        std::uint64_t again_at = 0;
        enum class Next { dis, dcs, training, page, post, dcn } next = Next::dis;
        std::size_t page = 0;
        int attempt = 0;
        bool have_data = false;
        std::string received;
        auto program = [&]() -> bool {
            int r;
            switch (s) {
            case S::init:
                end.write("ATE0\rAT+FCLASS=1\r");
                s = S::ready;
                return false;
            case S::ready:
                if (!fax.ready()) return false;
                fax.command("ATDT1002");
                s = S::dial;
                return false;
            case S::dial:
            case S::frame:
                if (s == S::dial) {
                    if ((r = fax.await("CONNECT", "ATD")) <= 0) return r < 0;
                    s = S::frame;
                }
                if (!have_data) {
                    if (!fax.data(&received)) return false;
                    have_data = true;
                }
                if ((r = fax.await("OK", "+FRH frame")) <= 0) return r < 0;
                have_data = false;
                if (more_follow(received)) {
                    if (fcf_of(received) != kCSI) return fax.fail("unexpected frame " + std::to_string(fcf_of(received)));
                    ++identities;
                    again_at = sim::clock_ticks() + kNextFrameDelayTicks;
                    s = S::frh_again;
                    return false;
                }
                switch (fcf_of(received)) {
                case kDIS:
                    next = Next::dcs;
                    fax.command("AT+FTH=3");
                    s = S::fth;
                    return false;
                case kCFR:
                    next = Next::page;
                    fax.command(modulation.ftm());
                    s = S::ftm;
                    return false;
                case kMCF:
                    if (++page == pages.size()) {
                        next = Next::dcn;
                        fax.command("AT+FTH=3");
                        s = S::fth;
                    } else {
                        attempt = 0;
                        next = Next::page;
                        fax.command(modulation.ftm());
                        s = S::ftm;
                    }
                    return false;
                case kRTN:
                    ++rtn_heard;
                    ++attempt;
                    next = Next::dcs;
                    fax.command("AT+FTH=3");
                    s = S::fth;
                    return false;
                default:
                    return fax.fail("unexpected frame " + std::to_string(fcf_of(received)));
                }
            case S::frh_again:
                if (sim::clock_ticks() < again_at) return false;
                fax.command("AT+FRH=3");
                s = S::post_sent;
                next = Next::dis;
                return false;
            case S::fth:
                if ((r = fax.await("CONNECT", "+FTH")) <= 0) return r < 0;
                if (next == Next::dcs) {
                    fax.send(frame(kTSI, identity("1001"), false));
                    s = S::tsi_sent;
                    return false;
                }
                if (next == Next::post) fax.send(frame(page + 1 == pages.size() ? kEOP : kMPS));
                else fax.send(frame(kDCN));
                s = next == Next::post ? S::post_sent : S::dcs_sent;
                return false;
            case S::tsi_sent:
                if ((r = fax.await("CONNECT", "+FTH TSI")) <= 0) return r < 0;
                fax.send(frame(kDCS, kCapabilities));
                s = S::dcs_sent;
                return false;
            case S::dcs_sent:
                if ((r = fax.await("OK", "+FTH frame")) <= 0) return r < 0;
                if (next == Next::dcn) {
                    fax.command("ATH");
                    s = S::done;
                    return false;
                }
                next = Next::training;
                fax.command("AT+FTS=8");
                s = S::fts;
                return false;
            case S::fts:
                if ((r = fax.await("OK", "+FTS")) <= 0) return r < 0;
                fax.command(modulation.ftm());
                s = S::ftm;
                return false;
            case S::ftm:
                if ((r = fax.await("CONNECT", "+FTM")) <= 0) return r < 0;
                if (next == Next::training) {
                    fax.send(std::string(modulation.training_octets(), '\0'));
                } else {
                    before_page(page, attempt);
                    fax.send(pages[page]);
                }
                s = S::data_sent;
                return false;
            case S::data_sent:
                if ((r = fax.await("OK", "+FTM data")) <= 0) return r < 0;
                if (next == Next::training) {
                    fax.command("AT+FRH=3");
                    s = S::post_sent;
                    next = Next::dis;  // the answer to the training
                    return false;
                }
                next = Next::post;
                fax.command("AT+FTS=8");
                s = S::fts2;
                return false;
            case S::fts2:
                if ((r = fax.await("OK", "+FTS")) <= 0) return r < 0;
                fax.command("AT+FTH=3");
                s = S::fth;
                return false;
            case S::post_sent:
                if (next == Next::post) {
                    if ((r = fax.await("OK", "+FTH frame")) <= 0) return r < 0;
                    fax.command("AT+FRH=3");
                    next = Next::dis;
                    return false;
                }
                if ((r = fax.await("CONNECT", "+FRH")) <= 0) return r < 0;
                s = S::frame;
                return false;
            case S::done:
                return fax.await("OK", "ATH") != 0;
            }
            return true;
        };
        int failed = run(end, sync, {program}, kLimitMs);
        why = fax.why();
        if (failed >= 0 || fax.failed()) {
            why += " stopped: " + tail(end.read());
            return false;
        }
        return true;
    }
};

// A class 1 fax call between the two modems: two pages of 24 KB of image
// data (MPS after the first, EOP after the second) in V.29 9600, V.17 14400
// or V.27ter 4800. With a burst of errors on the line during the first page,
// the receiving program finds the page damaged and answers RTN, and the
// sender trains again and sends it again; no damaged page is ever accepted.
// CSI comes before DIS and TSI before DCS, each in the same burst, and the
// programs ask for the second frame only after a while, as a busy computer
// does: the modem keeps the frame.
struct FaxCase {
    FaxModulation modulation;
    bool burst;
};

class FaxCall : public TwoModems, public ::testing::WithParamInterface<FaxCase> {};

INSTANTIATE_TEST_SUITE_P(Lines, FaxCall,
                         ::testing::Values(FaxCase{{"V29", 96, 9600}, false}, FaxCase{{"V29", 96, 9600}, true},
                                           FaxCase{{"V17", 146, 14400}, false}, FaxCase{{"V27ter", 48, 4800}, true}),
                         [](const ::testing::TestParamInfo<FaxCase>& p) {
                             return std::string(p.param.modulation.name) +
                                    (p.param.burst ? "ErrorBurstDuringThePage" : "CleanLine");
                         });

TEST_P(FaxCall, TwoPagesArrive) {
    const FaxModulation modulation = GetParam().modulation;
    const bool burst = GetParam().burst;
    const std::vector<std::string> pages = {fax_page(kPageBytes, 1), fax_page(kPageBytes, 2)};
    start([&](ModemEnd& end, Sync& s) {
        FaxReceiver receiver;
        int status = receiver.run_program(end, s, pages, modulation);
        if (status != 0) return status;
        if (receiver.accepted != pages) {
            std::fprintf(stderr, "receiver: accepted pages differ from those sent\n");
            return 20;
        }
        if (receiver.identities != 1 + receiver.rtn_sent) {
            std::fprintf(stderr, "receiver: %d TSI before %d DCS\n", receiver.identities, 1 + receiver.rtn_sent);
            return 22;
        }
        if (receiver.rtn_sent != (burst ? 1 : 0)) {
            std::fprintf(stderr, "receiver: %d RTN\n", receiver.rtn_sent);
            return 21;
        }
        return 0;
    });
    sim::Exchange& exchange = *caller->machine().exchange();
    FaxSender sender;
    const std::uint64_t began = sim::clock_ticks();
    bool ok = sender.run_program(*caller, sync, pages, modulation, [&](std::size_t page, int attempt) {
        if (burst && page == 0 && attempt == 0) exchange.corrupt_octets("1001", 8000, 50, 0x5A);
    });
    EXPECT_TRUE(ok) << sender.why;
    // The pages went at the modulation's rate: 8 bits an octet, 24 KB each.
    const std::uint64_t page_ms = kPageBytes * 8 * 1000 / modulation.bit_rate;
    EXPECT_GT((sim::clock_ticks() - began) / 10, (burst ? 3 : 2) * page_ms);
    EXPECT_EQ(sender.rtn_heard, burst ? 1 : 0);
    EXPECT_EQ(sender.identities, 1) << "CSI came before DIS";
    EXPECT_EQ(exchange.damage_done("1001").octets, burst ? 50u : 0u);
    EXPECT_EQ(answerer_status(), 0);
}

// Adaptive answer: a modem in data mode with +FAA=1 answers a fax caller,
// hears its calling tone, reports FAX and answers as a fax modem: the caller
// gets its DIS.
TEST_F(TwoModems, AdaptiveAnswerTakesAFaxCall) {
    start([](ModemEnd& end, Sync& s) {
        Class1 fax(end);
        std::vector<Step> script = {
            [&] {
                end.write("ATE0\rAT+FAA=1\r");
                return true;
            },
            [&] { return fax.ready() && end.read().find("RING\r\n") != std::string::npos; },
            [&] {
                fax.command("ATA");
                return true;
            },
            [&] { return end.read().find("\r\nFAX\r\n") != std::string::npos; },
            [&] { return end.read().find("\r\nCONNECT\r\n") != std::string::npos; },
            [&] {
                fax.send(frame(kDIS, kCapabilities));
                return true;
            },
            [&] { return end.read().find("OK\r\n", end.read().find("\r\nCONNECT\r\n")) != std::string::npos; },
        };
        int failed = run(end, s, script, 60'000);
        if (failed >= 0) std::fprintf(stderr, "answerer: stopped at step %d: %s\n", failed, tail(end.read()).c_str());
        return failed >= 0 ? 10 + failed : 0;
    });
    Class1 fax(*caller);
    std::string dis;
    std::vector<Step> script = {
        [&] {
            caller->write("ATE0\rAT+FCLASS=1\r");
            return true;
        },
        [&] { return fax.ready(); },
        [&] {
            fax.command("ATDT1002");
            return true;
        },
        [&] { return fax.await("CONNECT", "ATD") != 0; },
        [&] { return fax.data(&dis); },
        [&] { return fax.await("OK", "+FRH frame") != 0; },
    };
    EXPECT_EQ(run(*caller, sync, script, 60'000), -1) << tail(caller->read());
    EXPECT_FALSE(fax.failed()) << fax.why();
    EXPECT_EQ(fcf_of(dis), kDIS);
    EXPECT_EQ(answerer_status(), 0);
}

// ---------------------------------------------------------------- voice

// IMA ADPCM, worked out here from the IMA/DVI algorithm: four bits a
// sample, the first sample of an octet in its low nibble.
struct Ima {
    int predicted = 0;
    int index = 0;

    static int step(int i) {
        static const int kSteps[89] = {
            7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
            31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
            130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
            544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
            2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
            9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
        return kSteps[i];
    }
    void update(int code) {
        static const int kIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
        int s = step(index);
        int diff = s >> 3;
        if (code & 4) diff += s;
        if (code & 2) diff += s >> 1;
        if (code & 1) diff += s >> 2;
        predicted = std::clamp(predicted + ((code & 8) ? -diff : diff), -32768, 32767);
        index = std::clamp(index + kIndex[code & 7], 0, 88);
    }
    int encode(int sample) {
        int s = step(index);
        int diff = sample - predicted;
        int code = diff < 0 ? 8 : 0;
        diff = std::abs(diff);
        if (diff >= s) { code |= 4; diff -= s; }
        if (diff >= s / 2) { code |= 2; diff -= s / 2; }
        if (diff >= s / 4) code |= 1;
        update(code);
        return code;
    }
    int decode(int code) {
        update(code);
        return predicted;
    }
};

// Five seconds of sound at 8000 samples a second: two tones whose loudness
// swells and fades, as a voice's would.
std::vector<int> voice_signal() {
    std::vector<int> s(5 * 8000);
    for (std::size_t i = 0; i < s.size(); ++i) {
        double t = static_cast<double>(i) / 8000.0;
        double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 0.7 * t);
        double tones = 6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1230 * t);
        s[i] = static_cast<int>(envelope * tones);
    }
    return s;
}

std::string ima_encode(const std::vector<int>& samples) {
    Ima ima;
    std::string out;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        int low = ima.encode(samples[i]);
        int high = ima.encode(samples[i + 1]);
        out.push_back(static_cast<char>(low | (high << 4)));
    }
    return out;
}

std::vector<int> ima_decode(const std::string& codes) {
    Ima ima;
    std::vector<int> out;
    for (char c : codes) {
        auto b = static_cast<std::uint8_t>(c);
        out.push_back(ima.decode(b & 0x0F));
        out.push_back(ima.decode(b >> 4));
    }
    return out;
}

// The normalised correlation of x with y from offset lag.
double correlation(const std::vector<int>& x, const std::vector<int>& y, std::size_t lag, std::size_t n) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < n && lag + i < y.size() && i < x.size(); ++i) {
        xy += static_cast<double>(x[i]) * y[lag + i];
        xx += static_cast<double>(x[i]) * x[i];
        yy += static_cast<double>(y[lag + i]) * y[lag + i];
    }
    return xx == 0 || yy == 0 ? 0 : xy / std::sqrt(xx * yy);
}

// The best match of the played signal in the recording: the lag is first
// placed at the recording's onset, then refined within 50 ms.
double best_correlation(const std::vector<int>& played, const std::vector<int>& recorded) {
    std::size_t onset = 0;
    while (onset < recorded.size() && std::abs(recorded[onset]) < 500) ++onset;
    double best = 0;
    std::size_t best_lag = 0;
    std::size_t from = onset > 400 ? onset - 400 : 0;
    for (std::size_t lag = from; lag < onset + 400 && lag < recorded.size(); ++lag) {
        double c = correlation(played, recorded, lag, 4000);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    return correlation(played, recorded, best_lag, played.size());
}

// The recording and the voice events of a +VRX stream: DLE DLE is a 0x10
// octet, DLE ETX the end, DLE and another character an event.
bool voice_stream(const std::string& s, std::string* data, std::string* events) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != Class1::DLE) {
            data->push_back(s[i]);
            continue;
        }
        if (i + 1 == s.size()) return false;
        char c = s[++i];
        if (c == Class1::ETX) return true;
        if (c == Class1::DLE) data->push_back(c);
        else events->push_back(c);
    }
    return false;
}

// Voice between the two modems: the caller plays five seconds of IMA ADPCM
// with +VTX, the answerer records them with +VRX; the recording decodes to
// the played sound (normalised correlation above 0.95: the line's mu-law
// and two ADPCM codings lose a little; about 0.998 is usual). A DTMF digit
// the caller then sends with +VTS is reported in the recording as DLE '/'
// DLE digit, and its hanging up as busy tone (DLE b).
TEST_F(TwoModems, VoicePlayedRecordedAndDtmfReported) {
    const std::vector<int> played = voice_signal();
    const std::string adpcm = ima_encode(played);
    constexpr std::size_t kRecordOctets = 12 * 4000;  // twelve seconds
    start([&](ModemEnd& end, Sync& s) {
        Class1 voice(end);
        std::string recording, events;
        std::size_t stream_from = 0;
        std::vector<Step> script = {
            [&] {
                end.write("ATE0\rAT+FCLASS=8\rAT+VSM=132,8000\r");
                return true;
            },
            // In voice mode a ring is reported as DLE R.
            [&] { return voice.ready(3) && end.read().find(std::string{Class1::DLE, 'R'}) != std::string::npos; },
            [&] {
                voice.command("ATA");
                return true;
            },
            [&] { return voice.await("OK", "ATA") != 0; },
            [&] {
                voice.command("AT+VRX");
                return true;
            },
            [&] {
                if (voice.await("CONNECT", "+VRX") == 0) return false;
                stream_from = end.read().size();
                return true;
            },
            // The recording ends when the caller has hung up (busy tone,
            // DLE b, in the stream) or after twelve seconds.
            [&] {
                if (end.read().find(std::string{Class1::DLE, 'b'}, stream_from) == std::string::npos &&
                    end.read().size() < stream_from + kRecordOctets) {
                    return false;
                }
                end.write(std::string{Class1::DLE, '!'});
                return true;
            },
            [&] {
                recording.clear();
                events.clear();
                return voice_stream(end.read().substr(stream_from), &recording, &events);
            },
            [&] { return end.read().find("\r\nOK\r\n", end.read().size() - 6) != std::string::npos; },
        };
        int failed = run(end, s, script, 120'000);
        if (failed >= 0) {
            std::fprintf(stderr, "answerer: stopped at step %d after %zu bytes: %s\n", failed, end.read().size(),
                         tail(end.read()).c_str());
            return 10 + failed;
        }
        // The caller's digit, then its hanging up (busy tone).
        std::size_t digit = events.find("/5");
        if (digit == std::string::npos || events.find('b', digit) == std::string::npos) {
            std::fprintf(stderr, "answerer: events %s\n", events.c_str());
            return 3;
        }
        double c = best_correlation(played, ima_decode(recording));
        if (c < 0.95) {
            std::fprintf(stderr, "answerer: correlation %.3f of %zu recorded octets\n", c, recording.size());
            return 2;
        }
        return 0;
    });
    sim::Exchange& exchange = *caller->machine().exchange();
    Class1 voice(*caller);
    std::uint32_t wait = 0;
    std::vector<Step> script = {
        [&] {
            caller->write("ATE0\rAT+FCLASS=8\rAT+VSM=132,8000\r");
            return true;
        },
        [&] { return voice.ready(3); },
        [&] {
            voice.command("ATDT1002");
            return true;
        },
        [&] { return voice.await("OK", "ATD") != 0; },
        [&] { return exchange.state("1001") == sim::Exchange::State::talking && ++wait > 50; },
        [&] {
            voice.command("AT+VTX");
            return true;
        },
        [&] { return voice.await("CONNECT", "+VTX") != 0; },
        [&] {
            voice.send(adpcm);
            return true;
        },
        [&] { return voice.await("OK", "+VTX end") != 0; },
        [&] {
            voice.command("AT+VTS=5");
            return true;
        },
        [&] { return voice.await("OK", "+VTS") != 0; },
        [&] {
            voice.command("ATH");
            return true;
        },
        [&] { return voice.await("OK", "ATH") != 0; },
    };
    EXPECT_EQ(run(*caller, sync, script, 120'000), -1) << tail(caller->read());
    EXPECT_FALSE(voice.failed()) << voice.why();
    EXPECT_EQ(answerer_status(), 0);
}

// ------------------------------------------------- the link under pressure

// A program that stops reading in mid-call (its serial layer dropping RTS
// once its buffer is nearly full, or the program sending XOFF) and types the
// escape: it reads the escape's OK after the data that was held for it, and
// after ATO every byte the far computer sent arrives, in order, none twice.
struct HoldCase {
    const char* name;
    const char* link;  // the caller's and the answerer's error-control commands
    bool rts;
    std::size_t size;  // what the answerer sends
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class EscapeWhileHeldOff : public TwoModems, public ::testing::WithParamInterface<HoldCase> {};

INSTANTIATE_TEST_SUITE_P(
    Links, EscapeWhileHeldOff,
    ::testing::Values(HoldCase{"LapmRts", "\\N4%C0", true, 16000}, HoldCase{"LapmXoff", "\\N4%C0", false, 16000},
                      HoldCase{"V42bisRts", "\\N4", true, 16000}, HoldCase{"V42bisXoff", "\\N4", false, 16000},
                      HoldCase{"MnpRts", "\\N2%C0", true, 16000}, HoldCase{"MnpXoff", "\\N2%C0", false, 16000},
                      // Plain data has no flow control over the line: no more
                      // than the modem and the serial layer hold.
                      HoldCase{"PlainRts", "\\N0", true, 8000}, HoldCase{"PlainXoff", "\\N0", false, 5000}),
    rig::ByName());

TEST_P(EscapeWhileHeldOff, TheOkFollowsTheHeldDataAndTheRestFollowsAto) {
    const HoldCase& c = GetParam();
    const std::string data = testkit::call_data(c.size, 3, 2048);
    start([&](ModemEnd& end, Sync& s) {
        return plain_answerer(end, s, std::string("AT") + c.link, data, [](const std::string& got) {
            return got.find("NO CARRIER\r\n") != std::string::npos;
        });
    });
    std::size_t from = 0;
    std::uint32_t quiet = 0;
    auto got_from = [&](const char* text) { return caller->read().find(text, from) != std::string::npos; };
    auto after = [&](int ticks) { return ++quiet >= static_cast<std::uint32_t>(ticks) ? (quiet = 0, true) : false; };
    std::vector<Step> script = {
        [&] {
            caller->write(std::string("AT") + c.link + (c.rts ? "\\Q3" : "\\Q1") + "E0S12=20\r");
            return true;
        },
        [&] { return got_from("OK\r\n"); },
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
        [&] {
            std::string line = connect_line(caller->read());
            if (line.empty()) return false;
            from = caller->read().find(line) + line.size();
            caller->hold(c.rts);
            return true;
        },
        // The far computer's data piles up in the modem and behind it.
        [&] { return after(c.size / 3 + 200); },
        [&] {
            caller->write("+++");
            return true;
        },
        [&] { return after(60); },
        [&] {
            caller->release();
            return true;
        },
        [&] { return got_from("\r\nOK\r\n"); },
        [&] {
            caller->write("ATO\r");
            return true;
        },
        [&] { return caller->read().size() >= from + data.size() + 20 && after(100); },
        [&] {
            from = caller->read().size();
            caller->write("+++");
            return true;
        },
        [&] { return got_from("\r\nOK\r\n"); },
        [&] {
            caller->write("ATH\r");
            return true;
        },
        [&] { return caller->read().find("OK\r\n", caller->read().find("OK\r\n", from) + 4) != std::string::npos; },
    };
    EXPECT_EQ(run(*caller, sync, script, kLimitMs), -1) << tail(caller->read());
    EXPECT_EQ(caller->overruns(), 0u);

    // The data up to the escape, its OK, the CONNECT of ATO, the rest.
    std::string line = connect_line(caller->read());
    ASSERT_FALSE(line.empty());
    const std::string got = caller->read().substr(caller->read().find(line) + line.size());
    const std::size_t ok = got.find("\r\nOK\r\n");
    ASSERT_NE(ok, std::string::npos);
    EXPECT_GT(ok, 0u) << "data was held when the escape came";
    EXPECT_TRUE(got.compare(0, ok, data, 0, ok) == 0) << "the data before the escape's OK";
    const std::size_t connect = got.find("CONNECT", ok);
    ASSERT_EQ(connect, ok + 6 + 2) << rig::escape(got.substr(ok, 40));
    const std::size_t rest = got.find("\r\n", connect) + 2;
    EXPECT_TRUE(got.compare(rest, data.size() - ok, data, ok) == 0) << "the data after ATO";
    EXPECT_EQ(rig::escape(got.substr(rest + data.size() - ok, 6)), rig::escape("\r\nOK\r\n")) << "nothing more";
    EXPECT_EQ(answerer_status(), 0);
}

// V.80 framed mode with the FCS option, frames streamed at a full ring
// while the line retrains again and again: every frame the far computer
// takes as good is one that was sent, whole; a frame cut by a retrain
// arrives as bad or not at all.
TEST_F(TwoModems, V80FramesCutByRetrainsAreNeverTakenAsGood) {
    const std::string em_flag = {'\x19', '\xB1'};
    const std::string em_eot = {'\x19', '\xBA'};
    // Frame k: its number and octets of its own, none that V.80 shields.
    std::vector<std::string> frames;
    std::string stream;
    std::mt19937 random(5);
    for (int k = 0; k < 800; ++k) {
        std::string f = "#" + std::to_string(k) + ":";
        f.resize(f.size() + 20 + random() % 100, '\0');
        for (std::size_t i = f.find(':') + 1; i < f.size(); ++i) f[i] = static_cast<char>(0x20 + (k * 7 + i) % 0x5F);
        frames.push_back(f);
        stream += f + em_flag;
    }
    start([&](ModemEnd& end, Sync& s) {
        // Once its synchronous access has started (the rate report), and a
        // moment later for the far end's, the answerer sends every frame at
        // once and then hangs up with EM 0xBA.
        int wait = 0;
        return plain_answerer(end, s, "AT+ES=6,,8;+ESA=,0,,,1", "", [&](const std::string& got) {
            if (got.size() < 6 || ++wait < 30) return false;
            if (wait == 30) end.write(stream + em_eot);
            return got.find(em_eot) != std::string::npos;
        });
    });
    sim::Exchange& exchange = *caller->machine().exchange();
    std::uint32_t ticks = 0;
    int retrains = 0;
    std::vector<Step> script = {
        [&] {
            caller->write("AT+ES=6,,8;+ESA=,0,,,1\r");
            return true;
        },
        [&] { return caller->read().find("OK\r\n") != std::string::npos; },
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
        [&] { return !connect_line(caller->read()).empty(); },
        [&] {
            if (++ticks % 173 == 0) {
                exchange.retrain("1002");
                ++retrains;
            }
            return after_connect(caller->read()).find(em_eot) != std::string::npos;
        },
    };
    EXPECT_EQ(run(*caller, sync, script, kLimitMs), -1) << tail(caller->read());

    // The computer's side of V.80: frame octets, EM B1 a good end, EM B2 a
    // bad one; the rate and retrain reports in between.
    const std::string got = after_connect(caller->read());
    std::set<std::string> sent(frames.begin(), frames.end());
    std::string frame;
    int good = 0, bad = 0, spliced = 0, retrain_reports = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != '\x19' || i + 1 >= got.size()) {
            frame.push_back(got[i]);
            continue;
        }
        const auto code = static_cast<std::uint8_t>(got[++i]);
        if (code == 0xB1 && !frame.empty()) {
            if (sent.count(frame) != 0) ++good;
            else if (++spliced <= 3) ADD_FAILURE() << "taken as good: " << rig::escape(frame);
        } else if (code == 0xB2) {
            ++bad;
        } else if (code == 0xBD) {
            ++retrain_reports;
        } else if (code == 0xBE) {
            i += 2;
        }
        frame.clear();
    }
    // What a retrain drops is lost (the computer's data during the retrain
    // with it): many frames go, some as bad ones, and none is spliced.
    EXPECT_EQ(spliced, 0);
    EXPECT_GE(good, 50);
    EXPECT_GE(bad, 1) << "frames were cut";
    EXPECT_GE(retrain_reports, 2) << retrains << " retrains asked for";
    EXPECT_EQ(answerer_status(), 0);
}

// Command lines whose commands hand their work on (a dial that returns to
// command mode, a tone string, the analog loopback) and a report screen rung
// at its key prompt: each line gives one final result after all of its
// output, and the next line is answered as a line.
TEST_F(TwoModems, EachCommandLineGivesOneFinalResult) {
    start([&](ModemEnd& end, Sync& s) {
        std::size_t key = 0;
        std::vector<Step> script = {
            [&] {
                end.write("ATE0S0=0\r");
                return true;
            },
            [&] { return end.read().find("OK\r\n") != std::string::npos; },
            [&] {
                end.write("ATI11\r");
                return true;
            },
            [&] {
                std::size_t prompt = end.read().find("ESC to quit.");
                if (prompt == std::string::npos || end.read().find("RING\r\n", prompt) == std::string::npos) return false;
                key = end.read().size();
                end.write(" ");
                return true;
            },
            // The second page, then the screen's own OK.
            [&] { return end.read().find("OK\r\n", key) != std::string::npos; },
        };
        int failed = run(end, s, script, 120'000);
        if (failed >= 0) {
            std::fprintf(stderr, "answerer: stopped at step %d: %s\n", failed, tail(end.read()).c_str());
            return 10 + failed;
        }
        return 0;
    });
    // Each line's output from its end of line until a second of quiet.
    std::vector<std::string> results;
    std::size_t from = 0;
    int quiet = 0;
    std::size_t seen = 0;
    auto line = [&](const char* text) {
        return Step([&, text] {
            caller->write(text);
            from = caller->read().size();
            seen = from;
            quiet = 0;
            return true;
        });
    };
    const Step collect = [&] {
        if (caller->read().size() != seen) {
            seen = caller->read().size();
            quiet = 0;
            return false;
        }
        if (++quiet < 300 || seen == from) return false;
        results.push_back(rig::escape(caller->read().substr(from)));
        return true;
    };
    std::vector<Step> script = {
        line("ATE0\r"), collect,
        // The far modem rings while its screen waits for a key; the dial is
        // abandoned with a keystroke once the far computer is done.
        line("ATDT1002\r"),
        [&] { return sync.peer_done; },
        line("\r"), collect,
        line("ATDT1002;H\r"), collect,
        line("AT\r"), collect,
        line("ATDT1002;HE0\r"), collect,
        line("AT+FCLASS=8\r"), collect,
        line("AT+VTS=1;+VGT=128\r"), collect,
        line("AT+VTS=[1000,1000,100];\r"), collect,
        line("AT+FCLASS=0\r"), collect,
        line("AT&T1\r"), collect,
        line("+++"), collect,
        line("AT&T0\r"), collect,
        line("ATDT1002;Z\r"), collect,
    };
    EXPECT_EQ(run(*caller, sync, script, 300'000), -1) << tail(caller->read());
    const std::string ok = "\\r\\nOK\\r\\n";
    // The loop sends the escape's characters back as data.
    EXPECT_EQ(results, (std::vector<std::string>{"ATE0\\r" + ok, "\\r\\nNO CARRIER\\r\\n", ok, ok, ok, ok, ok, ok,
                                                  ok, "\\r\\nCONNECT 33600 NoEC\\r\\n", "+++" + ok, ok, ok}));
    EXPECT_EQ(answerer_status(), 0);
}

// A call answered (S0=1) while the answerer's I11 screen waits for its key:
// the call's data arrives, and once the call is over the answerer's next
// command line is a command line, its A not taken as the screen's key.
TEST_F(TwoModems, ACallAnsweredAtAReportsKeyPromptEndsTheScreen) {
    start([&](ModemEnd& end, Sync& s) {
        std::size_t from = 0;
        std::size_t seen = 0;
        int quiet = 0;
        std::string after;
        std::vector<Step> script = {
            [&] {
                end.write("ATE0S0=1\r");
                return true;
            },
            [&] { return end.read().find("OK\r\n") != std::string::npos; },
            [&] {
                end.write("ATI11\r");
                return true;
            },
            [&] {
                from = end.read().find("ESC to quit.");
                return from != std::string::npos;
            },
            [&] {
                std::size_t data = end.read().find("CONNECT", from);
                if (data == std::string::npos) return false;
                data = end.read().find("hello", data);
                if (data == std::string::npos) return false;
                from = data;
                return true;
            },
            [&] {
                std::size_t end_of_call = end.read().find("NO CARRIER\r\n", from);
                if (end_of_call == std::string::npos) return false;
                from = seen = end.read().size();
                end.write("AT\r");
                return true;
            },
            [&] {
                if (end.read().size() != seen || seen == from) {
                    seen = end.read().size();
                    quiet = 0;
                    return false;
                }
                if (++quiet < 100) return false;
                after = end.read().substr(from);
                return true;
            },
        };
        int failed = run(end, s, script, 120'000);
        if (failed >= 0) {
            std::fprintf(stderr, "answerer: stopped at step %d: %s\n", failed, tail(end.read()).c_str());
            return 10 + failed;
        }
        if (after != "\r\nOK\r\n") {
            std::fprintf(stderr, "answerer: AT answered %s\n", rig::escape(after).c_str());
            return 2;
        }
        return 0;
    });
    std::size_t data_from = 0;
    int wait = 0;
    std::vector<Step> script = {
        [&] {
            caller->write("ATE0\r");
            return true;
        },
        [&] { return caller->read().find("OK\r\n") != std::string::npos; },
        [&] {
            caller->write("ATDT1002\r");
            return true;
        },
        [&] {
            const std::string connect = connect_line(caller->read());
            if (connect.empty()) return false;
            data_from = caller->read().find(connect) + connect.size();
            caller->write("hello");
            return true;
        },
        // The escape's guard times either side.
        [&] { return ++wait > 150; },
        [&] {
            caller->write("+++");
            return true;
        },
        [&] { return caller->read().find("OK\r\n", data_from) != std::string::npos; },
        [&] {
            data_from = caller->read().size();
            caller->write("ATH\r");
            return true;
        },
        [&] { return caller->read().find("OK\r\n", data_from) != std::string::npos; },
    };
    EXPECT_EQ(run(*caller, sync, script, 120'000), -1) << tail(caller->read());
    EXPECT_EQ(answerer_status(), 0);
}

}  // namespace
