#include "apps/tarnsim/terminal_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarnsim {

namespace {

// While no program holds the terminal the master reports a hang-up at once;
// without a way to learn of the next opening the thread looks again after
// this many milliseconds.
constexpr int kNoPeerWaitMs = 2;

void drain(int fd) {
    char buf[sizeof(inotify_event) + 256];
    while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

TerminalReader::TerminalReader(int fd, std::size_t capacity) : fd_(fd), held_(capacity) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    ready_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Each opening of the terminal side wakes the thread, which otherwise
    // sleeps while nobody holds it.
    opened_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    watch_openings();
    thread_ = std::thread([this] { run(); });
}

bool TerminalReader::watch_openings() {
    if (opened_ < 0) return false;
    if (watch_ >= 0) ::inotify_rm_watch(opened_, watch_);
    char name[256];
    watch_ = ::ptsname_r(fd_, name, sizeof name) == 0 ? ::inotify_add_watch(opened_, name, IN_OPEN) : -1;
    if (watch_ >= 0) return true;
    ::close(opened_);
    opened_ = -1;
    return false;
}

void TerminalReader::renewed() {
    renewed_ = true;
    wake();
}

TerminalReader::~TerminalReader() {
    stop_ = true;
    wake();
    thread_.join();
    for (int fd : {wake_[0], wake_[1], ready_, opened_})
        if (fd >= 0) ::close(fd);
}

void TerminalReader::clear_ready() { drain(ready_); }

void TerminalReader::wake() {
    if (wake_[1] < 0) return;
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &one, 1);  // a full pipe already wakes
}

std::string TerminalReader::take(std::size_t max) {
    std::string out;
    bool was_full = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        was_full = held_.room() == 0;
        out.resize(std::min(max, held_.size()));
        held_.pop(held_.peek(out.data(), out.size()));
    }
    if (was_full && !out.empty()) wake();  // the thread waits for room
    return out;
}

std::size_t TerminalReader::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
}

void TerminalReader::clear() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        held_.clear();
    }
    wake();
}

void TerminalReader::run() {
    std::vector<char> buf;
    bool peer = true;  // until a read says nobody holds the terminal
    while (!stop_) {
        std::size_t room = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            room = held_.room();
        }
        // Full: only the wake-up (room made, or the end) is waited for.
        // Nobody holding the terminal: the wake-up and the next opening.
        // (The master reports a hang-up whatever is asked, so it is left out
        // while it is not to be read.)
        pollfd fds[3] = {{room > 0 && peer ? fd_ : -1, POLLIN, 0},
                         {wake_[0], POLLIN, 0},
                         {opened_, POLLIN, 0}};
        const bool watch = wake_[0] >= 0 && (peer || opened_ >= 0);
        ::poll(fds, 3, watch ? -1 : kNoPeerWaitMs);
        if (fds[1].revents & POLLIN) drain(wake_[0]);
        if (fds[2].revents & POLLIN) drain(opened_);
        if (renewed_.exchange(false)) {
            // A program may hold the new terminal already: it is read.
            watch_openings();
            peer = true;
            continue;
        }
        if (stop_ || room == 0) continue;
        if (peer && !(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        buf.resize(room);
        const ssize_t n = ::read(fd_, buf.data(), room);
        peer = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
        if (n > 0) {
            bool was_empty = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                was_empty = held_.size() == 0;
                held_.push(std::string_view(buf.data(), static_cast<std::size_t>(n)));  // room was kept for it
            }
            if (was_empty && ready_ >= 0) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t w = ::write(ready_, &one, sizeof one);
            }
        }
    }
}

}  // namespace tarnsim
