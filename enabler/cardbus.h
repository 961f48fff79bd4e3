// The bridge layer: the PCI-to-CardBus bridge and its socket, reached
// through PCI configuration space and, for the socket and ExCA registers,
// through the configured memory window.
#pragma once

#include "enabler/records.h"
#include "enabler/status.h"

namespace kelmen {

// Bridges treated specially.
inline constexpr USHORT BRIDGE_VENDOR_TI = 0x104C;
inline constexpr USHORT BRIDGE_VENDOR_RICOH = 0x1180;
inline constexpr USHORT BRIDGE_VENDOR_TAVREL = 0x1179;
inline constexpr USHORT BRIDGE_DEVICE_TAVREL = 0x060A;
inline constexpr USHORT BRIDGE_VENDOR_10B8 = 0x10B8;
inline constexpr USHORT BRIDGE_DEVICE_B106 = 0xB106;

inline constexpr ULONG CARDBUS_BRIDGE_CLASS = 0x060700;
inline constexpr USHORT CB_WINDOW_LENGTH = 4096;

// Socket and ExCA registers (offsets in the window).
inline constexpr USHORT CB_PRESENT_STATE = 0x08;
inline constexpr USHORT CB_SOCKET_CONTROL = 0x10;
inline constexpr USHORT CB_EXCA_INTERRUPT = 0x803;

using CBAcceptCallback = BOOLEAN (*)(CardRecord* card, PVOID context);

CbmStatus CBFindSocket(SocketRecord* socket, USHORT number);
void CBSocketStatus(SocketRecord* socket, ULONG window, UCHAR* mapped);
// value -1 reads; answers the byte read (0 after a write or without a window).
UCHAR CBSReg(SocketRecord* socket, USHORT offset, int value, ULONG window, UCHAR* mapped);
CbmStatus CBSocketOn(SocketRecord* socket, ULONG window, UCHAR* mapped);
CbmStatus CBSocketOff(SocketRecord* socket, USHORT card, ULONG window, UCHAR* mapped);
// CB_NO_POWER when the card's power does not come back.
CbmStatus CBSocketReset(SocketRecord* socket, ULONG window, UCHAR* mapped);
void CBSocketEnable(SocketRecord* socket);
BOOLEAN CBCardEnabled(SocketRecord* socket, USHORT card);
UCHAR CBGetInterrupt(SocketRecord* socket, ULONG window, UCHAR* mapped);
CbmStatus CBSetInterrupt(SocketRecord* socket, UCHAR interrupt);
CbmStatus CBSetISAInterrupt(SocketRecord* socket, UCHAR interrupt, ULONG window, UCHAR* mapped);
CbmStatus CBOpenMemory(SocketRecord* socket, ULONG base, ULONG limit);
void CBCloseMemory(SocketRecord* socket);
CbmStatus CBOpenIO(SocketRecord* socket, ULONG base, ULONG limit);
CbmStatus CBGetInfo(SocketRecord* socket, CardRecord* card, ULONG window, UCHAR* mapped);
CbmStatus CBFindCard(SocketRecord* socket, CardRecord* card, ULONG window, UCHAR* mapped, CBAcceptCallback accept,
                     PVOID context);
// The acceptance callback of the card search; context is the adapter record.
BOOLEAN CBAcceptCard(CardRecord* card, PVOID adapter);

}  // namespace kelmen
