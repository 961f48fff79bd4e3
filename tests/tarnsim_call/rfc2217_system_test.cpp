// Both modems of the real tarnsim program served over RFC 2217, on the real
// clock, spoken to by a client written from the RFC as a program with a
// remote serial port uses it: the settings reach the COM port, the call's
// ring arrives as an RI notification and its carrier as a CD notification,
// dropping DTR ends the call (NO CARRIER on the far side, CD down), break
// and purge are answered, a second client is refused, and so is a client
// while a program holds the port's terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "apps/tarnsim/rfc2217_server.h"
#include "tests/rfc2217/child_process.h"
#include "tests/rfc2217/test_client.h"
#include "tests/tarnsim/program.h"

namespace {

using namespace tarnsim::rfc2217;
using rfc2217test::Bytes;
using rfc2217test::operator+;
using rfc2217test::Event;
using rfc2217test::free_port;
using tarnsimtest::Clock;
using std::chrono::seconds;

class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    bool type(const std::string& text) {
        Bytes b;
        for (char c : text) {
            b.push_back(static_cast<std::uint8_t>(c));
            if (static_cast<std::uint8_t>(c) == IAC) b.push_back(IAC);
        }
        return send(b);
    }
    // Reads until pred holds for what came (data text, events), or the
    // deadline; false at the deadline or when the server closed.
    bool until(const std::function<bool()>& pred, Clock::time_point deadline) {
        while (!pred()) {
            if (Clock::now() >= deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return pred();
            for (const Event& e : parser_.parse(Bytes(buf, buf + n))) {
                if (e.kind == Event::data) text_.append(e.bytes.begin(), e.bytes.end());
                else events_.push_back(e);
            }
        }
        return true;
    }
    bool text_has(const std::string& t, std::size_t from = 0) const { return text_.find(t, from) != std::string::npos; }
    // A reply or notification of the command with the value, after index from.
    bool got(std::uint8_t command, const Bytes& value, std::size_t from = 0) const {
        const Event wanted = rfc2217test::reply(command + SERVER_OFFSET, value);
        for (std::size_t i = from; i < events_.size(); ++i)
            if (events_[i] == wanted) return true;
        return false;
    }
    // A modem-state notification after index from whose bits under mask
    // equal value.
    bool modem_state(std::uint8_t mask, std::uint8_t value, std::size_t from = 0) const {
        for (std::size_t i = from; i < events_.size(); ++i) {
            const Event& e = events_[i];
            if (e.kind == Event::sub && e.code == OPT_COM_PORT && e.bytes.size() == 2 &&
                e.bytes[0] == NOTIFY_MODEMSTATE + SERVER_OFFSET && (e.bytes[1] & mask) == value)
                return true;
        }
        return false;
    }
    std::size_t mark() const { return events_.size(); }
    const std::string& text() const { return text_; }
    std::string events() const { return rfc2217test::to_string(events_); }

private:
    int fd_ = -1;
    rfc2217test::Parser parser_;
    std::string text_;
    std::vector<Event> events_;
};

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

TEST(TarnsimRfc2217, ACallDrivenThroughTheModemLines) {
    const int port1 = free_port();
    const int port2 = free_port();
    ASSERT_GT(port1, 0);
    ASSERT_GT(port2, 0);
    tarnsimtest::Program program;
    ASSERT_TRUE(program.start({}, {"--rfc2217", std::to_string(port1), "--rfc2217-2", std::to_string(port2)}));
    auto deadline = Clock::now() + seconds(10);
    ASSERT_TRUE(program.read_paths(deadline));
    program.read_log("on 127.0.0.1:" + std::to_string(port2), deadline);

    // While a program holds the terminal, the port is its: a client is
    // refused; when it closes the terminal, the port is free again.
    {
        const int fd = ::open(program.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ::usleep(100000);  // the runner notices the opening at its next pass
        Client c(port1);
        ASSERT_TRUE(c.ok());
        EXPECT_TRUE(c.until([&] { return c.text_has(kBusyPort); }, deadline)) << c.text();
        // tarnsim's log says why too.
        const std::string refused =
            "refused an RFC 2217 client with \"Port busy: the COM port is open by another program.\"";
        EXPECT_NE(program.read_log(refused, deadline).find(refused), std::string::npos);
        ::close(fd);
        ::usleep(100000);
    }

    Client a(port1);
    Client b(port2);
    ASSERT_TRUE(a.ok() && b.ok());
    for (Client* c : {&a, &b}) ASSERT_TRUE(c->send(rfc2217test::agree_all() + rfc2217test::com(SET_MODEMSTATE_MASK, {0xFF})));

    // The settings reach the COM port and come back as it holds them.
    using rfc2217test::com;
    ASSERT_TRUE(a.send(com(SET_BAUDRATE, be32(19200)) + com(SET_DATASIZE, {7}) + com(SET_PARITY, {3}) +
                       com(SET_CONTROL, {CONTROL_FLOW_HARDWARE})));
    EXPECT_TRUE(a.until([&] { return a.got(SET_CONTROL, {CONTROL_FLOW_HARDWARE}); }, deadline)) << a.events();
    EXPECT_TRUE(a.got(SET_BAUDRATE, be32(19200))) << a.events();
    EXPECT_TRUE(a.got(SET_DATASIZE, {7})) << a.events();
    EXPECT_TRUE(a.got(SET_PARITY, {3})) << a.events();
    ASSERT_TRUE(a.send(com(SET_DATASIZE, {8}) + com(SET_PARITY, {1}) + com(SET_CONTROL, {CONTROL_FLOW_NONE})));
    EXPECT_TRUE(a.until([&] { return a.got(SET_CONTROL, {CONTROL_FLOW_NONE}); }, deadline)) << a.events();

    // A second client of the same port is refused with a message.
    {
        Client c(port1);
        ASSERT_TRUE(c.ok());
        EXPECT_TRUE(c.until([&] { return c.text_has("Port busy"); }, deadline)) << c.text();
    }

    ASSERT_TRUE(a.type("AT\r"));
    EXPECT_TRUE(a.until([&] { return a.text_has("OK\r\n"); }, deadline)) << a.text();
    // A program on the terminal while the client has the port: what it
    // types is dropped, as a serial port's write fails then, and tarnsim's
    // log says so.
    {
        const int fd = ::open(program.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "ATI3\r", 5), 5);
        const std::string dropped = "line 1001 (COM3) cannot take what " + program.path() +
                                    " writes (an RFC 2217 client has the port): it is dropped";
        EXPECT_NE(program.read_log(dropped, deadline).find(dropped), std::string::npos);
        ::close(fd);
    }
    // Break and purge are answered.
    ASSERT_TRUE(a.send(com(SET_CONTROL, {CONTROL_BREAK_ON}) + com(SET_CONTROL, {CONTROL_BREAK_OFF}) +
                       com(PURGE_DATA, {PURGE_BOTH})));
    EXPECT_TRUE(a.until([&] { return a.got(PURGE_DATA, {PURGE_BOTH}); }, deadline)) << a.events();
    EXPECT_TRUE(a.got(SET_CONTROL, {CONTROL_BREAK_ON})) << a.events();
    EXPECT_TRUE(a.got(SET_CONTROL, {CONTROL_BREAK_OFF})) << a.events();

    // The call: RING on the called port with an RI notification, CONNECT
    // on the calling one with CD up.
    deadline = Clock::now() + seconds(60);
    const std::size_t b_mark = b.mark();
    ASSERT_TRUE(a.type("ATDT1002\r"));
    EXPECT_TRUE(b.until([&] { return b.text_has("RING"); }, deadline)) << b.text();
    EXPECT_TRUE(b.until([&] { return b.modem_state(MODEM_RI_TRAILING_EDGE, MODEM_RI_TRAILING_EDGE, b_mark); },
                        deadline))
        << b.events();
    EXPECT_TRUE(b.modem_state(MODEM_RI, MODEM_RI, b_mark)) << b.events();
    // The trailing edge only as RI goes off: one per ring, so a client
    // counting rings by it counts this one once.
    EXPECT_FALSE(b.modem_state(MODEM_RI | MODEM_RI_TRAILING_EDGE, MODEM_RI | MODEM_RI_TRAILING_EDGE, b_mark))
        << b.events();
    const std::size_t a_mark = a.mark();
    ASSERT_TRUE(b.type("ATA\r"));
    EXPECT_TRUE(a.until([&] { return a.text_has("CONNECT"); }, deadline)) << a.text();
    EXPECT_TRUE(a.until([&] { return a.modem_state(MODEM_CD | MODEM_DELTA_CD, MODEM_CD | MODEM_DELTA_CD, a_mark); },
                        deadline))
        << a.events();
    EXPECT_TRUE(b.until([&] { return b.text_has("CONNECT"); }, deadline)) << b.text();

    // Dropping DTR ends the call: NO CARRIER on the far side, CD down here.
    const std::size_t drop_mark = a.mark();
    const std::size_t b_text = b.text().size();
    ASSERT_TRUE(a.send(com(SET_CONTROL, {CONTROL_DTR_OFF})));
    EXPECT_TRUE(b.until([&] { return b.text_has("NO CARRIER", b_text); }, deadline)) << b.text();
    EXPECT_TRUE(a.until([&] { return a.modem_state(MODEM_CD | MODEM_DELTA_CD, MODEM_DELTA_CD, drop_mark); }, deadline))
        << a.events();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0);
}

}  // namespace
