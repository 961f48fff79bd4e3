/*
 * Turns the protocol engine's requests for a COM port into Win32 serial calls on the handle com_
 * owns, and the port's events back into modem-state and line-state reports. open() claims the port
 * for one client and close() gives it up; outside that span every operation returns at once with a
 * failure, zero or default result. open_ records the claim, not the device's health: com_ may stop
 * being open while a client still has the port. dtr_ and rts_ carry the last accepted lead levels
 * from the lead setters into set_settings().
 */
#include "apps/tarnsim/rfc2217_port.h"

#include <algorithm>
#include <string>

namespace tarnsim {

namespace {

// pump() has a branch for each of these; an event added here also needs one there.
constexpr DWORD kEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;

}  // namespace

using rfc2217::InboundFlow;
using rfc2217::OutboundFlow;
using rfc2217::Parity;
using rfc2217::StopBits;

bool Rfc2217Port::open() {
    if (open_ || com_.held()) return false;
    // The bridge's one wait on the port also watches the client's events.
    com_.watch(kEvents);
    // The mask is set before opening, so a failed open has to undo both steps; open_ stays false,
    // and a later close() does nothing.
    if (!com_.open(LineSettings{})) {
        com_.close();
        com_.watch(0);
        return false;
    }
    open_ = true;
    // A new client starts with both leads on, whatever the previous one left.
    dtr_ = rts_ = true;
    // Events gathered before this point are discarded, so the first pump() does not report them to
    // the new client.
    com_.take_events();
    return true;
}

void Rfc2217Port::close() {
    if (!open_) return;
    com_.close();
    com_.watch(0);
    open_ = false;
}

std::size_t Rfc2217Port::read(std::uint8_t* data, std::size_t size) {
    if (!open_) return 0;
    const std::string in = com_.read(size);
    // The copy has no bound of its own: it relies on com_.read() returning at most size bytes.
    std::copy(in.begin(), in.end(), data);
    return in.size();
}

std::size_t Rfc2217Port::write(const std::uint8_t* data, std::size_t size) {
    if (!open_) return 0;
    if (!com_.is_open()) {
        // The port does not answer (its card went): the client's bytes are
        // dropped, as a serial port's write fails then.
        dropped_ += size;
        // Claiming the full count empties the engine's queue; returning 0 would let it fill, and
        // the server would stop reading from the client.
        return size;
    }
    const std::size_t n = com_.write(std::string_view(reinterpret_cast<const char*>(data), size));
    com_.pump();
    return n;
}

// When the state cannot be read the answer is the defaults, 9600 baud 8N1, which the caller cannot
// tell from a real reading.
rfc2217::PortSettings Rfc2217Port::settings() {
    rfc2217::PortSettings s;
    DCB dcb{};
    if (!open_ || !GetCommState(com_.handle(), &dcb)) return s;
    s.baud_rate = dcb.BaudRate;
    s.data_bits = dcb.ByteSize;
    static constexpr Parity kParity[] = {Parity::none, Parity::odd, Parity::even, Parity::mark, Parity::space};
    // The DCB counts parity from 0 and the protocol from 1: EVENPARITY is 2, Parity::even is 3.
    s.parity = dcb.Parity < 5 ? kParity[dcb.Parity] : Parity::none;
    // The numberings differ in order too: 1 is one and a half stop bits in the DCB but one stop
    // bit in the protocol, so a cast would not do.
    s.stop_bits = dcb.StopBits == TWOSTOPBITS ? StopBits::two
                  : dcb.StopBits == ONE5STOPBITS ? StopBits::one_and_half
                                                 : StopBits::one;
    // The DCB can have several of these flags set while the protocol names one, so the first match
    // wins: XON/XOFF, then CTS, then DSR.
    s.outbound = dcb.fOutX ? OutboundFlow::xon_xoff
                 : dcb.fOutxCtsFlow ? OutboundFlow::cts
                 : dcb.fOutxDsrFlow ? OutboundFlow::dsr
                                    : OutboundFlow::none;
    s.inbound = dcb.fInX ? InboundFlow::xon_xoff
                : dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ? InboundFlow::rts
                : dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ? InboundFlow::dtr
                                                           : InboundFlow::none;
    return s;
}

bool Rfc2217Port::set_settings(const rfc2217::PortSettings& s) {
    if (!open_ || s.outbound == OutboundFlow::dcd) return false;  // no DCB field holds it
    DCB dcb{};
    // Starting from the current state keeps the DCB fields not assigned below.
    if (!GetCommState(com_.handle(), &dcb)) return false;
    dcb.BaudRate = s.baud_rate;
    dcb.ByteSize = s.data_bits;
    switch (s.parity) {
        case Parity::none: dcb.Parity = NOPARITY; break;
        case Parity::odd: dcb.Parity = ODDPARITY; break;
        case Parity::even: dcb.Parity = EVENPARITY; break;
        case Parity::mark: dcb.Parity = MARKPARITY; break;
        case Parity::space: dcb.Parity = SPACEPARITY; break;
    }
    dcb.StopBits = s.stop_bits == StopBits::two ? TWOSTOPBITS
                   : s.stop_bits == StopBits::one_and_half ? ONE5STOPBITS
                                                           : ONESTOPBIT;
    // Every flow flag is written, so choosing one method switches the others off.
    dcb.fOutX = s.outbound == OutboundFlow::xon_xoff;
    dcb.fOutxCtsFlow = s.outbound == OutboundFlow::cts;
    dcb.fOutxDsrFlow = s.outbound == OutboundFlow::dsr;
    dcb.fInX = s.inbound == InboundFlow::xon_xoff;
    // Leaving a handshake puts back the level last set.
    dcb.fRtsControl = s.inbound == InboundFlow::rts ? RTS_CONTROL_HANDSHAKE
                      : rts_                        ? RTS_CONTROL_ENABLE
                                                    : RTS_CONTROL_DISABLE;
    dcb.fDtrControl = s.inbound == InboundFlow::dtr ? DTR_CONTROL_HANDSHAKE
                      : dtr_                        ? DTR_CONTROL_ENABLE
                                                    : DTR_CONTROL_DISABLE;
    return SetCommState(com_.handle(), &dcb) != FALSE;
}

// The level is recorded only once the driver accepts it. After set_dtr(false), a mere baud rate
// change then writes DTR_CONTROL_DISABLE instead of raising the line again.
bool Rfc2217Port::set_dtr(bool on) {
    if (!open_ || !EscapeCommFunction(com_.handle(), on ? SETDTR : CLRDTR)) return false;
    dtr_ = on;
    return true;
}

bool Rfc2217Port::set_rts(bool on) {
    if (!open_ || !EscapeCommFunction(com_.handle(), on ? SETRTS : CLRRTS)) return false;
    rts_ = on;
    return true;
}

bool Rfc2217Port::set_break(bool on) {
    return open_ && EscapeCommFunction(com_.handle(), on ? SETBREAK : CLRBREAK) != FALSE;
}

void Rfc2217Port::purge(bool receive, bool transmit) {
    if (!open_) return;
    DWORD flags = 0;
    if (receive) flags |= PURGE_RXABORT | PURGE_RXCLEAR;
    if (transmit) {
        flags |= PURGE_TXABORT | PURGE_TXCLEAR;
        // PurgeComm reaches only the driver's queues, so com_ is told separately to drop what it
        // has not sent.
        com_.discard_unsent();
    }
    PurgeComm(com_.handle(), flags);
}

std::uint8_t Rfc2217Port::modem_lines() {
    DWORD status = 0;
    // A failed query reads as all four lines off.
    if (!open_ || !GetCommModemStatus(com_.handle(), &status)) return 0;
    return static_cast<std::uint8_t>(status & rfc2217::MODEM_LINES);
}

void Rfc2217Port::pump(rfc2217::Server& server) {
    if (!open_) return;
    com_.pump();
    const DWORD seen = com_.take_events();
    if ((seen & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) != 0) {
        const std::uint8_t lines = modem_lines();
        // Deltas come from the events, not from comparing levels: if CTS dropped and returned
        // between two turns, lines still shows 0x10 but the delta 0x01 is reported.
        std::uint8_t deltas = 0;
        if (seen & EV_CTS) deltas |= rfc2217::MODEM_DELTA_CTS;
        if (seen & EV_DSR) deltas |= rfc2217::MODEM_DELTA_DSR;
        if (seen & EV_RLSD) deltas |= rfc2217::MODEM_DELTA_CD;
        // The driver reports a ring as it starts and as it ends; only its
        // end, RI off again, is the trailing edge. (The engine sees an end
        // it watched RI go off for; this covers a ring that came and went
        // between two looks.)
        if ((seen & EV_RING) && !(lines & rfc2217::MODEM_RI)) deltas |= rfc2217::MODEM_RI_TRAILING_EDGE;
        server.modem_event(lines, deltas);
    }
    if ((seen & (EV_BREAK | EV_ERR)) != 0) {
        DWORD errors = 0;
        COMSTAT stat{};
        // ClearCommError also resets the error flags, so each error is reported once; if it fails
        // or shows none of these errors, nothing is sent.
        if (ClearCommError(com_.handle(), &errors, &stat)) {
            std::uint8_t state = 0;
            if (errors & CE_BREAK) state |= rfc2217::LINE_BREAK;
            if (errors & CE_FRAME) state |= rfc2217::LINE_FRAMING_ERROR;
            if (errors & CE_RXPARITY) state |= rfc2217::LINE_PARITY_ERROR;
            // The protocol has one overrun bit for both the hardware overrun and a full driver
            // input buffer.
            if (errors & (CE_OVERRUN | CE_RXOVER)) state |= rfc2217::LINE_OVERRUN;
            if (state != 0) server.line_event(state);
        }
    }
}

}  // namespace tarnsim
