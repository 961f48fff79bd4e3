// The runner's end of the COM port, as a Windows terminal program would hold
// it: opened with CreateFile when a program opens the pseudo-terminal and
// closed with CloseHandle when it closes it; bytes from the terminal go out
// with overlapped WriteFile, bytes for the terminal come in with ReadFile
// under "return at once" time-outs, and the terminal's settings become
// SetCommState. Only the Win32 calls are used.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>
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
    unsigned long baud = 9600;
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

    bool open(const LineSettings& settings);
    // Closes the port (the driver drops DTR and RTS); unsent bytes go.
    void close();
    // The port is held. A port whose requests fail (its card went) is
    // closed and opened again at later turns, as a terminal program does,
    // until it answers again; meanwhile it is not open.
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
    // The open port's handle, for the calls beyond data and settings.
    HANDLE handle() const { return handle_; }
    // Drops the bytes taken and not yet handed to the port (a purge).
    void discard_unsent() { pending_.clear(); }
    const std::string& port() const { return port_; }

    // Room for bytes from the terminal, and taking them.
    std::size_t room() const { return pending_.room(); }
    std::size_t unsent() const { return pending_.size(); }
    std::size_t write(std::string_view bytes) { return pending_.push(bytes); }
    // Moves the pending bytes on: finishes a write that completed and starts
    // the next. A write that makes no progress for kStallPumps turns is
    // cancelled (its bytes dropped); one that does not end even then, or a
    // request that fails, loses the port, which is opened again every
    // kReopenPumps turns.
    void pump();
    static constexpr int kStallPumps = 15000;
    static constexpr int kReopenPumps = 100;
    // Times the port was lost and opened again.
    int reopened() const { return reopened_; }
    // What the port received, at most max bytes, without waiting.
    std::string read(std::size_t max);
    // Applies the terminal's settings when they changed.
    void apply(const LineSettings& settings);
    const LineSettings& settings() const { return settings_; }
    // true once for each time carrier detect went off, as a UART's delta
    // bit tells it: a wait on the port's CD changes (EV_RLSD), started at the
    // first call after the open, that completed with CD now off.
    bool carrier_lost();

private:
    bool open_handle();
    // The port's requests failed: the handle goes (its running requests
    // with it) and the port is opened again later.
    void lose();
    void reopen_when_due();
    void wait_carrier();

    std::string port_;
    bool wanted_ = false;  // a program holds the port (open() until close())
    int lost_pumps_ = 0;
    int stall_pumps_ = 0;
    DWORD last_queue_ = 0;
    bool cancelled_ = false;
    int reopened_ = 0;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    ByteRing pending_{kCapacity};
    std::vector<char> in_flight_ = std::vector<char>(kCapacity);
    bool writing_ = false;
    OVERLAPPED write_{};
    LineSettings settings_;
    bool carrier_watched_ = false;
    bool carrier_waiting_ = false;
    DWORD carrier_events_ = 0;
    OVERLAPPED carrier_wait_{};
};

}  // namespace tarnsim
