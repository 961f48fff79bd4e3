// The profile, stored numbers and diagnostics in the EEPROM image. The image
// is reached only through read_eeprom, write_eeprom and UpdateEEPROM
// (outside.h); its address map is a stored format.
#pragma once

#include <cstdint>

namespace modem {

// Address map of the 750-byte image.
inline constexpr std::uint16_t EE_SIZE = 750;
inline constexpr std::uint16_t EE_COUNTRY = 0;        // country index last chosen
inline constexpr std::uint16_t EE_PROFILE_MARK = 2;   // EE_VALID when a profile is stored
inline constexpr std::uint16_t EE_PROFILE = 3;        // S0-S111
inline constexpr std::uint16_t EE_PROFILE_SIZE = 112;
inline constexpr std::uint16_t EE_PROFILE_SUM = 115;  // 8-bit sum of the profile bytes
inline constexpr std::uint16_t EE_NUMBER = 116;       // four slots: mark, 40 characters, terminator
inline constexpr std::uint16_t EE_NUMBER_SLOT = 42;
inline constexpr std::uint16_t EE_NUMBER_COUNT = 4;
inline constexpr std::uint16_t EE_NUMBER_LENGTH = 40;
inline constexpr std::uint16_t EE_DIAG_MARK = 300;    // EE_VALID when diagnostics are stored
inline constexpr std::uint16_t EE_DIAG = 301;         // the 108 bytes of x_status
inline constexpr std::uint16_t EE_CODEC_TYPE = 746;   // K56 codec type (S209)
inline constexpr std::uint16_t EE_T35 = 747;          // T.35 code last chosen
inline constexpr std::uint16_t EE_COUNTRY_SET = 748;  // 1 once the country bytes are written
inline constexpr std::uint16_t EE_COUNTRY_MAGIC = 749;  // EE_COUNTRY_MAGIC_VALUE likewise

inline constexpr std::uint8_t EE_VALID = 0x55;
inline constexpr std::uint8_t EE_COUNTRY_MAGIC_VALUE = 0x77;

std::uint8_t ll_get_k56_codec_type(std::uint8_t country);

// 1 when a valid stored profile replaced S0-S111 (S3, S4, S5 are then forced
// to 13, 10, 8); else 0 and S unchanged. A profile with a wrong sum is
// marked invalid and written back.
std::uint8_t ll_load_modem_options();
// Stores S0-S111 with its sum; 1 when it loads back.
std::uint8_t ll_save_modem_options();

// Stored number n (0-3) into buffer (at least 41 characters): 1 and the
// number, or 0 and an empty text.
std::uint8_t load_number(std::uint16_t n, char* buffer);
// Stores at most 40 characters of text as number n (0-3) and writes the
// image back; the result is that of reading it again. n of 4 or more is
// refused (result 0, nothing written).
std::uint8_t store_number(std::uint16_t n, const char* text);

// The diagnostics record of the last call: stored at hang-up, loaded by the
// reports (loading keeps the record's saved flag).
void ll_save_diagnostics();
void ll_load_diagnostics();

}  // namespace modem
