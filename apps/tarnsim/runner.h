// The runner's loop: the simulated machine's kernel runs what is due (the
// modem tick every 10 ms) and the pseudo-terminal is bridged to the COM port
// in between.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/rfc2217_port.h"
#include "apps/tarnsim/rfc2217_server.h"
#include "apps/tarnsim/terminal_reader.h"

namespace tarnsim {

// Hardware beside the COM port that the loop keeps running.
class Hardware {
public:
    virtual ~Hardware() = default;
    // Runs the hardware up to now and delivers its interrupts.
    virtual void step() = 0;
    // A descriptor the loop waits on with the terminal, or -1.
    virtual int wait_fd() const { return -1; }
    // true once the hardware cannot go on.
    virtual bool finished() const { return false; }
    // Nothing in the hardware runs on time: it needs a step only when its
    // descriptor polls readable or the kernel ran. While it does not rest,
    // the loop steps it at least every kStepMs.
    virtual bool at_rest() const { return false; }
    // The system is in standby: its programs do not run and the card has no
    // power (a call ends).
    virtual bool asleep() const { return false; }
};

// While the hardware does not rest (a call, a ring, a tone) or bytes wait
// for the port, the loop comes round at least every kStepMs; it also wakes
// at the kernel's next timer (the modem tick, which frees room in the port)
// and when a line message arrives. The card sends and takes the line's
// octets by the time elapsed, and its transmit FIFO holds more than 10 ms
// of octets at the highest rate.
inline constexpr int kStepMs = 10;
// The loop's next turn: its longest sleep in ms (-1: until a descriptor
// wakes it), until the kernel's next timer and, while the hardware does not
// rest, at most kStepMs; and whether a message on the line wakes it sooner.
// A message that comes while the modem timer runs waits for its tick: the
// card takes the line's octets by the time elapsed and the controller
// handles them in its tick, so waking for each message only costs.
struct Turn {
    int ms = -1;
    bool line = true;
};
Turn next_turn(const Hardware* hardware);

// The loop of a machine whose modem has no COM port (no terminal, no
// link): it steps the hardware and lets the kernel run what is due, then
// after_due, until stop is set (true) or the hardware finished (false),
// sleeping until the kernel's next timer, a line message or a descriptor
// of wait_fds, or the milliseconds one of dues gives.
bool run_without_port(Hardware& hardware, const volatile std::sig_atomic_t& stop,
                      const std::function<void()>& after_due, const std::vector<std::function<int()>>& wait_fds,
                      const std::vector<std::function<int()>>& dues);

class Runner {
public:
    Runner(PtyPort& pty, ComBridge& com, Hardware* hardware = nullptr)
        : pty_(pty), com_(com), hardware_(hardware), input_(pty.fd()) {}

    // The modem as standard error names it ("line 1001 (COM3)"; by default
    // the COM port).
    void set_name(std::string name) { name_ = std::move(name); }
    const std::string& name() const { return name_.empty() ? com_.port() : name_; }

