#include "apps/tarnsim/com_bridge.h"

#include <algorithm>
#include <cstdint>
#include <climits>
#include <cstring>

#include "sim/clock.h"

namespace tarnsim {

namespace {

std::uint32_t clamp32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

ByteRing::ByteRing(std::size_t capacity)
    : bytes_(capacity + 1), ring_{bytes_.data(), bytes_.data() + bytes_.size(), bytes_.data(), bytes_.data()} {}

std::size_t ByteRing::push(std::string_view in) {
    return modem::ring_put(ring_, clamp32(in.size()), [in](std::uint32_t i) { return in[i]; });
}

std::size_t ByteRing::peek(char* out, std::size_t n) const {
    modem::ring_view<char> front = ring_;  // a copy: the read pointer stays
    return modem::ring_get(front, clamp32(n), [out](std::uint32_t i, char c) { out[i] = c; });
}

void ByteRing::pop(std::size_t n) {
    modem::ring_get(ring_, clamp32(n), [](std::uint32_t, char) {});
}

LineSettings settings_from(const termios& t) {
    LineSettings s;
    static const struct {
        speed_t code;
        unsigned long baud;
    } kSpeeds[] = {{B0, 0},           {B300, 300},     {B1200, 1200},   {B2400, 2400},
                   {B4800, 4800},     {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}};
    const speed_t speed = cfgetospeed(&t);
    for (const auto& k : kSpeeds) {
        if (k.code == speed) s.baud = k.baud;
    }
    switch (t.c_cflag & CSIZE) {
        case CS5: s.data_bits = 5; break;
        case CS6: s.data_bits = 6; break;
        case CS7: s.data_bits = 7; break;
        default: s.data_bits = 8; break;
    }
    s.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    s.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    s.rtscts = (t.c_cflag & CRTSCTS) != 0;
    return s;
}

bool ComBridge::open(const LineSettings& settings) {
    close();
    wanted_ = true;
    settings_ = settings;
    if (open_handle()) return true;
    lost_at_ms_ = now_ms();
    return false;
}

std::uint64_t ComBridge::now_ms() const { return sim::clock_ticks() / sim::kTicksPerMs; }

bool ComBridge::open_handle() {
    const std::string name = "\\\\.\\" + port_;
    handle_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(handle_, &t);
    applied_.reset();
    hung_up_ = false;
    apply(settings_);
    carrier_lost_ = false;
    events_seen_ = 0;
    if (!SetCommMask(handle_, EV_RXCHAR | EV_RLSD | extra_events_)) {
        lose();
        return false;
    }
    read_carrier();
    pump_wait();
    // What came before the mask was set is read at the first turn.
    rx_ready_ = true;
    return is_open();
}

void ComBridge::cancel_requests() {
    CancelIo(handle_);  // the wait too
    wait_cancelled_ = waiting_;
}

void ComBridge::close() {
    wanted_ = false;
    if (handle_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(handle_);  // ends the wait and a write still running
    handle_ = INVALID_HANDLE_VALUE;
    writing_ = waiting_ = rx_ready_ = carrier_ = carrier_lost_ = cancelled_ = wait_cancelled_ = false;
    pending_.clear();
    dropped_ = 0;
}

void ComBridge::lose() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    // A port that goes while the carrier is up loses the carrier with it.
    if (carrier_) carrier_lost_ = true;
    writing_ = waiting_ = rx_ready_ = carrier_ = cancelled_ = wait_cancelled_ = false;
    dropped_ += pending_.size();
    pending_.clear();
    lost_at_ms_ = now_ms();
}

void ComBridge::reopen_when_due() {
    if (!wanted_ || handle_ != INVALID_HANDLE_VALUE || now_ms() - lost_at_ms_ < kReopenMs) return;
    if (open_handle()) {
        ++reopened_;
    } else {
        lost_at_ms_ = now_ms();
    }
}

int ComBridge::due_ms() const {
    std::uint64_t due = UINT64_MAX;
    if (wanted_ && !is_open()) due = lost_at_ms_ + kReopenMs;
    else if (writing_) due = stall_check_ms_;
    else return -1;
    const std::uint64_t now = now_ms();
    return due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, INT_MAX));
}

void ComBridge::suspending() {
    if (carrier_) carrier_lost_ = true;
    carrier_ = false;
}

void ComBridge::resumed() {
    if (is_open()) read_carrier();
}

void ComBridge::watch(DWORD events) {
    extra_events_ = events;
    if (!is_open()) return;
    // A new mask ends the wait in flight with no events.
    if (!SetCommMask(handle_, EV_RXCHAR | EV_RLSD | extra_events_)) return lose();
    pump_wait();
}

void ComBridge::apply(const LineSettings& s) {
    settings_ = s;
    if (!is_open() || applied_ == s) return;
    if (s.baud == 0) {
        // B0 hangs up: DTR drops; the speed and format in force stay.
        if (hung_up_ || EscapeCommFunction(handle_, CLRDTR)) {
            hung_up_ = true;
            applied_ = s;
        }
        return;
    }
    DCB dcb{};
    if (!GetCommState(handle_, &dcb)) return;
    dcb.BaudRate = static_cast<DWORD>(s.baud);
    dcb.ByteSize = static_cast<BYTE>(s.data_bits);
    dcb.Parity = s.parity == 'O' ? ODDPARITY : s.parity == 'E' ? EVENPARITY : NOPARITY;
    dcb.StopBits = s.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = s.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = s.rtscts ? 1 : 0;
    dcb.fOutX = dcb.fInX = 0;
    if (!SetCommState(handle_, &dcb)) return;
    applied_ = s;
    // A speed set again after B0 raises DTR.
    if (hung_up_ && EscapeCommFunction(handle_, SETDTR)) hung_up_ = false;
}

