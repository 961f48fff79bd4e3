// The COM ports of tarnnt from their configuration records: the records and
// the list they are checked into (ports sharing one interrupt, ports of a
// multiport card behind one interrupt-status register), the port devices
// made from them, and the connection of their interrupts.
#pragma once

#include "port/serial/serial.h"

// The configuration record of one port, built before its device and freed
// once the device is made (or refused).
struct SerialPortConfig {
    LIST_ENTRY ConfigList;           // in the list of records to initialise
    LIST_ENTRY SameInterrupt;        // head (or link) of the records sharing the interrupt
    LIST_ENTRY SameInterruptStatus;  // head (or link) of the records sharing a status register
    UNICODE_STRING ObjectDirectory;
    UNICODE_STRING NtNameForPort;
    UNICODE_STRING SymbolicLinkName;
    PHYSICAL_ADDRESS Controller;
    PHYSICAL_ADDRESS InterruptStatus;  // 0: none
    ULONG SpanOfController;
    ULONG SpanOfInterruptStatus;
    ULONG PortIndex;  // on a multiport card, 1 for the first port
    ULONG ClockRate;
    ULONG BusNumber;
    ULONG AddressSpace;  // 1 I/O
    ULONG DisablePort;
    ULONG ForceFifoEnable;
    ULONG RxFIFO;
    ULONG TxFIFO;
    ULONG PermitShare;
    ULONG PermitSystemWideShare;
    ULONG LogFifo;
    ULONG MaskInverted;
    ULONG InterruptMode;  // 0 level-sensitive, 1 latched
    INTERFACE_TYPE InterfaceType;
    ULONG OriginalVector;
    ULONG OriginalIrql;
    ULONG Indexed;
    UCHAR Jensen;  // keep OUT2 set while closed
};

// The record names an interrupt-status register (a port of a multiport card).
inline bool SerialHasInterruptStatus(const SerialPortConfig* Config) { return Config->InterruptStatus.QuadPart != 0; }

// The Serial service's values the records carry.
struct SerialServiceValues {
    ULONG ForceFifoEnable;
    ULONG RxFIFO;
    ULONG TxFIFO;
    ULONG PermitShare;
    ULONG LogFifo;
};

// A new record with its three names (each owning a pool buffer); the other
// fields zero. Null when any allocation fails (nothing is left taken).
SerialPortConfig* SerialAllocateConfig(PCWSTR ObjectDirectory, PCWSTR NtName, PCWSTR SymbolicLinkName);
// Frees a record and its names.
void SerialFreeConfig(SerialPortConfig* Config);

// Builds the modem port's record from resource discovery into ListHead
// (at most one record).
void SerialGetConfigInfo(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, const SerialServiceValues& Values,
                         PLIST_ENTRY ListHead);
// The bus-type query's callout: sets the BOOLEAN its context points to.
NTSTATUS SerialItemCallBack(PVOID Context, PUNICODE_STRING PathName, INTERFACE_TYPE BusType, ULONG BusNumber,
                            PKEY_VALUE_FULL_INFORMATION* BusInformation, CONFIGURATION_TYPE ControllerType,
                            ULONG ControllerNumber, PKEY_VALUE_FULL_INFORMATION* ControllerInformation,
                            CONFIGURATION_TYPE PeripheralType, ULONG PeripheralNumber,
                            PKEY_VALUE_FULL_INFORMATION* PeripheralInformation);
// Checks a record against itself and the records already in the list, and
// links it in: into the list of a record it shares a status register or an
// interrupt with, else at the end. FALSE when it is refused (the caller
// frees it).
BOOLEAN SerialPutInConfigList(PDRIVER_OBJECT DriverObject, PLIST_ENTRY ConfigList, SerialPortConfig* New,
                              BOOLEAN MapInterruptStatus);

// Makes the port devices of every record on one interrupt (the first record
// and those linked to it); frees the records.
void SerialInitializeRootInterrupt(PDRIVER_OBJECT DriverObject, SerialPortConfig* Config);
// The ports of one multiport card (the first record and those sharing its
// status register). *Extension: the card's root port.
NTSTATUS SerialInitializeRootMultiPort(PDRIVER_OBJECT DriverObject, SerialPortConfig* Config,
                                       SerialPortExtension** Extension);
// SerialInitializeController, then the port's interrupt routine.
NTSTATUS SerialInitializeOneController(PDRIVER_OBJECT DriverObject, SerialPortConfig* Config,
                                       BOOLEAN MapInterruptStatus, SerialPortExtension** Extension);
// Creates and sets up one port device; frees the record.
NTSTATUS SerialInitializeController(PDRIVER_OBJECT DriverObject, SerialPortConfig* Config,
                                    BOOLEAN MapInterruptStatus, SerialPortExtension** Extension);

// Connects the interrupts of every port device of the driver (one
// connection per interrupt, given to all its sharers), starts the modem on
// the modem's port, and deletes a port whose interrupt cannot be connected
// with its sharers. Ports left at rest after.
void SerialConnectInterrupts(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Deletes a port device: its resources withdrawn, its interrupt disconnected
// when no other port still uses it, its names and buffers freed.
void SerialDeletePort(SerialPortExtension* Extension);
void SerialUnReportResourcesDevice(SerialPortExtension* Extension);

// The I/O or memory address of a bus address (0 when it cannot be reached);
// *MappedAddress TRUE when it was mapped (and must be unmapped).
PVOID SerialGetMappedAddress(INTERFACE_TYPE BusType, ULONG BusNumber, PHYSICAL_ADDRESS IoAddress,
                             ULONG NumberOfBytes, ULONG AddressSpace, BOOLEAN* MappedAddress);
