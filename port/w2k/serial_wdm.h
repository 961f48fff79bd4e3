// The serial request layer's routines that only the Windows 2000 modem
// driver has: the internal device control, the modem- and FIFO-control
// registers, the interrupt routine with its power check, the lists of ports
// that share an interrupt or a multiport card, and the event-log writer with
// the driver's message table.
#pragma once

#include <cstddef>

#include "port/serial/serial_multiport.h"
#include "port/w2k/tarnwdm.h"

// Dispatch routine of IRP_MJ_INTERNAL_DEVICE_CONTROL: only the stack's
// wait-wake request, which enables wake-up through this port.
NTSTATUS SerialInternalIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The device key of the port's device (all access), or null.
HANDLE SerialOpenDeviceKey(SerialPortExtension* Extension);
// An event-log entry of the port with its device's name as %2 and, when
// given, a second text as %3.
void SerialLogDeviceEvent(SerialPortExtension* Extension, NTSTATUS Code, NTSTATUS FinalStatus,
                          const char16_t* Second = nullptr);
// Fills the transmit copy with the current write's next part (at most the
// copy's size) and points WriteCurrentChar at it.
void SerialFillTransmitCopy(SerialPortExtension* Extension);
// True for the controls that write the UART and so need the port in D0.
bool SerialControlNeedsPower(ULONG IoControlCode);

// The emulated UART's modem-control and FIFO-control registers; called with
// the control lock held.
UCHAR SerialGetModemControl(SerialPortExtension* Extension);
void SerialSetModemControl(SerialPortExtension* Extension, UCHAR Mcr);
void SerialSetFifoControl(SerialPortExtension* Extension, UCHAR Fcr);

// Polls LSR until the transmitter holding and shift registers are both empty,
// sleeping Delay (100 ns units, positive) between looks, at most Limit;
// false when the limit ran out first.
bool SerialWaitTransmitterEmpty(SerialPortExtension* Extension, LONGLONG Delay, LONGLONG Limit);
// SerialMarkClose, then the port counts as not open.
void SerialMarkNotOpen(SerialPortExtension* Extension);

// ------------------------------------------------------------ event log

// Event-log codes of the driver's message table.
inline constexpr NTSTATUS SERIAL_KERNEL_DEBUGGER_ACTIVE = nt_status(0x40060001);
inline constexpr NTSTATUS SERIAL_DISABLED_PORT = nt_status(0x40060022);
inline constexpr NTSTATUS SERIAL_NO_SYMLINK_CREATED = nt_status(0x80060004);
inline constexpr NTSTATUS SERIAL_NO_DEVICE_MAP_CREATED = nt_status(0x80060005);
inline constexpr NTSTATUS SERIAL_NO_DEVICE_MAP_DELETED = nt_status(0x80060006);
inline constexpr NTSTATUS SERIAL_UNREPORTED_IRQL_CONFLICT = nt_status(0xC0060007);
inline constexpr NTSTATUS SERIAL_INSUFFICIENT_RESOURCES = nt_status(0xC0060008);
inline constexpr NTSTATUS SERIAL_UNSUPPORTED_CLOCK_RATE = nt_status(0xC0060009);
inline constexpr NTSTATUS SERIAL_REGISTERS_NOT_MAPPED = nt_status(0xC006000A);
inline constexpr NTSTATUS SERIAL_RESOURCE_CONFLICT = nt_status(0xC006000B);
inline constexpr NTSTATUS SERIAL_PORT_INDEX_ZERO = nt_status(0xC0060014);
inline constexpr NTSTATUS SERIAL_PORT_INDEX_TOO_HIGH = nt_status(0xC0060015);
inline constexpr NTSTATUS SERIAL_INTERRUPT_MODE_UNSUPPORTED = nt_status(0xC0060018);
inline constexpr NTSTATUS SERIAL_MISSING_PARAMETER = nt_status(0xC0060019);
inline constexpr NTSTATUS SERIAL_TRANSMITTER_NOT_EMPTIED = nt_status(0x8006002D);

// The English (language 1033) text of a message-table code; null for a code
// the table does not hold.
const char* SerialMessageText(NTSTATUS Code);
// The message table's codes, in order.
std::size_t SerialMessageCount();
NTSTATUS SerialMessageCode(std::size_t Index);

// Writes an event-log entry: the device object's (the driver object's when
// there is none); the physical addresses that are not zero go into the dump
// data, the insertion strings (lengths in bytes, without a terminator) after
// it. Nothing is logged when no entry can be allocated.
void SerialLogError(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject, PHYSICAL_ADDRESS P1,
                    PHYSICAL_ADDRESS P2, ULONG SequenceNumber, UCHAR MajorFunctionCode, UCHAR RetryCount,
                    ULONG UniqueErrorValue, NTSTATUS FinalStatus, NTSTATUS SpecificIOStatus, ULONG LengthOfInsert1,
                    PCWSTR Insert1, ULONG LengthOfInsert2, PCWSTR Insert2);
