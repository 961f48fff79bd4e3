/*
 * Carries the Win32 file and serial port calls to a simulated NT driver. CreateFileA wraps the
 * driver's file object in a handle; reads, writes and controls then go through call, which makes
 * one request, waits for it or leaves it running on the caller's OVERLAPPED record, and turns the
 * NTSTATUS into a Win32 result. Requests left running stay in the handle's pending map until
 * GetOverlappedResult collects them or the last handle closes. GetCommState and SetCommState
 * translate between one DCB and four separate driver settings.
 */
#include "platform/win32/comm.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "platform/nt/ntio.h"
#include "platform/nt/ntddser.h"

namespace win32sim {

namespace {

// An open device: its file object and the overlapped requests still running.
class DeviceFile : public Object {
public:
    DeviceFile(PFILE_OBJECT f, bool o) : file(f), overlapped(o) {}
    // The last handle: the driver gets cleanup, where it ends the requests
    // still running; they are not cancelled here. The file closes once the
    // last of them has completed.
    void on_close() override {
        ntsim::user_close(file);
        // The requests are let go with user_request_leave, not user_request_end: no result is
        // collected, and the OVERLAPPED records are not written here.
        for (auto& [ov, r] : pending) ntsim::user_request_leave(r);
        pending.clear();
    }

