#include "apps/tarnsim/rfc2217_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tarnsim::rfc2217 {

namespace {

constexpr std::size_t kChunk = 4096;
// Connections taken from the backlog per poll: a burst of them cannot hold
// the caller's loop.
constexpr int kAcceptsPerPoll = 8;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

Server::Server(ComPort& port, std::string signature, const Limits& limits)
    : port_(port), engine_(port, std::move(signature), limits.client_buffer, limits.port_buffer), limits_(limits) {}

Server::~Server() {
    disconnect();
    if (listen_ >= 0) ::close(listen_);
}

bool Server::listen(std::uint16_t tcp_port, std::string* error) {
    auto fail = [&](const char* what) {
        *error = std::string(what) + ": " + std::strerror(errno);
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
        return false;
    };
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return fail("socket");
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(tcp_port);
    if (::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    if (::listen(listen_, 4) != 0) return fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
    tcp_port_ = ntohs(addr.sin_port);
    return true;
}

void Server::add_poll_fds(std::vector<pollfd>& fds) const {
    if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
    if (client_ < 0) return;
    short events = 0;
    if (engine_.port_room() > 0) events |= POLLIN;
    if (!engine_.client_pending().empty() && !engine_.suspended()) events |= POLLOUT;
    fds.push_back({client_, events, 0});
}

void Server::poll(std::uint64_t now_ms) {
    accept_clients(now_ms);
    if (client_ < 0) return;
    from_client();
    if (client_ >= 0) to_port();
    if (client_ >= 0) from_port();
    if (client_ >= 0) to_client(now_ms);
}

void Server::modem_event(std::uint8_t lines, std::uint8_t deltas) {
    if (client_ >= 0) engine_.modem_event(lines, deltas);
}

void Server::line_event(std::uint8_t state) {
    if (client_ >= 0) engine_.line_event(state);
}

void Server::disconnect() {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    port_.close();
}

void Server::accept_clients(std::uint64_t now_ms) {
    if (listen_ < 0) return;
    for (int i = 0; i < kAcceptsPerPoll; ++i) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // none waiting (or the peer gave up already)
        if (client_ >= 0) {
            refuse(fd, kBusyClient);
        } else if (!port_.open()) {
            refuse(fd, kBusyPort);
        } else {
            client_ = fd;
            last_progress_ms_ = now_ms;
            engine_.start();
        }
    }
}

// Tells the client why and closes. What it sent is read first so that the
// close does not reset the connection before the message is read.
void Server::refuse(int fd, const char* message) {
    const std::string_view text(message);
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (refusal_log_) refusal_log_(text.substr(0, text.find_last_not_of("\r\n") + 1));
    ::shutdown(fd, SHUT_WR);
    std::array<char, 512> discard;
    for (int i = 0; i < 16 && ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

void Server::from_client() {
    const std::size_t room = std::min(engine_.port_room(), kChunk);
    if (room == 0) {
        // The COM port is behind: TCP holds the client back. A client that
        // reset the connection is dropped at once; one that closed it in
        // order stays until what it sent before has gone to the port.
        pollfd p{client_, 0, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) disconnect();
        return;
    }
    std::array<std::uint8_t, kChunk> buf;
    const ssize_t n = ::recv(client_, buf.data(), room, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && !would_block())) {
        disconnect();
        return;
    }
    if (n > 0) engine_.receive(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (engine_.overflowed()) disconnect();
}

void Server::to_port() {
    const auto pending = engine_.port_pending();
    if (pending.empty()) return;
    engine_.port_consumed(port_.write(pending.data(), pending.size()));
}

void Server::from_port() {
    const std::size_t room = std::min(engine_.data_room(), kChunk);
    if (room == 0) return;  // suspended, or the client is behind
    std::array<std::uint8_t, kChunk> buf;
    const std::size_t n = port_.read(buf.data(), room);
    if (n > 0) engine_.send_data(std::span<const std::uint8_t>(buf.data(), n));
}

void Server::to_client(std::uint64_t now_ms) {
    if (engine_.overflowed()) {
        disconnect();
        return;
    }
    const auto pending = engine_.client_pending();
    // A client that suspended the flow gets neither data nor commands until
    // it resumes; it is not stalled meanwhile.
    if (pending.empty() || engine_.suspended()) {
        last_progress_ms_ = now_ms;
        return;
    }
    const ssize_t n = ::send(client_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        engine_.client_consumed(static_cast<std::size_t>(n));
        last_progress_ms_ = now_ms;
    } else if (n < 0 && !would_block()) {
        disconnect();
        return;
    }
    if (!engine_.client_pending().empty() && now_ms - last_progress_ms_ >= limits_.stall_ms) disconnect();
}

}  // namespace tarnsim::rfc2217
