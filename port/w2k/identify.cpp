// The modem identified from its Plug-and-Play hardware id: the board profile
// from the bus driver's PCI id, the vendor and product bytes from ISA
// Plug-and-Play, BIOS/ACPI or OEM vendor-prefix ids, and the stored country
// and vendor byte from the device's driver key.
#include <cstring>
#include <string>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/regs.h"
#include "port/serial/eeprom_image.h"
#include "port/w2k/modem_glue.h"
#include "port/w2k/tarnwdm.h"

namespace {

// Works out which modem board is present from its Plug-and-Play ids and puts the result into the
// modem's registers, flags and EEPROM image. IdentifyModemFromPnpIds clears the old results,
// flattens the id list to text and loads the stored image; the bus type then selects how the text
// is parsed. Values in the driver key are applied last and can override what the ids gave. The
// image has to be loaded before parsing, because its first byte decides whether a country may be
// filled in.
constexpr std::size_t kIdTextMax = 256;
constexpr char16_t kHardwareIdValue[] = u"HardwareID";
constexpr char16_t kCountryIdValue[] = u"CountryID";
constexpr char16_t kVendorIdValue[] = u"VendorID";

template <std::size_t N>
constexpr ULONG name_bytes(const char16_t (&)[N]) {
    // Counts bytes without the terminator: "HardwareID" has 10 characters and gives 20.
    return static_cast<ULONG>((N - 1) * sizeof(char16_t));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(ToUpperAscii(c) - 'A' + 10);
}

// The value of n hexadecimal digits at text[at], or -1 when they are not
// all there.
long hex_field(const std::string& text, std::size_t at, std::size_t n) {
    // Checked before any digit is read, so a field running past the end counts as missing.
    if (at + n > text.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_hex(text[at + i])) return -1;
        // Each digit moves the value up four bits: "1A2B" gives 0x1A2B. Callers ask for four
        // digits, so a valid value cannot be mistaken for -1.
        v = v << 4 | static_cast<long>(hex_value(text[at + i]));
    }
    return v;
}

// Only the text is folded to upper case, so the prefix must be given in upper case.
bool starts_with(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (ToUpperAscii(text[i]) != prefix[i]) return false;
    }
    return true;
}

// The hardware-id list as one 8-bit text, each entry's terminator a blank.
std::string hardware_id_text(PDEVICE_OBJECT pdo) {
    std::vector<WCHAR> buffer(kIdTextMax);
    ULONG length = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID,
                                          static_cast<ULONG>(buffer.size() * sizeof(WCHAR)), buffer.data(), &length);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        // The first call reported the size needed in bytes; one more character is added as a
        // reserve.
        buffer.assign(length / sizeof(WCHAR) + 1, 0);
        status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, static_cast<ULONG>(buffer.size() * sizeof(WCHAR)),
                                     buffer.data(), &length);
    }
    std::string text;
    if (!NT_SUCCESS(status)) return text;
    const std::size_t chars = std::min<std::size_t>(length / sizeof(WCHAR), buffer.size());
    // The result is also capped at kIdTextMax characters, even when the longer list was read.
    for (std::size_t i = 0; i < chars && text.size() < kIdTextMax; ++i) {
        // Two zeros in a row, or a zero at the very end, close the list: "A", zero, "B", zero,
        // zero becomes "A B ".
        if (buffer[i] == 0 && (i + 1 == chars || buffer[i + 1] == 0)) {
            text.push_back(' ');
            break;
        }
        text.push_back(buffer[i] == 0 ? ' ' : static_cast<char>(buffer[i] & 0xFF));
    }
    return text;
}

// The preset value stays if the query fails, so such a device is treated as being on none of the
// known buses.
ULONG legacy_bus_type(PDEVICE_OBJECT pdo) {
    ULONG bus = static_cast<ULONG>(InterfaceTypeUndefined);
    ULONG length = 0;
    IoGetDeviceProperty(pdo, DevicePropertyLegacyBusType, sizeof bus, &bus, &length);
    return bus;
}

UCHAR byte_of(ULONG id, int n) { return static_cast<UCHAR>(id >> (8 * n)); }

