// The EEPROM image in the registry, the per-country parameter overrides and
// the country hand-over key.
#include <cstdio>
#include <cstring>
#include <string>

#include "controller/core/country_select.h"
#include "controller/core/eeprom.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/ntreg.h"
#include "port/serial/serial_registry.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"

// Holds the modem's settings image in memory and carries it, the country overrides and a country
// change between the controller and the registry. The controller reaches the image byte by byte
// through read_eeprom and write_eeprom, while the loaders fill eeprom_buff directly. Overrides
// queue in WriteParms under g_registry_job_lock until a requested write, and NT_RegCountryKeyExist
// reads a country's stored ones into CountryParms. A country change must be applied after the
// image is loaded, since loading would overwrite it, and finished only once the controller has
// started.
nt4::EepromImage eeprom_buff{};
UCHAR* eeprom = eeprom_buff.data();
UCHAR* PtrTempRegistryEEProm = nullptr;
UCHAR FoundEEProm = 0;
WCHAR DudadRegistryPath[128] = {};
nt4::CountryParm WriteParms[nt4::kCountryParmQueue] = {};
ULONG wIndex = 0;
nt4::CountryParm CountryParms[nt4::kCountryParmQueue] = {};
ULONG NoCountryParms = 0;
UCHAR CountryParmsID = 0;

namespace nt4 {
KSPIN_LOCK g_registry_job_lock = 0;
}

namespace {

constexpr char16_t kCountryKey[] = u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\Country\\";
constexpr char16_t kCountryIdKey[] = u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\CountryID";
constexpr ULONG kInfoSize = 512;  // the record a value is read or enumerated into
// Data bytes that fit in the record after its fixed header: with a 12-byte header, 512 - 12 = 500.
constexpr ULONG kValueRoom = kInfoSize - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
constexpr ULONG kEepromPoolTag = 0x4D454551;  // "QEEM"
// The driver's own error code for a class key path that does not fit.
constexpr NTSTATUS kClassPathTooLong = nt_status(0xC0040101);

nt4::EepromImage g_written{};
std::uint32_t g_updates = 0;
std::uint32_t g_parms_dropped = 0;

char16_t hex_digit(unsigned v) { return static_cast<char16_t>(v < 10 ? u'0' + v : u'A' + (v - 10)); }

// Two upper-case digits, zero-padded: 10 gives "0A". Bits above the low eight are dropped.
std::u16string two_hex(unsigned v) { return {hex_digit((v >> 4) & 0xF), hex_digit(v & 0xF)}; }

int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

}  // namespace

PDRIVER_OBJECT DudadDriverObject = nullptr;

void DudadReportLongClassPath(std::size_t bytes) {
    std::fprintf(stderr, "tarnnt: the modem's class key path is %zu bytes, longer than its 256-byte buffer\n", bytes);
    PDRIVER_OBJECT driver = DudadDriverObject;
    if (driver == nullptr) return;
    auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(
        IoAllocateErrorLogEntry(driver, static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET))));
    if (entry == nullptr) return;
    entry->ErrorCode = kClassPathTooLong;
    entry->FinalStatus = STATUS_BUFFER_TOO_SMALL;
    IoWriteErrorLogEntry(entry);
}

// Called back by RtlQueryRegistryValues. A value shorter than the image replaces only its leading
// bytes, so 100 bytes change 0 to 99 and leave the rest; a longer one is cut at 750. Refusing
// another type makes the whole query fail, which brings in the fallback of ReadEEPROMFromRegistry.
NTSTATUS EEPromReadConfiguration(PWSTR, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID, PVOID) {
    if (ValueType != REG_BINARY) return STATUS_INVALID_PARAMETER;
    const ULONG n = ValueLength < nt4::kEepromSize ? ValueLength : nt4::kEepromSize;
    std::memcpy(eeprom_buff.data(), ValueData, n);
    return STATUS_SUCCESS;
}

void ReadEEPROMFromRegistry() {
    // The zeroed second entry ends the table.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = EEPromReadConfiguration;
    // Without this flag a missing value would count as success and the fallback country below
    // would not be set.
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(u"ModemEEPROM");
    NTSTATUS s = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, DudadRegistryPath, table, nullptr, nullptr);
    // Only the country byte gets a default; the other bytes stay as they were.
    if (!NT_SUCCESS(s)) eeprom_buff[0] = 25;  // EE_COUNTRY
}

