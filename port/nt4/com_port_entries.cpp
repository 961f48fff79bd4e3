// COM-port and modem-class registry entries of tarnnt.
#include "port/nt4/com_port_entries.h"

#include <algorithm>

#include "port/serial/eeprom_image.h"
#include "port/serial/serial_registry.h"

// Looks up the modem's entry under the modem class key and the stock serial driver's entry for a
// COM port, and keeps the service key's copy of their values. Both lookups walk subkeys and
// compare names without regard to case. FindMatchingComPort leaves the matched subkey's name in
// SerialSubKey, and UpdateComPortEntries and DeleteMatchingComPort work on that name, so it has to
// run before them. FindQvWinModem also sets the EEPROM path and the vendor and country numbers
// used elsewhere.
std::u16string QvDriverName = u"RU Riv Oduza";
std::u16string QvPortName = u"DUMMY";
std::u16string SerialSubKey;
// Set to 1 by FindQvWinModem when the class key names another port than QvPortName.
// UpdateAttachedToInRegistry does not test it, so that decision is the caller's.
UCHAR UpdateAttachedTo = 0;

namespace {

constexpr std::u16string_view kModemClass =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";
constexpr std::u16string_view kSerialParameters =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial\\Parameters";
constexpr std::u16string_view kQvPort = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\QVPORT";

std::u16string class_key(const std::u16string& sub) { return std::u16string(kModemClass) + u"\\" + sub; }

// The first two bytes of a binary value, little-endian (one byte when it has
// only one).
bool two_bytes(const serialreg::Value& v, USHORT* out) {
    // On false the target keeps its earlier value, which the callers below rely on for a value of
    // another type.
    if (v.type != REG_BINARY || v.data.empty()) return false;
    *out = static_cast<USHORT>(v.data[0] | (v.data.size() > 1 ? v.data[1] << 8 : 0));
    return true;
}

}  // namespace

void ComPortEntriesReset() {
    QvDriverName = u"RU Riv Oduza";
    QvPortName = u"DUMMY";
    SerialSubKey.clear();
    UpdateAttachedTo = 0;
}

bool FindQvWinModem(std::u16string* attached_to) {
    if (!serialreg::exists(kModemClass)) return false;
    for (const std::u16string& sub : serialreg::subkeys(kModemClass)) {
        const std::u16string key = class_key(sub);
        const std::u16string attached = serialreg::text(key, u"AttachedTo").value_or(u"None");
        const std::u16string desc = serialreg::text(key, u"DriverDesc").value_or(u"None");
        if (!serialreg::equal_nocase(desc, QvDriverName)) continue;
        // A missing value and a literal "None" count alike. The scan goes on, since another key
        // with the same description may name a port; AttachedToError stays 1 even if one does.
        if (attached == u"None") {
            AttachedToError = 1;
            continue;
        }
        // Only a name starting with a capital C counts, so the start value "DUMMY" never asks for
        // an update. With QvPortName "COM5" and "AttachedTo" "COM3" the flag is set; this
        // comparison does heed case.
        if (!QvPortName.empty() && QvPortName[0] == u'C' && QvPortName != attached) UpdateAttachedTo = 1;
        *attached_to = attached;
        if (auto v = serialreg::value(key, u"VendorID")) two_bytes(*v, &DudadVendorId());
        // An absent or empty country becomes 0, while an absent vendor leaves the earlier number
        // standing.
        auto country = serialreg::value(key, u"CountryID");
        if (!country || country->data.empty()) DudadCountryId() = 0;
        else two_bytes(*country, &DudadCountryId());
        auto image = serialreg::value(key, u"ModemEEPROM");
        FoundEEProm = image && !image->data.empty() ? 1 : 0;
        // Emptied first, so that a key too long to store does not leave an older path in use.
        DudadRegistryPath[0] = 0;
        // Counted in bytes with the terminator: the class path has 95 characters, so with "\0000"
        // the key has 100 and needs 202 bytes.
        const std::size_t bytes = (key.size() + 1) * sizeof(WCHAR);
        if (bytes <= sizeof DudadRegistryPath) {
            std::copy(key.begin(), key.end(), DudadRegistryPath);
            DudadRegistryPath[key.size()] = 0;
        } else {
            // Without the path every image write would fail without a word.
            DudadReportLongClassPath(bytes);
        }
        return true;
    }
    return false;
}

