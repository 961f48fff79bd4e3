// The line across two processes: the exchange and the calling card here, the
// answering card in a child process, each on its own virtual clock, joined by
// a socket link.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/nt/ntkern.h"
#include "tests/sim/line_fixture.h"

namespace linetest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr sim::DspCard::CallTiming kQuick{200, 300, 50, 64};

// One step of a process's own virtual clock; every tenth step waits up to
// 1 ms for the other process to send something.
void tick(const std::function<void()>& poll_all, int fd, int* steps) {
    ntsim::clock_advance_ms(1);
    poll_all();
    if (++*steps % 10 == 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1);
    }
}

bool wait_for(const std::function<bool()>& condition, const std::function<void()>& step, Clock::time_point deadline) {
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        step();
    }
    return true;
}

// The child: answers the call, sends its rate code, echoes what it receives
// until the carrier goes. Its exit status names the step that failed.
int answerer(int fd) {
    auto link = sim::make_socket_link(fd);
    sim::DspCard card(kBaseB, 11);
    card.attach_line(link.get(), kQuick);
    Host b(kBaseB);
    int steps = 0;
    auto step = [&] { tick([&] { card.poll(); }, fd, &steps); };
    auto deadline = Clock::now() + std::chrono::seconds(20);

    if (!wait_for([&] { return b.ringing(); }, step, deadline)) return 2;
    b.off_hook();
    b.set_limits(kV34To31200);
    b.command(0x29, {0xFF, 1, 0x87, 0});
    b.command(0x0E, {0, 0});
    if (!wait_for([&] { return b.connected(); }, step, deadline)) return 3;

    std::vector<std::uint8_t> out{card.line_rate()};
    std::size_t sent = 0;
    while (b.carrier()) {
        if (Clock::now() > deadline || link->closed()) return 4;
        std::vector<std::uint8_t> got;
        b.take_received(&got);
        out.insert(out.end(), got.begin(), got.end());
        sent += b.transmit(out, sent);
        step();
    }
    return sent > 1 ? 0 : 5;
}

TEST(LineAcrossProcesses, CallEchoAndHangUp) {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(10000);
    int fds[2];
    ASSERT_TRUE(sim::make_line_sockets(fds));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::_exit(answerer(fds[1]));
    }
    ::close(fds[1]);

    sim::Exchange exchange;
    auto [card_end, exchange_end] = sim::make_line_pair();
    exchange.add_line("1001", std::move(exchange_end));
    exchange.add_line("1002", sim::make_socket_link(fds[0]));
    sim::DspCard card(kBaseA, 10);
    card.attach_line(card_end.get(), kQuick);
    Host a(kBaseA);
    int steps = 0;
    auto step = [&] {
        tick(
            [&] {
                exchange.poll();
                card.poll();
            },
            fds[0], &steps);
    };
    auto deadline = Clock::now() + std::chrono::seconds(20);

    a.off_hook();
    ASSERT_TRUE(wait_for([&] { return a.tone(); }, step, deadline));
    for (char d : std::string("1002")) {
        a.ram_write(23, 40);
        a.ram_write(24, 40);
        a.command(0x0A, {static_cast<std::uint8_t>(d - '0')});
        step();
        ASSERT_TRUE(wait_for([&] { return !a.digit_running(); }, step, deadline));
    }
    ASSERT_TRUE(wait_for([&] { return a.answer_tone(); }, step, deadline)) << "the child answers";
    a.set_limits(kV34Full);
    a.command(0x13);
    a.command(0x29, {0xFF, 1, 0x87, 0});
    a.command(0x0E, {1, 0});
    ASSERT_TRUE(wait_for([&] { return a.connected(); }, step, deadline));
    EXPECT_EQ(card.line_rate(), 17) << "the answerer allows 31200";

    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    std::vector<std::uint8_t> echo;
    std::size_t sent = 0;
    ASSERT_TRUE(wait_for(
        [&] { return echo.size() >= data.size() + 1; },
        [&] {
            sent += a.transmit(data, sent);
            a.take_received(&echo);
            step();
        },
        deadline));
    ASSERT_EQ(echo.size(), data.size() + 1);
    EXPECT_EQ(echo[0], card.line_rate()) << "both ends agree on the rate";
    EXPECT_EQ(std::vector<std::uint8_t>(echo.begin() + 1, echo.end()), data);

    a.on_hook();
    int status = -1;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, step, deadline));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw the carrier go after the echo";
}

