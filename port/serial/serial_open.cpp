// The life of an open COM port: open, close, cleanup, the file information
// requests, the reset of the emulated UART, the character time and the
// divisor of a baud rate.
#include <algorithm>

#include "controller/core/country_select.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v16550.h"
#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_glue.h"

namespace {

// The address the pageable serial code is locked by.
int g_pageable_section_marker;

// Held by an open that checks the other ports on its interrupt and marks
// its own open.
FAST_MUTEX g_check_open{1, PASSIVE_LEVEL};

// Longest wait of a close for the emulated transmitter to drain.
constexpr LONGLONG kMaxCloseDrain = 5 * 10'000'000LL;  // 5 s
// Longest wait of a close, in character times, for the holding register
// before the XON and for the pending lowerings of RTS.
constexpr LONGLONG kCharTimesAtClose = 1000;

void delay(LONGLONG hundred_ns) {
    LARGE_INTEGER d;
    d.QuadPart = -hundred_ns;
    KeDelayExecutionThread(KernelMode, FALSE, &d);
}

// Empty once the modem has every byte: what the serial logic wrote since the
// controller's last pass counts too (the Windows 2000 variant of the UART
// reads TEMT whatever it holds).
bool transmitter_empty(const SerialPortExtension* x) {
    return (SerialReadReg(x, uart::LSR) & (uart::LSR_THRE | uart::LSR_TEMT)) ==
               (uart::LSR_THRE | uart::LSR_TEMT) &&
           (!x->ModemPort || modem::UART_CommWriteCount() == 0);
}

// Polls until done() answers true, sleeping step between looks, for at
// most limit (100 ns units) of elapsed time: a short sleep lasts a whole
// clock interval, so time is measured, not counted by the sleeps asked for.
template <typename Done>
bool wait_until(Done done, LONGLONG step, LONGLONG limit) {
    const ULONGLONG start = KeQueryInterruptTime();
    while (!done()) {
        if (KeQueryInterruptTime() - start >= static_cast<ULONGLONG>(limit)) return false;
        delay(step);
    }
    return true;
}

// Waits for the emulated transmitter to empty, at most limit (100 ns units).
// The emulated UART reads empty only when the modem has taken every byte
// handed to it, and a modem that stops taking them would hold the close for
// ever: what is left after the limit is dropped. A card that is gone takes
// nothing: what is left is dropped at once.
void drain_transmitter(const SerialPortExtension* x, LONGLONG char_time, LONGLONG limit) {
    const bool card_gone = x->ModemPort && !DudadCardConfigured();
    if (!card_gone) wait_until([x] { return transmitter_empty(x); }, char_time, limit);
    if (!transmitter_empty(x) && x->ModemPort) modem::UART_Flush(0);
}

// The close's drain limit: the write time-outs for what the modem still
// holds, or 2 character times a byte without them, plus a second; at most
// kMaxCloseDrain.
LONGLONG close_drain_limit(const SerialPortExtension* x, LONGLONG char_time) {
    const LONGLONG pending = static_cast<LONGLONG>(x->ModemPort ? modem::UART_CommWriteCount() : 0) + 16;
    LONGLONG limit;
    if (x->Timeouts.WriteTotalTimeoutMultiplier != 0 || x->Timeouts.WriteTotalTimeoutConstant != 0) {
        limit = (pending * x->Timeouts.WriteTotalTimeoutMultiplier + x->Timeouts.WriteTotalTimeoutConstant) * 10000;
    } else {
        limit = pending * char_time * 2;
    }
    return std::min<LONGLONG>(limit + 10000000, kMaxCloseDrain);
}

}  // namespace

PVOID SerialPageableSection() { return &g_pageable_section_marker; }

// --------------------------------------------------------------- reset

