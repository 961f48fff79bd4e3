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
// The same from a configuration list already built (SerialGetConfigInfo and
// SerialPutInConfigList, serial_config.h): every record's port, the
// interrupts, the modem's start, the dispatch table and the diagnostics
// device; STATUS_SERIAL_NO_DEVICE_INITED when no port was made. The list is
// emptied.
NTSTATUS SerialInitializeConfiguredPorts(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                         PLIST_ENTRY ConfigList);
