#include "apps/tarnsim/terminal_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarnsim {

namespace {

// While no program holds the terminal the master reports a hang-up at once;
// the thread then looks again after this many milliseconds.
constexpr int kNoPeerWaitMs = 2;

}  // namespace

TerminalReader::TerminalReader(int fd, std::size_t capacity) : fd_(fd), held_(capacity) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

TerminalReader::~TerminalReader() {
    stop_ = true;
    wake();
    thread_.join();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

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
    while (!stop_) {
        std::size_t room = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            room = held_.room();
        }
        pollfd fds[2] = {{fd_, static_cast<short>(room > 0 ? POLLIN : 0), 0}, {wake_[0], POLLIN, 0}};
        // Full: only the wake-up (room made, or the end) is waited for.
        const nfds_t count = wake_[0] >= 0 ? 2 : 1;
        const int timeout = wake_[0] >= 0 ? -1 : kNoPeerWaitMs;
        if (room == 0) {
            ::poll(fds + 1, count - 1, timeout);
        } else {
            ::poll(fds, count, timeout);
        }
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (stop_ || room == 0) continue;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        buf.resize(room);
        const ssize_t n = ::read(fd_, buf.data(), room);
        if (n > 0) {
            std::lock_guard<std::mutex> guard(lock_);
            held_.push(std::string_view(buf.data(), static_cast<std::size_t>(n)));  // room was kept for it
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // Nobody holds the terminal: look again shortly.
            pollfd w{wake_[0], POLLIN, 0};
            ::poll(&w, wake_[0] >= 0 ? 1 : 0, kNoPeerWaitMs);
        }
    }
}

}  // namespace tarnsim
