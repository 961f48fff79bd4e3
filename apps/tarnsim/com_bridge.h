// The runner's end of the COM port, as a Windows terminal program would hold
// it: opened with CreateFile when a program opens the pseudo-terminal and
// closed with CloseHandle when it closes it; bytes from the terminal go out
// with overlapped WriteFile; one overlapped WaitCommEvent watches the port
// for received characters and carrier changes, and bytes for the terminal
// come in with ReadFile under "return at once" time-outs when it reported
// some; the terminal's settings become SetCommState. Only the Win32 calls
// are used.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/datalink/rings.h"
#include "platform/win32/comm.h"

namespace tarnsim {

// A byte ring that holds capacity bytes: the terminal's bytes not yet
// handed to the port. Only what is unsent is kept.
class ByteRing {
public:
    explicit ByteRing(std::size_t capacity);
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;
    std::size_t size() const { return ring_.used(); }
    std::size_t room() const { return ring_.room(); }
    // Appends at most room() bytes; the number taken.
    std::size_t push(std::string_view in);
    // Copies up to n bytes from the front, leaving them in place.
    std::size_t peek(char* out, std::size_t n) const;
    void pop(std::size_t n);
    void clear() { ring_.r = ring_.w = ring_.s; }

private:
    std::vector<char> bytes_;  // one more than the capacity: a ring keeps one element empty
    modem::ring_view<char> ring_;
};

// The serial settings a terminal program made with termios.
struct LineSettings {
    unsigned long baud = 9600;  // 0: B0, the POSIX hang-up
    int data_bits = 8;
    char parity = 'N';  // N, E or O
    int stop_bits = 1;
    bool rtscts = false;
    bool operator==(const LineSettings&) const = default;
};
LineSettings settings_from(const termios& t);

class ComBridge {
public:
    static constexpr std::size_t kCapacity = 4096;
    // port: the COM port's name ("COM3").
    explicit ComBridge(std::string port) : port_(std::move(port)) {}
    ~ComBridge() { close(); }
    ComBridge(const ComBridge&) = delete;
    ComBridge& operator=(const ComBridge&) = delete;

    // Opens the port for a program that holds it from now until close().
    // false when the port did not open; it is then opened again at later
    // turns, as when it is lost (see pump).
    bool open(const LineSettings& settings);
    // Closes the port (the driver drops DTR and RTS); unsent bytes go.
    void close();
    // A program holds the port (open() until close()), open or not.
    bool held() const { return wanted_; }
    // The port is open. A port whose requests fail (its card went) is
    // closed and opened again at later turns, as a terminal program does,
    // until it answers again; meanwhile it is not open.
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
    // The open port's handle, for the calls beyond data and settings.
    HANDLE handle() const { return handle_; }
    // Drops the bytes taken and not yet handed to the port (a purge); those
    // of a write in flight are no longer the ring's.
    void discard_unsent() {
        pending_.clear();
        write_length_ = 0;
    }
    const std::string& port() const { return port_; }

    // Room for bytes from the terminal (none while the port is not open),
    // and taking them.
    std::size_t room() const { return is_open() ? pending_.room() : 0; }
    std::size_t unsent() const { return pending_.size(); }
    std::size_t write(std::string_view bytes) { return is_open() ? pending_.push(bytes) : 0; }
    // Bytes taken for the port that went with it when it was lost, since
    // the last call.
    std::size_t take_dropped() { return std::exchange(dropped_, 0); }

    // Moves the port on after the machine ran: finishes a write that
    // completed and starts the next, and takes the events of the port's
    // wait when it completed, then waits again. A write that makes no
    // progress for kStallMs of the machine's time is cancelled (its bytes
    // dropped); one that does not end even then, or a request that fails,
    // loses the port, which is opened again every kReopenMs.
    void pump();
    static constexpr std::uint64_t kStallMs = 150'000;
    static constexpr std::uint64_t kReopenMs = 500;
    // Times the port was lost and opened again.
    int reopened() const { return reopened_; }
    // The milliseconds of the machine's time until pump has work of its own
    // (a lost port to open again, a stalled write to look at), or -1.
    int due_ms() const;

    // What the port received, at most max bytes, without waiting. The port
    // is read only when its wait reported a received character (EV_RXCHAR)
    // since it was last read empty, so a quiet port costs no request.
    std::string read(std::size_t max);
    // The port has reported received characters not read yet.
    bool has_input() const { return rx_ready_; }
    // Applies the terminal's settings when they changed (to the port when
    // it opens again, when it is not open). Speed 0 (B0) hangs
    // up as on a serial port: DTR drops and the other settings stay; a
    // speed set again raises it.
    void apply(const LineSettings& settings);
    const LineSettings& settings() const { return settings_; }
    // true once for each time the carrier went: the wait reported a carrier
    // detect change (EV_RLSD) with CD now off, or, while CD was on, the
    // port failed, its wait ended in an error or its status could not be
    // read (the card went), or the system went to standby.
    bool carrier_lost() { return std::exchange(carrier_lost_, false); }

    // The system goes to standby: the card loses its power, and a call its
    // carrier (carrier_lost then says so); and it is back: the carrier is
    // read again.
    void suspending();
    void resumed();

    // Events the port's wait also watches (the RFC 2217 side's), besides
    // received characters and carrier changes, from the next open on (and
    // at once when open); and the events the wait reported since the last
    // call.
    void watch(DWORD events);
    DWORD take_events() { return std::exchange(events_seen_, 0); }

private:
    bool open_handle();
    // The port's requests failed: the handle goes (its running requests
    // with it) and the port is opened again later.
    void lose();
    void reopen_when_due();
    void pump_write();
    // Takes the events of a wait that ended and waits again.
    void pump_wait();
    // Starts a wait: true when it answered at once (its events in
    // wait_result_), false when it is in flight or the port was lost.
    bool wait_events();
    void take(DWORD events);
    // Cancels the handle's requests (a stalled write, a read that waits):
    // the wait ends with them and is started again.
    void cancel_requests();
    // Waits that answer at once taken in one pump at most (each answers
    // with the events seen since the last).
    static constexpr int kWaitsAtOnce = 4;
    // Reads CD after a change; false when the status could not be read.
    bool read_carrier();
    std::uint64_t now_ms() const;

    std::string port_;
    bool wanted_ = false;  // a program holds the port (open() until close())
    std::uint64_t lost_at_ms_ = 0;
    std::uint64_t progress_at_ms_ = 0;
    std::uint64_t stall_check_ms_ = 0;
    DWORD last_queue_ = 0;
    bool cancelled_ = false;
    int reopened_ = 0;
    std::size_t dropped_ = 0;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    ByteRing pending_{kCapacity};
    std::vector<char> in_flight_ = std::vector<char>(kCapacity);
    bool writing_ = false;
    DWORD write_length_ = 0;  // the ring's bytes the write in flight holds
    OVERLAPPED write_{};
    LineSettings settings_;                // the terminal's
    std::optional<LineSettings> applied_;  // the open port's
    bool hung_up_ = false;  // B0: DTR held low
    DWORD extra_events_ = 0;
    bool waiting_ = false;
    bool wait_cancelled_ = false;
    DWORD wait_result_ = 0;
    OVERLAPPED wait_{};
    DWORD events_seen_ = 0;
    bool rx_ready_ = false;
    bool carrier_ = false;
    bool carrier_lost_ = false;
};

}  // namespace tarnsim
