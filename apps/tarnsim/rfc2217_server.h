// One COM port served over RFC 2217 on a loopback TCP port: one client at a
// time, everything non-blocking, polled from the caller's loop.
//
// Wiring it to a COM port through the Win32 serial calls:
// - ComPort::open: CreateFile("\\.\COMn", GENERIC_READ | GENERIC_WRITE, 0,
//   NULL, OPEN_EXISTING, 0, NULL); false when the port is in use (its
//   pseudo-terminal has it). SetCommTimeouts with ReadIntervalTimeout
//   MAXDWORD and the read totals 0 (ReadFile returns at once with what is
//   there) and a short write total (WriteFile returns with what it took);
//   SetCommState with fBinary, DTR_CONTROL_ENABLE and RTS_CONTROL_ENABLE;
//   SetCommMask(EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR).
//   ComPort::close: CloseHandle.
// - read / write: ReadFile / WriteFile, the count moved.
// - settings / set_settings: GetCommState / SetCommState. BaudRate and
//   ByteSize as they are; Parity NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY,
//   SPACEPARITY are Parity::none .. space; StopBits ONESTOPBIT, ONE5STOPBITS,
//   TWOSTOPBITS are one, one_and_half, two. Outbound: fOutX xon_xoff,
//   fOutxCtsFlow cts, fOutxDsrFlow dsr; dcd has no DCB field: refuse it.
//   Inbound: fInX xon_xoff, RTS_CONTROL_HANDSHAKE rts, DTR_CONTROL_HANDSHAKE
//   dtr; leaving a handshake puts back the level last set by set_rts/set_dtr.
// - set_dtr / set_rts / set_break: EscapeCommFunction SETDTR / CLRDTR,
//   SETRTS / CLRRTS, SETBREAK / CLRBREAK.
// - purge: PurgeComm with PURGE_RXABORT | PURGE_RXCLEAR for receive and
//   PURGE_TXABORT | PURGE_TXCLEAR for transmit.
// - modem_lines: GetCommModemStatus; its MS_* bits are the MODEM_* bits.
// In the runner's loop: listen() once at start-up; each turn add
// add_poll_fds() to the descriptors it waits on, then poll(now_ms). The
// server opens the COM port when a client connects and closes it when the
// client goes (the runner keeps its pseudo-terminal off the port while
// connected() and makes open() fail while the terminal's program has it).
// While connected, each WaitCommEvent that returns: for EV_CTS, EV_DSR,
// EV_RLSD, EV_RING call modem_event(GetCommModemStatus lines, deltas) with
// MODEM_DELTA_CTS, MODEM_DELTA_DSR, MODEM_DELTA_CD for the events seen, and
// MODEM_RI_TRAILING_EDGE for EV_RING only while RI is off (the driver
// reports both edges of a ring); for EV_BREAK and EV_ERR call line_event with
// ClearCommError's CE_BREAK as LINE_BREAK, CE_FRAME as LINE_FRAMING_ERROR,
// CE_RXPARITY as LINE_PARITY_ERROR, CE_OVERRUN and CE_RXOVER as
// LINE_OVERRUN. disconnect() at shutdown.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/tarnsim/rfc2217.h"

namespace tarnsim::rfc2217 {

// Sent to a client refused because another client has the port, and to one
// refused because the COM port is in use (by its pseudo-terminal).
inline constexpr const char* kBusyClient = "Port busy: another client is connected to this COM port.\r\n";
inline constexpr const char* kBusyPort = "Port busy: the COM port is open by another program.\r\n";

class Server {
public:
    struct Limits {
        std::size_t client_buffer = Engine::kClientBuffer;
        std::size_t port_buffer = Engine::kPortBuffer;
        // A client with data waiting for it that takes none for this long is
        // dropped.
        std::uint64_t stall_ms = 30000;
    };

    Server(ComPort& port, std::string signature) : Server(port, std::move(signature), Limits{}) {}
    Server(ComPort& port, std::string signature, const Limits& limits);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1:tcp_port (0: a free port, see tcp_port()).
    bool listen(std::uint16_t tcp_port, std::string* error);
    std::uint16_t tcp_port() const { return tcp_port_; }

    // The descriptors to wait on before the next poll(), with the events
    // that make poll() worth calling.
    void add_poll_fds(std::vector<pollfd>& fds) const;
    // Accepts or refuses clients, moves data between the client and the COM
    // port and drops a client that left, does not read, or broke the
    // protocol's bounds. now_ms is any monotonic millisecond clock.
    void poll(std::uint64_t now_ms);

    // Forwarded to the engine (see Engine::modem_event, line_event); nothing
    // happens without a client.
    void modem_event(std::uint8_t lines, std::uint8_t deltas = 0);
    void line_event(std::uint8_t state);

    // Told each refusal, with the text the client was sent (without its line
    // end), for the server's log.
    void on_refusal(std::function<void(std::string_view)> log) { refusal_log_ = std::move(log); }

    bool connected() const { return client_ >= 0; }
    // A client has bytes waiting for it: poll() must come again in time to
    // see it stall, whether or not it reads.
    bool client_waiting() const { return client_ >= 0 && !engine_.client_pending().empty(); }
    // Ends the client's session and closes the COM port.
    void disconnect();
    const Engine& engine() const { return engine_; }

private:
    void accept_clients(std::uint64_t now_ms);
    void refuse(int fd, const char* message);
    void from_client();
    void to_port();
    void from_port();
    void to_client(std::uint64_t now_ms);

    ComPort& port_;
    Engine engine_;
    Limits limits_;
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t tcp_port_ = 0;
    std::uint64_t last_progress_ms_ = 0;
    std::function<void(std::string_view)> refusal_log_;
};

}  // namespace tarnsim::rfc2217
