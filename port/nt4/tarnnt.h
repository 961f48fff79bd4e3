// The NT 4.0 modem driver tarnnt: its entry and its names.
#pragma once

#include "platform/nt/ntio.h"

// The driver's own name: the COM-port device is \Device\tarnnt and its
// SERIALCOMM value is named after it.
inline constexpr const WCHAR* kDeviceSubKey = u"tarnnt";

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Driver entry after resource discovery: the COM port, the modem's start,
// the dispatch table and the diagnostics device.
NTSTATUS SerialInitializeModemPort(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// What the card-services build (tarncs) adds where these sources call it in
// that build; defined in port/cardsvc.
struct SerialPortExtension;
// The build's driver entry and unload.
NTSTATUS CardServicesDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
void CardServicesUnload(PDRIVER_OBJECT DriverObject);
// The virtual COM port's registers as a start leaves them.
void SerialResetCardPort(SerialPortExtension* Extension);
