// The EEPROM image and the country parameters in the registry. The live
// 750-byte image lives in driver memory; "ModemEEPROM" (REG_BINARY) in the
// modem's class instance key keeps it. Writes made while the driver runs go
// through the registry-writer thread (dudad.h); only the last one at release
// is made directly. Beside it, the chip-set maker's per-country parameter
// overrides ("PAR_" + two hex digits under Country\NN) and the country
// hand-over key ("CountryID", "UpdateCountry").
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/nt/ntdef.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntke.h"

namespace nt4 {

inline constexpr std::uint16_t kEepromSize = 750;
using EepromImage = std::array<std::uint8_t, kEepromSize>;

// Country-parameter override pairs held at once, queued or read back.
inline constexpr std::size_t kCountryParmQueue = 50;

struct CountryParm {
    std::uint8_t index;  // parameter index: S[137 + index]
    std::uint8_t value;
};

}  // namespace nt4

// The live image.
extern nt4::EepromImage eeprom_buff;
extern UCHAR* eeprom;
// The copy the writer thread writes (non-paged pool), or null.
extern UCHAR* PtrTempRegistryEEProm;
// 1 when the class key held a non-empty "ModemEEPROM" at discovery.
extern UCHAR FoundEEProm;
// The modem's class instance key, terminated; empty when not found (or when
// the path would not fit its 256 bytes).
extern WCHAR DudadRegistryPath[128];
extern nt4::CountryParm WriteParms[nt4::kCountryParmQueue];
extern ULONG wIndex;
extern nt4::CountryParm CountryParms[nt4::kCountryParmQueue];
extern ULONG NoCountryParms;
extern UCHAR CountryParmsID;

// The driver being started (set by its driver entry; null in tests that run
// the port layer without one): the object of the driver's event-log entries.
extern PDRIVER_OBJECT DudadDriverObject;
// A modem class key path too long for DudadRegistryPath (bytes with its
// terminator): an event-log entry for DudadDriverObject, when set, and a log
// line. FindQvWinModem (com_port_entries.h) finds the key and calls it.
void DudadReportLongClassPath(std::size_t bytes);

// Allocates the copy (zero-filled) and loads the image when FoundEEProm.
void GetEEPROMFromRegistry(PUNICODE_STRING RegistryPath);
void ReadEEPROMFromRegistry();
NTSTATUS EEPromReadConfiguration(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                 PVOID Context, PVOID EntryContext);
// Writer thread: the pairs given, as values of the country's key (created
// when absent); FALSE at the first failure.
BOOLEAN NT_WriteParmToRegistry(UCHAR Country, const nt4::CountryParm* Pairs, ULONG Count);
void NT_ResetWriteMem();
// Writer thread: the country's overrides read back into CountryParms.
BOOLEAN NT_RegCountryKeyExist(UCHAR Country);
// The hand-over: TRUE when "UpdateCountry" was set (and, with Clear, is now
// cleared), with "CountryID" in *Country.
BOOLEAN ReadCountryIDFromRegistry(UCHAR* Country, BOOLEAN Clear = TRUE);
// A hand-over found by resource discovery and not yet applied: the country
// goes into the loaded image (its T.35 byte and country marks), which the
// controller's start then chooses; "UpdateCountry" is cleared only once the
// started controller has that country.
extern UCHAR CountryHandOverPending;
extern UCHAR CountryHandOver;
void ApplyCountryHandOver();  // after the image is loaded
// Gives the loaded image a country: byte 0 and, for a country with a T.35
// code, the T.35 byte and the country marks the controller's start chooses
// its country by.
void WriteCountryToImage(UCHAR Country);
void FinishCountryHandOver();  // passive level, after DudadInit

namespace nt4 {

// Back to a driver that never started: image and tables zero, no copy
// buffer (freed), no class key.
void eeprom_image_reset();
EepromImage& eeprom_image();
// The image handed over by the last UpdateEEPROM, and the number of
// UpdateEEPROM calls, for tests.
const EepromImage& eeprom_written();
std::uint32_t eeprom_update_count();
// Keeps the two above at each UpdateEEPROM.
void note_eeprom_update();
// The overrides queued (in order), those dropped because the queue was full,
// and whether a write of them is requested.
std::vector<CountryParm> country_parms_queued();
std::uint32_t country_parms_dropped();
bool country_parms_write_requested();
void country_parms_reset();
// Serialises the copy and the override queue between the controller and the
// writer thread.
extern KSPIN_LOCK g_registry_job_lock;

}  // namespace nt4
