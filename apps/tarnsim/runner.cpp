#include "apps/tarnsim/runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/nt/ntke.h"

namespace tarnsim {

namespace {

// Bytes from the program held for the transmit holding register, and bytes
// for the program held for the terminal, before input or the receive buffer
// register is left waiting.
constexpr std::size_t kMaxPending = 4096;

}  // namespace

void Runner::follow_peer() {
    bool present = pty_.peer_present();
    if (present && !peer_) serial_.open();
    if (!present && peer_) {
        serial_.close();  // drops DTR
        out_.clear();
        serial_.take_received();
    }
    peer_ = present;
}

void Runner::read_input() {
    char buf[kMaxPending];
    std::size_t room = kMaxPending - std::min(kMaxPending, serial_.tx_pending());
    if (room == 0) return;
    ssize_t n = ::read(pty_.fd(), buf, room);
    if (n > 0) {
        serial_.write(std::string_view(buf, static_cast<std::size_t>(n)));
        serial_.isr();  // the write path hands the bytes over at once
        flush_output();
    } else if (n < 0 && errno == EIO) {
        follow_peer();
    }
}

void Runner::flush_output() {
    if (out_.size() < kMaxPending) out_ += serial_.take_received();
    if (out_.empty() || !peer_) return;
    ssize_t n = ::write(pty_.fd(), out_.data(), out_.size());
    if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
}

void Runner::serve(int timeout_ms) {
    follow_peer();
    pollfd fds[2];
    nfds_t n = 0;
    // The master reports a hang-up while nobody holds the terminal, so it is
    // only waited on while held; an opening is noticed at the next call.
    if (peer_) {
        short events = 0;
        if (serial_.tx_pending() < kMaxPending) events |= POLLIN;
        if (!out_.empty()) events |= POLLOUT;
        fds[n++] = pollfd{pty_.fd(), events, 0};
    }
    if (hardware_ != nullptr && hardware_->wait_fd() >= 0) fds[n++] = pollfd{hardware_->wait_fd(), POLLIN, 0};
    if (::poll(n == 0 ? nullptr : fds, n, timeout_ms) <= 0 || !peer_) return;
    const pollfd& p = fds[0];
    if (p.revents & POLLIN) read_input();
    if (p.revents & POLLOUT) flush_output();
    if (p.revents & POLLHUP) follow_peer();
}

void Runner::tick() {
    ntsim::run_due();
    if (after_due_) after_due_();
    flush_output();
}

bool Runner::run(const volatile std::sig_atomic_t& stop) {
    // The longest wait: the hardware is stepped at least this often, also
    // while the modem sleeps and no timer is set.
    constexpr std::uint64_t kMaxWaitMs = 10;
    while (!stop) {
        if (hardware_ != nullptr) {
            hardware_->step();
            if (hardware_->finished()) return false;
        }
        tick();
        const std::uint64_t ticks = ntsim::ticks_to_next_event();
        const std::uint64_t ms = ticks == UINT64_MAX ? kMaxWaitMs : std::min(kMaxWaitMs, (ticks + 9) / 10);
        serve(static_cast<int>(ms));
    }
    return true;
}

}  // namespace tarnsim