// An id of the vendor-prefix kinds at text[at]: the board flags and bytes
// its vendor letters stand for.
void vendor_prefix_id(const std::string& text, std::size_t at) {
    // Covers an empty or short text too, as at may lie beyond its end.
    if (at >= text.size() || !IsEisaIdText(text.c_str() + at, text.size() - at)) return;
    const ULONG id = CompressEisaId(text.c_str() + at);
    std::string letters;
    for (std::size_t i = 0; i < 3; ++i) letters.push_back(ToUpperAscii(text[at + i]));
    if (letters == "VLM") {
        modem::VlmFlag = 1;
        // Bytes 2 and 3 hold the four product digits: "VLM1234" puts 0x12 in S[119] and 0x34 in
        // S[120].
        modem::S[119] = byte_of(id, 2);
        modem::S[120] = byte_of(id, 3);
    } else if (letters == "DUV") {
        modem::ArdeskFlag = 1;
        modem::ArdeskDialFlag = 1;
    } else if ((letters == "KEW" || letters == "PLO") && ToUpperAscii(text[at + 3]) == 'D') {
        // After these vendor letters and a D, the second product character alone selects both
        // registers; an unlisted one leaves them at zero.
        switch (ToUpperAscii(text[at + 4])) {
            case '1': modem::S[117] = 0xA1; modem::S[126] = 0xA0; break;
            case '2': modem::S[117] = 0xA1; modem::S[126] = 0x00; break;
            case 'B': modem::S[117] = 0xDB; modem::S[126] = 0xA0; break;
            case '3': modem::S[117] = 0xDB; modem::S[126] = 0x00; break;
            default: break;
        }
    }
}

// The bus driver's PCI id "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssvvvv": the
// board profile from its four fields; an id of another form is refused.
void pci_id(const std::string& text) {
    // The last field starts at 33 and has four digits, so 37 characters are the minimum. This also
    // keeps the fixed offsets below inside the text.
    if (text.size() < 37) return;
    const bool form = starts_with(text, "PCI\\VEN_") && text.compare(12, 5, "&DEV_") == 0 &&
                      text.compare(21, 8, "&SUBSYS_") == 0;
    const long vendor = hex_field(text, 8, 4);
    const long device = hex_field(text, 17, 4);
    const long subsystem = hex_field(text, 29, 4);
    const long subsystem_vendor = hex_field(text, 33, 4);
    if (!form || vendor < 0 || device < 0 || subsystem < 0 || subsystem_vendor < 0) return;
    // The order is device before vendor, the reverse of the text.
    modem::ll_set_pci_id(static_cast<std::uint16_t>(device), static_cast<std::uint16_t>(vendor),
                         static_cast<std::uint16_t>(subsystem), static_cast<std::uint16_t>(subsystem_vendor));
}

}  // namespace

char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Three letters and four hexadecimal digits are required; whatever follows the seventh character
// is ignored.
bool IsEisaIdText(const char* Text, std::size_t Length) {
    if (Length < 7) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!is_letter(Text[i])) return false;
    }
    for (std::size_t i = 3; i < 7; ++i) {
        if (!is_hex(Text[i])) return false;
    }
    return true;
}

// Packs seven characters into four bytes: five bits per letter across bytes 0 and 1, then two
// digits each in bytes 2 and 3. "PNP0501" gives 0x41, 0xD0, 0x05, 0x01, returned as 0x0105D041.
// Nothing is checked here, so IsEisaIdText must have accepted the text.
ULONG CompressEisaId(const char* Id) {
    const unsigned l1 = static_cast<unsigned>(ToUpperAscii(Id[0]) - 0x40) & 0x1F;
    const unsigned l2 = static_cast<unsigned>(ToUpperAscii(Id[1]) - 0x40) & 0x1F;
    const unsigned l3 = static_cast<unsigned>(ToUpperAscii(Id[2]) - 0x40) & 0x1F;
    const ULONG b0 = (l1 << 2 | l2 >> 3) & 0xFF;
    const ULONG b1 = (l2 << 5 | l3) & 0xFF;
    const ULONG b2 = hex_value(Id[3]) << 4 | hex_value(Id[4]);
    const ULONG b3 = hex_value(Id[5]) << 4 | hex_value(Id[6]);
    return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}

// Takes the second and fourth product digits, so digits 1234 give 0x24. A starred id at position
// 15 follows a 7-character prefix, a 7-character id and a blank, and is used as it is. A starred
// id at the start must equal Id. Any other form gives 0.
UCHAR GetVendorByteFromId(const char* Text, ULONG Id) {
    const std::size_t length = std::strlen(Text);
    ULONG found = 0;
    if (length > 15 && Text[15] == '*') {
        if (!IsEisaIdText(Text + 16, length - 16)) return 0;
        found = CompressEisaId(Text + 16);
    } else if (length > 0 && Text[0] == '*') {
        if (!IsEisaIdText(Text + 1, length - 1)) return 0;
        found = CompressEisaId(Text + 1);
        if (found != Id) return 0;
    } else {
        return 0;
    }
    // Product digits d1 d2 in byte 2, d3 d4 in byte 3.
    return static_cast<UCHAR>((byte_of(found, 2) & 0x0F) << 4 | (byte_of(found, 3) & 0x0F));
}

