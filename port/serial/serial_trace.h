// The modem drivers' own trace: what happens to a request between the I/O
// manager's hand-over and its completion (queued, started, completed), the
// interrupt logic's work on the UART, the modem's start and stop, and the
// Plug-and-Play and power requests, printed with DbgPrint as a driver prints
// to the kernel debugger, one line each:
//
//      tarnnt: WRITE irp 0x5581c9a0 started
//      tarnnt: interrupt IIR 0xC2: 0 received, 3 sent
//      tarnnt: WRITE irp 0x5581c9a0 completed status 0x00000000 info 3
//
// Every line belongs to one trace flag, and SerialDebugLevel holds the flags
// that print. A driver that reads a "DebugLevel" value from its service key
// at its entry adds its flags; a kernel debugger may set the word at any
// time (tarnsim --trace sets every flag before it loads the driver). A trace
// point whose flag is off costs the test of the flag: its arguments are not
// evaluated and nothing is formatted.
#pragma once

#include "platform/nt/ntio.h"
#include "platform/nt/ntke.h"

// The trace flags, bits of SerialDebugLevel and of "DebugLevel".
inline constexpr ULONG SERIAL_TRACE_QUEUE = 0x01;  // a request queued, started, completed, held or refused
inline constexpr ULONG SERIAL_TRACE_HW = 0x02;     // the interrupt logic's work on the UART
inline constexpr ULONG SERIAL_TRACE_POWER = 0x04;  // power requests and the laptop's power events
inline constexpr ULONG SERIAL_TRACE_PNP = 0x08;    // Plug-and-Play requests, the modem's start and stop
inline constexpr ULONG SERIAL_TRACE_ALL = 0x0F;

// The flags that print; 0 (nothing) when the driver is loaded.
extern ULONG SerialDebugLevel;

// The driver the serial layer is built into, at the start of every line.
#if defined(MODEM_BUILD_WDM)
#define SERIAL_DRIVER_NAME "tarnwdm"
#elif defined(MODEM_BUILD_CS)
#define SERIAL_DRIVER_NAME "tarncs"
#else
#define SERIAL_DRIVER_NAME "tarnnt"
#endif

// One line for the flags, printf-formatted, when any of them is on.
#define SerialTrace(flags, format, ...)                                                          \
    do {                                                                                         \
        if ((SerialDebugLevel & (flags)) != 0)                                                   \
            DbgPrint(SERIAL_DRIVER_NAME ": " format "\n" __VA_OPT__(, ) __VA_ARGS__);            \
    } while (0)

// A request as the lines name it, as the I/O manager's trace does: its major
// function (with its I/O control code, or its minor function) and its
// address, e.g. "WRITE irp 0x5581c9a0".
struct SerialIrpText {
    char Text[80];
};
SerialIrpText SerialDescribeIrp(PIRP Irp);

// A power state as the lines show it ("D3", "S1"; "unspecified").
const char* SerialDevicePowerName(DEVICE_POWER_STATE State);
const char* SerialSystemPowerName(SYSTEM_POWER_STATE State);

// Nothing prints, as when the driver is loaded (nt4::port_reset).
void SerialTraceReset();