// A far end slow to read fills the socket: what is sent meanwhile waits and
// arrives in order, the on-hook after the data, none of it dropped. (A lost
// on-hook left the exchange taking the line for off hook, and the next
// call to it answered BUSY without ringing.)
TEST(SocketLink, NothingIsLostWhileTheFarEndIsSlowToRead) {
    int fds[2];
    ASSERT_TRUE(sim::make_line_sockets(fds));
    auto near = sim::make_socket_link(fds[0]);
    auto far = sim::make_socket_link(fds[1]);
    sim::LineMessage data{sim::LineKind::data, 0, 0, 0, std::vector<std::uint8_t>(2 * 200, 0x55)};
    const int kData = 5000;  // far more than the socket holds
    for (int i = 0; i < kData; ++i) {
        data.c = static_cast<std::uint16_t>(i);
        near->send(data);
    }
    near->send(sim::LineMessage{sim::LineKind::hook, 0, 0, 0, {}});
    EXPECT_EQ(near->dropped(), 0u);
    int got_data = 0;
    bool got_hook = false;
    sim::LineMessage m;
    for (int rounds = 0; rounds < 100000 && !got_hook; ++rounds) {
        while (far->receive(&m)) {
            if (m.kind == sim::LineKind::data) {
                EXPECT_EQ(m.c, got_data) << "in order";
                ++got_data;
            } else {
                EXPECT_EQ(m.kind, sim::LineKind::hook);
                got_hook = true;
            }
        }
        near->receive(&m);  // the near end's poll sends what waits
    }
    EXPECT_EQ(got_data, kData);
    EXPECT_TRUE(got_hook);
    EXPECT_EQ(near->dropped(), 0u);
}

TEST(SocketLink, RefusesMalformedPacketsAndNoticesTheFarEndGoing) {
    int fds[2];
    ASSERT_TRUE(sim::make_line_sockets(fds));
    auto link = sim::make_socket_link(fds[0]);
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0x03, 1, 0, 0, 0},            // short
        {0x40, 0, 0, 0, 0, 0},         // unknown kind
        {0x03, 1, 0, 0, 0, 0, 7},      // payload on a kind without one
        {0x15, 0, 0, 0, 0, 0, 1, 2, 3},  // odd octet pairs
        std::vector<std::uint8_t>(6 + 2 * sim::kMaxLineOctets + 2, 0x15),  // too long
    };
    for (const auto& p : bad) ASSERT_EQ(::send(fds[1], p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    sim::LineMessage m{sim::LineKind::data, 0, 0, 0, {0x41, 0x03}};
    auto good = sim::encode(m);
    ASSERT_EQ(::send(fds[1], good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));

    sim::LineMessage got;
    ASSERT_TRUE(link->receive(&got));
    EXPECT_EQ(got.kind, sim::LineKind::data);
    EXPECT_EQ(got.data, m.data);
    EXPECT_EQ(link->refused(), bad.size());
    EXPECT_FALSE(link->receive(&got));
    EXPECT_FALSE(link->closed());
    ::close(fds[1]);
    EXPECT_FALSE(link->receive(&got));
    EXPECT_TRUE(link->closed());
}

// Messages the far end sent before it went all arrive, in order, across
// several batches of the socket's reads; the end comes after them, and a
// loop that found the socket empty finds what came since at its next look.
TEST(SocketLink, WhatWasSentBeforeTheFarEndWentArrivesFirst) {
    int fds[2];
    ASSERT_TRUE(sim::make_line_sockets(fds));
    auto near = sim::make_socket_link(fds[0]);
    auto far = sim::make_socket_link(fds[1]);
    sim::LineMessage m{sim::LineKind::data, 0, 0, 0, {0x41, 0x00}};
    sim::LineMessage got;
    for (std::uint16_t round = 0; round < 3; ++round) {
        m.c = round;
        far->send(m);
        ASSERT_TRUE(near->receive(&got));
        EXPECT_EQ(got.c, round);
        EXPECT_FALSE(near->receive(&got));
    }
    const std::uint16_t kCount = 21;  // more than one batch
    for (std::uint16_t i = 0; i < kCount; ++i) {
        m.c = static_cast<std::uint16_t>(100 + i);
        far->send(m);
    }
    far.reset();
    for (std::uint16_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(near->receive(&got)) << i;
        EXPECT_EQ(got.c, 100 + i);
        EXPECT_FALSE(near->closed());
    }
    EXPECT_FALSE(near->receive(&got));
    EXPECT_TRUE(near->closed());
    EXPECT_EQ(near->refused(), 0u);
}

}  // namespace
}  // namespace linetest
