// Ports that share one interrupt, and multiport cards whose ports interrupt
// through one status register: the records that link them, the interrupt
// routines that walk them, and the register access of a port that is not the
// modem's. Both the NT 4.0 and the Windows 2000 drivers build their lists
// with these.
#pragma once

#include "port/serial/serial.h"

// A port's record on the list of interrupt routines that share an
// interrupt: its routine and context, linked through SharerList.
struct SERIAL_CISR_SW {
    PKSERVICE_ROUTINE IsrFunc;
    PVOID Context;
    LIST_ENTRY SharerList;
};

inline constexpr ULONG SERIAL_MAX_PORTS_INDEXED = 16;
inline constexpr ULONG SERIAL_MAX_PORTS_NONINDEXED = 8;
// An indexed card's status register with no port interrupting.
inline constexpr UCHAR SERIAL_STATUS_NONE = 0xFF;

// The ports of one multiport card behind its interrupt-status register; the
// port of index n sits in slot n - 1. An indexed card's status register names
// the interrupting port's slot in its low three bits (0xFF: none); a
// bit-mapped card's has bit n - 1 for port n, all inverted when MaskInverted
// is set.
struct SerialMultiportTable {
    PUCHAR InterruptStatus;
    SerialPortExtension* Extensions[SERIAL_MAX_PORTS_INDEXED];
    UCHAR UsablePortMask;  // bit-mapped: the bits of the ports present
    ULONG MaskInverted;
};

// The interrupt routines the lists install.
BOOLEAN SerialSharerIsr(PKINTERRUPT Interrupt, PVOID Context);  // context: the sharer list head
BOOLEAN SerialIndexedMultiportIsr(PKINTERRUPT Interrupt, PVOID Context);    // context: the table
BOOLEAN SerialBitMappedMultiportIsr(PKINTERRUPT Interrupt, PVOID Context);  // context: the table

// Allocates the port's sharing record (empty, off every list) when it has
// none; false when no pool.
bool SerialAllocateSharingRecord(SerialPortExtension* Extension);
// Puts Extension's sharing record on the list headed by Owner's
// TopLevelSharers (the port that connected the interrupt); the first sharer
// switches Owner's interrupt routine to SerialSharerIsr.
void SerialAddToSharerList(SerialPortExtension* Owner, SerialPortExtension* Extension);
// Stores the port in its slot of the card (and its bit in the usable-port
// mask of a bit-mapped card).
void SerialPlaceOnCard(SerialMultiportTable* Table, SerialPortExtension* Extension);
// Makes Extension the first port of a new table (null when no pool) and its
// dispatcher the port's interrupt routine (or its sharing record's, when
// the interrupt is shared already).
SerialMultiportTable* SerialStartMultiportDispatch(SerialPortExtension* Extension);
// Adds Extension to the card whose first port is Root: its slot, mask bit
// and inverted mask, and the card's common-interrupt list.
void SerialAddToMultiportDispatch(SerialPortExtension* Root, SerialPortExtension* Extension);
// The table of the card the port's interrupt routine dispatches, or null.
SerialMultiportTable* SerialMultiportTableOf(SerialPortExtension* Extension);
// Takes Extension out of its table (slot and mask bit), the sharer list and
// the common-interrupt list. Answers the table when it was the last port on
// it (the caller frees it), else null.
SerialMultiportTable* SerialRemoveFromIsrLists(SerialPortExtension* Extension);
