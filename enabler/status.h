// The 16-bit status codes of the enabler's hardware layers: 0 is success;
// the high byte names the layer that failed.
#pragma once

#include "platform/nt/ntkern.h"

namespace kelmen {

using CbmStatus = USHORT;

inline constexpr CbmStatus CBM_SUCCESS = 0;

// Adapter layer (0x83xx).
inline constexpr CbmStatus ADAPTER_CARD_REFUSED = 0x830B;      // a card found enabled is not ours
inline constexpr CbmStatus ADAPTER_NO_INTERRUPT = 0x8321;      // no interrupt routing left to try
inline constexpr CbmStatus ADAPTER_PCI_INTERRUPT = 0x8322;     // the PCI routing failed, no fallback allowed

// PCI access (0x86xx).
inline constexpr CbmStatus PCI_CLASS_NOT_FOUND = 0x8601;
inline constexpr CbmStatus PCI_NO_BIOS = 0x8602;
inline constexpr CbmStatus PCI_BIOS_ACCESS_FAILED = 0x8604;
inline constexpr CbmStatus PCI_NO_INTERRUPT_ROUTING = 0x8605;
// A failed BIOS interrupt-routing call: this code with the BIOS's status
// byte in the low byte.
inline constexpr CbmStatus PCI_BIOS_CALL_FAILED = 0x8600;

// Bridge and socket (0x87xx).
inline constexpr CbmStatus CB_NO_SUCH_SOCKET = 0x8702;
inline constexpr CbmStatus CB_NO_POWER = 0x8703;
inline constexpr CbmStatus CB_NO_CARD = 0x8706;
inline constexpr CbmStatus CB_CARD_REFUSED = 0x8707;
inline constexpr CbmStatus CB_NO_CIS = 0x8708;
inline constexpr CbmStatus CB_WINDOW_IN_USE = 0x870B;
// Both bridge I/O windows are taken.
inline constexpr CbmStatus CB_NO_IO_WINDOW = 1;

// System services (0x8Bxx).
inline constexpr CbmStatus SYS_NO_IO_RANGE = 0x8B03;
inline constexpr CbmStatus SYS_NO_MEMORY_WINDOW = 0x8B04;  // no window configured (no search exists)

}  // namespace kelmen
