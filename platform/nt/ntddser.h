// Kernel stand-in: the serial-port interface a COM port serves (the
// IOCTL_SERIAL_* codes, the SERIAL_* records and the status codes of serial
// requests), with the platform's values and layouts, and the private codes of
// the modem drivers' diagnostics and message programs.
#pragma once

#include "platform/nt/ntio.h"

// Supplies the vocabulary a serial driver and its callers share: a control code selects the
// operation, a record carries its data, and the bit constants give meaning to the words inside the
// records. The numbers and field orders are a binary interface, so changing one breaks callers
// built against it. Bit values are unique only within their own group; the same number recurs in
// other groups, so a word must be tested with the constants meant for it.
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = nt_status(0xC0000103);
inline constexpr NTSTATUS STATUS_SHARED_IRQ_BUSY = nt_status(0xC000016C);
// The top two bits give the severity: 0x4 is informational and passes NT_SUCCESS, while the 0xC
// codes around it are errors.
inline constexpr NTSTATUS STATUS_SERIAL_MORE_WRITES = nt_status(0x40000008);
inline constexpr NTSTATUS STATUS_SERIAL_COUNTER_TIMEOUT = nt_status(0x4000000C);
inline constexpr NTSTATUS STATUS_SERIAL_NO_DEVICE_INITED = nt_status(0xC0000150);
inline constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = nt_status(0xC0000182);
inline constexpr NTSTATUS STATUS_NONE_MAPPED = nt_status(0xC0000073);

// Forms the upper 16 bits of the serial control codes below.
inline constexpr ULONG FILE_DEVICE_SERIAL_PORT = 0x1B;
inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;

// A control code packs the device type from bit 16, the access from bit 14, the function from bit
// 2 and the transfer method in bits 0 and 1. Here that is device 0x1B, function 1, buffered. The
// internal wait-wake code has this same value, so the major function of the request must tell them
// apart.
inline constexpr ULONG IOCTL_SERIAL_SET_BAUD_RATE = 0x1B0004;
inline constexpr ULONG IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0008;
inline constexpr ULONG IOCTL_SERIAL_SET_LINE_CONTROL = 0x1B000C;
inline constexpr ULONG IOCTL_SERIAL_SET_BREAK_ON = 0x1B0010;
inline constexpr ULONG IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0014;
inline constexpr ULONG IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B0018;
inline constexpr ULONG IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C;
inline constexpr ULONG IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020;
inline constexpr ULONG IOCTL_SERIAL_SET_DTR = 0x1B0024;
inline constexpr ULONG IOCTL_SERIAL_CLR_DTR = 0x1B0028;
inline constexpr ULONG IOCTL_SERIAL_RESET_DEVICE = 0x1B002C;
inline constexpr ULONG IOCTL_SERIAL_SET_RTS = 0x1B0030;
inline constexpr ULONG IOCTL_SERIAL_CLR_RTS = 0x1B0034;
inline constexpr ULONG IOCTL_SERIAL_SET_XOFF = 0x1B0038;
inline constexpr ULONG IOCTL_SERIAL_SET_XON = 0x1B003C;
inline constexpr ULONG IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0040;
inline constexpr ULONG IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0044;
inline constexpr ULONG IOCTL_SERIAL_WAIT_ON_MASK = 0x1B0048;
inline constexpr ULONG IOCTL_SERIAL_PURGE = 0x1B004C;
inline constexpr ULONG IOCTL_SERIAL_GET_BAUD_RATE = 0x1B0050;
inline constexpr ULONG IOCTL_SERIAL_GET_LINE_CONTROL = 0x1B0054;
inline constexpr ULONG IOCTL_SERIAL_GET_CHARS = 0x1B0058;
inline constexpr ULONG IOCTL_SERIAL_SET_CHARS = 0x1B005C;
inline constexpr ULONG IOCTL_SERIAL_GET_HANDFLOW = 0x1B0060;
inline constexpr ULONG IOCTL_SERIAL_SET_HANDFLOW = 0x1B0064;
inline constexpr ULONG IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0068;
inline constexpr ULONG IOCTL_SERIAL_GET_COMMSTATUS = 0x1B006C;
inline constexpr ULONG IOCTL_SERIAL_XOFF_COUNTER = 0x1B0070;
inline constexpr ULONG IOCTL_SERIAL_GET_PROPERTIES = 0x1B0074;
inline constexpr ULONG IOCTL_SERIAL_GET_DTRRTS = 0x1B0078;
inline constexpr ULONG IOCTL_SERIAL_LSRMST_INSERT = 0x1B007C;
inline constexpr ULONG IOCTL_SERIAL_CONFIG_SIZE = 0x1B0080;
// Function 35, after 32 on the line before: the numbering has a gap, so codes cannot be derived by
// counting.
inline constexpr ULONG IOCTL_SERIAL_GET_STATS = 0x1B008C;
inline constexpr ULONG IOCTL_SERIAL_CLEAR_STATS = 0x1B0090;
inline constexpr ULONG IOCTL_SERIAL_GET_MODEM_CONTROL = 0x1B0094;
inline constexpr ULONG IOCTL_SERIAL_SET_MODEM_CONTROL = 0x1B0098;
inline constexpr ULONG IOCTL_SERIAL_SET_FIFO_CONTROL = 0x1B009C;