void SerialReset(SerialPortExtension* x) {
    if (x->ModemPort) modem::V16550_Init();
    UCHAR mcr = SerialReadReg(x, uart::MCR);
    mcr = x->Jensen ? (mcr | uart::MCR_OUT2) : (mcr & ~uart::MCR_OUT2);
    SerialWriteReg(x, uart::MCR, mcr);
    if (x->FifoPresent) {
        SerialWriteReg(x, uart::FCR, 0);
        SerialReadReg(x, uart::RBR);
        SerialWriteReg(x, uart::FCR, static_cast<UCHAR>(x->RxFifoTrigger | uart::FCR_TX_RESET | uart::FCR_RX_RESET | uart::FCR_ENABLE));
    }
    SerialWriteReg(x, uart::LCR, SerialReadReg(x, uart::LCR) & ~(uart::LCR_DLAB | uart::LCR_BREAK));
    for (int i = 0; i < 5; ++i) {
        SerialReadReg(x, uart::RBR);
        if (!(SerialReadReg(x, uart::LSR) & uart::LSR_DR)) break;
    }
    for (int i = 0; i < 1000; ++i) {
        if ((SerialReadReg(x, uart::MSR) & uart::MSR_DELTAS) == 0) break;
    }
    SerialSetLineControl(x);
    SERIAL_HANDFLOW hf = x->HandFlow;
    SerialSetupNewHandFlow(x, &hf);
    SerialHandleModemUpdate(x, FALSE);
    std::int16_t divisor = 0;
    if (NT_SUCCESS(SerialGetDivisorFromBaud(x->ClockRate, static_cast<LONG>(x->CurrentBaud), &divisor))) {
        SerialSetBaud(x, static_cast<USHORT>(divisor));
    }
    SerialWriteReg(x, uart::IER, uart::IER_ALL);
    for (int i = 0; i < 5; ++i) {
        if (SerialReadReg(x, uart::IIR) & uart::IIR_NO_INTERRUPT) break;
    }
    x->HoldingEmpty = TRUE;
}

BOOLEAN SerialMarkOpen(SerialPortExtension* x) {
    SerialReset(x);
    SerialWriteReg(x, uart::MCR, SerialReadReg(x, uart::MCR) | uart::MCR_OUT2);
    x->ErrorWord = 0;
    x->DeviceIsOpened = TRUE;
    return FALSE;
}

BOOLEAN SerialMarkClose(SerialPortExtension* x) {
    if (!x->Jensen) {
        SerialWriteReg(x, uart::MCR, SerialReadReg(x, uart::MCR) & ~uart::MCR_OUT2);
    }
    if (x->FifoPresent) SerialWriteReg(x, uart::FCR, 0);
    x->DeviceIsOpened = FALSE;
    return FALSE;
}

void SerialPortAtRest(SerialPortExtension* x) {
    SerialSynchronized(x, [x] {
        SerialWriteReg(x, uart::IER, 0);
        SerialWriteReg(x, uart::MCR, x->Jensen ? uart::MCR_OUT2 : 0);
        SerialReset(x);
        SerialMarkClose(x);
        SerialClrRTS(x);
        SerialClrDTR(x);
    });
}

LARGE_INTEGER SerialGetCharTime(SerialPortExtension* x) {
    static constexpr ULONG kData[4] = {5, 6, 7, 8};
    ULONG bits = 1 + kData[x->LineControl & uart::LCR_DATA_MASK];
    if (x->LineControl & uart::LCR_PARITY_MASK) ++bits;
    bits += (x->LineControl & uart::LCR_STOP_2) ? 2 : 1;
    const ULONG baud = x->CurrentBaud != 0 ? x->CurrentBaud : 1;
    const ULONG bit_time = (10'000'000 + baud - 1) / baud;
    LARGE_INTEGER t;
    t.QuadPart = static_cast<LONGLONG>(bits) * bit_time;
    return t;
}

