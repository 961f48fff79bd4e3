// The country parameter sets as data: lists of register=value assignments to
// the register file, applied in order, and the table of countries by index.
// Used by the country code only.
#pragma once

#include <cstdint>
#include <span>

namespace modem::country_data {

struct RegValue {
    std::uint8_t reg;
    std::uint8_t value;
};
using RegValues = std::span<const RegValue>;
using Countries = std::span<const std::uint8_t>;

// Values that apply to a group of countries.
struct CountryRow {
    Countries countries;
    RegValues values;
};
using CountryRows = std::span<const CountryRow>;

// The values every country starts from (the name apart).
extern const RegValues generic;

// Board family adjustment: board type 0xE0, and types 0xE1, 0xE2, 0xE5, 0xE6
// and 0xE7.
extern const RegValues family_e0;
extern const RegValues family_e1;

// Transformer line interface: the values every country gets, then the rows.
extern const RegValues transformer_common;
extern const CountryRows transformer_rows;

// Phase II line interface: the values every country gets; the TBR21
// countries, their common set and their differences; the rows of the other
// countries; and the countries that take their transformer row (without its
// S174 and S213 values).
extern const RegValues phase2_common;
extern const Countries tbr21_countries;
extern const RegValues tbr21_common;
extern const CountryRows tbr21_rows;
extern const CountryRows phase2_rows;
extern const Countries phase2_transformer_countries;

// Country defaults of the user S-registers.
extern const CountryRows user_defaults;

// Countries by index: the initialiser (null: the generic values stay) and a
// name written after it (null: the initialiser's own name). Entry 0 and 42
// are not countries.
struct CountryEntry {
    void (*init)();
    const char* name;
};
inline constexpr std::uint8_t kLastCountry = 73;
extern const CountryEntry countries[kLastCountry + 1];

// Writes the values in order / the name into S221-S245.
void apply(RegValues values);
void set_name(const char* name);

}  // namespace modem::country_data
