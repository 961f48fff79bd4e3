// Reads a pseudo-terminal's master side as soon as a program's bytes are
// there, on a thread of its own, into a bounded buffer that the runner's loop
// empties at its turns. While the buffer is full the thread reads nothing, so
// the terminal's own buffers fill and the program's writes block: flow
// control, neither loss nor growth. The thread only reads the terminal; the
// simulated machine sees the bytes at the loop's turns as before. While
// nobody holds the terminal the thread sleeps until a program opens it.
//
// The reader also follows who holds the terminal side, exactly: the system
// reports each opening and each closing of it, and each write, in order
// (inotify). A program's session lasts from the opening that finds nobody
// holding the terminal to the closing that leaves nobody; the reader marks
// where each begins and ends in what it read. The bytes before a session's
// end mark are all its programs wrote (those still in the terminal when the
// last one closed are read then), and none of the next session's: a program
// that opens the terminal after a close never gets the bytes of the one
// before, however late the loop looks. One case is left that the terminal
// cannot tell apart: the next program opens and writes before the reader
// has read what the gone one wrote last (within microseconds of its close).
// Then those last bytes begin the next session, after the close, rather
// than the next program's bytes going with the gone one's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/tarnsim/com_bridge.h"

namespace tarnsim {

class TerminalReader {
public:
    static constexpr std::size_t kCapacity = 4096;
    enum class Mark : std::uint8_t { none, opened, closed };

    // fd: the master side (non-blocking); stays the caller's.
    explicit TerminalReader(int fd, std::size_t capacity = kCapacity);
    ~TerminalReader();
    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;

    // Takes up to max bytes from the front of what was read, never past a
    // mark.
    std::string take(std::size_t max);
    // The bytes take gives before the next mark.
    std::size_t size() const;
    // Drops the bytes before the next mark.
    void clear();
    // The mark at the front once the bytes before it are taken: a session
    // began (opened) or ended (closed); none while bytes come first or
    // nothing is held.
    Mark mark() const;
    // Passes the mark at the front; the number of the session it begins or
    // ends (counting from 1), or 0 when there was none.
    std::uint64_t pass_mark();
    // Sessions that ended so far (counting from 1, as their begin marks
    // number them), as far as the reader has taken the system's reports;
    // sync() takes those that came up to now.
    std::uint64_t sessions_ended() const { return ended_; }
    void sync();
    // Drops what the terminal holds for its programs to read: what the
    // modem sent a gone program that it did not read is not the next
    // one's, as a serial port's close drops its input.
    void flush_terminal_input();
    // Bytes of gone programs that found no room when their session ended,
    // dropped, since the last call.
    std::size_t take_dropped();
    // Bytes a gone program wrote last that came after its end because the
    // next program wrote before they were read (see end_session), since the
    // last call.
    std::size_t take_mixed();
    // Polls readable once bytes arrived while none were held, or a mark
    // was put, until clear_ready(): the loop waits on it (-1 when the
    // system gave none).
    int ready_fd() const { return ready_; }
    void clear_ready();
    // The master behind the descriptor is a new terminal's (PtyPort::renew):
    // what was held of the old one goes, its session ended with it, and the
    // reader follows the new terminal.
    void renewed();

private:
    struct MarkAt {
        std::uint64_t at;  // bytes pushed before it
        Mark kind;
        std::uint64_t session;
    };
    void run();
    void wake();
    void signal_ready();
    // The rest run under lock_.
    // Watches the new terminal's openings, closings and writes, and starts
    // from whether a program holds it now (false when the system gave no
    // watch: the thread then looks every kNoWatchWaitMs).
    bool watch();
    // Reads the system's reports into pending_.
    void fetch_events();
    // true when any were taken.
    bool take_events();
    // The next program opened the terminal, wrote and is still there, in
    // the reports not yet taken, and no other came and went.
    bool written_since_open() const;
    void apply(std::uint32_t mask);
    // The system's reports were lost (or there are none): the holders are
    // taken from whether the terminal is held now.
    void resync();
    bool held_now() const;
    void begin_session();
    void end_session();
    // Reads what a program wrote into the room there is; with drain_all,
    // what finds no room is dropped and the terminal is read empty. true
    // when the terminal said nobody holds it.
    bool read_terminal(bool drain_all);
    void push(const char* bytes, std::size_t n);
    void put_mark(Mark kind, std::uint64_t at);
    std::size_t before_mark() const;
    void pop(std::size_t n);

    int fd_;
    int wake_[2] = {-1, -1};
    int ready_ = -1;
    int events_ = -1;  // the system's reports on the terminal side
    int watch_ = -1;   // its watch on the current terminal
    mutable std::mutex lock_;
    ByteRing held_;
    std::deque<MarkAt> marks_;
    std::uint64_t pushed_ = 0;
    // Bytes pushed when the reports were last all taken.
    std::uint64_t checked_at_ = 0;
    std::uint64_t taken_ = 0;
    int holders_ = 0;
    // A write was reported whose bytes may not have been read yet.
    bool unread_ = false;
    std::uint64_t begun_ = 0;
    std::atomic<std::uint64_t> ended_{0};
    std::size_t dropped_ = 0;
    std::size_t mixed_ = 0;
    std::deque<std::uint32_t> pending_;  // reports read, not yet taken
    // Where the next session begins when it is not at the end of what was
    // read (see end_session).
    std::optional<std::uint64_t> reopen_at_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tarnsim
