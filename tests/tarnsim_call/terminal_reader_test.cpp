// The terminal reader between a program and the runner's loop: a large write
// while the loop takes slowly arrives whole and in order, the reader never
// holds more than its capacity, and while it is full the program's write
// blocks instead of losing bytes. Real clock: a program thread writes.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/terminal_reader.h"
#include "tests/tarnsim/program.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(TerminalReader, ALargeWriteToASlowTakerIsHeldBackNotLostNorGrown) {
    tarnsim::PtyPort pty;
    std::string error;
    ASSERT_TRUE(pty.create(&error)) << error;
    const int program = tarnsimtest::open_raw(pty.path(), false);
    ASSERT_GE(program, 0);

    constexpr std::size_t kCapacity = 1000;
    tarnsim::TerminalReader reader(pty.fd(), kCapacity);
    // The program held the terminal already: its session begins first.
    ASSERT_EQ(reader.mark(), tarnsim::TerminalReader::Mark::opened);
    EXPECT_EQ(reader.pass_mark(), 1u);
    std::string sent(512 * 1024, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        while (written < sent.size()) {
            const ssize_t n = ::write(program, sent.data() + written, std::min<std::size_t>(4096, sent.size() - written));
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    });

    // Nothing taken: the reader fills to its capacity and the writer stops
    // well short of the end.
    auto deadline = Clock::now() + 5s;
    while (reader.size() < kCapacity && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(reader.size(), kCapacity);
    std::this_thread::sleep_for(100ms);
    const std::size_t stalled = written;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(written, stalled);
    EXPECT_LT(stalled, sent.size());
    EXPECT_EQ(reader.size(), kCapacity);

    // Taken in small pieces, everything arrives in order.
    std::string got;
    deadline = Clock::now() + 30s;
    while (got.size() < sent.size() && Clock::now() < deadline) {
        ASSERT_LE(reader.size(), kCapacity);
        const std::string piece = reader.take(333);
        if (piece.empty()) std::this_thread::sleep_for(100us);
        got += piece;
    }
    writer.join();
    EXPECT_EQ(written, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes out of order or changed";
    ::close(program);
}

// Cleared, what was read and not taken is gone; later bytes still come.
TEST(TerminalReader, ClearDropsWhatWasHeld) {
    tarnsim::PtyPort pty;
    std::string error;
    ASSERT_TRUE(pty.create(&error)) << error;
    const int program = tarnsimtest::open_raw(pty.path(), false);
    ASSERT_GE(program, 0);
    tarnsim::TerminalReader reader(pty.fd());
    ASSERT_EQ(reader.pass_mark(), 1u);
    auto wait_for = [&](std::size_t n) {
        const auto deadline = Clock::now() + 5s;
        while (reader.size() < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    };
    ASSERT_EQ(::write(program, "first", 5), 5);
    wait_for(5);
    reader.clear();
    EXPECT_EQ(reader.size(), 0u);
    ASSERT_EQ(::write(program, "second", 6), 6);
    wait_for(6);
    EXPECT_EQ(reader.take(100), "second");
    ::close(program);
}

// Nobody on the terminal: the reader sleeps (no wake-ups of its thread
// while nobody comes), and a program that opens the terminal and writes is
// read at once and announced on the ready descriptor; after the program
// closes, the reader sleeps again until the next one.
TEST(TerminalReader, SleepsWhileNobodyHoldsTheTerminalAndWakesForAProgram) {
    tarnsim::PtyPort pty;
    std::string error;
    ASSERT_TRUE(pty.create(&error)) << error;
    tarnsim::TerminalReader reader(pty.fd());
    ASSERT_GE(reader.ready_fd(), 0);
    auto wakeups = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);  // every thread of the process
        return u.ru_nvcsw;
    };
    auto sleeps = [&] {
        std::this_thread::sleep_for(50ms);
        const long before = wakeups();
        std::this_thread::sleep_for(300ms);
        return wakeups() - before;
    };
    EXPECT_LE(sleeps(), 5);

    for (int round = 0; round < 2; ++round) {
        const int program = tarnsimtest::open_raw(pty.path(), false);
        ASSERT_GE(program, 0);
        ASSERT_EQ(::write(program, "AT\r", 3), 3);
        pollfd ready{reader.ready_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "round " << round;
        reader.clear_ready();
        auto deadline = Clock::now() + 5s;
        while (reader.mark() == tarnsim::TerminalReader::Mark::none && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(reader.pass_mark(), static_cast<std::uint64_t>(round + 1)) << "the program's session begins";
        while (reader.size() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(reader.take(100), "AT\r");
        ::close(program);
        deadline = Clock::now() + 5s;
        while (reader.mark() == tarnsim::TerminalReader::Mark::none && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(reader.mark(), tarnsim::TerminalReader::Mark::closed) << "round " << round;
        EXPECT_EQ(reader.pass_mark(), static_cast<std::uint64_t>(round + 1)) << "and ends";
        reader.clear_ready();
        EXPECT_LE(sleeps(), 5) << "round " << round;
    }
}

// Many programs that open, write and close faster than the reader follows
// them (a shell loop of `printf 'AT\r' > terminal`), then one that stays and
// writes: the loop takes the sessions one by one, long after. The gone
// programs' bytes are not the session's of the program that stays (but for
// the last one's, when it wrote at once after that one's close: see
// TerminalReader). Its first write, made while the reader had not yet read
// the gone ones' bytes, may go with them (the terminal cannot tell them
// apart), but its session begins and stays, nothing is lost nor out of
// order, and what it writes later, while the loop is still far behind, is
// its own.
TEST(TerminalReader, ManyShortSessionsWaitingLeaveTheNextProgramItsOwnBytes) {
    tarnsim::PtyPort pty;
    std::string error;
    ASSERT_TRUE(pty.create(&error)) << error;
    tarnsim::TerminalReader reader(pty.fd());
    constexpr int kGone = 200;
    for (int i = 0; i < kGone; ++i) {
        const int gone = tarnsimtest::open_raw(pty.path(), false);
        ASSERT_GE(gone, 0);
        ASSERT_EQ(::write(gone, "AT\r", 3), 3);
        ::close(gone);
    }
    const int program = tarnsimtest::open_raw(pty.path(), false);
    ASSERT_GE(program, 0);
    ASSERT_EQ(::write(program, "LIVE", 4), 4);
    // The loop comes now, and follows the marks in order.
    std::string gone_bytes;
    std::string current;
    bool open = false;
    bool more = false;
    int sessions = 0;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && !(open && current.ends_with("MORE"))) {
        // The loop is still far behind: the program writes again.
        if (!more && sessions == 10) {
            ASSERT_EQ(::write(program, "MORE", 4), 4);
            more = true;
        }
        reader.sync();
        const tarnsim::TerminalReader::Mark mark = reader.mark();
        if (mark == tarnsim::TerminalReader::Mark::none) {
            const std::string got = reader.take(4096);
            if (got.empty()) std::this_thread::sleep_for(1ms);
            current += got;
            continue;
        }
        reader.pass_mark();
        if (mark == tarnsim::TerminalReader::Mark::opened) {
            ASSERT_FALSE(open);
            ASSERT_TRUE(current.empty()) << current;
            open = true;
            ++sessions;
        } else {
            ASSERT_TRUE(open);
            gone_bytes += current;
            current.clear();
            open = false;
        }
    }
    EXPECT_TRUE(open) << "the program that stays has a session";
    EXPECT_TRUE(current.ends_with("MORE")) << current;
    // At most the last gone program's: the program that stays wrote at
    // once after its close, before the reader read it.
    EXPECT_LE(current.size(), std::string("AT\rLIVEMORE").size()) << "after " << sessions << " sessions";
    std::string expected;
    for (int i = 0; i < kGone; ++i) expected += "AT\r";
    EXPECT_EQ(gone_bytes + current, expected + "LIVEMORE");
    EXPECT_EQ(reader.take_dropped(), 0u);
    ::close(program);
}

}  // namespace
