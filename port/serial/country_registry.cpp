// The registry reads and writes of the country selection: the country of the
// current Windows dialling location, the identifier seen at the previous port
// open, and the board maker's list of allowed countries.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "controller/core/board.h"
#include "controller/core/country_select.h"
#include "controller/core/outside.h"
#include "port/serial/serial_registry.h"

namespace {

// The board maker's key.
constexpr char16_t kMakerKey[] = u"\\Registry\\Machine\\SOFTWARE\\" u"Brevon" u"\\Modem\\" u"RudeDAZ Iduva-003R";
constexpr char16_t kLocationsKey[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations";

constexpr ULONG kLocationInfoSize = 624;  // basic key information of one location
constexpr ULONG kSupportedRoom = 103;     // bytes of the list of countries

}  // namespace

namespace modem {

std::uint8_t Get_TAPI_Country(std::uint32_t* country) {
    serialreg::Key locations(kLocationsKey, KEY_READ);
    if (locations.get() == nullptr) return 0;
    const std::optional<ULONG> current = serialreg::dword(locations.get(), u"CurrentID");
    if (!current) return 0;
    // A name too long for the record is not a location.
    for (const std::u16string& name : serialreg::subkeys(locations.get(), kLocationInfoSize)) {
        serialreg::Key location(locations.get(), name, KEY_READ);
        const std::optional<ULONG> id = serialreg::dword(location.get(), u"ID");
        const std::optional<ULONG> location_country = id ? serialreg::dword(location.get(), u"Country") : std::nullopt;
        if (location_country && *id == *current) {
            *country = *location_country;
            return 1;
        }
    }
    return 0;
}

std::uint8_t Read_LastTapiID_From_Registry(std::uint32_t* id) {
    *id = 0;
    serialreg::Key key(kMakerKey, KEY_READ);
    const std::optional<ULONG> value = serialreg::dword(key.get(), u"LastTapiID");
    if (!value) return 0;
    *id = *value;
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

    // Absent, or longer than the list holds: the default alone.
    serialreg::Key key(kMakerKey, KEY_READ);
    const std::optional<serialreg::Value> supported = serialreg::value(key.get(), u"Supported", kSupportedRoom);
    // Only a list of bytes is a list of codes; an empty one or a value of
    // another type counts as absent.
    if (!supported || supported->type != REG_BINARY || supported->data.empty()) return;
    const std::size_t count = std::min<std::size_t>(supported->data.size(), SUPPORTED_MAX);
    std::memcpy(brevon_t35_countries_supported, supported->data.data(), count);
    brevon_num_countries_supported = static_cast<std::uint32_t>(count);
}

}  // namespace modem
