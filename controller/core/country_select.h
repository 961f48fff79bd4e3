// Country selection: the map between T.35 codes, country indexes and TAPI
// country identifiers, the board's permission rules, selection by T.35 code
// ("+GCI=") and by the Windows dialling location, and the country bytes of the
// EEPROM image.
#pragma once

#include <cstdint>

namespace modem {

struct t35_tapi_row {
    std::uint8_t t35;
    std::uint8_t country;  // country index (S137)
    std::uint16_t zero;
    std::uint32_t tapi;  // TAPI country identifier
};

inline constexpr int T35_MAP_ROWS = 75;
// Searched from row 0; the first match wins.
extern const t35_tapi_row t35_and_TAPI_map[T35_MAP_ROWS];

inline constexpr int SUPPORTED_MAX = 100;

extern std::uint32_t brevon_TapiCountryId;
extern std::uint8_t brevon_t35_countries_supported[SUPPORTED_MAX];
extern std::uint32_t brevon_num_countries_supported;

std::uint8_t brevon_mirsol_to_t35_country(std::uint8_t country, std::uint8_t* t35);
std::uint8_t x_mirsol_country_is_supported(std::uint8_t country);
std::uint8_t x_t35_country_is_supported(std::uint8_t t35);
std::uint8_t x_set_country_based_on_t35(std::uint8_t t35);
std::uint8_t x_set_country_based_on_tapi(std::uint32_t tapi);
std::uint8_t ll_brevon_set_TAPI_CountryId(std::uint32_t tapi);
std::uint8_t ll_select_country(std::uint8_t t35);
// The T.35 code of a row (0xFF past the end); text gets its two upper-case
// hexadecimal digits when the board allows the row's country, else "".
std::uint8_t ll_enum_country(std::uint8_t row, char text[3]);
std::uint8_t ll_get_k56_codec_type(std::uint8_t country);
void ll_set_k56_codec_type(std::uint8_t country);
void ll_brevon_write_to_eeprom(std::uint16_t address, std::uint8_t value);
void ll_brevon_check_eeprom_write();
// The current country into the image's country bytes (746, 747 and 0) with
// the marks that say they were written (748, 749); no write-back is asked for.
void ll_brevon_write_country_bytes();
std::uint8_t ll_country_enabled();
void GetTAPICountryId();
void Show_Unsupported_Country_Message_To_User();
void Show_Digital_Line_Message_To_User();

}  // namespace modem