NTSTATUS SerialGetDivisorFromBaud(ULONG clock, LONG baud, std::int16_t* divisor) {
    LONG d = -1;
    if (baud > 0 && baud <= 0x7FFFFFFF / 16) {
        const ULONG b16 = static_cast<ULONG>(baud) * 16;
        const ULONG r = clock % b16;
        d = static_cast<LONG>(clock / b16);
        if (static_cast<ULONGLONG>(r) * 2 > clock && baud != 110) ++d;
        if (baud >= 9600) {
            ULONG m;
            switch (clock) {
                case 1843200: m = 18432; break;
                case 3072000: m = 30720; break;
                case 4233600: m = 42336; break;
                default: m = 80000; break;
            }
            if (r >= m && static_cast<ULONGLONG>(r) + m < clock) d = -1;
        }
        if (b16 > clock) d = -1;
        if (d > 0xFFFF) d = -1;  // the divisor latch holds 16 bits
    }
    struct Fixed {
        ULONG clock;
        LONG baud;
        LONG divisor;
    };
    static constexpr Fixed kFixed[] = {
        {1843200, 56000, 2},  {3072000, 14400, 13}, {4233600, 9600, 28}, {4233600, 14400, 18},
        {4233600, 19200, 14}, {4233600, 38400, 7},  {4233600, 56000, 5}, {8000000, 14400, 35},
        {8000000, 56000, 9},
    };
    for (const Fixed& f : kFixed) {
        if (f.clock == clock && f.baud == baud) d = f.divisor;
    }
    *divisor = static_cast<std::int16_t>(d);
    return d == -1 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

ULONG SerialSupportedBauds(ULONG clock) {
    struct Rate {
        LONG baud;
        ULONG bit;
    };
    static constexpr Rate kRates[] = {
        {75, 0x1},       {110, 0x2},      {135, 0x4},      {150, 0x8},       {300, 0x10},     {600, 0x20},
        {1200, 0x40},    {1800, 0x80},    {2400, 0x100},   {4800, 0x200},    {7200, 0x400},   {9600, 0x800},
        {14400, 0x1000}, {19200, 0x2000}, {38400, 0x4000}, {56000, 0x8000},  {128000, 0x10000},
        {115200, 0x20000}, {57600, 0x40000},
    };
    ULONG bits = 0x10000000;
    for (const Rate& r : kRates) {
        std::int16_t d;
        if (NT_SUCCESS(SerialGetDivisorFromBaud(clock, r.baud, &d))) bits |= r.bit;
    }
    return bits;
}

// --------------------------------------------------------- open, close

NTSTATUS SerialAllocateInterruptBuffer(SerialPortExtension* x) {
    ULONG size = 0;
    PUCHAR buffer = nullptr;
    switch (MmQuerySystemSize()) {
        case MmLargeSystem:
            for (ULONG want : {4096u, 1024u, 128u}) {
                if ((buffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, want))) != nullptr) {
                    size = want;
                    break;
                }
            }
            break;
        case MmMediumSystem:
            for (ULONG want : {1024u, 128u}) {
                if ((buffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, want))) != nullptr) {
                    size = want;
                    break;
                }
            }
            break;
        default:
            if ((buffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, 128))) != nullptr) size = 128;
            break;
    }
    if (buffer == nullptr) {
        x->BufferSize = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    x->InterruptReadBuffer = buffer;
    x->BufferSize = size;
    return STATUS_SUCCESS;
}

SERIAL_MEM_COMPARE SerialMemCompare(PHYSICAL_ADDRESS A, ULONG SpanOfA, PHYSICAL_ADDRESS B, ULONG SpanOfB) {
    const auto a = static_cast<ULONGLONG>(A.QuadPart);
    const auto b = static_cast<ULONGLONG>(B.QuadPart);
    if (a == b) return AddressesAreEqual;
    const bool a_lower = a < b;
    const ULONGLONG distance = a_lower ? b - a : a - b;
    return distance < (a_lower ? SpanOfA : SpanOfB) ? AddressesOverlap : AddressesAreDisjoint;
}

BOOLEAN SerialCheckOpen(PVOID Context) {
    auto* c = static_cast<SERIAL_CHECK_OPEN*>(Context);
    SerialPortExtension* x = c->Extension;
    // Every other port on this interrupt object: one of them open refuses
    // the open, unless both are ports of one multiport card (one status
    // register), whose interrupt serves them all.
    for (PLIST_ENTRY e = x->CommonInterruptObject.Flink; e != &x->CommonInterruptObject; e = e->Flink) {
        const SerialPortExtension* y = CONTAINING_RECORD(e, SerialPortExtension, CommonInterruptObject);
        if (!y->DeviceIsOpened) continue;
        const bool one_card = x->PortOnAMultiportCard && y->PortOnAMultiportCard &&
                              SerialMemCompare(x->OriginalInterruptStatus, x->SpanOfInterruptStatus,
                                               y->OriginalInterruptStatus, y->SpanOfInterruptStatus) ==
                                  AddressesAreEqual;
        if (!one_card) {
            *c->StatusOfOpen = STATUS_SHARED_IRQ_BUSY;
            return FALSE;
        }
    }
    SerialMarkOpen(x);
    *c->StatusOfOpen = STATUS_SUCCESS;
    return FALSE;
}

