#include "apps/tarnsim/terminal_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnsim {

namespace {

// Without the system's reports the thread looks whether the terminal is
// held every this many milliseconds.
constexpr int kNoWatchWaitMs = 2;
// Marks held for the loop at most; while there are this many the reports
// wait in the system.
constexpr std::size_t kMaxMarks = 64;
// A gone program's bytes still in the terminal are read at its end up to
// this many (the terminal's buffers hold far fewer).
constexpr std::size_t kMaxDrain = 1 << 20;
// Reports read ahead of their turn at most.
constexpr std::size_t kMaxPending = 1024;

void drain(int fd) {
    char buf[sizeof(inotify_event) + 256];
    while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

TerminalReader::TerminalReader(int fd, std::size_t capacity) : fd_(fd), held_(capacity) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    ready_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    events_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    {
        std::lock_guard<std::mutex> guard(lock_);
        watch();
    }
    thread_ = std::thread([this] { run(); });
}

bool TerminalReader::watch() {
    if (events_ >= 0) {
        if (watch_ >= 0) ::inotify_rm_watch(events_, watch_);
        char name[256];
        watch_ = ::ptsname_r(fd_, name, sizeof name) == 0
                     ? ::inotify_add_watch(events_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY)
                     : -1;
        if (watch_ < 0) {
            ::close(events_);
            events_ = -1;
        }
    }
    // What was reported before the watch is not counted: the holders are
    // whether the terminal is held now. (One who opened in between is
    // counted twice; the terminal says when its last holder went.)
    drain(events_);
    pending_.clear();
    reopen_at_.reset();
    holders_ = 0;
    unread_ = false;
    resync();
    return events_ >= 0;
}

void TerminalReader::renewed() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        held_.clear();
        taken_ = checked_at_ = pushed_;
        marks_.clear();
        ended_ = begun_;  // the old terminal's programs were hung up
        watch();
    }
    wake();
}

TerminalReader::~TerminalReader() {
    stop_ = true;
    wake();
    thread_.join();
    for (int fd : {wake_[0], wake_[1], ready_, events_})
        if (fd >= 0) ::close(fd);
}

void TerminalReader::clear_ready() { drain(ready_); }

void TerminalReader::wake() {
    if (wake_[1] < 0) return;
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &one, 1);  // a full pipe already wakes
}

void TerminalReader::signal_ready() {
    if (ready_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(ready_, &one, sizeof one);
}

std::size_t TerminalReader::before_mark() const {
    return marks_.empty() ? held_.size() : static_cast<std::size_t>(marks_.front().at - taken_);
}

void TerminalReader::pop(std::size_t n) {
    const bool was_full = held_.room() == 0;
    held_.pop(n);
    taken_ += n;
    if (was_full && n > 0) wake();  // the thread waits for room
}

std::string TerminalReader::take(std::size_t max) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out(std::min(max, before_mark()), '\0');
    pop(held_.peek(out.data(), out.size()));
    return out;
}

std::size_t TerminalReader::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return before_mark();
}

void TerminalReader::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    pop(before_mark());
}

TerminalReader::Mark TerminalReader::mark() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !marks_.empty() && marks_.front().at == taken_ ? marks_.front().kind : Mark::none;
}

std::uint64_t TerminalReader::pass_mark() {
    std::lock_guard<std::mutex> guard(lock_);
    if (marks_.empty() || marks_.front().at != taken_) return 0;
    const bool was_full = marks_.size() >= kMaxMarks;
    const std::uint64_t session = marks_.front().session;
    marks_.pop_front();
    if (was_full) wake();
    return session;
}

void TerminalReader::sync() {
    bool took = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        took = take_events();
    }
    // The thread waits on what it was told before: a program that opened
    // is read from now on.
    if (took) wake();
}

void TerminalReader::flush_terminal_input() {
    std::lock_guard<std::mutex> guard(lock_);
    // Setting the terminal's own settings again with a flush drops its
    // input and nothing else.
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) ::tcsetattr(fd_, TCSAFLUSH, &t);
}

std::size_t TerminalReader::take_dropped() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(dropped_, 0);
}

std::size_t TerminalReader::take_mixed() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(mixed_, 0);
}