// The low two bits are 3, METHOD_NEITHER: the I/O manager makes no buffer copy, and the driver
// gets the caller's own addresses. The function number is 0x800, where the range for private codes
// starts.
inline constexpr ULONG IOCTL_SOFTMODEM_GET_VERSION = 0x802B2003;
inline constexpr ULONG IOCTL_SOFTMODEM_SET_DIAG_EVENT = 0x802B2007;
inline constexpr ULONG IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT = 0x802B200B;
inline constexpr ULONG IOCTL_SOFTMODEM_GET_DIAGNOSTICS = 0x802B200F;
inline constexpr ULONG IOCTL_SOFTMODEM_UNSUPPORTED = 0x802B2013;
// Unlike its neighbours this one is buffered (low bits 0) and has device type 0x80FF, so its data
// is found in the system buffer.
inline constexpr ULONG IOCTL_SOFTMODEM_MESSAGE = 0x80FF0030;
inline constexpr ULONG IOCTL_SOFTMODEM_SET_MESSAGE_EVENT = 0x802B2203;
inline constexpr ULONG IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT = 0x802B2207;

// Internal device control of a serial port: the stack above asks it to arm
// wake-up.
inline constexpr ULONG IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE = 0x1B0004;

// Wait-mask events.
inline constexpr ULONG SERIAL_EV_RXCHAR = 0x0001;
inline constexpr ULONG SERIAL_EV_RXFLAG = 0x0002;
inline constexpr ULONG SERIAL_EV_TXEMPTY = 0x0004;
inline constexpr ULONG SERIAL_EV_CTS = 0x0008;
inline constexpr ULONG SERIAL_EV_DSR = 0x0010;
inline constexpr ULONG SERIAL_EV_RLSD = 0x0020;
inline constexpr ULONG SERIAL_EV_BREAK = 0x0040;
inline constexpr ULONG SERIAL_EV_ERR = 0x0080;
inline constexpr ULONG SERIAL_EV_RING = 0x0100;
// Bit 0x0200 has no name here, so the events are not a continuous run of bits.
inline constexpr ULONG SERIAL_EV_RX80FULL = 0x0400;

// Purge mask.
inline constexpr ULONG SERIAL_PURGE_TXABORT = 0x01;
inline constexpr ULONG SERIAL_PURGE_RXABORT = 0x02;
inline constexpr ULONG SERIAL_PURGE_TXCLEAR = 0x04;
// The bits combine: 0x0A aborts the pending reads and clears the receive buffer.
inline constexpr ULONG SERIAL_PURGE_RXCLEAR = 0x08;

// Error word.
inline constexpr ULONG SERIAL_ERROR_BREAK = 0x01;
inline constexpr ULONG SERIAL_ERROR_FRAMING = 0x02;
inline constexpr ULONG SERIAL_ERROR_OVERRUN = 0x04;
inline constexpr ULONG SERIAL_ERROR_QUEUEOVERRUN = 0x08;
inline constexpr ULONG SERIAL_ERROR_PARITY = 0x10;

// Control handshake.
inline constexpr ULONG SERIAL_DTR_MASK = 0x03;
// DTR control is a two-bit field, so mask with SERIAL_DTR_MASK and compare; the value 3 has no
// name.
inline constexpr ULONG SERIAL_DTR_CONTROL = 0x01;
inline constexpr ULONG SERIAL_DTR_HANDSHAKE = 0x02;
inline constexpr ULONG SERIAL_CTS_HANDSHAKE = 0x08;
inline constexpr ULONG SERIAL_DSR_HANDSHAKE = 0x10;
inline constexpr ULONG SERIAL_DCD_HANDSHAKE = 0x20;
// The CTS, DSR and DCD bits together: 0x08 + 0x10 + 0x20.
inline constexpr ULONG SERIAL_OUT_HANDSHAKEMASK = 0x38;
inline constexpr ULONG SERIAL_DSR_SENSITIVITY = 0x40;
inline constexpr ULONG SERIAL_ERROR_ABORT = 0x80000000;
// The bits that no control-handshake constant above uses. Those add up to 0x8000007B, whose
// complement is 0x7FFFFF84; a new constant must be taken out of this mask.
inline constexpr ULONG SERIAL_CONTROL_INVALID = 0x7FFFFF84;
// Flow replace.
inline constexpr ULONG SERIAL_AUTO_TRANSMIT = 0x01;
inline constexpr ULONG SERIAL_AUTO_RECEIVE = 0x02;
inline constexpr ULONG SERIAL_ERROR_CHAR = 0x04;
inline constexpr ULONG SERIAL_NULL_STRIPPING = 0x08;
inline constexpr ULONG SERIAL_BREAK_CHAR = 0x10;
inline constexpr ULONG SERIAL_RTS_MASK = 0xC0;
inline constexpr ULONG SERIAL_RTS_CONTROL = 0x40;
inline constexpr ULONG SERIAL_RTS_HANDSHAKE = 0x80;
// Both bits of the RTS field, so the value equals the mask. Testing only for SERIAL_RTS_HANDSHAKE
// would also match it; compare the whole masked field.
inline constexpr ULONG SERIAL_TRANSMIT_TOGGLE = 0xC0;
inline constexpr ULONG SERIAL_XOFF_CONTINUE = 0x80000000;
// The complement of the flow-replace bits above, which add up to 0x800000DF.
inline constexpr ULONG SERIAL_FLOW_INVALID = 0x7FFFFF20;

