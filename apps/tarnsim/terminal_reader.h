// Reads a pseudo-terminal's master side as soon as a program's bytes are
// there, on a thread of its own, into a bounded buffer that the runner's loop
// empties at its turns. While the buffer is full the thread reads nothing, so
// the terminal's own buffers fill and the program's writes block: flow
// control, neither loss nor growth. The thread only reads the terminal; the
// simulated machine sees the bytes at the loop's turns as before. While
// nobody holds the terminal the thread sleeps until a program opens it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "apps/tarnsim/com_bridge.h"

namespace tarnsim {

class TerminalReader {
public:
    static constexpr std::size_t kCapacity = 4096;
    // fd: the master side (non-blocking); stays the caller's.
    explicit TerminalReader(int fd, std::size_t capacity = kCapacity);
    ~TerminalReader();
    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;

    // Takes up to max bytes from the front of what was read.
    std::string take(std::size_t max);
    std::size_t size() const;
    // Drops what was read and not yet taken.
    void clear();
    // Polls readable once bytes arrived while none were held, until
    // clear_ready(): the loop waits on it (-1 when the system gave none).
    int ready_fd() const { return ready_; }
    void clear_ready();
    // The master behind the descriptor is a new terminal's (PtyPort::renew):
    // the thread watches the new terminal's openings and reads it afresh.
    void renewed();

private:
    void run();
    void wake();
    // Watches the openings of the terminal side of fd_ (false when the
    // system gave no watch: the thread then looks every kNoPeerWaitMs).
    bool watch_openings();

    int fd_;
    int wake_[2] = {-1, -1};
    int ready_ = -1;
    int opened_ = -1;  // reports each opening of the terminal side
    int watch_ = -1;   // its watch on the current terminal
    std::atomic<bool> renewed_{false};
    mutable std::mutex lock_;
    ByteRing held_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tarnsim