bool TerminalReader::held_now() const {
    pollfd p{fd_, 0, 0};
    // A descriptor the system reports invalid is held by nobody.
    return ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void TerminalReader::put_mark(Mark kind, std::uint64_t at) {
    marks_.push_back(MarkAt{at, kind, begun_});
    signal_ready();
}

void TerminalReader::begin_session() {
    ++begun_;
    const std::uint64_t at = reopen_at_.value_or(pushed_);
    put_mark(Mark::opened, at);
    reopen_at_.reset();
    checked_at_ = std::max(checked_at_, at);
}

void TerminalReader::end_session() {
    // Every write of the session was reported before its last closing, and
    // its bytes were in the terminal before the report: read now, they are
    // all the session's, unless the next program opened the terminal and
    // wrote before they were read. The terminal does not say whose bytes
    // are whose then; the next program's bytes are not given to the gone
    // one (they would reach the modem before DTR drops, lost to the program
    // that wrote them): what the gone program wrote last comes after the
    // close, at the start of the next session.
    // The bytes read since the reports were last taken may be either's too.
    const std::uint64_t before = checked_at_;
    if (unread_) read_terminal(true);
    unread_ = false;
    bool mixed = false;
    if (pushed_ != before) {
        fetch_events();
        mixed = written_since_open();
    }
    put_mark(Mark::closed, mixed ? before : pushed_);
    if (mixed) {
        reopen_at_ = before;
        mixed_ += pushed_ - before;
    } else {
        checked_at_ = pushed_;
    }
    ++ended_;
}

bool TerminalReader::written_since_open() const {
    // Only the one next session, still there: when more programs came and
    // went meanwhile, what was read is mostly theirs, gone programs' bytes,
    // and stays with the session that ended.
    int holders = 0;
    int sessions = 0;
    bool wrote = false;
    for (const std::uint32_t mask : pending_) {
        if ((mask & IN_OPEN) && holders++ == 0) ++sessions;
        if ((mask & IN_MODIFY) && holders > 0) wrote = true;
        if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && holders > 0) --holders;
    }
    return wrote && sessions == 1 && holders > 0;
}

void TerminalReader::resync() {
    const bool held = held_now();
    if (held && holders_ == 0) {
        holders_ = 1;
        begin_session();
    } else if (!held && holders_ > 0) {
        holders_ = 0;
        unread_ = true;
        end_session();
    }
}

void TerminalReader::apply(std::uint32_t mask) {
    if (mask & IN_OPEN) {
        if (holders_++ == 0) begin_session();
    }
    if ((mask & IN_MODIFY) && holders_ > 0) unread_ = true;
    if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && holders_ > 0 && --holders_ == 0) end_session();
}

void TerminalReader::fetch_events() {
    if (events_ < 0) return;
    alignas(inotify_event) char buf[4096];
    while (pending_.size() < kMaxPending) {
        const ssize_t n = ::read(events_, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event e;
            std::memcpy(&e, buf + at, sizeof e);
            at += static_cast<ssize_t>(sizeof e + e.len);
            if ((e.mask & IN_Q_OVERFLOW) || e.wd == watch_) pending_.push_back(e.mask);
        }
    }
}

bool TerminalReader::take_events() {
    if (events_ < 0) {
        const int before = holders_;
        resync();
        return holders_ != before;
    }
    fetch_events();
    bool took = false;
    while (!pending_.empty() && marks_.size() < kMaxMarks) {
        const std::uint32_t mask = pending_.front();
        pending_.pop_front();
        took = true;
        if (mask & IN_Q_OVERFLOW) {
            resync();
            unread_ = holders_ > 0;
        } else {
            apply(mask);
        }
    }
    return took;
}

void TerminalReader::push(const char* bytes, std::size_t n) {
    const bool was_empty = held_.size() == 0;
    const std::size_t kept = held_.push(std::string_view(bytes, n));
    pushed_ += kept;
    dropped_ += n - kept;
    if (was_empty && kept > 0) signal_ready();
}

bool TerminalReader::read_terminal(bool drain_all) {
    char buf[4096];
    for (std::size_t total = 0; total < kMaxDrain;) {
        const std::size_t room = drain_all ? sizeof buf : std::min(sizeof buf, held_.room());
        if (room == 0) return false;
        const ssize_t n = ::read(fd_, buf, room);
        if (n > 0) {
            push(buf, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Read empty: every write reported so far has been read (the read
        // waits for the bytes still on their way).
        unread_ = false;
        return !(n < 0 && errno == EAGAIN);
    }
    return false;
}

void TerminalReader::run() {
    while (!stop_) {
        bool read_master = false;
        bool read_events = false;
        bool looking = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            read_master = holders_ > 0 && held_.room() > 0;
            read_events = events_ >= 0 && marks_.size() < kMaxMarks;
            looking = events_ < 0;
        }
        // The master reports a hang-up whatever is asked, so it is waited on
        // only while a program holds the terminal and there is room.
        pollfd fds[3] = {{read_master ? fd_ : -1, POLLIN, 0},
                         {wake_[0], POLLIN, 0},
                         {read_events ? events_ : -1, POLLIN, 0}};
        ::poll(fds, 3, wake_[0] < 0 || looking ? kNoWatchWaitMs : -1);
        if (fds[1].revents & POLLIN) drain(wake_[0]);
        if (stop_) break;
        std::lock_guard<std::mutex> guard(lock_);
        take_events();
        checked_at_ = pushed_;
        if (holders_ == 0) continue;
        const bool nobody = read_terminal(false);
        // What was reported while reading comes before the bytes are given
        // out: a close among it ends the session with them (see
        // end_session).
        take_events();
        // Nobody held the terminal: its last closing is reported by now;
        // when the count says otherwise, it was wrong. Unless a program
        // opened it since the read (among the reports just taken, or not
        // yet reported): the terminal says so now.
        if (nobody && holders_ > 0 && !held_now()) {
            holders_ = 0;
            end_session();
        }
        checked_at_ = pushed_;
    }
}

}  // namespace tarnsim
