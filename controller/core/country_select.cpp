/*
 * Turns a T.35 code or a TAPI country id into the current country. Both lookups search one map,
 * check the row's country against the board, and then update S137, the T.35 and TAPI globals, the
 * codec type and the EEPROM bytes together. UpdateEEPROM is held back until
 * ll_brevon_check_eeprom_write has been called more than 100 times. GetTAPICountryId drives the
 * TAPI path, falls back to a default country and can ask for a message to the user when the
 * country is refused.
 */
#include "controller/core/country_select.h"
#include "controller/core/reset.h"

#include <initializer_list>

#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"

namespace modem {

// Row order matters where a code repeats. T.35 0x68 has three rows for country 66: a T.35 lookup
// takes the first and reports TAPI id 4101, while a TAPI lookup of 423 keeps 423. Rows sharing a
// T.35 code must name the same country, since the support check looks at the first one only.
const t35_tapi_row t35_and_TAPI_map[T35_MAP_ROWS] = {
    {0x00, 16, 0, 81},   {0x04, 6, 0, 49},    {0x07, 51, 0, 54},   {0x09, 1, 0, 61},    {0x0A, 15, 0, 43},
    {0x0E, 67, 0, 104},  {0x0F, 2, 0, 32},    {0x14, 52, 0, 591},  {0x16, 43, 0, 55},   {0x1B, 44, 0, 359},
    {0x20, 28, 0, 107},  {0x25, 53, 0, 56},   {0x26, 17, 0, 86},   {0x27, 54, 0, 57},   {0x2B, 64, 0, 506},
    {0x2D, 45, 0, 357},  {0x2E, 40, 0, 42},   {0x31, 3, 0, 45},    {0x35, 55, 0, 593},  {0x3C, 4, 0, 358},
    {0x3D, 5, 0, 33},    {0x46, 33, 0, 30},   {0x48, 68, 0, 671},  {0x48, 68, 0, 124},  {0x49, 63, 0, 502},
    {0x50, 27, 0, 852},  {0x51, 34, 0, 36},   {0x52, 46, 0, 354},  {0x53, 30, 0, 91},   {0x54, 23, 0, 62},
    {0x57, 26, 0, 353},  {0x58, 48, 0, 972},  {0x59, 8, 0, 39},    {0x61, 18, 0, 82},   {0x62, 69, 0, 965},
    {0x68, 66, 0, 4101}, {0x68, 66, 0, 4175}, {0x68, 66, 0, 423},  {0x69, 41, 0, 352},  {0x6C, 19, 0, 60},
    {0x73, 29, 0, 52},   {0x7B, 7, 0, 31},    {0x7E, 9, 0, 64},    {0x7F, 65, 0, 505},  {0x82, 10, 0, 47},
    {0x84, 50, 0, 92},   {0x85, 56, 0, 507},  {0x87, 59, 0, 595},  {0x88, 57, 0, 51},   {0x89, 32, 0, 63},
    {0x8A, 37, 0, 48},   {0x8B, 24, 0, 351},  {0x8C, 61, 0, 121},  {0x8E, 71, 0, 40},   {0x98, 49, 0, 966},
    {0x9C, 20, 0, 65},   {0x9F, 36, 0, 27},   {0xA0, 11, 0, 34},   {0xA5, 12, 0, 46},   {0xA6, 13, 0, 41},
    {0xA9, 22, 0, 66},   {0xAE, 35, 0, 90},   {0xB2, 72, 0, 380},  {0xB3, 70, 0, 971},  {0xB4, 14, 0, 44},
    {0xB5, 25, 0, 1},    {0xB7, 60, 0, 598},  {0xB8, 47, 0, 7},    {0xBB, 58, 0, 58},   {0xFA, 62, 0, 123},
    {0xFB, 38, 0, 386},  {0xFC, 39, 0, 4201}, {0xFC, 39, 0, 421},  {0xFE, 21, 0, 886},  {0xBC, 31, 0, 84},
};

u8 brevon_T35_Id;
u32 brevon_TapiCountryId;
u8 brevon_ok_to_write_eeprom;
u32 brevon_write_eeprom_counter;
u8 brevon_t35_countries_supported[SUPPORTED_MAX];
u32 brevon_num_countries_supported;

namespace {

// No row of the map has this id, so it cannot be taken for a mapped country on the next run.
constexpr u32 kTapiLookupFailed = 0xCCCC;

bool one_of(u8 c, std::initializer_list<u8> set) {
    for (u8 x : set) {
        if (x == c) return true;
    }
    return false;
}

// Makes the row's country the current one.
void select_row(const t35_tapi_row& row, u32 tapi) {
    brevon_T35_Id = row.t35;
    S[137] = row.country;
    brevon_TapiCountryId = tapi;
    ll_brevon_write_to_eeprom(EE_COUNTRY, row.country);
    ll_brevon_write_to_eeprom(EE_T35, row.t35);
    ll_set_k56_codec_type(row.country);
}

}  // namespace

// Leaves *t35 untouched when no row matches, so callers set it beforehand.
u8 brevon_mirsol_to_t35_country(u8 country, u8* t35) {
    for (const t35_tapi_row& row : t35_and_TAPI_map) {
        if (row.country == country) {
            *t35 = row.t35;
            return 1;
        }
    }
    return 0;
}

u8 x_mirsol_country_is_supported(u8 c) {
    if (brevon_support_all_countries_by_default == 1) {
        // The board type decides only for the types listed; others fall through to the subdevice
        // check below, which accepts any country for ids other than 1 and 23.
        switch (brevon_BrevonBoardType) {
            case 0xE0:
            case 0xE5:
                return one_of(c, {16, 17, 18, 19, 20, 21, 25, 27, 28, 29, 31, 32, 58, 67, 68}) ? 1 : 0;
            case 0xE1:
            case 0xE2:
            case 0xE6:
            case 0xE7:
                return 1;
            default:
                break;
        }
    }
    switch (brevon_BrevonSubDeviceID) {
        case 1: return one_of(c, {16, 20, 25, 28}) ? 1 : 0;
        case 23: return c == 17 ? 1 : 0;
        default: return 1;
    }
}

u8 x_t35_country_is_supported(u8 t35) {
    for (const t35_tapi_row& row : t35_and_TAPI_map) {
        if (row.t35 == t35) return x_mirsol_country_is_supported(row.country) ? 1 : 0;
    }
    return 0;
}

u8 x_set_country_based_on_t35(u8 t35) {
    for (const t35_tapi_row& row : t35_and_TAPI_map) {
        if (row.t35 == t35 && x_t35_country_is_supported(row.t35)) {
            select_row(row, row.tapi);
            return 1;
        }
    }
    // A refused code changes nothing: S137, the globals and the EEPROM bytes keep the previous
    // country.
    return 0;
}

u8 x_set_country_based_on_tapi(u32 tapi) {
    for (const t35_tapi_row& row : t35_and_TAPI_map) {
        if (row.tapi == tapi && x_t35_country_is_supported(row.t35)) {
            select_row(row, tapi);
            return 1;
        }
    }
    return 0;
}

u8 ll_brevon_set_TAPI_CountryId(u32 tapi) {
    // The country must be selected before the enabled test, because ll_country_enabled judges
    // S137. A disabled one has thus been current for a moment, and the fallback is there to
    // replace it.
    if (x_set_country_based_on_tapi(tapi) && ll_country_enabled()) return 1;
    x_set_country_based_on_t35(brevon_default_t35_country_if_not_supported);
    return 0;
}

u8 ll_select_country(u8 t35) {
    if (!x_set_country_based_on_t35(t35)) return 0;
    ll_brevon_write_to_eeprom(EE_T35, t35);
    ll_set_k56_codec_type(S[137]);
    // With the marks the image's T.35 byte is what the defaults choose the
    // country by, from now on and after a restart, even before the country
    // bytes are first written.
    ll_brevon_write_country_bytes();
    x_send_mail(DP_MSG_SELECT_COUNTRY, TASK_DP, 0, 0);
    return 1;
}

u8 ll_enum_country(u8 row, char text[3]) {
    text[0] = '\0';
    // Two cases leave the text empty: a row past the end returns 0xFF, and a country not supported
    // here still returns its T.35 code. A supported 0xB5 gives the text B5.
    if (row >= T35_MAP_ROWS) return 0xFF;
    const t35_tapi_row& r = t35_and_TAPI_map[row];
    if (x_mirsol_country_is_supported(r.country)) {
        text[0] = "0123456789ABCDEF"[r.t35 >> 4];
        text[1] = "0123456789ABCDEF"[r.t35 & 15];
        text[2] = '\0';
    }
    return r.t35;
}

u8 ll_get_k56_codec_type(u8 country) {
    return one_of(country, {16, 18, 21, 25, 27, 28, 48, 67, 68, 73}) ? 0 : 1;
}

void ll_set_k56_codec_type(u8 country) {
    S[209] = ll_get_k56_codec_type(country);
    write_eeprom(EE_CODEC_TYPE, S[209]);
}

void ll_brevon_write_to_eeprom(u16 address, u8 value) {
    write_eeprom(address, value);
    if (brevon_ok_to_write_eeprom == 1) UpdateEEPROM();
}

void ll_brevon_check_eeprom_write() {
    if (brevon_ok_to_write_eeprom != 0) return;
    // Starting from 0, calls 1 to 100 return here and call 101 goes on to allow EEPROM updates.
    // The flag then stops this from running again.
    if (++brevon_write_eeprom_counter <= 100) return;
    brevon_ok_to_write_eeprom = 1;
    // The first run with this image: the country bytes were never written, so
    // a stored profile there was not made for this country.
    if (read_eeprom(EE_COUNTRY_MAGIC) != EE_COUNTRY_MAGIC_VALUE || read_eeprom(EE_COUNTRY_SET) != 1) {
        write_eeprom(EE_PROFILE_MARK, 0);
    }
    // Comes after the test of the marks, because it sets them and would hide a first run.
    ll_brevon_write_country_bytes();
}

void ll_brevon_write_country_bytes() {
    write_eeprom(EE_COUNTRY_SET, 1);
    write_eeprom(EE_COUNTRY_MAGIC, EE_COUNTRY_MAGIC_VALUE);
    write_eeprom(EE_COUNTRY, S[137]);
    write_eeprom(EE_T35, brevon_T35_Id);
    write_eeprom(EE_CODEC_TYPE, S[209]);
}

u8 ll_country_enabled() {
    if (brevon_read_enabled_countries_from_registry == 0) return 1;
    Read_Supported_Countries_From_Registry();
    u8 t35 = 0;
    brevon_mirsol_to_t35_country(S[137], &t35);
    // The count may exceed the array, so the scan is capped at SUPPORTED_MAX.
    u32 n = brevon_num_countries_supported < SUPPORTED_MAX ? brevon_num_countries_supported : SUPPORTED_MAX;
    for (u32 i = 0; i < n; ++i) {
        if (brevon_t35_countries_supported[i] == t35) return 1;
    }
    return 0;
}

void GetTAPICountryId() {
    if (brevon_use_dialing_properties != 1) return;
    u32 last = 0;
    u8 had_last = Read_LastTapiID_From_Registry(&last);
    u32 tapi = 0;
    if (!Get_TAPI_Country(&tapi)) {
        u8 t35 = 0;
        brevon_mirsol_to_t35_country(brevon_default_mirsol_country, &t35);
        x_set_country_based_on_t35(t35);
        Write_LastTapiID_To_Registry(kTapiLookupFailed);
        return;
    }
    // Compared before the new id is stored, since it picks the setting that governs the message:
    // one for a repeated id, another for a new one.
    bool unchanged = had_last && tapi == last;
    if (!ll_brevon_set_TAPI_CountryId(tapi)) {
        u8 show = unchanged ? brevon_show_unsupported_message_every_time : brevon_show_message_for_unsupported_country;
        if (show) Show_Unsupported_Country_Message_To_User();
    }
    Write_LastTapiID_To_Registry(tapi);
}

void Show_Unsupported_Country_Message_To_User() { LaunchTapiMsgApplet(MSG_UNSUPPORTED_COUNTRY, 0); }

void Show_Digital_Line_Message_To_User() { LaunchTapiMsgApplet(MSG_DIGITAL_LINE, 0); }

// Every global of this file back to its value at program start.
void country_select_reset_globals() {
    reset_value(brevon_T35_Id);
    reset_value(brevon_TapiCountryId);
    // Clearing the write flag together with its counter starts the 100-call wait afresh.
    reset_value(brevon_ok_to_write_eeprom);
    reset_value(brevon_write_eeprom_counter);
    reset_value(brevon_t35_countries_supported);
    reset_value(brevon_num_countries_supported);
}

}  // namespace modem
