#include "apps/tarnsim/com_bridge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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
    } kSpeeds[] = {{B300, 300},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},
                   {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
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
    return open_handle();
}

bool ComBridge::open_handle() {
    const std::string name = "\\\\.\\" + port_;
    handle_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(handle_, &t);
    const LineSettings wanted = settings_;
    settings_ = LineSettings{0};
    apply(wanted);
    return true;
}

void ComBridge::close() {
    wanted_ = false;
    if (handle_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(handle_);  // cancels a write still running
    handle_ = INVALID_HANDLE_VALUE;
    writing_ = carrier_watched_ = carrier_waiting_ = false;
    pending_.clear();
}

void ComBridge::lose() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    writing_ = carrier_watched_ = carrier_waiting_ = false;
    cancelled_ = false;
    pending_.clear();
    lost_pumps_ = 0;
}

void ComBridge::reopen_when_due() {
    if (!wanted_ || handle_ != INVALID_HANDLE_VALUE || ++lost_pumps_ < kReopenPumps) return;
    lost_pumps_ = 0;
    const LineSettings wanted = settings_;
    if (open_handle()) {
        ++reopened_;
    } else {
        settings_ = wanted;  // kept for the next try
    }
}

void ComBridge::apply(const LineSettings& s) {
    if (!is_open() || s == settings_) return;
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
    if (SetCommState(handle_, &dcb)) settings_ = s;
}

void ComBridge::pump() {
    reopen_when_due();
    if (!is_open()) return;
    if (writing_) {
        DWORD n = 0;
        if (!GetOverlappedResult(handle_, &write_, &n, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE) {
                // Progress is the driver's queue getting shorter.
                DWORD errors = 0;
                COMSTAT stat{};
                if (ClearCommError(handle_, &errors, &stat) && stat.cbOutQue != last_queue_) {
                    last_queue_ = stat.cbOutQue;
                    stall_pumps_ = 0;
                } else if (++stall_pumps_ >= kStallPumps) {
                    // A write that does not move: cancelled, or, when even
                    // that does not end it, the port goes.
                    if (cancelled_) return lose();
                    CancelIo(handle_);
                    cancelled_ = true;
                    stall_pumps_ = 0;
                }
                return;
            }
            if (error != ERROR_OPERATION_ABORTED) return lose();
        }
        writing_ = false;
        cancelled_ = false;
        stall_pumps_ = 0;
        pending_.pop(n);
    }
    if (pending_.size() == 0) return;
    const std::size_t n = pending_.peek(in_flight_.data(), in_flight_.size());
    write_ = OVERLAPPED{};
    DWORD written = 0;
    if (WriteFile(handle_, in_flight_.data(), static_cast<DWORD>(n), &written, &write_)) {
        pending_.pop(written);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        writing_ = true;
        stall_pumps_ = 0;
        last_queue_ = 0;
    } else if (GetLastError() == ERROR_OPERATION_ABORTED) {
        pending_.pop(n);  // refused (an error abort): dropped, as a serial line drops
    } else {
        lose();
    }
}

void ComBridge::wait_carrier() {
    carrier_wait_ = OVERLAPPED{};
    carrier_events_ = 0;
    carrier_waiting_ = false;
    if (WaitCommEvent(handle_, &carrier_events_, &carrier_wait_)) return;  // done at once: seen at the next call
    carrier_waiting_ = GetLastError() == ERROR_IO_PENDING;
}

bool ComBridge::carrier_lost() {
    if (!is_open()) return false;
    if (!carrier_watched_) {
        carrier_watched_ = SetCommMask(handle_, EV_RLSD) != FALSE;
        if (carrier_watched_) wait_carrier();
        return false;
    }
    if (carrier_waiting_) {
        DWORD n = 0;
        if (!GetOverlappedResult(handle_, &carrier_wait_, &n, FALSE)) {
            if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
            carrier_events_ = 0;  // the wait ended without events
        }
    }
    const bool changed = (carrier_events_ & EV_RLSD) != 0;
    wait_carrier();
    DWORD lines = 0;
    return changed && GetCommModemStatus(handle_, &lines) && (lines & MS_RLSD_ON) == 0;
}

std::string ComBridge::read(std::size_t max) {
    std::string out;
    if (!is_open() || max == 0) return out;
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
                CancelIo(handle_);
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
    out.resize(n);
    return out;
}

}  // namespace tarnsim
