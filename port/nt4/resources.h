// What resource discovery finds for the COM port and the card: the one port
// configuration, the card's I/O base and interrupt, and the flags driver entry
// looks at.
#pragma once

#include <cstdint>

#include "platform/nt/ntio.h"

struct OurPortConfig {
    ULONG InterfaceType;  // INTERFACE_TYPE
    ULONG InterruptMode;  // 0 level-sensitive, 1 latched
    ULONG Level;
    ULONG PortAddress;
    WCHAR DosName[32];  // zero-filled, 64 bytes
};

extern OurPortConfig OurPort;
extern USHORT DudadAddress;
extern UCHAR AttachedToError;
extern UCHAR QvSerialFoundPort;
extern UCHAR PCI_Ostrin;

// Finds the card and its COM port (PCI, Plug-and-Play ISA or the firmware
// tree) and the modem's class key. TRUE when both were found.
BOOLEAN DudadGetResources(PUNICODE_STRING registry_path, ULONG unused);
// Forgets what a previous start found (a new boot of the machine).
void DudadResourcesReset();
