// What each modem driver gives the shared serial request layer: the places
// where the NT 4.0 driver, its card-services build and the Windows 2000
// driver differ. The layer declares them and every driver defines them all:
// tarnnt in port/nt4/tarnnt_hooks.cpp, tarncs in
// port/cardsvc/tarncs_hooks.cpp, tarnwdm in port/w2k (serial_wdm.cpp, and
// the request gate with the Plug-and-Play handling in pnp.cpp).
#pragma once

#include "port/serial/serial.h"

// ---------------------------------------------------------- every request

// The gate at the start of a COM-port dispatch routine: STATUS_SUCCESS lets
// the request in, and it is counted until SerialIrpEpilogue; STATUS_PENDING
// holds it while the device stops; any other status refuses it. The NT 4.0
// drivers let every request in and count nothing.
NTSTATUS SerialIrpPrologue(PIRP Irp, SerialPortExtension* Extension);
// A request the gate counted has ended (completed, held or refused).
void SerialIrpEpilogue(SerialPortExtension* Extension);

// The card guard of the card-services build: TRUE, and the request completed
// with STATUS_DEVICE_NOT_READY, when no usable card is present; the other
// drivers answer FALSE.
BOOLEAN SerialCardRefuses(SerialPortExtension* Extension, PIRP Irp);
// The guard of an I/O control (only the controls that reach the card).
BOOLEAN SerialCardRefusesControl(SerialPortExtension* Extension, PIRP Irp, ULONG IoControlCode);

// ---------------------------------------------------------- open and close

// Before an open of the COM port goes on: true to go on; false with *Status
// the dispatch routine's answer (the request completed or held). The Windows
// 2000 driver opens only a started port, once at a time, under its open
// mutex and through the gate.
bool SerialOpenBegins(SerialPortExtension* Extension, PIRP Irp, NTSTATUS* Status);
// The open SerialOpenBegins let through ends, opened or not, before its
// completion (a refused one still holding its interrupt buffer): NT 4.0
// refreshes the country of a port that got its buffer; Windows 2000 counts
// a failed open out and releases its open mutex.
void SerialOpenEnds(SerialPortExtension* Extension, bool Opened);
// The port is about to be opened (its buffer allocated): Windows 2000
// powers it up.
void SerialPortOpening(SerialPortExtension* Extension);
// The close sequence is about to drop DTR (Windows 2000: the data pump keeps
// the DSP ROM as it is at the on-hook that follows).
void SerialPortClosing(SerialPortExtension* Extension);
// The close sequence has run: Windows 2000 suspends the modem and powers the
// port down.
void SerialPortClosed(SerialPortExtension* Extension);
// Every close of the COM port ends here, whatever the gate answered.
void SerialCloseEnds(SerialPortExtension* Extension);

// ---------------------------------------------------------- I/O controls

// The private controls the driver answers its own way: true with *Status the
// answer; false for those the layer answers.
bool SerialDriverPrivateControl(PIRP Irp, PIO_STACK_LOCATION Stack, NTSTATUS* Status);
// Readies the port for a serial control (Windows 2000: a control that writes
// the UART powers a powered-down port up); a failure is the control's answer.
NTSTATUS SerialReadyForControl(SerialPortExtension* Extension, ULONG IoControlCode);

// A handler of a serial I/O control: called after the gate and the guards,
// it answers the status the control completes with (and sets
// Irp->IoStatus.Information), or completes or queues the request itself
// and answers what the dispatch routine returns, with *Completed set.
struct SerialControl {
    SerialPortExtension* Extension;
    PIRP Irp;
    PIO_STACK_LOCATION Stack;
    ULONG InputLength;
    ULONG OutputLength;
    bool Completed;
};
using PSERIAL_CONTROL_HANDLER = NTSTATUS (*)(SerialControl* Control);
// The driver's handler of a control the layer does not know (null: none).
PSERIAL_CONTROL_HANDLER SerialDriverControlHandler(ULONG IoControlCode);

// ---------------------------------------------------------- transmit

// The Windows 2000 driver's alternate mode: the device key holds a
// "HardwareID" value (the modem tick then runs every 5 ms). Never in the NT
// 4.0 drivers.
bool SerialAlternateMode();
// A write (or XOFF counter) was handed to the interrupt logic, WriteLength
// and WriteCurrentChar set: the Windows 2000 driver sends from a copy of its
// bytes, filled again with the next part when the copy is used up.
void SerialLoadTransmit(SerialPortExtension* Extension);
// Bytes the interrupt logic may send from WriteCurrentChar in one go.
ULONG SerialTransmitBytesReady(SerialPortExtension* Extension);

// ---------------------------------------------------------- the build's ways

struct SerialDriverTraits {
    // An immediate character waits while a write is sent: the write's
    // transmitter interrupts carry it.
    bool ImmediateWaitsForWrite;
    // The end-of-file information alone is taken (no allocation size).
    bool RefusesAllocationSize;
};
extern const SerialDriverTraits SerialTraits;