bool FindMatchingComPort(std::u16string_view dos_name, ULONG* port, ULONG* interrupt) {
    // Cleared before the search: after a miss the update and the delete find it empty and refuse,
    // instead of touching the entry of an earlier match.
    SerialSubKey.clear();
    for (const std::u16string& sub : serialreg::subkeys(kSerialParameters)) {
        const std::u16string key = std::u16string(kSerialParameters) + u"\\" + sub;
        const std::u16string dos = serialreg::text(key, u"DosDevices").value_or(u"None");
        if (!serialreg::equal_nocase(dos, dos_name)) continue;
        *port = serialreg::dword(key, u"PortAddress").value_or(0);
        *interrupt = serialreg::dword(key, u"Interrupt").value_or(0);
        SerialSubKey = sub;
        return true;
    }
    return false;
}

bool UpdateComPortEntries(const OurPortConfig& port) {
    if (SerialSubKey.empty()) return false;
    const std::u16string key = std::u16string(kSerialParameters) + u"\\" + SerialSubKey;
    // The writes stop at the first failure; values written before it stay changed.
    return NT_SUCCESS(serialreg::set_dword(key, u"BusType", port.InterfaceType)) &&
           NT_SUCCESS(serialreg::set_dword(key, u"InterruptMode", port.InterruptMode)) &&
           NT_SUCCESS(serialreg::set_dword(key, u"Interrupt", port.Level));
}

bool DeleteMatchingComPort() {
    if (SerialSubKey.empty()) return false;
    // This deletion alone decides the answer; what follows is extra cleaning whose failure is not
    // reported.
    if (!NT_SUCCESS(serialreg::delete_key(std::u16string(kSerialParameters) + u"\\" + SerialSubKey))) return false;
    const std::u16string root(kQvPort);
    // Innermost keys first, because a key that still has subkeys cannot be deleted.
    for (const std::u16string& key :
         {root + u"\\0000\\LogConf", root + u"\\0000\\Device Parameters", root + u"\\0000", root}) {
        if (!NT_SUCCESS(serialreg::delete_key(key))) break;
    }
    return true;
}

bool UpdateRegWithComInfo(std::u16string_view service, ULONG port, ULONG interrupt, ULONG modem_io,
                          bool write_modem_io) {
    serialreg::set_dword(service, u"ComIo", port);
    serialreg::set_dword(service, u"ComIrq", interrupt);
    // Without write_modem_io the stored "ModemIo" keeps its value.
    if (write_modem_io) serialreg::set_dword(service, u"ModemIo", modem_io);
    return true;
}

bool ReadComRegQvModem(std::u16string_view service, ULONG* port, ULONG* interrupt) {
    // False means the key itself is missing and the outputs are untouched; a value missing from an
    // existing key reads as 0.
    if (!serialreg::exists(service)) return false;
    *port = serialreg::dword(service, u"ComIo").value_or(0);
    *interrupt = serialreg::dword(service, u"ComIrq").value_or(0);
    return true;
}

bool ReadModemRegQvModem(std::u16string_view service, ULONG* modem_io, ULONG* modem_irq) {
    if (!serialreg::exists(service)) return false;
    *modem_io = serialreg::dword(service, u"ModemIo").value_or(0);
    *modem_irq = serialreg::dword(service, u"ModemIsr").value_or(0);
    return true;
}

bool ReadPnpDeviceIdRegQvModem(std::u16string_view service, std::u16string* id) {
    auto v = serialreg::text(service, u"PnPDeviceId");
    // The stored text "None" counts as no id. A longer id is cut to 31 characters, which with a
    // terminator make 32 two-byte characters.
    if (!v || *v == u"None") return false;
    *id = v->substr(0, 31);  // a 64-byte buffer
    return true;
}

bool WritePnpDeviceIdRegQvModem(std::u16string_view service, std::u16string_view id) {
    return NT_SUCCESS(serialreg::set_text(service, u"PnPDeviceId", id));
}

bool WritePCISubsystemIdRegQvModem(std::u16string_view service, ULONG value) {
    return NT_SUCCESS(serialreg::set_dword(service, u"PCISubsystemID", value));
}

void UpdateAttachedToInRegistry() {
    for (const std::u16string& sub : serialreg::subkeys(kModemClass)) {
        const std::u16string key = class_key(sub);
        const std::u16string attached = serialreg::text(key, u"AttachedTo").value_or(u"None");
        const std::u16string desc = serialreg::text(key, u"DriverDesc").value_or(u"None");
        // The same test as in FindQvWinModem, so the first key it would accept is the one changed.
        if (attached == u"None" || !serialreg::equal_nocase(desc, QvDriverName)) continue;
        // The name with its terminator, whatever its length.
        serialreg::set_text(key, u"AttachedTo", QvPortName);
        return;
    }
}
