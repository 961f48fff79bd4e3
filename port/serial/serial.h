// The COM port of the modem drivers: the per-device record, the serial
// interface's records and codes, and the routines of the serial request layer
// the drivers share (queues, read and write, I/O controls, the interrupt logic
// over the emulated 16550, open, close, purge, wait on mask, shutdown and
// unload). Where the drivers differ the layer calls serial_driver.h's hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "controller/datalink/uart16550.h"
#include "platform/nt/hal.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntddser.h"
#include "platform/nt/ntmm.h"
#include "port/serial/dudad.h"

// ------------------------------------------------------------ the record

// The device extension of the COM port and of the diagnostics device.
struct SerialPortExtension {
    // Modem glue: the timer, DPCs and threads first (the modem side finds
    // them at the start of the record), then the card's mapping.
    DUDAD_EXTENSION Dudad;
    PUCHAR MappedCardBase;
    UCHAR ModemPort;  // 1 on the modem's COM port
    PHYSICAL_ADDRESS CardIoBase;
    UCHAR ShutdownRegistered;

    // Interrupt sharing: the sharers' list (headed on the port that
    // connected the interrupt), the ports on one interrupt object, the port's
    // record on the sharer list, and its place on a multiport card.
    LIST_ENTRY TopLevelSharers;
    LIST_ENTRY CommonInterruptObject;
    struct SERIAL_CISR_SW* CIsrSw;
    ULONG PortIndex;
    ULONG MaskInverted;
    UCHAR Indexed;

    // Addresses and interval timing.
    PHYSICAL_ADDRESS OriginalController;
    PHYSICAL_ADDRESS OriginalInterruptStatus;
    LARGE_INTEGER IntervalTime;
    LARGE_INTEGER ShortIntervalAmount;
    LARGE_INTEGER LongIntervalAmount;
    LARGE_INTEGER CutOverAmount;
    LARGE_INTEGER LastReadTime;
    PLARGE_INTEGER IntervalTimeToUse;

    // Names.
    UNICODE_STRING DeviceName;
    UNICODE_STRING ObjectDirectory;
    UNICODE_STRING NtNameForPort;
    UNICODE_STRING SymbolicLinkName;

    // Objects.
    PDEVICE_OBJECT DeviceObject;
    PKSERVICE_ROUTINE OurIsr;
    PVOID OurIsrContext;
    PUCHAR Controller;
    PUCHAR InterruptStatus;
    PVOID Interrupt;

    // Request queues and current requests.
    LIST_ENTRY ReadQueue;
    LIST_ENTRY WriteQueue;
    LIST_ENTRY MaskQueue;
    LIST_ENTRY PurgeQueue;
    PIRP CurrentReadIrp;
    PIRP CurrentWriteIrp;
    PIRP CurrentMaskIrp;
    PIRP CurrentPurgeIrp;
    PIRP CurrentWaitIrp;
    PIRP CurrentImmediateIrp;
    PIRP CurrentXoffIrp;

    // Transmit state.
    ULONG WriteLength;
    PUCHAR WriteCurrentChar;

    // Receive buffer.
    PUCHAR InterruptReadBuffer;
    PUCHAR ReadBufferBase;
    ULONG CharsInInterruptBuffer;
    PUCHAR CurrentCharSlot;
    PUCHAR LastCharSlot;
    PUCHAR FirstReadableChar;
    PVOID LockPtr;
    ULONG BufferSize;
    ULONG BufferSizePt8;
    ULONG NumberNeededForRead;

    // Events.
    ULONG IsrWaitMask;
    ULONG HistoryMask;
    ULONG* IrpMaskLocation;

    // Flow and errors.
    ULONG TXHolding;
    ULONG RXHolding;
    ULONG ErrorWord;
    ULONG TotalCharsQueued;
    LONG CountOnLastRead;
    ULONG ReadByIsr;
    ULONG CurrentBaud;
    ULONG CountSinceXoff;
    ULONG CountOfTryingToLowerRTS;
    ULONG SupportedBauds;

    // Hardware description.
    ULONG SpanOfController;
    ULONG SpanOfInterruptStatus;
    ULONG ClockRate;
    ULONG TxFifoAmount;
    ULONG PermitShare;

    // Settings.
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_CHARS SpecialChars;
    SERIAL_HANDFLOW HandFlow;
    SERIALPERF_STATS PerfStats;

