// What resource discovery finds for the COM port and the card: the one port
// configuration, the card's I/O base and interrupt, and the flags driver entry
// looks at.
#pragma once

#include <cstdint>
#include <string_view>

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
// The card-services build's resources of the card and the virtual COM port
// (the service key's, or allocated by Card Services; defined in
// port/cardsvc): false when there are none.
bool CardServicesPortResources(std::u16string_view Service, UCHAR* Interrupt, USHORT* ModemIoBase,
                               USHORT* ComIoBase);
// Forgets what a previous start found (a new boot of the machine).
void DudadResourcesReset();