    // The terminal is read as soon as a program writes (see TerminalReader);
    // the loop hands what was read to the port at its turns.
    //
    // Waits at most timeout_ms for the terminal side, then serves it: opens
    // or closes the COM port as a program opens or closes the terminal (each
    // opening after the last closing opens it again, however soon it
    // comes: the next program starts with the port closed and opened, DTR
    // dropped and raised, as on a serial port),
    // follows the terminal's settings, hands what the program wrote to the
    // port, and writes what the port received. What the program writes while
    // the port cannot take it (an RFC 2217 client has it, it does not answer,
    // the system sleeps) is dropped, and standard error says so once.
    void serve(int timeout_ms);
    // Lets the machine's kernel run what is due, then after_due, and moves
    // the port's data. After a program closed the terminal, the port closes
    // at a tick once what the program wrote last has gone to the modem; what
    // the modem sends after the close, and what the program left unread, is
    // dropped, never the next program's.
    // When the carrier goes while the terminal's program has the port and
    // the terminal is not in local mode (CLOCAL off), the terminal is hung
    // up as a serial port is (see PtyPort::renew) and the port closes.
    void tick();
    void set_after_due(std::function<void()> after_due) { after_due_ = std::move(after_due); }
    // Also serves the COM port over RFC 2217 (server listening, on port).
    // One side has the port at a time: a client is refused while a program
    // holds the terminal with the port open, and a program that opens the
    // terminal while a client has the port gets it when the client goes.
    void set_rfc2217(rfc2217::Server* server, Rfc2217Port* port) {
        rfc_server_ = server;
        rfc_port_ = port;
    }
    // Also wakes the loop when the descriptor wait_fd gives (a console's
    // input, the signal that stops it; -1: none at the moment) polls
    // readable.
    void add_wait_fd(std::function<int()> wait_fd) { wait_fds_.push_back(std::move(wait_fd)); }
    // Also wakes the loop after the milliseconds due_ms gives (-1: no
    // time), for work of after_due that is due then.
    void add_due(std::function<int()> due_ms) { dues_.push_back(std::move(due_ms)); }
    // Runs until stop is set (true) or the hardware finished (false). Each
    // turn steps the hardware, lets the kernel run what is due and serves
    // the terminal, then sleeps until something happens: a byte from the
    // terminal or a client, a program opening the terminal, a message on
    // the line, console input, or the kernel's next timer. While the
    // hardware does not rest or bytes wait for the port it comes round at
    // least every kStepMs, and while the port closes every few milliseconds.
    bool run(const volatile std::sig_atomic_t& stop);
    // How long the loop may sleep (-1: until something happens).
    int wait_ms() const;

private:
    // Follows the reader's marks: opens the port for a session that began,
    // closes it when the session ended (see finish_closing).
    void follow_peer();
    void take_port();
    // The carrier-loss hang-up (see tick).
    void follow_carrier();
    // Hands what was read from the terminal to the port, as much as it
    // takes, or drops it while the port cannot take it.
    void read_input();
    // Why the port cannot take the terminal's bytes now, or empty.
    std::string port_unavailable() const;
    // Says once for each writer and reason that bytes for the port are
    // dropped.
    void report_dropped(const std::string& who, const std::string& why);
    // Tells the bridge when the system goes to standby and comes back, as
    // the system tells its programs.
    void follow_power();
    // Applies the terminal's settings to the port: now, or when
    // kSettingsEveryMs passed since they were last looked at.
    void follow_settings(bool now);
    static std::uint64_t now_ms();
    // Moves bytes read from the terminal into the port's room; true when any
    // moved.
    bool move_input();
    void flush_output();
    void serve_rfc2217();
    // After the program closed the terminal: what it wrote last still goes
    // to the port, then the port closes (true once it closed).
    bool finish_closing();
    bool client_has_port() const { return rfc_port_ != nullptr && rfc_port_->is_open(); }

    PtyPort& pty_;
    ComBridge& com_;
    Hardware* hardware_;
    TerminalReader input_;
    std::string out_;
    bool peer_ = false;  // a program's session on the terminal is served
    std::uint64_t session_ = 0;  // its number (see TerminalReader)
    bool owns_ = false;  // the terminal's program has the COM port
    bool wrote_ = false;  // the port's bytes were written to the terminal in the session
    bool closing_ = false;
    std::uint64_t closing_since_ = 0;  // machine clock ticks
    std::uint64_t closed_at_ = 0;      // the port last closed for a program
    rfc2217::Server* rfc_server_ = nullptr;
    Rfc2217Port* rfc_port_ = nullptr;
    std::uint64_t settings_at_ms_ = 0;  // machine time the settings were last looked at
    std::string dropping_;               // whose bytes are being dropped, and why
    bool asleep_ = false;
    std::string name_;
    std::function<void()> after_due_;
    std::vector<std::function<int()>> wait_fds_;
    std::vector<std::function<int()>> dues_;
};

}  // namespace tarnsim
