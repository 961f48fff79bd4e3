// One terminal of the real tarnsim program, opened as a communications
// program opens it: raw, so that every byte passes unchanged.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/rig/rig.h"
#include "tests/tarnsim/program.h"

namespace tarnsimtest {

class Terminal {
public:
    explicit Terminal(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return;
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Terminal() {
        if (fd_ >= 0) ::close(fd_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Writes all of text, waiting while the terminal is full.
    bool type(const std::string& text, Clock::time_point deadline) {
        std::size_t done = 0;
        while (done < text.size() && Clock::now() < deadline) {
            ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
            else wait(POLLOUT, 50);
        }
        return done == text.size();
    }

    // Reads what is there into read().
    void take() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) read_.append(buf, static_cast<std::size_t>(n));
    }

    // Reads until text has arrived after from (default: after what was read
    // before); true when it has.
    bool expect(const std::string& text, Clock::time_point deadline) { return expect_from(mark_, text, deadline); }
    bool expect_from(std::size_t from, const std::string& text, Clock::time_point deadline) {
        for (;;) {
            take();
            std::size_t at = read_.find(text, from);
            if (at != std::string::npos) {
                mark_ = at + text.size();
                return true;
            }
            if (Clock::now() >= deadline) return false;
            wait(POLLIN, 50);
        }
    }

    const std::string& read() const { return read_; }
    std::size_t mark() const { return mark_; }
    // What was read after the mark, escaped, for failure messages.
    std::string since_mark() const { return rig::escape(read_.substr(std::min(mark_, read_.size()))); }

private:
    void wait(short events, int ms) {
        pollfd p{fd_, events, 0};
        ::poll(&p, 1, ms);
    }

    int fd_ = -1;
    std::string read_;
    std::size_t mark_ = 0;
};

}  // namespace tarnsimtest