    // Line.
    UCHAR LineControl;
    BOOLEAN DeviceIsOpened;
    BOOLEAN UnMapRegisters;
    BOOLEAN UnMapStatus;
    BOOLEAN HoldingEmpty;
    BOOLEAN TransmitImmediate;
    BOOLEAN EmptiedTransmit;
    BOOLEAN PortOnAMultiportCard;

    // Interrupt.
    ULONG Vector;
    KIRQL Irql;
    ULONG OriginalVector;
    ULONG OriginalIrql;
    ULONG InterruptMode;
    ULONG_PTR ProcessorAffinity;
    ULONG AddressSpace;
    ULONG BusNumber;
    INTERFACE_TYPE InterfaceType;

    // Characters and FIFO.
    UCHAR ImmediateChar;
    UCHAR ValidDataMask;
    UCHAR EscapeChar;
    BOOLEAN SendXonChar;
    BOOLEAN SendXoffChar;
    BOOLEAN FifoPresent;
    BOOLEAN Jensen;  // keep OUT2 set while closed
    UCHAR RxFifoTrigger;
    BOOLEAN InterruptShareable;
    BOOLEAN CreatedSymbolicLink;

    // Synchronisation.
    KSPIN_LOCK ControlLock;
    // The modem port's interrupt synchronisation (SerialSynchronize).
    KSPIN_LOCK InterruptLogicLock;

    // Deferred routines.
    KDPC CompleteWriteDpc;
    KDPC CompleteReadDpc;
    KDPC TotalReadTimeoutDpc;
    KDPC IntervalReadTimeoutDpc;
    KDPC TotalWriteTimeoutDpc;
    KDPC CommErrorDpc;
    KDPC CompleteImmediateDpc;
    KDPC TotalImmediateTimeoutDpc;
    KDPC CommWaitDpc;
    KDPC XoffCountTimeoutDpc;
    KDPC XoffCountCompleteDpc;
    KDPC StartTimerLowerRTSDpc;
    KDPC PerhapsLowerRTSDpc;

    // Timers.
    KTIMER ReadRequestTotalTimer;
    KTIMER ReadRequestIntervalTimer;
    KTIMER WriteRequestTotalTimer;
    KTIMER ImmediateTotalTimer;
    KTIMER XoffCountTimer;
    KTIMER LowerRTSTimer;

#if defined(MODEM_BUILD_WDM)
    // Plug and Play: the device's place in its stack, the requests inside
    // the driver and those held while it stops.
    PDRIVER_OBJECT DriverObject;
    LONG PendingIRPCnt;  // 1 while the device exists, + 1 per request inside
    KEVENT PendingIRPEvent;
    ULONG DevicePNPAccept;  // SERIAL_PNPACCEPT_...
    ULONG PNPState;         // SERIAL_PNP_...
    ULONG Flags;            // SERIAL_FLAGS_...
    LIST_ENTRY StalledIrpQueue;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT Pdo;
    KEVENT SerialStartEvent;
    KEVENT PowerD0Event;
    KEVENT SerialSyncEvent;
    FAST_MUTEX OpenMutex;
    LONG OpenCount;

    // The bytes of the current write the interrupt logic sends from, at most
    // a copy's worth at a time; the next part is copied in when these are
    // gone.
    UCHAR TransmitCopy[8192];
    ULONG TransmitCopyLength;  // bytes copied in for the current part

