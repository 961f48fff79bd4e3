// Hardware abstraction layer stand-in: port I/O. Ports are addressed through
// pointers, as the platform passes them; the simulated machine's bus serves
// them.
#pragma once

#include <cstdint>

#include "platform/nt/ntkern.h"

using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;

UCHAR READ_PORT_UCHAR(PUCHAR Port);
USHORT READ_PORT_USHORT(PUSHORT Port);
ULONG READ_PORT_ULONG(PULONG Port);
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
void WRITE_PORT_ULONG(PULONG Port, ULONG Value);

// A port number as the pointer the port routines take.
template <typename T>
inline T* port_address(std::uint32_t port) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(port));
}
