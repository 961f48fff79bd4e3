// tarnsim --trace FILE: a short call between the two modems leaves the lines
// a person needs to follow it, in the order things happened: the terminal
// raising DTR, the dial command, the call states and DSP commands, the ring,
// the answer, CONNECT on both sides with the carrier-detect lead after it,
// the hang-up and NO CARRIER on the far side; and the driver's own trace of
// a program's write on its way through it. Real clock: a real call.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tarnsim/program.h"

namespace {

using tarnsimtest::Clock;
using tarnsimtest::open_raw;
using tarnsimtest::read_until;
using std::chrono::seconds;

struct Line {
    unsigned long ms;
    std::string modem, kind, text;
};

std::vector<Line> read_trace(const std::string& path) {
    std::vector<Line> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        // "  seconds.mmm modem kind   text"
        std::istringstream fields(text);
        std::string stamp;
        Line l;
        fields >> stamp >> l.modem >> l.kind;
        std::getline(fields >> std::ws, l.text);
        const std::size_t dot = stamp.find('.');
        if (!fields.eof() || dot == std::string::npos || dot == 0 || stamp.size() != dot + 4 ||
            stamp.find_first_not_of("0123456789.") != std::string::npos || l.kind.empty()) {
            ADD_FAILURE() << "a trace line not in the trace's form: " << text;
            continue;
        }
        l.ms = std::stoul(stamp.substr(0, dot)) * 1000 + std::stoul(stamp.substr(dot + 1));
        lines.push_back(l);
    }
    return lines;
}

// The lines of one modem hold each expected {kind, start of text} in this
// order (other lines may come between); the first one missing, or "".
std::string missing_in_order(const std::vector<Line>& lines, const std::string& modem,
                             const std::vector<std::pair<std::string, std::string>>& expected) {
    std::size_t next = 0;
    for (const Line& l : lines) {
        if (next == expected.size()) break;
        if (l.modem == modem && l.kind == expected[next].first && l.text.rfind(expected[next].second, 0) == 0) ++next;
    }
    return next == expected.size() ? "" : expected[next].first + " " + expected[next].second;
}

bool type(int fd, const std::string& text) { return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }

bool has(const std::string& got, const std::string& text) { return got.find(text) != std::string::npos; }

// Reads whole lines until one holds text; what was read.
std::string read_line_with(int fd, const std::string& text, Clock::time_point deadline) {
    std::string got;
    while (!has(got, text) && Clock::now() < deadline) got += read_until(fd, {"\r\n"}, deadline);
    return got;
}

TEST(TarnsimTrace, AShortCallLeavesItsEventsInOrder) {
    char dir[] = "/tmp/tarntraceXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string trace = std::string(dir) + "/trace";
    {
        tarnsimtest::Program program;
        ASSERT_TRUE(program.start({}, {"--trace", trace}));
        ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10)));
        const int a = open_raw(program.link());
        const int b = open_raw(program.link2());
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        auto step = [] { return Clock::now() + seconds(30); };

        // Blind dialling (X1) and a short escape guard time (S12): the dial
        // tone and the guard's length are not what this test follows.
        ASSERT_TRUE(type(a, "ATX1S12=20\r"));
        ASSERT_TRUE(has(read_until(a, {"OK\r\n"}, step()), "OK"));
        ASSERT_TRUE(type(a, "ATDT1002\r"));
        ASSERT_TRUE(has(read_until(b, {"RING\r\n"}, step()), "RING"));
        ASSERT_TRUE(type(b, "ATA\r"));
        const std::string got_a = read_line_with(a, "CONNECT", step());
        ASSERT_TRUE(has(got_a, "CONNECT")) << got_a;
        const std::string got_b = read_line_with(b, "CONNECT", step());
        ASSERT_TRUE(has(got_b, "CONNECT")) << got_b;

        // The escape with its guard times (300 ms), then the hang-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(type(a, "+++"));
        ASSERT_TRUE(has(read_until(a, {"OK\r\n"}, step()), "OK"));
        ASSERT_TRUE(type(a, "ATH\r"));
        ASSERT_TRUE(has(read_until(a, {"OK\r\n"}, step()), "OK"));
        ASSERT_TRUE(has(read_until(b, {"NO CARRIER\r\n"}, step()), "NO CARRIER"));
        ::close(a);
        ::close(b);
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0);
    }

    const std::vector<Line> lines = read_trace(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(missing_in_order(lines, "1001", {{"uart", "MCR 0x0B DTR on RTS on"},
                                               {"at", "ATDT1002"},
                                               {"state", ""},
                                               {"dsp", "0x"},
                                               {"result", "CONNECT"},
                                               {"uart", "MSR CD on"},
                                               {"at", "ATH"},
                                               {"state", ""},
                                               {"result", "OK"},
                                               {"uart", "MSR CD off"},
                                               {"uart", "MCR 0x00 DTR off"}}),
              "");
    EXPECT_EQ(missing_in_order(lines, "1002", {{"uart", "MSR CD off DSR on CTS on RI on"},
                                               {"result", "RING"},
                                               {"at", "ATA"},
                                               {"result", "CONNECT"},
                                               {"uart", "MSR CD on"},
                                               {"result", "NO CARRIER"}}),
              "");
    // The driver traces itself from its start: a write started by its
    // queue, sent by the interrupt logic and completed.
    EXPECT_EQ(missing_in_order(lines, "1001", {{"dbg", "tarnnt: modem started"},
                                               {"dbg", "tarnnt: WRITE irp 0x"},
                                               {"dbg", "tarnnt: interrupt IIR 0x"},
                                               {"dbg", "tarnnt: WRITE irp 0x"}}),
              "");
    // Each modem's times never go back.
    for (const char* modem : {"1001", "1002"}) {
        unsigned long last = 0;
        for (const Line& l : lines) {
            if (l.modem != modem) continue;
            EXPECT_GE(l.ms, last) << modem << " " << l.kind << " " << l.text;
            last = l.ms;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