// Transmit-held and receive-held reasons.
inline constexpr ULONG SERIAL_TX_CTS = 0x01;
inline constexpr ULONG SERIAL_TX_DSR = 0x02;
inline constexpr ULONG SERIAL_TX_DCD = 0x04;
inline constexpr ULONG SERIAL_TX_XOFF = 0x08;
inline constexpr ULONG SERIAL_TX_BREAK = 0x10;
// Receive reasons start again at 0x01, which is also SERIAL_TX_CTS, so the two sets need separate
// words.
inline constexpr ULONG SERIAL_RX_DTR = 0x01;
inline constexpr ULONG SERIAL_RX_XOFF = 0x02;
inline constexpr ULONG SERIAL_RX_RTS = 0x04;
inline constexpr ULONG SERIAL_RX_DSR = 0x08;

// Reference bits of a current request.
inline constexpr ULONG SERIAL_REF_ISR = 0x01;
inline constexpr ULONG SERIAL_REF_CANCEL = 0x02;
inline constexpr ULONG SERIAL_REF_TOTAL_TIMER = 0x04;
inline constexpr ULONG SERIAL_REF_INT_TIMER = 0x08;
inline constexpr ULONG SERIAL_REF_XOFF_REF = 0x10;

// Times are in milliseconds. A total timeout is the multiplier times the bytes asked for, plus the
// constant: multiplier 2 and constant 100 give 200 ms for 50 bytes.
struct SERIAL_TIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
};
struct SERIAL_CHARS {
    UCHAR EofChar;
    UCHAR ErrorChar;
    UCHAR BreakChar;
    UCHAR EventChar;
    UCHAR XonChar;
    UCHAR XoffChar;
};
struct SERIAL_HANDFLOW {
    ULONG ControlHandShake;
    ULONG FlowReplace;
    LONG XonLimit;
    LONG XoffLimit;
};
struct SERIALPERF_STATS {
    ULONG ReceivedCount;
    ULONG TransmittedCount;
    ULONG FrameErrorCount;
    ULONG SerialOverrunErrorCount;
    ULONG BufferOverrunErrorCount;
    ULONG ParityErrorCount;
};
// StopBits and Parity hold the codes at the end of this header, while WordLength is the number of
// data bits. Eight data bits, no parity and one stop bit are 0, 0, 8.
struct SERIAL_LINE_CONTROL {
    UCHAR StopBits;
    UCHAR Parity;
    UCHAR WordLength;
};
struct SERIAL_STATUS {
    ULONG Errors;
    ULONG HoldReasons;
    ULONG AmountInInQueue;
    ULONG AmountInOutQueue;
    BOOLEAN EofReceived;
    BOOLEAN WaitForImmediate;
};
// Four 4-byte words and two flag bytes make 18, padded to 20 for alignment; callers size their
// buffers by this.
static_assert(sizeof(SERIAL_STATUS) == 20);
struct SERIAL_XOFF_COUNTER {
    ULONG Timeout;
    LONG Counter;
    UCHAR XoffChar;
};
struct SERIAL_QUEUE_SIZE {
    ULONG InSize;
    ULONG OutSize;
};
struct SERIAL_COMMPROP {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask;
    ULONG Reserved1;
    ULONG MaxTxQueue;
    ULONG MaxRxQueue;
    ULONG MaxBaud;
    ULONG ProvSubType;
    ULONG ProvCapabilities;
    ULONG SettableParams;
    ULONG SettableBaud;
    USHORT SettableData;
    USHORT SettableStopParity;
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    WCHAR ProvChar[2];
};
// 4 bytes of packet fields, 36 of words, 4 of settable data and stop bits, 16 of words and 4 of
// ProvChar make 64 without padding.
static_assert(sizeof(SERIAL_COMMPROP) == 64);

inline constexpr UCHAR STOP_BIT_1 = 0;
// A code and not a count: 1 means one and a half stop bits.
inline constexpr UCHAR STOP_BITS_1_5 = 1;
inline constexpr UCHAR STOP_BITS_2 = 2;
inline constexpr UCHAR NO_PARITY = 0;
inline constexpr UCHAR ODD_PARITY = 1;
inline constexpr UCHAR EVEN_PARITY = 2;
inline constexpr UCHAR MARK_PARITY = 3;
inline constexpr UCHAR SPACE_PARITY = 4;