    // Power.
    DEVICE_POWER_STATE PowerState;
    UCHAR OwnsPowerPolicy;
    DEVICE_POWER_STATE DeviceStateMap[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    UCHAR SendWaitWake;  // wake enabled through the serial layer
    PIRP PendingWakeIrp;
    struct {
        UCHAR DeviceWasOpen;
        UCHAR IER;
        UCHAR LCR;
        UCHAR MCR;
    } DeviceState;  // the emulated UART at the power-down
    KEVENT PowerEvent;

    // Start and naming: the place in the list of started ports, the COM
    // name and the COM-port device interface.
    LIST_ENTRY AllDevObjs;
    UNICODE_STRING DosName;
    UNICODE_STRING DeviceClassSymbolicName;
#endif
};

// Read progress values of CountOnLastRead.
inline constexpr LONG SERIAL_COMPLETE_READ_CANCEL = -1;
inline constexpr LONG SERIAL_COMPLETE_READ_TOTAL = -2;
inline constexpr LONG SERIAL_COMPLETE_READ_COMPLETE = -3;

// ---------------------------------------------------- the emulated UART

// The emulated 16550 is reached by register offset (uart::RBR to uart::MSR,
// the divisor latch through offsets 0 and 1 while uart::LCR_DLAB is set)
// with READ_UART_REG and WRITE_UART_REG, the modem side's (dudad.h).
namespace uart = modem::uart;

// The port's UART by register index (as READ_UART_REG and WRITE_UART_REG):
// the emulated 16550 on the modem's port, the UART at the port's controller
// address on any other port.
UCHAR SerialReadReg(const SerialPortExtension* Extension, ULONG Register);
void SerialWriteReg(const SerialPortExtension* Extension, ULONG Register, UCHAR Value);
// A block written to one register (the transmit FIFO's fill): the emulated
// UART takes a block for THR in one piece.
void SerialWriteReg(const SerialPortExtension* Extension, ULONG Register, const UCHAR* Bytes, USHORT Length);

// A COM port (the modem's or another), not the diagnostics device.
inline bool SerialIsComPort(const SerialPortExtension* Extension) {
    return Extension->DeviceObject != nullptr && Extension->DeviceObject->DeviceType == FILE_DEVICE_SERIAL_PORT;
}

// ------------------------------------------------------------- routines

using PSERIAL_START_ROUTINE = NTSTATUS (*)(SerialPortExtension*);
using PSERIAL_GET_NEXT_ROUTINE = void (*)(PIRP* CurrentOpIrp, PLIST_ENTRY QueueToProcess, PIRP* NewIrp,
                                          BOOLEAN CompleteCurrent, SerialPortExtension* Extension);

// Dispatch routines.
NTSTATUS SerialRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialCreateOpen(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialQueryInformationFile(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialSetInformationFile(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void SerialUnload(PDRIVER_OBJECT DriverObject);

// Queues (Part of the request machinery).
NTSTATUS SerialStartOrQueue(SerialPortExtension* Extension, PIRP Irp, PLIST_ENTRY QueueToExamine,
                            PIRP* CurrentOpIrp, PSERIAL_START_ROUTINE Starter);
void SerialGetNextIrp(PIRP* CurrentOpIrp, PLIST_ENTRY QueueToProcess, PIRP* NextIrp, BOOLEAN CompleteCurrent,
                      SerialPortExtension* Extension);
void SerialTryToCompleteCurrent(SerialPortExtension* Extension, BOOLEAN (*SynchRoutine)(PVOID), KIRQL IrqlForRelease,
                                NTSTATUS StatusToUse, PIRP* CurrentOpIrp, PLIST_ENTRY QueueToProcess,
                                PKTIMER IntervalTimer, PKTIMER TotalTimer, PSERIAL_START_ROUTINE Starter,
                                PSERIAL_GET_NEXT_ROUTINE GetNextIrp, LONG RefType);
void SerialKillAllReadsOrWrites(PDEVICE_OBJECT DeviceObject, PLIST_ENTRY QueueToClean, PIRP* CurrentOpIrp);
BOOLEAN SerialCompleteIfError(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completes a request of the port with Status and Information (nothing
// transferred unless given) and answers Status, for the dispatch routine to
// return. A request the Windows 2000 driver's gate counted is counted out.
NTSTATUS SerialCompleteNow(SerialPortExtension* Extension, PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0);
// Completes a request of the port with the boost (IoCompleteRequest, then
// the count out of the gate).
void SerialCompleteRequest(SerialPortExtension* Extension, PIRP Irp, CCHAR PriorityBoost);
// The gate at the start of every COM-port dispatch routine
// (SerialIrpPrologue): false when the gate kept the request, *Status then
// the dispatch routine's answer. The diagnostics device has no gate.
bool SerialEnterRequest(SerialPortExtension* Extension, PIRP Irp, NTSTATUS* Status);
// The start of the COM port's read, write, flush and file-information
// dispatch routines: the diagnostics device refused, the card guard (when
// asked), the gate and the error abort; true with Information cleared when
// the request goes on, else false with *Status the routine's answer.
bool SerialAdmitPortRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool CardGuard, NTSTATUS* Status);
// A request the gate did not let in: completed with the gate's status
// unless held (STATUS_PENDING), and counted out; answers the status.
NTSTATUS SerialRefuseRequest(SerialPortExtension* Extension, PIRP Irp, NTSTATUS Gate);
// Cancels a request by hand as IoCancelIrp would, with the cancel spin lock
// held at Irql: marked cancelled and its cancel routine run, which releases
// the lock; without a cancel routine the lock is released here.
void SerialCancelHeldIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, KIRQL Irql);
void SerialCancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS SerialStartRead(SerialPortExtension* Extension);
NTSTATUS SerialStartWrite(SerialPortExtension* Extension);
void SerialGetNextWrite(PIRP* CurrentOpIrp, PLIST_ENTRY QueueToProcess, PIRP* NewIrp, BOOLEAN CompleteCurrent,
                        SerialPortExtension* Extension);
NTSTATUS SerialStartImmediate(SerialPortExtension* Extension);
NTSTATUS SerialStartMask(SerialPortExtension* Extension);
NTSTATUS SerialStartPurge(SerialPortExtension* Extension);
BOOLEAN SerialProcessEmptyTransmit(PVOID Context);

// Interrupt logic and line-side routines.
BOOLEAN QvSerialISR(SerialPortExtension* Extension);
// The interrupt logic with the IIR value already read.
BOOLEAN SerialServeInterrupt(SerialPortExtension* Extension, UCHAR Iir);
// A port's interrupt routine (context: the extension); each driver has its
// own, as the power state a Windows 2000 port keeps decides whether it answers.
BOOLEAN SerialISR(PKINTERRUPT Interrupt, PVOID Context);
void SerialPutChar(SerialPortExtension* Extension, UCHAR CharToPut);
UCHAR SerialProcessLSR(SerialPortExtension* Extension);
ULONG SerialHandleModemUpdate(SerialPortExtension* Extension, BOOLEAN DoingTX);
BOOLEAN SerialSetDTR(PVOID Context);
BOOLEAN SerialClrDTR(PVOID Context);
BOOLEAN SerialSetRTS(PVOID Context);
BOOLEAN SerialClrRTS(PVOID Context);
BOOLEAN SerialTurnOnBreak(PVOID Context);
BOOLEAN SerialTurnOffBreak(PVOID Context);
BOOLEAN SerialPretendXoff(PVOID Context);
BOOLEAN SerialPretendXon(PVOID Context);
ULONG SerialSetupNewHandFlow(SerialPortExtension* Extension, SERIAL_HANDFLOW* NewHandFlow);
void SerialProdXonXoff(SerialPortExtension* Extension, BOOLEAN SendXon);
ULONG SerialHandleReducedIntBuffer(SerialPortExtension* Extension);
BOOLEAN SerialPerhapsLowerRTS(PVOID Context);
BOOLEAN SerialSetLineControl(PVOID Context);
BOOLEAN SerialSetBaud(SerialPortExtension* Extension, USHORT Divisor);
void SerialReset(SerialPortExtension* Extension);
BOOLEAN SerialMarkOpen(SerialPortExtension* Extension);
BOOLEAN SerialMarkClose(SerialPortExtension* Extension);
// The port as a start leaves it: the UART's interrupts off, OUT2 only where
// the board keeps it, the UART reset, the port closed, RTS and DTR down.
void SerialPortAtRest(SerialPortExtension* Extension);
LARGE_INTEGER SerialGetCharTime(SerialPortExtension* Extension);
NTSTATUS SerialGetDivisorFromBaud(ULONG ClockRate, LONG DesiredBaud, std::int16_t* AppropriateDivisor);
// The supported-baud bits of a clock rate.
ULONG SerialSupportedBauds(ULONG ClockRate);

// Open and close, the parts both drivers share: the interrupt buffer sized
// by the system's size (STATUS_INSUFFICIENT_RESOURCES when none can be had),
// the port's open state over it (flow limits, statistics, events, the
// emulated UART reset and marked open); the close sequence (break off, the
// transmitter drained, marked closed, XON when one is owed, DTR and RTS
// dropped, the buffer freed); the cleanup of every queue and current request.
NTSTATUS SerialAllocateInterruptBuffer(SerialPortExtension* Extension);
// The open state over the buffer; a port that may not share its interrupt
// (neither permit-share nor shareable) goes through SerialCheckOpen first,
// and its refusal is answered with the port left closed.
NTSTATUS SerialOpenPort(SerialPortExtension* Extension);
void SerialCloseSequence(SerialPortExtension* Extension);
void SerialFreeInterruptBuffer(SerialPortExtension* Extension);
void SerialCleanupQueues(PDEVICE_OBJECT DeviceObject);

// Two physical ranges: the same start, or the lower one reaching into the
// higher one, or apart.
enum SERIAL_MEM_COMPARE { AddressesAreEqual = 0, AddressesOverlap = 1, AddressesAreDisjoint = 2 };
SERIAL_MEM_COMPARE SerialMemCompare(PHYSICAL_ADDRESS A, ULONG SpanOfA, PHYSICAL_ADDRESS B, ULONG SpanOfB);
// The open of a port that may not share its interrupt (called by
// SerialOpenPort, one open at a time): *StatusOfOpen is
// STATUS_SHARED_IRQ_BUSY when another port on the same interrupt object is
// open and the two are not ports of one multiport card (one
// interrupt-status register); otherwise the port is marked open
// (SerialMarkOpen) and *StatusOfOpen is STATUS_SUCCESS.
struct SERIAL_CHECK_OPEN {
    SerialPortExtension* Extension;
    NTSTATUS* StatusOfOpen;
};
BOOLEAN SerialCheckOpen(PVOID Context);

// Initialises the queues, lock, timers and DPCs of a new port record.
void SerialInitializePortRecord(SerialPortExtension* Extension, PDEVICE_OBJECT DeviceObject);
// Cancels the port's timers and removes its DPCs from the queue.
void SerialStopPortTimersAndDpcs(SerialPortExtension* Extension);

// The one-processor flag (1 when the card's interrupt may run on another
// processor than 0: the write paths then do not run the modem tick inline).
extern USHORT SMPFlag;
// Runs one modem tick inline (the write and immediate-character hand-overs).
void SerialRunModemTickInline(SerialPortExtension* Extension);

// The port's interrupt synchronisation: every pass of the interrupt logic
// (the modem tick's and the inline one) and every request-path step that
// touches its state or the UART's registers runs inside it, so a tick on
// another processor never runs in the middle of one. On a port of a UART,
// whose logic runs in its interrupt, it is KeSynchronizeExecution on the
// port's interrupt object (at once while the port has none yet). On the
// modem's port the logic runs only in the modem tick, never in an interrupt,
// and a write of the emulated UART's registers runs the controller's tasks
// (a DTR drop hangs up: DSP commands whose replies come by the card's
// interrupt, the EEPROM image's lock): there it is the port's own spin lock,
// taken at dispatch level, which keeps the card's interrupt live. Lock
// order: the cancel spin lock, the control lock, then this; nothing inside
// completes a request, waits, sets or cancels a timer, or frees pool.
BOOLEAN SerialSynchronize(SerialPortExtension* Extension, PKSYNCHRONIZE_ROUTINE Routine, PVOID Context);
// The same with a callable; answers what it answers.
template <typename F>
auto SerialSynchronized(SerialPortExtension* Extension, F body) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        SerialSynchronize(
            Extension,
            [](PVOID c) -> BOOLEAN {
                (*static_cast<F*>(c))();
                return TRUE;
            },
            &body);
    } else {
        struct Call {
            F* f;
            R result;
        } call{&body, R{}};
        SerialSynchronize(
            Extension,
            [](PVOID c) -> BOOLEAN {
                auto* p = static_cast<Call*>(c);
                p->result = (*p->f)();
                return TRUE;
            },
            &call);
        return call.result;
    }
}
// The modem tick's pass of the interrupt logic (QvSerialISR inside the
// port's interrupt synchronisation), as the modem glue runs it.
BOOLEAN SerialModemTickIsr(PVOID Extension);

// Reference bits live in the current stack location's fourth argument.
inline ULONG_PTR SERIAL_REFERENCE_COUNT(PIRP irp) {
    return reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument4);
}
inline void serial_set_refs(PIRP irp, ULONG_PTR refs) {
    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument4 = reinterpret_cast<PVOID>(refs);
}
inline void SERIAL_INIT_REFERENCE(PIRP irp) { serial_set_refs(irp, 0); }
inline void SERIAL_SET_REFERENCE(PIRP irp, ULONG bit) { serial_set_refs(irp, SERIAL_REFERENCE_COUNT(irp) | bit); }
inline void SERIAL_CLEAR_REFERENCE(PIRP irp, ULONG bit) {
    serial_set_refs(irp, SERIAL_REFERENCE_COUNT(irp) & ~static_cast<ULONG_PTR>(bit));
}

inline SerialPortExtension* serial_extension(PDEVICE_OBJECT device) {
    return static_cast<SerialPortExtension*>(device->DeviceExtension);
}