    PFILE_OBJECT file;
    bool overlapped;
    // Keyed by the address of the caller's record, so one record stands for one request at a time.
    // An entry outlives the request's completion, until it is collected or the handle closes.
    std::map<OVERLAPPED*, ntsim::UserRequest*> pending;
};

DWORD win32_error(NTSTATUS s) {
    if (s == STATUS_CANCELLED) return ERROR_OPERATION_ABORTED;
    if (s == STATUS_INVALID_PARAMETER) return ERROR_INVALID_PARAMETER;
    if (s == STATUS_BUFFER_TOO_SMALL) return ERROR_INSUFFICIENT_BUFFER;
    if (s == STATUS_INVALID_DEVICE_REQUEST) return ERROR_INVALID_FUNCTION;
    if (s == STATUS_NOT_SUPPORTED) return ERROR_NOT_SUPPORTED;
    if (s == STATUS_OBJECT_NAME_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    if (s == STATUS_ACCESS_DENIED) return ERROR_ACCESS_DENIED;
    if (s == STATUS_INSUFFICIENT_RESOURCES) return ERROR_NOT_ENOUGH_MEMORY;
    if (s == STATUS_DEVICE_NOT_READY) return ERROR_NOT_READY;
    if (s == STATUS_DELETE_PENDING) return ERROR_ACCESS_DENIED;
    if (s == STATUS_QUOTA_EXCEEDED) return ERROR_NOT_ENOUGH_QUOTA;
    if (s == STATUS_SHARED_IRQ_BUSY) return ERROR_IRQ_BUSY;
    // A status not listed above ends up here, so the last error does not always identify the exact
    // status.
    return ERROR_GEN_FAILURE;
}

BOOL finish(NTSTATUS s, ULONG_PTR information, LPDWORD bytes) {
    if (bytes != nullptr) *bytes = static_cast<DWORD>(information);
    // NT_ERROR holds for the error severity alone, 0xC0000000 and up. A status such as
    // STATUS_TIMEOUT (0x102) therefore returns TRUE, and the byte count has to tell the caller how
    // much was transferred.
    if (NT_ERROR(s)) {
        SetLastError(win32_error(s));
        return FALSE;
    }
    return TRUE;
}

// One request on the device: synchronous, or left running on the overlapped
// record.
BOOL call(HANDLE h, UCHAR major, ULONG code, const void* in, ULONG in_len, void* out, ULONG out_len,
          LPDWORD bytes, LPOVERLAPPED ov) {
    auto* f = handle_get<DeviceFile>(h);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ntsim::UserRequest* r = ntsim::user_request(f->file, major, code, in, in_len, out, out_len);
    if (r == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // A request that is already complete skips this branch and returns its result at once, without
    // entering pending. A null ov, or a handle opened without FILE_FLAG_OVERLAPPED, makes the call
    // wait below.
    if (ov != nullptr && f->overlapped && !ntsim::user_request_done(r)) {
        ov->Internal = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(STATUS_PENDING));
        ov->InternalHigh = 0;
        f->pending[ov] = r;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    while (!ntsim::user_request_done(r)) comm_wait_a_moment();
    const IO_STATUS_BLOCK io = ntsim::user_request_end(r);
    if (ov != nullptr) {
        // The cast through 32 bits prevents sign extension: STATUS_CANCELLED is stored as
        // 0xC0000120 even where ULONG_PTR has 64 bits. GetOverlappedResult narrows it back the
        // same way.
        ov->Internal = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(io.Status));
        ov->InternalHigh = io.Information;
    }
    return finish(io.Status, io.Information, bytes);
}

// Passes no OVERLAPPED record, so call waits even on an overlapped handle and the state functions
// built on this do not fail with ERROR_IO_PENDING.
BOOL control(HANDLE h, ULONG code, const void* in = nullptr, ULONG in_len = 0, void* out = nullptr,
             ULONG out_len = 0) {
    DWORD bytes = 0;
    return call(h, IRP_MJ_DEVICE_CONTROL, code, in, in_len, out, out_len, &bytes, nullptr);
}

}  // namespace

// One turn of the polling loops in call and GetOverlappedResult. On the virtual clock waiting
// itself moves time, 1 ms a turn, so 50 ms pass in 50 turns without a sleep here. The loops have
// no limit of their own: a request that never completes holds its caller.
void comm_wait_a_moment() {
    if (ntsim::clock_is_virtual()) {
        ntsim::clock_advance_ms(1);
    } else {
        ntsim::run_due();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace win32sim

using win32sim::DeviceFile;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD /*dwDesiredAccess*/, DWORD /*dwShareMode*/, SECURITY_ATTRIBUTES*,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string name;
    // Each char becomes one char16_t without a code page conversion, and no device prefix is added
    // or removed before user_open.
    for (const char* p = lpFileName; *p != '\0'; ++p) name.push_back(static_cast<char16_t>(*p));
    PFILE_OBJECT file = nullptr;
    const NTSTATUS s = ntsim::user_open(name, &file);
    if (!NT_SUCCESS(s)) {
        SetLastError(win32sim::win32_error(s));
        return INVALID_HANDLE_VALUE;
    }
    return win32sim::handle_new(
        std::make_shared<DeviceFile>(file, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0));
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED ov) {
    // Cleared first because call writes the count only for a finished request: after a bad handle
    // or ERROR_IO_PENDING the caller reads 0.
    if (lpRead != nullptr) *lpRead = 0;
    return win32sim::call(hFile, IRP_MJ_READ, 0, nullptr, 0, lpBuffer, n, lpRead, ov);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED ov) {
    if (lpWritten != nullptr) *lpWritten = 0;
    return win32sim::call(hFile, IRP_MJ_WRITE, 0, lpBuffer, n, nullptr, 0, lpWritten, ov);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD in_len, LPVOID out, DWORD out_len,
                     LPDWORD returned, LPOVERLAPPED ov) {
    return win32sim::call(hDevice, IRP_MJ_DEVICE_CONTROL, code, in, in_len, out, out_len, returned, ov);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED ov, LPDWORD bytes, BOOL bWait) {
    auto* f = win32sim::handle_get<DeviceFile>(hFile);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A record not in the map was collected earlier or completed within call; its stored Internal
    // and InternalHigh then give the answer, so asking again returns the same result.
    auto it = f->pending.find(ov);
    if (it != f->pending.end()) {
        ntsim::UserRequest* r = it->second;
        if (!ntsim::user_request_done(r)) {
            if (!bWait) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            while (!ntsim::user_request_done(r)) win32sim::comm_wait_a_moment();
        }
        const IO_STATUS_BLOCK io = ntsim::user_request_end(r);
        // The entry must go once user_request_end has taken the request, or CancelIo and on_close
        // would be handed one that has already ended.
        f->pending.erase(it);
        ov->Internal = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(io.Status));
        ov->InternalHigh = io.Information;
    }
    return win32sim::finish(static_cast<NTSTATUS>(static_cast<std::uint32_t>(ov->Internal)), ov->InternalHigh,
                            bytes);
}

BOOL CancelIo(HANDLE hFile) {
    auto* f = win32sim::handle_get<DeviceFile>(hFile);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // This only asks for cancellation: the entries stay in pending for GetOverlappedResult to
    // collect, which reports ERROR_OPERATION_ABORTED for a request that ended with
    // STATUS_CANCELLED. With nothing running the call still succeeds.
    for (auto& [ov, r] : f->pending) ntsim::user_request_cancel(r);
    return TRUE;
}

BOOL GetCommState(HANDLE h, LPDCB dcb) {
    ULONG baud = 0;
    SERIAL_LINE_CONTROL lc{};
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW hf{};
    // All four queries come before the first write to dcb, so a failure leaves the caller's
    // structure as it was.
    if (!win32sim::control(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud) ||
        !win32sim::control(h, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &lc, sizeof lc) ||
        !win32sim::control(h, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &chars, sizeof chars) ||
        !win32sim::control(h, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &hf, sizeof hf)) {
        return FALSE;
    }
    *dcb = DCB{};
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = baud;
    dcb->fBinary = 1;
    dcb->fParity = lc.Parity != NO_PARITY;
    dcb->ByteSize = lc.WordLength;
    dcb->Parity = lc.Parity;
    dcb->StopBits = lc.StopBits;
    dcb->fOutxCtsFlow = (hf.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (hf.ControlHandShake & SERIAL_DSR_HANDSHAKE) != 0;
    dcb->fDtrControl = hf.ControlHandShake & SERIAL_DTR_MASK;
    dcb->fDsrSensitivity = (hf.ControlHandShake & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fAbortOnError = (hf.ControlHandShake & SERIAL_ERROR_ABORT) != 0;
    dcb->fOutX = (hf.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (hf.FlowReplace & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (hf.FlowReplace & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (hf.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
    // The RTS mode sits in bits 6 and 7 of FlowReplace: 0x80 gives 2, RTS_CONTROL_HANDSHAKE. The
    // DTR mode above occupies the lowest two bits of its word and needs no shift.
    dcb->fRtsControl = (hf.FlowReplace & SERIAL_RTS_MASK) >> 6;
    dcb->fTXContinueOnXoff = (hf.FlowReplace & SERIAL_XOFF_CONTINUE) != 0;
    dcb->XonLim = static_cast<WORD>(hf.XonLimit);
    dcb->XoffLim = static_cast<WORD>(hf.XoffLimit);
    dcb->XonChar = static_cast<char>(chars.XonChar);
    dcb->XoffChar = static_cast<char>(chars.XoffChar);
    dcb->ErrorChar = static_cast<char>(chars.ErrorChar);
    dcb->EofChar = static_cast<char>(chars.EofChar);
    dcb->EvtChar = static_cast<char>(chars.EventChar);
    return TRUE;
}

BOOL SetCommState(HANDLE h, LPDCB dcb) {
    // What the port has now, put back when the driver refuses any part of
    // the new state: a refused SetCommState changes nothing.
    ULONG old_baud = 0;
    SERIAL_LINE_CONTROL old_lc{};
    SERIAL_CHARS old_chars{};
    SERIAL_HANDFLOW old_hf{};
    if (!win32sim::control(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &old_baud, sizeof old_baud) ||
        !win32sim::control(h, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &old_lc, sizeof old_lc) ||
        !win32sim::control(h, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &old_chars, sizeof old_chars) ||
        !win32sim::control(h, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &old_hf, sizeof old_hf)) {
        return FALSE;
    }
    const ULONG baud = dcb->BaudRate;
    const SERIAL_LINE_CONTROL lc{dcb->StopBits, dcb->Parity, dcb->ByteSize};
    // The members are positional: end-of-file, error, break, event, XON, XOFF. A DCB has no break
    // character, so the third is sent as 0.
    const SERIAL_CHARS chars{static_cast<UCHAR>(dcb->EofChar),  static_cast<UCHAR>(dcb->ErrorChar),
                             0,                                 static_cast<UCHAR>(dcb->EvtChar),
                             static_cast<UCHAR>(dcb->XonChar), static_cast<UCHAR>(dcb->XoffChar)};
    SERIAL_HANDFLOW hf{};
    hf.ControlHandShake = dcb->fDtrControl & SERIAL_DTR_MASK;
    if (dcb->fOutxCtsFlow) hf.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    if (dcb->fOutxDsrFlow) hf.ControlHandShake |= SERIAL_DSR_HANDSHAKE;
    if (dcb->fDsrSensitivity) hf.ControlHandShake |= SERIAL_DSR_SENSITIVITY;
    if (dcb->fAbortOnError) hf.ControlHandShake |= SERIAL_ERROR_ABORT;
    // Reverses the shift in GetCommState: RTS_CONTROL_HANDSHAKE, 2, becomes 0x80. This assignment
    // starts the word, so it must come before the flags are added.
    hf.FlowReplace = static_cast<ULONG>(dcb->fRtsControl) << 6;
    if (dcb->fOutX) hf.FlowReplace |= SERIAL_AUTO_TRANSMIT;
    if (dcb->fInX) hf.FlowReplace |= SERIAL_AUTO_RECEIVE;
    if (dcb->fErrorChar) hf.FlowReplace |= SERIAL_ERROR_CHAR;
    if (dcb->fNull) hf.FlowReplace |= SERIAL_NULL_STRIPPING;
    if (dcb->fTXContinueOnXoff) hf.FlowReplace |= SERIAL_XOFF_CONTINUE;
    // The limits go to the driver as the program gave them, 0 too.
    hf.XonLimit = dcb->XonLim;
    hf.XoffLimit = dcb->XoffLim;
    // The && stops at the first refusal. If the flow control is refused, the new speed, line
    // format and characters are already in force, which is why the old settings are all sent again
    // below.
    if (win32sim::control(h, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud) &&
        win32sim::control(h, IOCTL_SERIAL_SET_LINE_CONTROL, &lc, sizeof lc) &&
        win32sim::control(h, IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars) &&
        win32sim::control(h, IOCTL_SERIAL_SET_HANDFLOW, &hf, sizeof hf)) {
        return TRUE;
    }
    // Saved before the restoring calls, since each of them can set the last error itself and the
    // caller needs the reason for the refusal. The results of those calls are not checked.
    const DWORD error = GetLastError();
    win32sim::control(h, IOCTL_SERIAL_SET_BAUD_RATE, &old_baud, sizeof old_baud);
    win32sim::control(h, IOCTL_SERIAL_SET_LINE_CONTROL, &old_lc, sizeof old_lc);
    win32sim::control(h, IOCTL_SERIAL_SET_CHARS, &old_chars, sizeof old_chars);
    win32sim::control(h, IOCTL_SERIAL_SET_HANDFLOW, &old_hf, sizeof old_hf);
    SetLastError(error);
    return FALSE;
}

BOOL GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    // COMMTIMEOUTS and the driver's SERIAL_TIMEOUTS have the same five 32-bit members in the same
    // order, so the structure passes untranslated, here and in SetCommTimeouts.
    return win32sim::control(h, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, t, sizeof *t);
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    return win32sim::control(h, IOCTL_SERIAL_SET_TIMEOUTS, t, sizeof *t);
}

BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue) {
    const SERIAL_QUEUE_SIZE q{in_queue, out_queue};
    return win32sim::control(h, IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof q);
}

// The Win32 EV_ bits equal the driver's SERIAL_EV_ bits, so the mask needs no translation.
BOOL SetCommMask(HANDLE h, DWORD mask) { return win32sim::control(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4); }

BOOL GetCommMask(HANDLE h, LPDWORD mask) {
    return win32sim::control(h, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, mask, 4);
}

// mask is the request's output buffer, so it has to stay valid until an overlapped wait completes.
// bytes can be a local because call does not keep its address.
BOOL WaitCommEvent(HANDLE h, LPDWORD mask, LPOVERLAPPED ov) {
    DWORD bytes = 0;
    return win32sim::call(h, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, mask, 4, &bytes, ov);
}

BOOL EscapeCommFunction(HANDLE h, DWORD func) {
    switch (func) {
        case SETXOFF: return win32sim::control(h, IOCTL_SERIAL_SET_XOFF);
        case SETXON: return win32sim::control(h, IOCTL_SERIAL_SET_XON);
        case SETRTS: return win32sim::control(h, IOCTL_SERIAL_SET_RTS);
        case CLRRTS: return win32sim::control(h, IOCTL_SERIAL_CLR_RTS);
        case SETDTR: return win32sim::control(h, IOCTL_SERIAL_SET_DTR);
        case CLRDTR: return win32sim::control(h, IOCTL_SERIAL_CLR_DTR);
        case SETBREAK: return win32sim::control(h, IOCTL_SERIAL_SET_BREAK_ON);
        case CLRBREAK: return win32sim::control(h, IOCTL_SERIAL_SET_BREAK_OFF);
        // An unknown code is refused before the handle is looked at, so no request reaches the
        // driver.
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
}

// The low four bits of the modem status register record changes, not levels, and are masked off:
// 0x31 gives 0x30, CTS and DSR on.
BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
    ULONG msr = 0;
    if (!win32sim::control(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &msr, 4)) return FALSE;
    *status = msr & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    return TRUE;
}

BOOL PurgeComm(HANDLE h, DWORD flags) { return win32sim::control(h, IOCTL_SERIAL_PURGE, &flags, 4); }

BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
    SERIAL_STATUS st{};
    if (!win32sim::control(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st)) return FALSE;
    if (errors != nullptr) {
        DWORD e = 0;
        // The driver numbers its error bits differently from the CE_ codes, so each is translated
        // alone: queue overrun with framing, 0x08 | 0x02, becomes CE_RXOVER | CE_FRAME, 0x01 |
        // 0x08.
        if (st.Errors & SERIAL_ERROR_QUEUEOVERRUN) e |= CE_RXOVER;
        if (st.Errors & SERIAL_ERROR_OVERRUN) e |= CE_OVERRUN;
        if (st.Errors & SERIAL_ERROR_PARITY) e |= CE_RXPARITY;
        if (st.Errors & SERIAL_ERROR_FRAMING) e |= CE_FRAME;
        if (st.Errors & SERIAL_ERROR_BREAK) e |= CE_BREAK;
        *errors = e;
    }
    if (stat != nullptr) {
        *stat = COMSTAT{};
        // Several reasons can hold at once, one bit each: 0x09 sets both fCtsHold and fXoffHold.
        stat->fCtsHold = (st.HoldReasons & 0x01) != 0;
        stat->fDsrHold = (st.HoldReasons & 0x02) != 0;
        stat->fRlsdHold = (st.HoldReasons & 0x04) != 0;
        stat->fXoffHold = (st.HoldReasons & 0x08) != 0;
        stat->fXoffSent = (st.HoldReasons & 0x10) != 0;
        stat->fEof = st.EofReceived;
        stat->fTxim = st.WaitForImmediate;
        stat->cbInQue = st.AmountInInQueue;
        stat->cbOutQue = st.AmountInOutQueue;
    }
    return TRUE;
}