NTSTATUS SerialOpenPort(SerialPortExtension* x) {
    const ULONG size = x->BufferSize;
    PUCHAR buffer = x->InterruptReadBuffer;
    x->ReadBufferBase = buffer;
    x->CurrentCharSlot = buffer;
    x->FirstReadableChar = buffer;
    x->LastCharSlot = buffer + (size - 1);
    x->CharsInInterruptBuffer = 0;
    x->HandFlow.XoffLimit = static_cast<LONG>(size / 8);
    x->HandFlow.XonLimit = static_cast<LONG>(size / 2);
    x->BufferSizePt8 = size / 4 * 3 + size / 16;
    x->TotalCharsQueued = 0;
    x->IrpMaskLocation = nullptr;
    x->HistoryMask = 0;
    x->IsrWaitMask = 0;
    x->SendXonChar = FALSE;
    x->SendXoffChar = FALSE;
    x->PerfStats = SERIALPERF_STATS{};
    x->EscapeChar = 0;
    if (x->PermitShare != 0 || x->InterruptShareable) {
        SerialSynchronized(x, [x] { SerialMarkOpen(x); });
        return STATUS_SUCCESS;
    }
    // A port that may not share its interrupt opens only while no other port
    // on it is open: the check and the marking are one step, which the opens
    // of the other ports wait for.
    NTSTATUS status = STATUS_SUCCESS;
    SERIAL_CHECK_OPEN check{x, &status};
    ExAcquireFastMutex(&g_check_open);
    SerialSynchronize(x, SerialCheckOpen, &check);
    ExReleaseFastMutex(&g_check_open);
    return status;
}

void SerialCloseSequence(SerialPortExtension* x) {
    const LONGLONG c = SerialGetCharTime(x).QuadPart;
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    SerialSynchronized(x, [x] {
        x->DeviceIsOpened = FALSE;
#if defined(MODEM_BUILD_WDM)
        // A port closed while powered down stays closed at the return to
        // D0, also when the return comes during the close: the restore
        // looks at the mark inside the synchronisation too.
        x->DeviceState.DeviceWasOpen = 0;
#endif
        SerialTurnOffBreak(x);
    });
    KeReleaseSpinLock(&x->ControlLock, old);
    drain_transmitter(x, c, close_drain_limit(x, c));
    SerialSynchronized(x, [x] { SerialMarkClose(x); });
    if (x->RXHolding & SERIAL_RX_XOFF) {
        wait_until([x] { return (SerialReadReg(x, uart::LSR) & uart::LSR_THRE) != 0; }, c, kCharTimesAtClose * c);
        SerialSynchronized(x, [x] { SerialWriteReg(x, uart::THR, x->SpecialChars.XonChar); });
        drain_transmitter(x, c, close_drain_limit(x, c));
    }
    delay(10 * c);
    SerialPortClosing(x);
    SerialSynchronize(x, SerialClrDTR, x);
    wait_until([x] { return x->CountOfTryingToLowerRTS == 0; }, c, kCharTimesAtClose * c);
    SerialSynchronize(x, SerialClrRTS, x);
    x->RXHolding = 0;
    x->TXHolding = 0;
    SerialFreeInterruptBuffer(x);
}

void SerialFreeInterruptBuffer(SerialPortExtension* x) {
    // Taken from the interrupt logic first: a pass already running on
    // another processor ends before the buffer goes.
    PUCHAR buffer = SerialSynchronized(x, [x] {
        PUCHAR b = x->InterruptReadBuffer;
        x->InterruptReadBuffer = nullptr;
        x->ReadBufferBase = nullptr;
        x->CurrentCharSlot = x->LastCharSlot = x->FirstReadableChar = nullptr;
        x->CharsInInterruptBuffer = 0;
        x->BufferSize = 0;
        return b;
    });
    if (buffer != nullptr) ExFreePool(buffer);
}

void SerialCleanupQueues(PDEVICE_OBJECT device) {
    SerialPortExtension* x = serial_extension(device);
    SerialKillAllReadsOrWrites(device, &x->WriteQueue, &x->CurrentWriteIrp);
    SerialKillAllReadsOrWrites(device, &x->ReadQueue, &x->CurrentReadIrp);
    SerialKillAllReadsOrWrites(device, &x->PurgeQueue, &x->CurrentPurgeIrp);
    SerialKillAllReadsOrWrites(device, &x->MaskQueue, &x->CurrentMaskIrp);
    // The pending wait, and a counting XOFF counter and an immediate
    // character that would otherwise outlive the handle.
    for (PIRP* slot : {&x->CurrentWaitIrp, &x->CurrentXoffIrp, &x->CurrentImmediateIrp}) {
        KIRQL old;
        IoAcquireCancelSpinLock(&old);
        if (*slot != nullptr) {
            SerialCancelHeldIrp(device, *slot, old);
        } else {
            IoReleaseCancelSpinLock(old);
        }
    }
}