void ReadHardwareIdFlag(PDEVICE_OBJECT PhysicalDeviceObject) {
    DeviceKeyHasHardwareId = 0;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return;
    static UCHAR buffer[4096];
    const NTSTATUS status =
        SerialGetRegistryKeyValue(key, kHardwareIdValue, name_bytes(kHardwareIdValue), buffer, sizeof buffer);
    // Only the value's existence matters: any failure other than "not found", such as a value too
    // large for the buffer, still counts as present.
    DeviceKeyHasHardwareId = status != STATUS_OBJECT_NAME_NOT_FOUND ? 1 : 0;
    ZwClose(key);
}

// The status returned is that of opening the driver key or, after that, of reading VendorID. A
// failure can therefore come back although the registers and the image have been set.
NTSTATUS IdentifyModemFromPnpIds(PDEVICE_OBJECT PhysicalDeviceObject) {
    modem::S[117] = 0;
    modem::S[126] = 0;
    modem::VlmFlag = 0;
    modem::ArdeskFlag = 0;
    modem::ArdeskDialFlag = 0;

    const std::string text = hardware_id_text(PhysicalDeviceObject);
    const ULONG bus = legacy_bus_type(PhysicalDeviceObject);
    ReadHardwareIdFlag(PhysicalDeviceObject);
    ReadEEPROMFromRegistry(PhysicalDeviceObject);

    bool country_decided = false;
    if (bus == Isa) {
        if (starts_with(text, "BIOS") || starts_with(text, "ACPI")) {
            // Five characters skip "BIOS" or "ACPI" and the backslash.
            vendor_prefix_id(text, 5);
        } else if (text.size() >= 14 && IsEisaIdText(text.c_str() + 7, text.size() - 7)) {
            // An ISA Plug-and-Play id after its bus prefix and backslash.
            const ULONG id = CompressEisaId(text.c_str() + 7);
            modem::S[117] = byte_of(id, 2);
            // A country already in the image is kept. One taken from the id is only provisional,
            // and country_decided lets CountryID replace it below.
            if (eeprom_buff[0] == 0) {
                eeprom_buff[0] = byte_of(id, 3);
                country_decided = true;
            }
            modem::S[126] = GetVendorByteFromId(text.c_str(), id);
        }
    } else if (bus == PCMCIABus && !starts_with(text, "PCI")) {
        modem::S[117] = 15;
    } else if (bus == PCIBus || bus == PCMCIABus) {
        pci_id(text);
    } else {
        // The id starts behind a leading star, or else behind a five-character prefix.
        vendor_prefix_id(text, !text.empty() && text[0] == '*' ? 1 : 5);
    }

    HANDLE key = nullptr;
    const NTSTATUS opened =
        IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(opened)) return opened;
    // One byte each: the first byte of whatever type holds it.
    UCHAR country[4] = {};
    NTSTATUS status =
        SerialGetRegistryKeyValue(key, kCountryIdValue, name_bytes(kCountryIdValue), country, sizeof country);
    // A country named here goes into the image as the controller's start
    // reads it (the T.35 byte with the country marks), not only into byte 0.
    if (NT_SUCCESS(status)) {
        // CountryID fills an empty country byte or replaces the one from the id, but not one
        // stored in the image earlier.
        if (country_decided || eeprom_buff[0] == 0) {
            WriteCountryToImage(country[0]);
            EEPromUpdateFlag = 0;
        }
    } else {
        UCHAR handed_over = 0;
        const BOOLEAN requested = ReadCountryIDFromRegistry(&handed_over);
        // A requested country wins even over a stored one; without a request the value only fills
        // an empty byte.
        if (requested || eeprom_buff[0] == 0) {
            modem::S[137] = handed_over;
            if (requested) {
                WriteCountryToImage(handed_over);
            } else {
                eeprom_buff[0] = handed_over;
            }
            EEPromUpdateFlag = 0;
        }
    }
    UCHAR vendor[4] = {};
    status = SerialGetRegistryKeyValue(key, kVendorIdValue, name_bytes(kVendorIdValue), vendor, sizeof vendor);
    // Read last, so a stored vendor byte replaces whatever the bus branches put into S[117].
    if (NT_SUCCESS(status)) modem::S[117] = vendor[0];
    ZwClose(key);
    return status;
}
