#include "apps/tarnsim/runner.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/nt/ntke.h"
#include "sim/clock.h"

namespace tarnsim {

namespace {

// Bytes for the program held for the terminal before the port is left
// unread.
constexpr std::size_t kMaxPending = 4096;
// The pace of the loop while the port is closing.
constexpr int kPassMs = 2;
// While a client has bytes waiting, the loop comes round at least this often
// to see whether it stalled.
constexpr int kClientCheckMs = 100;
// The terminal's settings are looked at in the loop's turns, at most every
// kSettingsEveryMs, before the bytes a program wrote go to the port, and at
// least every kSettingsIdleMs while a program holds the port: a
// pseudo-terminal does not tell its master of a change. While the modem
// works (its timer runs: a call, a ring, the seconds after a command) the
// loop turns at every modem tick, so a change, a hang-up by B0 among them,
// is seen within kSettingsEveryMs; once the modem sleeps, the loop wakes for
// them only every kSettingsIdleMs.
constexpr std::uint64_t kSettingsEveryMs = 20;
constexpr std::uint64_t kSettingsIdleMs = 5000;
// Why bytes for a port that was lost are dropped.
constexpr const char* kNoAnswer = "the port does not answer; it is opened again when it does";
// After a program closed the terminal, the port stays open until the bytes
// it wrote last have left the terminal and the runner (the driver's close
// waits until the modem has them), but no longer than kCloseLimit (machine
// time).
constexpr std::uint64_t kCloseLimit = 1000 * sim::kTicksPerMs;
// After the port closed for a program, the next program gets it only once
// DTR has been low this long (machine time), as a serial port holds DTR low
// after a close: the modem sees the drop in its tick and hangs up (a call,
// a dial) before the next program's bytes arrive.
constexpr std::uint64_t kDtrLow = 50 * sim::kTicksPerMs;

}  // namespace

void Runner::take_port() {
    termios t{};
    LineSettings s;
    if (::tcgetattr(pty_.fd(), &t) == 0) s = settings_from(t);
    // The program has the port from now on; one that does not open is
    // opened again by the bridge until it does.
    com_.open(s);
    owns_ = true;
    settings_at_ms_ = now_ms();
    dropping_.clear();
}

void Runner::follow_peer() {
    // The openings and closings up to now, in order: a close followed at
    // once by an open is a close and an open here too.
    input_.sync();
    for (;;) {
        if (peer_) {
            if (input_.sessions_ended() < session_) {
                // A program that opened the terminal while a client had the
                // port gets it when the client goes.
                if (!owns_ && !client_has_port()) take_port();
                return;
            }
            // The last program closed the terminal.
            if (owns_) {
                if (!closing_) {
                    closing_ = true;
                    closing_since_ = sim::clock_ticks();
                    out_.clear();
                }
                if (!finish_closing()) return;
            } else {
                // What a program wrote while it never had the port is not
                // the next program's.
                input_.clear();
            }
            if (input_.mark() != TerminalReader::Mark::closed) return;
            input_.pass_mark();
            peer_ = false;
            out_.clear();
            // What the modem sent it that it did not read is not the next
            // program's either.
            if (wrote_) input_.flush_terminal_input();
            wrote_ = false;
            continue;
        }
        const TerminalReader::Mark mark = input_.mark();
        if (mark == TerminalReader::Mark::none) return;
        if (mark == TerminalReader::Mark::opened && sim::clock_ticks() - closed_at_ < kDtrLow) return;
        const std::uint64_t session = input_.pass_mark();
        if (mark != TerminalReader::Mark::opened) continue;
        session_ = session;
        peer_ = true;
        if (!client_has_port()) take_port();
    }
}

bool Runner::finish_closing() {
    // What the program wrote goes out before the port closes, as a serial
    // port's close drains its output.
    const bool took = move_input();
    com_.pump();
    DWORD errors = 0;
    COMSTAT stat{};
    const bool sent = !took && input_.mark() == TerminalReader::Mark::closed && com_.unsent() == 0 &&
                      (!ClearCommError(com_.handle(), &errors, &stat) || stat.cbOutQue == 0);
    if (!sent && sim::clock_ticks() - closing_since_ < kCloseLimit) return false;
    // What did not go in time is dropped.
    input_.clear();
    com_.close();  // drops DTR: the modem hangs up
    closed_at_ = sim::clock_ticks();
    owns_ = closing_ = false;
    return true;
}

void Runner::follow_carrier() {
    if (!owns_ || closing_ || !com_.carrier_lost()) return;
    termios t{};
    if (::tcgetattr(pty_.fd(), &t) != 0 || (t.c_cflag & CLOCAL) != 0) return;
    const std::string old_path = pty_.path();
    std::string error;
    if (!pty_.renew(&error)) {
        std::fprintf(stderr, "tarnsim: %s lost the carrier; %s not hung up: %s\n", name().c_str(), old_path.c_str(),
                     error.c_str());
        return;
    }
    std::fprintf(stderr, "tarnsim: %s lost the carrier: %s hung up; the terminal is now %s\n", name().c_str(),
                 old_path.c_str(), pty_.path().c_str());
    // What either side held for the other goes with the terminal; the
    // reader lets go of the old master and reads the new one.
    input_.renewed();
    out_.clear();
    com_.close();  // drops DTR, as the program's close would
    owns_ = peer_ = wrote_ = false;
}

void Runner::serve_rfc2217() {
    if (rfc_server_ == nullptr) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    rfc_server_->poll(static_cast<std::uint64_t>(now.count()));
    rfc_port_->pump(*rfc_server_);
    if (rfc_port_->take_dropped() > 0) report_dropped("the RFC 2217 client", kNoAnswer);
}

bool Runner::move_input() {
    bool took = false;
    for (std::size_t room; (room = com_.room()) > 0;) {
        const std::string in = input_.take(room);
        if (in.empty()) break;
        com_.write(in);
        took = true;
    }
    if (took) dropping_.clear();
    return took;
}

std::string Runner::port_unavailable() const {
    if (client_has_port()) return "an RFC 2217 client has the port";
    if (!owns_) return {};
    if (!com_.is_open()) return kNoAnswer;
    if (asleep_) return "the system is in standby";
    return {};
}

void Runner::follow_power() {
    const bool asleep = hardware_ != nullptr && hardware_->asleep();
    if (asleep == asleep_) return;
    asleep_ = asleep;
    if (!owns_) return;
    if (asleep) com_.suspending();
    else com_.resumed();
}

void Runner::report_dropped(const std::string& who, const std::string& why) {
    // Once for each writer and reason, and again for each time the port
    // was lost.
    const std::string key = who + why + std::to_string(com_.reopened());
    if (key == dropping_) return;
    dropping_ = key;
    std::fprintf(stderr, "tarnsim: %s cannot take what %s writes (%s): it is dropped\n", name().c_str(), who.c_str(),
                 why.c_str());
}

void Runner::read_input() {
    if (com_.take_dropped() > 0) report_dropped(client_has_port() ? "the RFC 2217 client" : pty_.path(), kNoAnswer);
    if (const std::size_t n = input_.take_dropped(); n > 0)
        std::fprintf(stderr, "tarnsim: %s: %zu bytes a program wrote before it closed %s are dropped\n",
                     name().c_str(), n, pty_.path().c_str());
    if (const std::size_t n = input_.take_mixed(); n > 0)
        std::fprintf(stderr,
                     "tarnsim: %s: %s was opened and written to as it was closed: the %zu bytes before the "
                     "close that were not read yet go to the port after it\n",
                     name().c_str(), pty_.path().c_str(), n);
    if (!peer_ || closing_) return;
    // What the program writes while the port cannot take it is dropped, as
    // a serial port's write fails then.
    if (const std::string why = port_unavailable(); !why.empty()) {
        if (input_.size() == 0) return;
        input_.take(TerminalReader::kCapacity);
        report_dropped(pty_.path(), why);
        return;
    }
    if (!owns_ || input_.size() == 0) return;
    // The settings the program made before it wrote apply to what it wrote.
    follow_settings(true);
    if (!move_input()) return;
    com_.pump();
    flush_output();
}

void Runner::follow_settings(bool now) {
    if (!owns_) return;
    const std::uint64_t ms = now_ms();
    if (!now && ms - settings_at_ms_ < kSettingsEveryMs) return;
    settings_at_ms_ = ms;
    termios t{};
    if (::tcgetattr(pty_.fd(), &t) == 0) com_.apply(settings_from(t));
}

std::uint64_t Runner::now_ms() { return sim::clock_ticks() / sim::kTicksPerMs; }

void Runner::flush_output() {
    if (!owns_ || closing_) return;
    if (out_.size() < kMaxPending) out_ += com_.read(kMaxPending - out_.size());
    if (out_.empty() || !peer_) return;
    // Only while the program is there: what comes after it closed the
    // terminal is dropped, as a closed serial port drops it.
    input_.sync();
    if (input_.sessions_ended() >= session_) {
        out_.clear();
        return;
    }
    const ssize_t n = ::write(pty_.fd(), out_.data(), out_.size());
    if (n > 0) {
        out_.erase(0, static_cast<std::size_t>(n));
        wrote_ = true;
    }
}

void Runner::serve(int timeout_ms) {
    follow_peer();
    follow_settings(false);
    std::vector<pollfd> fds;
    // Openings, closings and what a program writes come through the
    // reader; the terminal itself is waited on only to write to it (its
    // master reports a hang-up whenever nobody holds it).
    fds.push_back(pollfd{input_.ready_fd(), POLLIN, 0});
    fds.push_back(pollfd{owns_ && !closing_ && !out_.empty() ? pty_.fd() : -1, POLLOUT, 0});
    if (hardware_ != nullptr && hardware_->wait_fd() >= 0 && next_turn(hardware_).line)
        fds.push_back(pollfd{hardware_->wait_fd(), POLLIN, 0});
    for (const auto& wait_fd : wait_fds_) fds.push_back(pollfd{wait_fd(), POLLIN, 0});
    if (rfc_server_ != nullptr) rfc_server_->add_poll_fds(fds);
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready > 0 && (fds[0].revents & POLLIN)) input_.clear_ready();
    follow_peer();
    serve_rfc2217();
    read_input();
    if (ready > 0 && (fds[1].revents & POLLOUT)) flush_output();
}

