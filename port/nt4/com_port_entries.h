// The modem's Unimodem class key and the COM-port entries of the stock
// serial driver, as the driver's start reads and keeps them.
#pragma once

#include <string>

#include "port/nt4/resources.h"

// The modem name matched against "DriverDesc" and the service key's
// "PortName" ("DUMMY" when absent).
extern std::u16string QvDriverName;
extern std::u16string QvPortName;
// The name of the matching entry under Services\Serial\Parameters.
extern std::u16string SerialSubKey;
extern UCHAR UpdateAttachedTo;
// DudadRegistryPath and FoundEEProm are the EEPROM image's (eeprom_image.h).

// The class key whose "DriverDesc" is the modem's and whose "AttachedTo"
// names a port; its "AttachedTo" into attached_to.
bool FindQvWinModem(std::u16string* attached_to);
bool FindMatchingComPort(std::u16string_view dos_name, ULONG* port, ULONG* interrupt);
bool UpdateComPortEntries(const OurPortConfig& port);
bool DeleteMatchingComPort();
bool UpdateRegWithComInfo(std::u16string_view service, ULONG port, ULONG interrupt, ULONG modem_io,
                          bool write_modem_io);
bool ReadComRegQvModem(std::u16string_view service, ULONG* port, ULONG* interrupt);
bool ReadModemRegQvModem(std::u16string_view service, ULONG* modem_io, ULONG* modem_irq);
bool ReadPnpDeviceIdRegQvModem(std::u16string_view service, std::u16string* id);
bool WritePnpDeviceIdRegQvModem(std::u16string_view service, std::u16string_view id);
bool WritePCISubsystemIdRegQvModem(std::u16string_view service, ULONG value);
void UpdateAttachedToInRegistry();
void ComPortEntriesReset();

// The class key's "CountryID" and "VendorID" as found (start values 25 and 0).
USHORT& DudadCountryId();
USHORT& DudadVendorId();