NTSTATUS SerialCreateOpen(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (SerialCardRefuses(x, irp)) return STATUS_DEVICE_NOT_READY;
    const bool directory =
        (IoGetCurrentIrpStackLocation(irp)->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0;
    if (!SerialIsComPort(x)) {
        if (directory) return SerialCompleteNow(x, irp, STATUS_NOT_A_DIRECTORY);
        x->LockPtr = MmLockPagableDataSection(SerialPageableSection());
        x->DeviceIsOpened = TRUE;
        return SerialCompleteNow(x, irp, STATUS_SUCCESS);
    }
    NTSTATUS status;
    if (!SerialOpenBegins(x, irp, &status)) return status;
    auto fail = [&](NTSTATUS failure) {
        SerialOpenEnds(x, false);
        return SerialCompleteNow(x, irp, failure);
    };
    if (directory) return fail(STATUS_NOT_A_DIRECTORY);
    if (!NT_SUCCESS(SerialAllocateInterruptBuffer(x))) return fail(STATUS_INSUFFICIENT_RESOURCES);
    x->LockPtr = MmLockPagableDataSection(SerialPageableSection());
    SerialPortOpening(x);
    const NTSTATUS opened = SerialOpenPort(x);
    if (!NT_SUCCESS(opened)) {
        // Another port on the interrupt is open: this one stays closed.
        SerialOpenEnds(x, false);
        SerialFreeInterruptBuffer(x);
        MmUnlockPagableImageSection(x->LockPtr);
        x->LockPtr = nullptr;
        return SerialCompleteNow(x, irp, opened);
    }
    SerialOpenEnds(x, true);
    return SerialCompleteNow(x, irp, STATUS_SUCCESS);
}

NTSTATUS SerialClose(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!SerialIsComPort(x)) {
        x->DeviceIsOpened = FALSE;
        SerialCompleteNow(x, irp, STATUS_SUCCESS);
        MmUnlockPagableImageSection(x->LockPtr);
        return STATUS_SUCCESS;
    }
    const NTSTATUS gate = SerialIrpPrologue(irp, x);
    NTSTATUS status = STATUS_SUCCESS;
    if (gate == STATUS_SUCCESS) {
        SerialCloseSequence(x);
        SerialPortClosed(x);
        SerialCompleteNow(x, irp, STATUS_SUCCESS);
        MmUnlockPagableImageSection(x->LockPtr);
    } else if (gate == STATUS_DELETE_PENDING) {
        // The device is going: no close sequence, but what the open took (its
        // buffer and the locked code) is given back.
        SerialFreeInterruptBuffer(x);
        MmUnlockPagableImageSection(x->LockPtr);
        x->DeviceIsOpened = FALSE;
        SerialCompleteNow(x, irp, STATUS_SUCCESS);
    } else {
        status = SerialRefuseRequest(x, irp, gate);
    }
    SerialCloseEnds(x);
    return status;
}

NTSTATUS SerialCleanup(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!SerialIsComPort(x)) return SerialCompleteNow(x, irp, STATUS_SUCCESS);
    const NTSTATUS gate = SerialIrpPrologue(irp, x);
    if (gate == STATUS_SUCCESS) {
        SerialCleanupQueues(device);
    } else if (gate != STATUS_DELETE_PENDING) {
        return SerialRefuseRequest(x, irp, gate);  // held or refused: no clean-up
    }
    return SerialCompleteNow(x, irp, STATUS_SUCCESS);
}

// --------------------------------------------------- file information

NTSTATUS SerialQueryInformationFile(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (!SerialAdmitPortRequest(device, irp, false, &status)) return status;
    SerialPortExtension* x = serial_extension(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (s->Parameters.QueryFile.FileInformationClass) {
        case FileStandardInformation:
            if (s->Parameters.QueryFile.Length < 24) return SerialCompleteNow(x, irp, STATUS_BUFFER_TOO_SMALL);
            std::fill(buffer, buffer + 24, UCHAR{0});
            return SerialCompleteNow(x, irp, STATUS_SUCCESS, 24);
        case FilePositionInformation:
            if (s->Parameters.QueryFile.Length < 8) return SerialCompleteNow(x, irp, STATUS_BUFFER_TOO_SMALL);
            std::fill(buffer, buffer + 8, UCHAR{0});
            return SerialCompleteNow(x, irp, STATUS_SUCCESS, 8);
        default: return SerialCompleteNow(x, irp, STATUS_INVALID_PARAMETER);
    }
}

NTSTATUS SerialSetInformationFile(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (!SerialAdmitPortRequest(device, irp, false, &status)) return status;
    SerialPortExtension* x = serial_extension(device);
    const auto c = IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass;
    const bool accepted =
        c == FileEndOfFileInformation || (c == FileAllocationInformation && !SerialTraits.RefusesAllocationSize);
    return SerialCompleteNow(x, irp, accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}
