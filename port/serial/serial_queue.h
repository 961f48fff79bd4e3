// What the request files of the serial layer share: the time-out and queue
// helpers, and the deferred, timer and cancel routines each request kind
// gives the port record and the others.
#pragma once

#include <algorithm>

#include "port/serial/serial.h"

namespace serial_queue {

// Total time of a request: length × multiplier + constant milliseconds, as a
// relative kernel time. The sum is taken in 64 bits (a large multiplier and
// length overflow 32 bits; unsigned, it always fits), and a time longer than
// the kernel can express in 100 ns units waits the longest it can.
inline LARGE_INTEGER total_time(ULONG length, ULONG multiplier, ULONG constant) {
    constexpr ULONGLONG kLongestMs = 0x7FFFFFFFFFFFFFFFull / 10000;
    const ULONGLONG ms = std::min(static_cast<ULONGLONG>(length) * multiplier + constant, kLongestMs);
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    return t;
}

inline PIRP irp_of(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

inline bool is_ioctl(PIO_STACK_LOCATION s, ULONG code) {
    return s->MajorFunction == IRP_MJ_DEVICE_CONTROL && s->Parameters.DeviceIoControl.IoControlCode == code;
}

// Characters a queued or current request adds to the output count.
inline ULONG queued_chars(PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction == IRP_MJ_WRITE) return s->Parameters.Write.Length;
    if (is_ioctl(s, IOCTL_SERIAL_IMMEDIATE_CHAR) || is_ioctl(s, IOCTL_SERIAL_XOFF_COUNTER)) return 1;
    return 0;
}

}  // namespace serial_queue

// Reads (serial_read.cpp).
void SerialCompleteRead(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);
void SerialReadTimeout(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);
void SerialIntervalReadTimeout(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);

// Writes (serial_write.cpp).
void SerialCompleteWrite(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);
void SerialWriteTimeout(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);

// The immediate character and the XOFF counter (serial_immediate.cpp).
BOOLEAN SerialGrabXoffFromIsr(PVOID Context);
void SerialCancelCurrentXoff(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void SerialCompleteXoff(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);
void SerialTimeoutXoff(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);
void SerialCompleteImmediate(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);
void SerialTimeoutImmediate(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);

// The wait on mask (serial_wait_mask.cpp).
void SerialCompleteWait(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);
