// What the two NT 4.0 builds of the modem driver share: tarnnt (this
// folder) and tarncs, the card-services build (port/cardsvc), which includes
// nothing else of this folder. Both answer the serial layer's hooks
// (serial_driver.h) alike (nt4_driver.cpp) except the card guard; each build
// has a driver entry of its own and supplies, in its <build>_hooks.cpp, the
// card guard and the hooks at the end of this header.
#pragma once

#include <string_view>

#include "platform/nt/ntio.h"

struct SerialPortExtension;

// The driver's own name: the COM-port device is \Device\tarnnt and its
// SERIALCOMM value is named after it.
inline constexpr const WCHAR* kDeviceSubKey = u"tarnnt";

// Each build's driver entry.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The Serial service's values (REG_DWORD).
struct SerialValues {
    ULONG break_on_entry = 0;
    ULONG debug_level = 0;  // trace flags (port/serial/serial_trace.h)
    ULONG force_fifo = 0;
    ULONG rx_fifo = 0;
    ULONG tx_fifo = 0;
    ULONG permit_share = 0;
    ULONG log_fifo = 0;
};
// Driver entry reads them before resource discovery; an absent one is
// written back with its default, except the two debug values: "BreakOnEntry"
// breaks into the debugger, and the trace flags of "DebugLevel" join those a
// debugger set (SerialDebugLevel).
void SerialReadServiceValues(SerialValues* values);
// Driver entry's start after the version check, the same in both builds:
// the pageable section locked, the Serial service's values, the board flags
// cleared, resource discovery (the service key's values, then
// DudadFindCard) and, once the card is found, the COM port
// (SerialInitializeModemPort). *Found: discovery found the card and its
// port; STATUS_DEVICE_CONFIGURATION_ERROR when it did not.
NTSTATUS SerialStartModemDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, bool* Found);
// Driver entry after resource discovery: the COM port, the modem's start,
// the dispatch table (with the build's unload, SerialDriverUnload) and the
// diagnostics device.
NTSTATUS SerialInitializeModemPort(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                   const SerialValues& values);
// The same from a configuration list already built (SerialGetConfigInfo and
// SerialPutInConfigList, serial_config.h): every record's port, the
// interrupts, the modem's start, the dispatch table and the diagnostics
// device; STATUS_SERIAL_NO_DEVICE_INITED when no port was made. The list is
// emptied.
NTSTATUS SerialInitializeConfiguredPorts(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                         PLIST_ENTRY ConfigList);

// Set by the boards of types 0xE5-0xE7: the modem's port shares its
// interrupt.
extern UCHAR PCI_Ostrin;
// The card's resources as a build found them: the card's interrupt line,
// its I/O base (DSP host port) and the virtual COM port's address; then the
// modem's class key, the port's name and the country. TRUE when the class
// key names the port.
BOOLEAN DudadTakeCardResources(UCHAR Interrupt, USHORT ModemIoBase, USHORT ComIoBase);
// A card configured after the driver started (tarncs, at each insertion):
// the board profile from its PCI ids, and the controller started on it
// (DudadInit). FALSE when the controller does not start.
BOOLEAN DudadStartCard(USHORT DeviceId, USHORT VendorId, USHORT SubsystemId, USHORT SubsystemVendorId);

// ---------------------------------------------- what each build supplies

// Finds the card and its COM port from the service key (registry path as
// text): tarnnt on the PCI bus, in a Plug-and-Play ISA list or in the
// firmware tree (tarnnt_entry.cpp); tarncs through Card Services
// (cs_driver.cpp). False when there is none.
bool DudadFindCard(std::u16string_view Service);
// The modem's COM port as a start leaves it (tarncs: the virtual COM port's
// registers once its card is configured); called before it is put at rest.
void SerialResetCardPort(SerialPortExtension* Extension);
// The build's unload routine.
extern const PDRIVER_UNLOAD SerialDriverUnload;
