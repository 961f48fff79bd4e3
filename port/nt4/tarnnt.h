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
