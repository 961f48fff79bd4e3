// The Win32 serial calls of a terminal program on the driver's COM port.
#include <gtest/gtest.h>

#include <string>

#include "controller/datalink/uart16550.h"
#include "controller/datalink/v16550.h"
#include "platform/win32/comm.h"
#include "tests/rig/rig.h"
#include "tests/nt4/serial/com_port.h"

namespace {

// Opens COM3 through the Win32 calls and checks each setting twice where it can: as the API
// reports it and as it lands in the emulated UART's registers. The fixture starts the driver
// before the open, and the tests share the one overlapped handle, which is closed before the base
// class takes the port down. A test that closes the handle itself must set it back to
// INVALID_HANDLE_VALUE, or TearDown closes it again.
class Win32Comm : public serial_test::ComPort {
protected:
    void SetUp() override {
        ComPort::SetUp();
        ASSERT_TRUE(start());
        h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        ComPort::TearDown();
    }
    // Passes no OVERLAPPED, so the call comes back only when the read has ended. The caller must
    // first set time-outs that end a read at once; with all of them zero it would wait for the
    // full 512 bytes.
    std::string read_now() {
        char buffer[512];
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
        return std::string(buffer, n);
    }
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(Win32Comm, ATerminalProgramTalksToTheModem) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetCommState(h, &dcb));
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.BaudRate, 9600u);
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.fRtsControl, RTS_CONTROL_HANDSHAKE);
    EXPECT_EQ(back.fOutxCtsFlow, 1u);
    // The low divisor byte is 115200 / baud: 115200 / 9600 = 12 here, and 1 for 115200 below.
    EXPECT_EQ(modem::registers[modem::UART_DLL], 12) << "9600 baud reached the emulated UART";
    dcb.BaudRate = 115200;
    ASSERT_TRUE(SetCommState(h, &dcb));
    EXPECT_EQ(modem::registers[modem::UART_DLL], 1);

    // An interval of MAXDWORD with both read totals zero makes a read return at once with whatever
    // has arrived, which read_now() relies on.
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    DWORD events = 0;
    OVERLAPPED wait{};
    // The wait is left pending before anything is written, so it is the modem's echo that
    // completes it; events is filled only then and must stay in scope.
    EXPECT_FALSE(WaitCommEvent(h, &events, &wait));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "AT\r", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &wait, &bytes, TRUE));
    EXPECT_EQ(events, EV_RXCHAR);
    // The wait ends at the first character received, so the rest of the echo and the answer need
    // time to arrive before the read.
    run(200);
    EXPECT_EQ(rig::escape(read_now()), rig::escape("AT\r\r\nOK\r\n"));
    EXPECT_EQ(read_now(), "") << "returns at once with nothing";

    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(status & (MS_CTS_ON | MS_DSR_ON), MS_CTS_ON | MS_DSR_ON);
    // Starts non-zero so that the 0 expected below can only come from the call.
    DWORD errors = 1;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 0u);
    EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    // 0x10 is the first bit above the four defined purge flags, 1 to 8.
    EXPECT_FALSE(PurgeComm(h, 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// SetCommState sets the whole state or none of it: a state the driver
// refuses in any part leaves the port as it was; the flow-control limits go
// to the driver as given, 0 as well.
TEST_F(Win32Comm, ARefusedStateChangesNothingAndTheLimitsPassAsGiven) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonLim = 0;
    dcb.XoffLim = 0;
    ASSERT_TRUE(SetCommState(h, &dcb));
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.XonLim, 0) << "not the driver's own limit";
    EXPECT_EQ(back.XoffLim, 0);
    // Each row spoils one field and keeps the others acceptable, so the refusal has a single
    // cause. The good fields still differ from the current state: 115200 in the first row would
    // show up against 9600 if it were applied before the bad size was refused.
    const struct {
        const char* name;
        BYTE byte_size;
        DWORD baud;
        WORD xon_limit;
    } refused[] = {
        {"nine data bits", 9, 115200, 100},
        {"a speed past the clock", 8, 230400, 100},
        {"an XON limit past the buffer", 8, 115200, 60000},
    };
    for (const auto& r : refused) {
        // Copied afresh from the accepted state, so one row's bad values do not carry into the
        // next.
        DCB bad = back;
        bad.ByteSize = r.byte_size;
        bad.BaudRate = r.baud;
        bad.XonLim = r.xon_limit;
        bad.fOutX = 1;
        EXPECT_FALSE(SetCommState(h, &bad)) << r.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << r.name;
        DCB after{};
        ASSERT_TRUE(GetCommState(h, &after));
        EXPECT_EQ(after.BaudRate, 9600u) << r.name << ": the speed is as it was";
        EXPECT_EQ(after.ByteSize, 8) << r.name;
        EXPECT_EQ(after.XonLim, 0) << r.name;
        EXPECT_EQ(after.fOutX, 0u) << r.name;
        EXPECT_EQ(modem::registers[modem::UART_DLL], 12) << r.name << ": 9600 baud still in the UART";
    }
}

TEST_F(Win32Comm, ThePortIsExclusiveAndClosingDropsDtr) {
    EXPECT_EQ(CreateFileA("\\\\.\\COM3", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateFileA("\\\\.\\COM9", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // DTR is raised first so that finding it low after the close proves a change.
    EXPECT_TRUE(EscapeCommFunction(h, SETDTR));
    EXPECT_EQ(modem::registers[modem::UART_MCR] & modem::uart::MCR_DTR, modem::uart::MCR_DTR);
    // A read and a wait left pending: the driver's cleanup ends them (the
    // close itself cancels nothing), and only then does the port close.
    ASSERT_TRUE(SetCommMask(h, EV_RING));
    DWORD events = 0;
    OVERLAPPED wait{};
    EXPECT_FALSE(WaitCommEvent(h, &events, &wait));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // With no time-outs at all, the read can end only by 16 bytes arriving or by being cancelled,
    // so it is still pending at the close.
    COMMTIMEOUTS t{0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    char buffer[16];
    OVERLAPPED ov{};
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // The pending requests still refer to events, wait, buffer and ov, so these locals must
    // outlive this call.
    EXPECT_TRUE(CloseHandle(h));
    h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(modem::registers[modem::UART_MCR] & (modem::uart::MCR_DTR | modem::uart::MCR_RTS), 0)
        << "DTR and RTS low";
    HANDLE again = CreateFileA("\\\\.\\COM3", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the next open opens it again";
    CloseHandle(again);
}

}  // namespace