void Runner::tick() {
    ntsim::run_due();
    // What the kernel completed is taken before the console acts.
    if (owns_) com_.pump();
    if (after_due_) after_due_();
    follow_power();
    if (owns_) com_.pump();
    follow_settings(false);
    follow_carrier();
    follow_peer();
    read_input();
    flush_output();
    serve_rfc2217();
    // What the port was given may have readied the driver's work (a DPC, a
    // thread): it runs now rather than at the next wake-up, and what it
    // completed is taken.
    ntsim::run_due();
    if (owns_ && !closing_) {
        com_.pump();
        flush_output();
    }
}

Turn next_turn(const Hardware* hardware) {
    const std::uint64_t ticks = ntsim::ticks_to_next_event();
    Turn t;
    if (ticks != UINT64_MAX) {
        const std::uint64_t whole = (ticks + sim::kTicksPerMs - 1) / sim::kTicksPerMs;
        t.ms = static_cast<int>(std::min<std::uint64_t>(whole, INT_MAX));
    }
    const bool timer_soon = t.ms >= 0 && t.ms <= kStepMs;
    if (hardware != nullptr && !hardware->at_rest()) t.ms = timer_soon ? t.ms : kStepMs;
    t.line = !timer_soon;
    return t;
}

int Runner::wait_ms() const {
    int ms = next_turn(hardware_).ms;
    auto at_most = [&ms](int limit) { ms = ms < 0 ? limit : std::min(ms, limit); };
    if (owns_ && input_.size() > 0) at_most(kStepMs);
    if (closing_) at_most(kPassMs);
    // The next program waits for the port while DTR is held low.
    if (!peer_ && input_.mark() == TerminalReader::Mark::opened) {
        const std::uint64_t low = sim::clock_ticks() - closed_at_;
        at_most(low >= kDtrLow ? 0 : static_cast<int>((kDtrLow - low + sim::kTicksPerMs - 1) / sim::kTicksPerMs));
    }
    if (owns_) {
        const std::uint64_t since = now_ms() - settings_at_ms_;
        at_most(since >= kSettingsIdleMs ? 0 : static_cast<int>(kSettingsIdleMs - since));
    }
    // The port's own work: a lost port opened again, a held write looked at.
    if (owns_ || client_has_port()) {
        if (const int due = com_.due_ms(); due >= 0) at_most(due);
    }
    if (rfc_server_ != nullptr && rfc_server_->client_waiting()) at_most(kClientCheckMs);
    for (const auto& due : dues_) {
        if (const int d = due(); d >= 0) at_most(d);
    }
    return ms;
}

bool run_without_port(Hardware& hardware, const volatile std::sig_atomic_t& stop,
                      const std::function<void()>& after_due, const std::vector<std::function<int()>>& wait_fds,
                      const std::vector<std::function<int()>>& dues) {
    while (!stop) {
        hardware.step();
        if (hardware.finished()) return false;
        ntsim::run_due();
        if (after_due) after_due();
        const Turn turn = next_turn(&hardware);
        int ms = turn.ms;
        for (const auto& due : dues) {
            const int d = due();
            if (d >= 0) ms = ms < 0 ? d : std::min(ms, d);
        }
        std::vector<pollfd> fds;
        if (hardware.wait_fd() >= 0 && turn.line) fds.push_back(pollfd{hardware.wait_fd(), POLLIN, 0});
        for (const auto& wait_fd : wait_fds) fds.push_back(pollfd{wait_fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), ms);
    }
    return true;
}

bool Runner::run(const volatile std::sig_atomic_t& stop) {
    while (!stop) {
        if (hardware_ != nullptr) {
            hardware_->step();
            if (hardware_->finished()) return false;
        }
        tick();
        serve(wait_ms());
    }
    return true;
}

}  // namespace tarnsim
