// The registry reads and writes of the country selection: the country of the
// current Windows dialling location, the identifier seen at the previous port
// open, and the board maker's list of allowed countries.
#include <cstring>

#include "controller/core/board.h"
#include "controller/core/country_select.h"
#include "controller/core/outside.h"
#include "platform/nt/ntreg.h"

namespace {

// The board maker's key.
constexpr char16_t kMakerKey[] = u"\\Registry\\Machine\\SOFTWARE\\" u"Brevon" u"\\Modem\\" u"RudeDAZ Iduva-003R";
constexpr char16_t kLocationsKey[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations";

constexpr ULONG kPartialHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
constexpr ULONG kLocationInfoSize = 624;  // basic key information of one location
constexpr ULONG kSupportedInfoSize = 115;  // at most 103 bytes of data

NTSTATUS open_key(HANDLE* key, UNICODE_STRING* name, HANDLE root) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwOpenKey(key, KEY_READ, &oa);
}

NTSTATUS open_key(HANDLE* key, const char16_t* path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    return open_key(key, &name, nullptr);
}

ULONG get32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

// A REG_DWORD value; false when it is absent or not four bytes of that type.
bool read_dword(HANDLE key, const char16_t* value_name, std::uint32_t* out) {
    alignas(8) UCHAR info[kPartialHeader + 4];
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value_name);
    ULONG length = 0;
    if (ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof info, &length) != STATUS_SUCCESS) {
        return false;
    }
    if (get32(info + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)) != REG_DWORD ||
        get32(info + offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)) != 4) {
        return false;
    }
    *out = get32(info + kPartialHeader);
    return true;
}

// The "ID" and "Country" of one location, the subkey named in the record.
bool read_location(HANDLE locations, const UCHAR* basic_info, std::uint32_t* id, std::uint32_t* country) {
    ULONG name_length = get32(basic_info + offsetof(KEY_BASIC_INFORMATION, NameLength));
    UNICODE_STRING name{static_cast<USHORT>(name_length), static_cast<USHORT>(name_length),
                        reinterpret_cast<PWSTR>(const_cast<UCHAR*>(basic_info) + offsetof(KEY_BASIC_INFORMATION, Name))};
    HANDLE location;
    if (!NT_SUCCESS(open_key(&location, &name, locations))) return false;
    bool ok = read_dword(location, u"ID", id) && read_dword(location, u"Country", country);
    ZwClose(location);
    return ok;
}

}  // namespace

namespace modem {

std::uint8_t Get_TAPI_Country(std::uint32_t* country) {
    HANDLE locations;
    if (!NT_SUCCESS(open_key(&locations, kLocationsKey))) return 0;
    std::uint32_t current = 0;
    std::uint8_t found = 0;
    if (read_dword(locations, u"CurrentID", &current)) {
        alignas(8) UCHAR info[kLocationInfoSize];
        for (ULONG index = 0;; ++index) {
            ULONG length = 0;
            NTSTATUS s = ZwEnumerateKey(locations, index, KeyBasicInformation, info, sizeof info, &length);
            if (s == STATUS_BUFFER_OVERFLOW) continue;  // a name too long for the record: not a location
            if (s != STATUS_SUCCESS) break;             // no more entries, or the key is gone
            std::uint32_t id = 0;
            std::uint32_t location_country = 0;
            if (read_location(locations, info, &id, &location_country) && id == current) {
                *country = location_country;
                found = 1;
                break;
            }
        }
    }
    ZwClose(locations);
    return found;
}

std::uint8_t Read_LastTapiID_From_Registry(std::uint32_t* id) {
    *id = 0;
    HANDLE key;
    if (!NT_SUCCESS(open_key(&key, kMakerKey))) return 0;
    std::uint32_t value = 0;
    bool ok = read_dword(key, u"LastTapiID", &value);
    ZwClose(key);
    if (!ok) return 0;
    *id = value;
    return 1;
}

void Write_LastTapiID_To_Registry(std::uint32_t id) {
    UCHAR data[4] = {static_cast<UCHAR>(id), static_cast<UCHAR>(id >> 8), static_cast<UCHAR>(id >> 16),
                     static_cast<UCHAR>(id >> 24)};
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kMakerKey, u"LastTapiID", REG_DWORD, data, sizeof data);
}

void Read_Supported_Countries_From_Registry() {
    std::uint8_t fallback = 0;
    brevon_mirsol_to_t35_country(brevon_default_mirsol_country, &fallback);
    brevon_t35_countries_supported[0] = fallback;
    brevon_num_countries_supported = 1;

    HANDLE key;
    if (!NT_SUCCESS(open_key(&key, kMakerKey))) return;
    alignas(8) UCHAR info[kSupportedInfoSize];
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Supported");
    ULONG length = 0;
    NTSTATUS s = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof info, &length);
    ZwClose(key);
    if (s != STATUS_SUCCESS) return;  // absent, or longer than the record holds

    // Only a list of bytes is a list of codes; an empty one or a value of
    // another type counts as absent.
    ULONG type = get32(info + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type));
    ULONG count = get32(info + offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength));
    if (type != REG_BINARY || count == 0) return;
    if (count > SUPPORTED_MAX) count = SUPPORTED_MAX;
    std::memcpy(brevon_t35_countries_supported, info + kPartialHeader, count);
    brevon_num_countries_supported = count;
}

}  // namespace modem
