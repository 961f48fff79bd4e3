#include "apps/tarnsim/runner.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/nt/ntke.h"

namespace tarnsim {

namespace {

// Bytes for the program held for the terminal before the port is left
// unread.
constexpr std::size_t kMaxPending = 4096;
// The terminal's settings are looked at every this many passes.
constexpr int kSettingsEvery = 5;
// After a program closed the terminal, the port stays open until the bytes
// it wrote last have left the driver and this many ticks (2 ms each) have
// passed quietly (the modem takes a command line at its own tick), but no
// longer than kCloseLimit ticks.
constexpr int kCloseQuiet = 25;
constexpr int kCloseLimit = 500;

}  // namespace

void Runner::follow_peer() {
    const bool present = pty_.peer_present();
    const bool client = client_has_port();
    if (present && closing_) closing_ = false;  // opened again before the port closed: it stays open
    if (present && !owns_ && !client && (!peer_ || client_had_port_)) {
        termios t{};
        LineSettings s;
        if (::tcgetattr(pty_.fd(), &t) == 0) s = settings_from(t);
        owns_ = com_.open(s);
    }
    if (!present && peer_) {
        out_.clear();
        // What a program wrote while it never had the port is not the next
        // program's.
        if (!owns_) input_.clear();
        if (owns_) {
            // The last bytes written before the close may still be in the
            // terminal: they go out before the port closes.
            closing_ = true;
            closing_ticks_ = quiet_ticks_ = 0;
        }
    }
    peer_ = present;
    client_had_port_ = client;
}

void Runner::finish_closing() {
    if (!closing_) return;
    const bool took = move_input();
    com_.pump();
    DWORD errors = 0;
    COMSTAT stat{};
    const bool sent = !took && com_.unsent() == 0 &&
                      (!ClearCommError(com_.handle(), &errors, &stat) || stat.cbOutQue == 0);
    quiet_ticks_ = sent ? quiet_ticks_ + 1 : 0;
    if (quiet_ticks_ < kCloseQuiet && ++closing_ticks_ < kCloseLimit) return;
    com_.close();  // drops DTR: the modem hangs up
    owns_ = closing_ = false;
}

void Runner::follow_carrier() {
    if (!owns_ || closing_ || !com_.carrier_lost()) return;
    termios t{};
    if (::tcgetattr(pty_.fd(), &t) != 0 || (t.c_cflag & CLOCAL) != 0) return;
    const std::string old_path = pty_.path();
    std::string error;
    if (!pty_.renew(&error)) {
        std::fprintf(stderr, "tarnsim: %s lost the carrier; %s not hung up: %s\n", com_.port().c_str(),
                     old_path.c_str(), error.c_str());
        return;
    }
    std::fprintf(stderr, "tarnsim: %s lost the carrier: %s hung up; the terminal is now %s\n", com_.port().c_str(),
                 old_path.c_str(), pty_.path().c_str());
    // What either side held for the other goes with the terminal; the
    // reader lets go of the old master and reads the new one.
    input_.clear();
    out_.clear();
    com_.close();  // drops DTR, as the program's close would
    owns_ = peer_ = false;
}

void Runner::serve_rfc2217() {
    if (rfc_server_ == nullptr) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    rfc_server_->poll(static_cast<std::uint64_t>(now.count()));
    rfc_port_->pump(*rfc_server_);
}

bool Runner::move_input() {
    bool took = false;
    for (std::size_t room; (room = com_.room()) > 0;) {
        const std::string in = input_.take(room);
        if (in.empty()) break;
        com_.write(in);
        took = true;
    }
    return took;
}

void Runner::read_input() {
    if (!owns_ || closing_) return;
    if (!move_input()) return;
    com_.pump();
    flush_output();
}

void Runner::flush_output() {
    if (!owns_ || closing_) return;
    if (out_.size() < kMaxPending) out_ += com_.read(kMaxPending - out_.size());
    if (out_.empty() || !peer_) return;
    const ssize_t n = ::write(pty_.fd(), out_.data(), out_.size());
    if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
}

void Runner::serve(int timeout_ms) {
    follow_peer();
    if (owns_ && --settings_countdown_ <= 0) {
        settings_countdown_ = kSettingsEvery;
        termios t{};
        if (::tcgetattr(pty_.fd(), &t) == 0) com_.apply(settings_from(t));
    }
    std::vector<pollfd> fds;
    // The master reports a hang-up while nobody holds the terminal, so it is
    // only waited on while held; an opening is noticed at the next call.
    if (peer_) {
        short events = 0;
        if (owns_ && !out_.empty()) events |= POLLOUT;
        fds.push_back(pollfd{pty_.fd(), events, 0});
    }
    if (hardware_ != nullptr && hardware_->wait_fd() >= 0) fds.push_back(pollfd{hardware_->wait_fd(), POLLIN, 0});
    if (rfc_server_ != nullptr) rfc_server_->add_poll_fds(fds);
    const int ready = ::poll(fds.empty() ? nullptr : fds.data(), fds.size(), timeout_ms);
    serve_rfc2217();
    read_input();
    if (ready <= 0 || !peer_) return;
    const pollfd& p = fds[0];
    if (p.revents & POLLOUT) flush_output();
    if (p.revents & POLLHUP) follow_peer();
}

void Runner::tick() {
    ntsim::run_due();
    if (after_due_) after_due_();
    follow_carrier();
    finish_closing();
    read_input();
    if (owns_) com_.pump();
    flush_output();
    serve_rfc2217();
}

bool Runner::run(const volatile std::sig_atomic_t& stop) {
    using clock = std::chrono::steady_clock;
    constexpr auto kPeriod = std::chrono::milliseconds(2);
    auto next = clock::now();
    while (!stop) {
        if (hardware_ != nullptr) {
            hardware_->step();
            if (hardware_->finished()) return false;
        }
        const auto now = clock::now();
        if (now >= next) {
            tick();
            next = now + kPeriod;
            continue;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        serve(static_cast<int>(wait.count()));
    }
    return true;
}

}  // namespace tarnsim
