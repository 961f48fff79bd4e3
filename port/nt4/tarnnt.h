// The NT 4.0 modem driver tarnnt: its entry and its names.
#pragma once

#include "platform/nt/ntio.h"

// The driver's own name: the COM-port device is \Device\tarnnt and its
// SERIALCOMM value is named after it.
inline constexpr const WCHAR* kDeviceSubKey = u"tarnnt";

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The Serial service's values (REG_DWORD), this value marking one absent.
inline constexpr ULONG kSerialValueAbsent = 1234567;
struct SerialValues {
    ULONG break_on_entry = 0;
    ULONG force_fifo = kSerialValueAbsent;
    ULONG rx_fifo = kSerialValueAbsent;
    ULONG tx_fifo = kSerialValueAbsent;
    ULONG permit_share = kSerialValueAbsent;
    ULONG log_fifo = kSerialValueAbsent;
};
// Driver entry reads them before resource discovery; an absent one is
// written back with its default.
void SerialReadServiceValues(SerialValues* values);
// Driver entry after resource discovery: the COM port, the modem's start,
// the dispatch table and the diagnostics device.
NTSTATUS SerialInitializeModemPort(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                   const SerialValues& values);
// The same from a configuration list already built (SerialGetConfigInfo and
// SerialPutInConfigList, serial_config.h): every record's port, the
// interrupts, the modem's start, the dispatch table and the diagnostics
// device; STATUS_SERIAL_NO_DEVICE_INITED when no port was made. The list is
// emptied.
NTSTATUS SerialInitializeConfiguredPorts(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                         PLIST_ENTRY ConfigList);

// What the card-services build (tarncs) adds where these sources call it in
// that build; defined in port/cardsvc.
struct SerialPortExtension;
// The build's driver entry and unload.
NTSTATUS CardServicesDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
void CardServicesUnload(PDRIVER_OBJECT DriverObject);
// The virtual COM port's registers as a start leaves them.
void SerialResetCardPort(SerialPortExtension* Extension);
