// What resource discovery finds for the COM port and the card: the one port
// configuration, the card's I/O base and interrupt, and the flags driver entry
// looks at.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/nt/ntio.h"
#include "port/nt4/nt4_driver.h"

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

// Reads the service key's values, then finds the card and its COM port
// (DudadFindCard, nt4_driver.h) and the modem's class key. TRUE when both
// were found.
BOOLEAN DudadGetResources(PUNICODE_STRING registry_path, ULONG unused);
// Forgets what a previous start found (a new boot of the machine).
void DudadResourcesReset();
// The service key's "ModemPort": the COM-port entries are kept (start value 0).
UCHAR& DudadKeepPortFlag();

// What the searches for the card share (resources.cpp).
namespace discovery {
// The virtual COM port's DOS name, bounded and terminated.
void set_dos_name(std::u16string_view name);
// The country and vendor found (or handed over by the configuration
// program) into the register file.
void apply_country_and_vendor();
// An ISA interrupt line (1-15).
bool valid_line(ULONG irq);
// The port of the COM-port entry that names the modem's port, or the copy
// kept in the service key.
bool com_port_of(std::u16string_view service, ULONG* port, ULONG* irq, ULONG modem_io, bool write_modem_io);
// The service key's "PortName" becomes the port's name when the class key
// asked for it.
void take_port_name_if_asked();
}  // namespace discovery
