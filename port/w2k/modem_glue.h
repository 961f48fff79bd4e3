// The modem side of the Windows 2000 driver where it differs from the NT 4.0
// glue (dudad.h): the EEPROM image in the device's Plug-and-Play key, the
// faster tick on machines whose device key holds "HardwareID", the system
// kept awake while the modem's timer runs, the modem's sleep and wake around
// device power states, and the modem identified from its Plug-and-Play
// hardware id.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nt/ntpnp.h"

#if !defined(MODEM_BUILD_WDM)
#error "the Windows 2000 glue is built with MODEM_BUILD_WDM"
#endif

// 1 when the device key holds a value named "HardwareID".
extern UCHAR DeviceKeyHasHardwareId;
// 1 once UART_init succeeded (DudadInit then answers TRUE).
extern UCHAR ModemControllerStarted;
// The power manager's system-state registration, null when none.
extern PVOID SystemStateHandle;
// 1 at load; the first x_sleep_mode clears it.
extern ULONG FirstSleepFlag;
// A job of the registry-writer thread: drop the system-state registration
// (asked for at dispatch level, done at passive level).
extern std::atomic<UCHAR> SystemStateReleaseFlag;
// The port was open when the modem was suspended (power.cpp).
extern UCHAR OpenAtSuspend;

namespace modem {
// The hardware id carries the DUV vendor prefix: the dialling variant.
extern std::uint8_t ArdeskDialFlag;
}  // namespace modem

// On: keep the system out of sleep (registered once). Off: drop the
// registration; at dispatch level the registry-writer thread drops it.
// Neither while a suspend of an open port is being handled.
void SetSystemRequired(BOOLEAN On);
// Asks the registry-writer thread to drop the registration.
void RequestSystemStateRelease();

// The EEPROM image and the device key: the copy for the writer allocated and
// the image loaded ("ModemEEPROM" created from S[137] when absent).
void GetEEPROMFromRegistry(PDEVICE_OBJECT PhysicalDeviceObject);
// The image from the device key; byte 0 := 25 when it cannot be read.
void ReadEEPROMFromRegistry(PDEVICE_OBJECT PhysicalDeviceObject);
// The writer's job: the 750 bytes as "ModemEEPROM" of the started port's
// device key; *Opened false when the key cannot be opened.
NTSTATUS WriteEEPROMToDeviceKey(const UCHAR* Image, bool* Opened);

// Identification from the Plug-and-Play ids.
void ReadHardwareIdFlag(PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS IdentifyModemFromPnpIds(PDEVICE_OBJECT PhysicalDeviceObject);
// The compressed EISA id of three letters and four hexadecimal digits
// (letters 5 bits each from 'A' = 1 in bytes 0-1, the digits big-endian in
// bytes 2-3, read as a little-endian u32). The caller checks the form.
ULONG CompressEisaId(const char* Id);
// The product byte (second and fourth product digits) of the id found after
// "*" in the id text; 0 when there is none or it is another id.
UCHAR GetVendorByteFromId(const char* Text, ULONG Id);
char ToUpperAscii(char c);
// Three letters and four hexadecimal digits at Text[0..6].
bool IsEisaIdText(const char* Text, std::size_t Length);

// The glue's globals as at load.
void wdm_glue_reset();
// The whole Windows 2000 driver as never loaded: the glue, the Plug-and-Play
// device, the driver entry and the start.
void wdm_port_reset();