void ComBridge::pump() {
    reopen_when_due();
    if (!is_open()) return;
    pump_wait();
    if (is_open()) pump_write();
}

void ComBridge::pump_write() {
    if (writing_) {
        DWORD n = 0;
        if (!GetOverlappedResult(handle_, &write_, &n, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE) {
                // Progress is the driver's queue getting shorter, looked at
                // once a second.
                const std::uint64_t now = now_ms();
                if (now < stall_check_ms_) return;
                stall_check_ms_ = now + 1000;
                DWORD errors = 0;
                COMSTAT stat{};
                if (ClearCommError(handle_, &errors, &stat) && stat.cbOutQue != last_queue_) {
                    last_queue_ = stat.cbOutQue;
                    progress_at_ms_ = now;
                } else if (now - progress_at_ms_ >= kStallMs) {
                    // A write that does not move: cancelled, or, when even
                    // that does not end it, the port goes.
                    if (cancelled_) return lose();
                    cancel_requests();
                    cancelled_ = true;
                    progress_at_ms_ = now;
                }
                return;
            }
            if (error != ERROR_OPERATION_ABORTED) return lose();
            // Cancelled (or purged): what it held is dropped.
            n = write_length_;
        }
        writing_ = false;
        cancelled_ = false;
        pending_.pop(std::min<DWORD>(n, write_length_));
    }
    if (pending_.size() == 0) return;
    const std::size_t n = pending_.peek(in_flight_.data(), in_flight_.size());
    write_ = OVERLAPPED{};
    DWORD written = 0;
    if (WriteFile(handle_, in_flight_.data(), static_cast<DWORD>(n), &written, &write_)) {
        pending_.pop(written);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        writing_ = true;
        write_length_ = static_cast<DWORD>(n);
        progress_at_ms_ = now_ms();
        stall_check_ms_ = progress_at_ms_ + 1000;
        last_queue_ = 0;
    } else if (GetLastError() == ERROR_OPERATION_ABORTED) {
        pending_.pop(n);  // refused (an error abort): dropped, as a serial line drops
    } else {
        lose();
    }
}

bool ComBridge::wait_events() {
    wait_ = OVERLAPPED{};
    wait_result_ = 0;
    waiting_ = false;
    if (WaitCommEvent(handle_, &wait_result_, &wait_)) return true;
    if (GetLastError() == ERROR_IO_PENDING) {
        waiting_ = true;
        return false;
    }
    lose();
    return false;
}

bool ComBridge::read_carrier() {
    DWORD lines = 0;
    if (!GetCommModemStatus(handle_, &lines)) return false;
    carrier_ = (lines & MS_RLSD_ON) != 0;
    return true;
}

void ComBridge::take(DWORD events) {
    events_seen_ |= events;
    if (events & EV_RXCHAR) rx_ready_ = true;
    if (events & EV_RLSD) {
        const bool was_on = carrier_;
        if (!read_carrier()) {
            // The status cannot be read: the carrier the port had is gone.
            carrier_lost_ = carrier_lost_ || was_on;
            carrier_ = false;
        } else if (!carrier_) {
            carrier_lost_ = true;
        }
    }
}

void ComBridge::pump_wait() {
    if (waiting_) {
        DWORD n = 0;
        if (!GetOverlappedResult(handle_, &wait_, &n, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE) return;
            // Cancelled with the other requests: it is started again. Any
            // other end in an error: the port can no longer serve.
            if (error != ERROR_OPERATION_ABORTED || !wait_cancelled_) return lose();
        } else {
            take(wait_result_);
        }
        waiting_ = wait_cancelled_ = false;
    }
    // Waits again; a wait that answers at once (events seen meanwhile) is
    // taken at once too.
    for (int i = 0; i < kWaitsAtOnce && is_open() && wait_events(); ++i) take(wait_result_);
}

std::string ComBridge::read(std::size_t max) {
    std::string out;
    if (!is_open() || max == 0 || !rx_ready_) return out;
    out.resize(std::min<std::size_t>(max, 4096));
    DWORD n = 0;
    OVERLAPPED ov{};
    if (!ReadFile(handle_, out.data(), static_cast<DWORD>(out.size()), &n, &ov)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            // Reads answer at once under the port's time-outs; one that
            // waits is cancelled rather than waited for.
            error = GetOverlappedResult(handle_, &ov, &n, FALSE) ? ERROR_SUCCESS : GetLastError();
            if (error == ERROR_IO_INCOMPLETE) {
                cancel_requests();
                error = GetOverlappedResult(handle_, &ov, &n, FALSE) ? ERROR_SUCCESS : GetLastError();
            }
            if (error == ERROR_IO_INCOMPLETE) {
                lose();  // the handle's close ends it
                return {};
            }
        }
        if (error != ERROR_SUCCESS && error != ERROR_OPERATION_ABORTED) {
            lose();
            return {};
        }
    }
    // A read that filled the buffer may have left more; one that did not has
    // emptied the port, and the next character is reported by the wait.
    rx_ready_ = n == out.size();
    out.resize(n);
    return out;
}

}  // namespace tarnsim