// The copy is allocated whether or not a stored image was found, and a failed allocation leaves it
// null without stopping the load.
void GetEEPROMFromRegistry(PUNICODE_STRING) {
    PtrTempRegistryEEProm =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, nt4::kEepromSize, kEepromPoolTag));
    if (PtrTempRegistryEEProm != nullptr) std::memset(PtrTempRegistryEEProm, 0, nt4::kEepromSize);
    if (FoundEEProm) ReadEEPROMFromRegistry();
}

// Country 22 and index 5 give the value "PAR_05" under the key "16". Pairs written before a
// failure stay in the registry, and a Count of 0 still creates the key and answers TRUE.
BOOLEAN NT_WriteParmToRegistry(UCHAR Country, const nt4::CountryParm* Pairs, ULONG Count) {
    std::u16string path = std::u16string(kCountryKey) + two_hex(Country);
    // Lengths are in bytes without a terminator, and the name points into path, which must outlive
    // its use.
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                        path.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key;
    ULONG disposition = 0;
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition))) {
        return FALSE;
    }
    BOOLEAN ok = TRUE;
    for (ULONG i = 0; i < Count && ok; ++i) {
        const UCHAR value = Pairs[i].value;
        ok = NT_SUCCESS(serialreg::set_value(key, u"PAR_" + two_hex(Pairs[i].index), REG_BINARY, &value, 1));
    }
    ZwClose(key);
    return ok;
}

// Takes no lock itself, so a caller running beside WriteParmToRegistry must hold
// g_registry_job_lock.
void NT_ResetWriteMem() {
    std::memset(WriteParms, 0, sizeof WriteParms);
    wIndex = 0;
}

// TRUE means the country's key opened, even if no value in it qualified; NoCountryParms then holds
// the number of pairs, possibly 0.
BOOLEAN NT_RegCountryKeyExist(UCHAR Country) {
    std::memset(CountryParms, 0, sizeof CountryParms);
    if (PtrTempRegistryEEProm == nullptr) return FALSE;
    serialreg::Key key(std::u16string(kCountryKey) + two_hex(Country), KEY_READ);
    if (key.get() == nullptr) {
        CountryParmsID = 0;
        return FALSE;
    }
    CountryParmsID = Country;
    NoCountryParms = 0;
    for (const serialreg::NamedValue& v : serialreg::values(key.get(), kInfoSize)) {
        // "PAR_" and two hexadecimal digits naming a register of the file,
        // with at least one byte of data; anything else is passed over.
        if (v.name.size() != 6 || !serialreg::equal_nocase(std::u16string_view(v.name).substr(0, 4), u"PAR_") ||
            v.data.empty()) {
            continue;
        }
        const int high = hex_value(v.name[4]);
        const int low = hex_value(v.name[5]);
        if (high < 0 || low < 0) continue;
        // "PAR_1f" gives 1 * 16 + 15 = 31, which stands for S[168].
        const int parameter = high * 16 + low;
        // Tested before the table limit, so an index past the end of S takes up no slot.
        if (137 + parameter >= modem::S_SIZE) continue;
        if (NoCountryParms >= nt4::kCountryParmQueue) break;
        CountryParms[NoCountryParms++] = nt4::CountryParm{static_cast<std::uint8_t>(parameter), v.data[0]};
    }
    return TRUE;
}

UCHAR CountryHandOverPending = 0;
UCHAR CountryHandOver = 0;

// Byte 0 is set even for a country without a T.35 code, but the rest then stays untouched. If both
// marks are already in place, only the T.35 byte changes and the profile mark is kept.
void WriteCountryToImage(UCHAR Country) {
    eeprom_buff[modem::EE_COUNTRY] = Country;
    std::uint8_t t35 = 0;
    if (!modem::brevon_mirsol_to_t35_country(Country, &t35)) return;
    // The controller's start chooses the country of the image's T.35 byte
    // when the image carries the country marks.
    if (eeprom_buff[modem::EE_COUNTRY_MAGIC] != modem::EE_COUNTRY_MAGIC_VALUE ||
        eeprom_buff[modem::EE_COUNTRY_SET] != 1) {
        eeprom_buff[modem::EE_PROFILE_MARK] = 0;  // no profile stored for this country
        eeprom_buff[modem::EE_COUNTRY_SET] = 1;
        eeprom_buff[modem::EE_COUNTRY_MAGIC] = modem::EE_COUNTRY_MAGIC_VALUE;
    }
    eeprom_buff[modem::EE_T35] = t35;
}

void ApplyCountryHandOver() {
    if (!CountryHandOverPending) return;
    std::uint8_t t35 = 0;
    // Here the conversion serves only as a test: a country without a T.35 code leaves the whole
    // image alone, byte 0 included.
    if (!modem::brevon_mirsol_to_t35_country(CountryHandOver, &t35)) return;
    WriteCountryToImage(CountryHandOver);
}

