// The RFC 2217 server on 127.0.0.1 with a fake COM port: a client connects,
// sets the port up, drops DTR, gets modem-state notifications with its mask;
// a second client is refused; clients that do not read are dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/tarnsim/rfc2217_server.h"
#include "tests/rfc2217/fake_port.h"
#include "tests/rfc2217/test_client.h"

namespace {

using namespace tarnsim::rfc2217;
using namespace rfc2217test;
using Events = std::vector<Event>;

// A plain TCP client on the loopback.
class Client {
public:
    // The receive buffer is set before connect, because TCP settles its window scaling in the
    // handshake. A small one makes the server's sends back up soon when the client does not read.
    explicit Client(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(); }
    void close() {
        // The descriptor is cleared after closing, so the destructor does nothing after an
        // explicit close and cannot hit a number that has since been reused.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(const Bytes& b) const { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    // Never blocks: client and server share one thread, so a send waiting for room would keep the
    // server from being polled. The result is dropped because a full buffer and a closed
    // connection are both expected here.
    void try_send(const Bytes& b) const { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }
    // What has arrived, without waiting; eof set when the server closed.
    Bytes receive(bool* eof = nullptr) const {
        Bytes out;
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
                continue;
            }
            // A recv of 0 is an orderly close; an error other than "nothing there yet", such as a
            // reset, counts as closed too. A call that merely runs out of data sets eof back to
            // false.
            if (eof) *eof = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            return out;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Server and client run on the test's own thread: the server works when a test polls it, and the
// time it sees is now, which stands still until a test adds to it. A test sets the fake port up,
// sends as a client, exchanges until the answer is there and compares. Stall times therefore pass
// without real waiting.
class Rfc2217Server : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system pick a free port; the tests read it back with tcp_port().
        ASSERT_TRUE(server.listen(0, &error)) << error;
    }
    // Polls the server until the client has received events matching done,
    // at most 200 rounds, each waiting for the server's descriptors or the
    // client's (loopback delivery may lag send by a moment).
    Events exchange(Client& c, const std::function<bool(const Events&)>& done) {
        // done sees the events gathered since the call began, not just the last round's. When it
        // never holds, what did arrive is returned after the last round, so the caller's
        // comparison fails and shows it instead of hanging.
        Events all;
        for (int i = 0; i < 200; ++i) {
            wait_for(c);
            server.poll(now);
            const Events e = parser.parse(c.receive());
            all.insert(all.end(), e.begin(), e.end());
            if (done(all)) break;
        }
        return all;
    }
    // Returns whatever came before the reply as well, so comparing with a one-event list also
    // proves that nothing else was sent.
    Events until_reply(Client& c, std::uint8_t command) {
        return exchange(c, [&](const Events& e) {
            for (const Event& x : e)
                if (x.kind == Event::sub && !x.bytes.empty() && x.bytes[0] == command) return true;
            return false;
        });
    }
    void poll_rounds(int rounds) {
        for (int i = 0; i < rounds; ++i) server.poll(now);
    }
    void wait_for(const Client& c) {
        // The 20 ms limit keeps a round short when nothing is due; whichever side becomes ready
        // first ends the wait.
        std::vector<pollfd> fds;
        server.add_poll_fds(fds);
        fds.push_back({c.fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
    }
    // Connects and agrees to everything; the opening notification taken.
    void open(Client& c) {
        ASSERT_TRUE(c.connected());
        const Events offer = exchange(c, [](const Events& e) { return e.size() >= 5; });
        ASSERT_EQ(offer.size(), 5u) << to_string(offer);
        c.send(agree_all());
        // Server commands are the client's codes plus 100, so 107 is the modem-state notification.
        // Its value is the fake port's initial lines, DSR and CTS, with no delta bits.
        const Events e = until_reply(c, 107);
        ASSERT_EQ(e, (Events{reply(107, {MODEM_DSR | MODEM_CTS})})) << to_string(e);
        // The loop waits on the listening socket and the client.
        std::vector<pollfd> fds;
        server.add_poll_fds(fds);
        ASSERT_EQ(fds.size(), 2u);
        // No POLLOUT once the replies are out: a socket with room is writable at once, and the
        // loop would spin.
        EXPECT_EQ(fds[1].events, POLLIN);
    }

    FakePort port;
    // The tests rely on two of these limits: 8192 bytes at most pending for the client, and a
    // stall time of 1000 in the units of now. The port is declared first, so it outlives the
    // server that uses it.
    Server server{port, "tarnsim COM1", Server::Limits{8192, 512, 1000}};
    Parser parser;
    std::uint64_t now = 0;
};

TEST_F(Rfc2217Server, ClientSetsThePortUpDropsDtrAndHearsTheModemLines) {
    Client c(server.tcp_port());
    open(c);
    EXPECT_TRUE(port.is_open);
    EXPECT_TRUE(port.dtr);

    // The rate travels as four bytes, high byte first: 0x4B00 is 19200.
    c.send(com(SET_BAUDRATE, {0, 0, 0x4B, 0}));
    EXPECT_EQ(until_reply(c, 101), (Events{reply(101, {0, 0, 0x4B, 0})}));
    EXPECT_EQ(port.current.baud_rate, 19200u);

    c.send(com(SET_MODEMSTATE_MASK, {MODEM_CD | MODEM_DELTA_CD}));
    EXPECT_EQ(until_reply(c, 111), (Events{reply(111, {0x88})}));
    // Carrier rises from the initial DSR and CTS: CD (0x80) plus its delta (0x08) gives 0x88. The
    // mask keeps DSR and CTS out of the value.
    server.modem_event(MODEM_CD | MODEM_DSR | MODEM_CTS);
    EXPECT_EQ(until_reply(c, 107), (Events{reply(107, {0x88})}));

    c.send(com(SET_CONTROL, {CONTROL_DTR_OFF}));
    EXPECT_EQ(until_reply(c, 105), (Events{reply(105, {CONTROL_DTR_OFF})}));
    EXPECT_FALSE(port.dtr);
    // CTS falls here too, but the mask hides it; with CD now off, its delta bit is all that
    // remains.
    server.modem_event(MODEM_DSR);  // the modem hung up
    EXPECT_EQ(until_reply(c, 107), (Events{reply(107, {MODEM_DELTA_CD})}));
}

TEST_F(Rfc2217Server, DataCrossesBothWaysWithIacDoubled) {
    Client c(server.tcp_port());
    open(c);
    port.echo = true;
    // Five bytes on the wire are four of data. The port must get a single 0xFF, and its echo is
    // doubled again by the server and undone by the parser.
    c.send(bytes("AT") + Bytes{IAC, IAC} + bytes("\r"));
    const Events e = exchange(c, [](const Events& x) { return !x.empty() && x.back().bytes.size() >= 4; });
    EXPECT_EQ(e, (Events{data(bytes("AT") + Bytes{0xFF} + bytes("\r"))})) << to_string(e);
    EXPECT_EQ(port.written, bytes("AT") + Bytes{0xFF} + bytes("\r"));
}

TEST_F(Rfc2217Server, SecondClientIsRefusedWithAMessageAndTheFirstGoesOn) {
    Client first(server.tcp_port());
    open(first);
    Client second(server.tcp_port());
    // The system completes the connection from the listen queue, so connecting succeeds even for a
    // client the server is about to refuse.
    ASSERT_TRUE(second.connected());
    std::string text;
    bool eof = false;
    for (int i = 0; i < 200 && !eof; ++i) {
        wait_for(second);
        server.poll(now);
        const Bytes b = second.receive(&eof);
        text.append(b.begin(), b.end());
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(text, kBusyClient);
    // The refusal must come without another attempt on the port, which the first client still
    // holds.
    EXPECT_EQ(port.opens, 1);

    first.send(com(SET_DATASIZE, {7}));
    EXPECT_EQ(until_reply(first, 102), (Events{reply(102, {7})}));
}

TEST_F(Rfc2217Server, ClientLeavingClosesThePortAndTheNextOneIsServed) {
    {
        Client c(server.tcp_port());
        open(c);
        // RTS is left off on purpose: the fake port raises it in open(), so finding it on later
        // proves a new open.
        c.send(com(SET_CONTROL, {CONTROL_RTS_OFF}));
        until_reply(c, 105);
    }
    for (int i = 0; i < 200 && server.connected(); ++i) {
        std::vector<pollfd> fds;
        server.add_poll_fds(fds);
        ::poll(fds.data(), fds.size(), 20);
        server.poll(now);
    }
    EXPECT_FALSE(server.connected());
    EXPECT_FALSE(port.is_open);
    EXPECT_EQ(port.closes, 1);

    Client next(server.tcp_port());
    open(next);
    EXPECT_EQ(port.opens, 2);
    EXPECT_TRUE(port.rts) << "the port opened afresh";
}

TEST_F(Rfc2217Server, PortInUseIsRefusedWithAMessage) {
    port.busy = true;
    Client c(server.tcp_port());
    std::string text;
    bool eof = false;
    for (int i = 0; i < 200 && !eof; ++i) {
        wait_for(c);
        server.poll(now);
        const Bytes b = c.receive(&eof);
        text.append(b.begin(), b.end());
    }
    EXPECT_TRUE(eof);
    // The whole stream is compared, so the message has to come alone, with no Telnet offers before
    // it.
    EXPECT_EQ(text, kBusyPort);
    EXPECT_FALSE(server.connected());
}

TEST_F(Rfc2217Server, ClientThatNeverReadsIsDroppedAfterTheStallTime) {
    Client c(server.tcp_port(), 4096);
    open(c);
    port.endless = true;
    // The socket buffers fill, then the server's bounded buffer; the data
    // from the port stops; after the stall time the client is dropped.
    int rounds = 0;
    for (; rounds < 20000 && server.connected(); ++rounds) {
        server.poll(now);
        // At 10 a round, the stall time of 1000 is about 100 rounds without progress.
        now += 10;
    }
    EXPECT_FALSE(server.connected()) << "after " << rounds << " rounds";
    EXPECT_FALSE(port.is_open);
    EXPECT_LE(server.engine().client_pending().size(), 8192u);
}

TEST_F(Rfc2217Server, ClientThatFloodsCommandsWithoutReadingIsDropped) {
    Client c(server.tcp_port(), 4096);
    open(c);
    Bytes burst;
    // A rate of 0 asks for the current one, so each 10-byte command draws a reply while the port's
    // settings stay as they are. The burst is 4000 bytes.
    for (int i = 0; i < 400; ++i) burst = burst + com(SET_BAUDRATE, {0, 0, 0, 0});
    // The client writes, never reading; the replies fill its socket, then
    // the server's bounded buffer.
    for (int i = 0; i < 20000 && server.connected(); ++i) {
        c.try_send(burst);
        // now does not move in this test, so it is the full buffer and not the stall time that
        // ends the connection.
        server.poll(now);
    }
    EXPECT_FALSE(server.connected());
    EXPECT_FALSE(port.is_open);
}

TEST_F(Rfc2217Server, SuspendedClientGetsNothingUntilItResumesAndIsNotDroppedMeanwhile) {
    Client c(server.tcp_port());
    open(c);
    port.echo = true;
    // The suspend goes ahead of the data in one send, so the echo of AT already falls under it.
    c.send(com(FLOWCONTROL_SUSPEND) + bytes("AT\r"));
    poll_rounds(5);
    server.modem_event(MODEM_CD | MODEM_DSR | MODEM_CTS);
    for (int i = 0; i < 10; ++i) {
        now += 1000;  // well past the stall time
        wait_for(c);
        server.poll(now);
    }
    EXPECT_EQ(parser.parse(c.receive()), Events{});
    EXPECT_TRUE(server.connected());
    EXPECT_EQ(port.written, bytes("AT\r")) << "data from the client still reaches the port";
    c.send(com(FLOWCONTROL_RESUME));
    const Events e = exchange(c, [](const Events& x) { return x.size() >= 2; });
    // On resuming, the held notification comes before the held data. No mask was set, so the value
    // carries the lines in full plus the CD delta.
    EXPECT_EQ(e, (Events{reply(107, {MODEM_CD | MODEM_DSR | MODEM_CTS | MODEM_DELTA_CD}), data(bytes("AT\r"))}))
        << to_string(e);
}

TEST_F(Rfc2217Server, ClientClosingWhileThePortIsBehindHasItsLastBytesDeliveredFirst) {
    {
        Client c(server.tcp_port());
        open(c);
        port.write_limit = 0;
        c.send(Bytes(2000, 'x'));
        poll_rounds(5);
        // No room left towards the port means the server has stopped taking bytes, and the rest of
        // the 2000 still waits in the sockets when the client closes.
        ASSERT_EQ(server.engine().port_room(), 0u);
    }
    poll_rounds(20);
    EXPECT_TRUE(server.connected()) << "bytes the client wrote before it closed are still due";
    port.write_limit = SIZE_MAX;
    for (int i = 0; i < 200 && server.connected(); ++i) {
        std::vector<pollfd> fds;
        server.add_poll_fds(fds);
        ::poll(fds.data(), fds.size(), 20);
        server.poll(now);
    }
    EXPECT_FALSE(server.connected());
    EXPECT_EQ(port.written.size(), 2000u);
}

TEST_F(Rfc2217Server, ClientResettingWhileThePortTakesNothingIsDroppedAtOnce) {
    {
        Client c(server.tcp_port());
        open(c);
        port.write_limit = 0;
        c.send(Bytes(2000, 'x'));
        poll_rounds(5);
        ASSERT_EQ(server.engine().port_room(), 0u);
        // Linger on with a time of 0 makes close send a reset instead of an orderly end.
        const linger reset{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // The port still takes nothing and now stands still, so neither a drained buffer nor the stall
    // time can explain the drop.
    for (int i = 0; i < 200 && server.connected(); ++i) {
        std::vector<pollfd> fds;
        server.add_poll_fds(fds);
        ::poll(fds.data(), fds.size(), 20);
        server.poll(now);
    }
    EXPECT_FALSE(server.connected());
    EXPECT_FALSE(port.is_open);
}

TEST_F(Rfc2217Server, PortThatTakesNothingHoldsTheClientBackWithoutDroppingIt) {
    Client c(server.tcp_port());
    open(c);
    port.write_limit = 0;
    c.send(Bytes(2000, 'x'));
    poll_rounds(20);
    EXPECT_TRUE(server.connected());
    EXPECT_EQ(server.engine().port_room(), 0u);
    port.write_limit = SIZE_MAX;
    poll_rounds(20);
    // All 2000 arrive: bytes held back while the port was stuck are delayed, not lost.
    EXPECT_EQ(port.written.size(), 2000u);
}

}  // namespace