void FinishCountryHandOver() {
    // S[137] holds the country the controller runs with. If it differs, "UpdateCountry" stays set
    // in the registry, so the request is not lost.
    if (!CountryHandOverPending || modem::S[137] != CountryHandOver) return;
    CountryHandOverPending = 0;
    serialreg::Key key(kCountryIdKey, KEY_SET_VALUE);
    if (key.get() == nullptr) return;
    const UCHAR zero = 0;
    serialreg::set_value(key.get(), u"UpdateCountry", REG_BINARY, &zero, 1);
}

// *Country is filled whenever "CountryID" has data, even when the answer is FALSE, so the return
// value decides whether to use it. With Clear FALSE the request stays set for
// FinishCountryHandOver to clear.
BOOLEAN ReadCountryIDFromRegistry(UCHAR* Country, BOOLEAN Clear) {
    serialreg::Key key(kCountryIdKey, KEY_READ | KEY_SET_VALUE);
    if (key.get() == nullptr) return FALSE;
    BOOLEAN update = FALSE;
    // An empty "CountryID" names no country.
    const auto country = serialreg::value(key.get(), u"CountryID", kValueRoom);
    if (country && !country->data.empty()) {
        *Country = country->data[0];
        const auto requested = serialreg::value(key.get(), u"UpdateCountry", kValueRoom);
        // A missing or empty value, or a first byte of 0, means no request.
        update = requested && !requested->data.empty() && requested->data[0] != 0 ? TRUE : FALSE;
        if (update && Clear) {
            const UCHAR zero = 0;
            serialreg::set_value(key.get(), u"UpdateCountry", REG_BINARY, &zero, 1);
        }
    }
    return update;
}

namespace modem {

// Addresses from 750 up read as 0.
std::uint8_t read_eeprom(std::uint16_t address) { return address < nt4::kEepromSize ? eeprom[address] : 0; }

// Changes memory only, and a write from address 750 up is ignored.
void write_eeprom(std::uint16_t address, std::uint8_t value) {
    if (address < nt4::kEepromSize) eeprom[address] = value;
}

// The country is not stored with the pair. The value is copied, so the pointer need only be valid
// during the call. The answer is true even when the queue is full.
bool WriteParmToRegistry(std::uint8_t /*country*/, std::uint8_t index, const std::uint8_t* value) {
    KIRQL old;
    KeAcquireSpinLock(&nt4::g_registry_job_lock, &old);
    // With 50 pairs waiting, the next one is counted as dropped and the queued ones keep their
    // order.
    if (wIndex < nt4::kCountryParmQueue) WriteParms[wIndex++] = nt4::CountryParm{index, *value};
    else ++g_parms_dropped;
    KeReleaseSpinLock(&nt4::g_registry_job_lock, old);
    // Requested after the pair is queued and the lock released, so the writer finds the pair and
    // can take the lock.
    WriteCountryParms();
    return true;
}

}  // namespace modem

namespace nt4 {

// Frees the copy and zeroes the lock, so nothing else may be using either at this point.
void eeprom_image_reset() {
    eeprom = eeprom_buff.data();
    eeprom_buff.fill(0);
    if (PtrTempRegistryEEProm != nullptr) ExFreePool(PtrTempRegistryEEProm);
    PtrTempRegistryEEProm = nullptr;
    FoundEEProm = 0;
    DudadRegistryPath[0] = 0;
    DudadDriverObject = nullptr;
    CountryHandOverPending = 0;
    CountryHandOver = 0;
    std::memset(CountryParms, 0, sizeof CountryParms);
    NoCountryParms = 0;
    CountryParmsID = 0;
    g_written.fill(0);
    g_updates = 0;
    g_registry_job_lock = 0;
    country_parms_reset();
}

EepromImage& eeprom_image() { return eeprom_buff; }
const EepromImage& eeprom_written() { return g_written; }
std::uint32_t eeprom_update_count() { return g_updates; }

void note_eeprom_update() {
    // A full copy, so later writes to the live image do not alter what was noted.
    g_written = eeprom_buff;
    ++g_updates;
}

std::vector<CountryParm> country_parms_queued() { return std::vector<CountryParm>(WriteParms, WriteParms + wIndex); }
std::uint32_t country_parms_dropped() { return g_parms_dropped; }
bool country_parms_write_requested() { return WriteToRegFlag.load() != 0; }

// The request flag is cleared along with the queue, so no write stays requested for pairs that are
// gone.
void country_parms_reset() {
    NT_ResetWriteMem();
    g_parms_dropped = 0;
    WriteToRegFlag = 0;
}

}  // namespace nt4
