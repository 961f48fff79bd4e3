/*
 * Builds the country block of S in layers, each overwriting registers of the one before: generic
 * values, the country's own, the board family's, then those of the transformer or Phase II line
 * interface. S137 holds the country index that links the layers, so it must be settled before the
 * country layer runs. The user defaults are worked out afterwards from the finished block, since
 * their clamps read the bounds it holds.
 */
#include "controller/core/country.h"

#include "controller/core/board.h"
#include "controller/core/country_data.h"
#include "controller/core/country_select.h"
#include "controller/core/eeprom.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"

namespace modem {

namespace {

using namespace country_data;

constexpr std::uint8_t kNorthAmerica = 25;

bool in(Countries list, std::uint8_t country) {
    for (std::uint8_t c : list) {
        if (c == country) return true;
    }
    return false;
}

// The values of the first row that names the country, if any.
const CountryRow* row_for(CountryRows rows, std::uint8_t country) {
    for (const CountryRow& row : rows) {
        if (in(row.countries, country)) return &row;
    }
    return nullptr;
}

void apply_row(CountryRows rows, std::uint8_t country) {
    if (const CountryRow* row = row_for(rows, country)) apply(row->values);
}

// The upper bound is tested last, so it wins if the two bounds ever cross. Both ends are
// inclusive: with S178 = 35 and S179 = 65, an S7 of 70 becomes 65.
void clamp(int reg, int low_reg, int high_reg) {
    if (S[reg] < S[low_reg]) S[reg] = S[low_reg];
    if (S[reg] > S[high_reg]) S[reg] = S[high_reg];
}

void init_generic() {
    apply(generic);
    set_name("North America");
}

// Steps 3-6 of x_init_international for the country in S137.
void init_chosen_country() {
    std::uint8_t country = S[137];
    bool known = country != 0 && country <= kLastCountry &&
                 (countries[country].init != nullptr || countries[country].name != nullptr);
    if (!known) {
        ll_init_na();
        // The later stages read S137 again, so the index itself is replaced and they pick the rows
        // of 25 too.
        S[137] = kNorthAmerica;
    } else {
        if (countries[country].init != nullptr) countries[country].init();
        // A table name must follow the initialiser: index 17 runs ll_init_na, which writes North
        // America, and PRC then replaces it.
        if (countries[country].name != nullptr) set_name(countries[country].name);
    }

    switch (brevon_BrevonBoardType) {
    case 0xE0:
        apply(family_e0);
        break;
    case 0xE1:
    case 0xE2:
    case 0xE5:
    case 0xE6:
    case 0xE7:
        apply(family_e1);
        break;
    default:
        break;
    }

    ll_init_vendor();

    // S184 is final only after the interface stage. Country 16 ends with 9 on the transformer
    // interface and 15 on Phase II, and S91 takes that value.
    S[91] = S[184];
    if (S[141] < 2) S[141] = 2;
}

// The country of the image's T.35 byte when the image carries the country
// marks and the code is allowed, else the board's default country.
void choose_country() {
    if (read_eeprom(EE_COUNTRY_MAGIC) == EE_COUNTRY_MAGIC_VALUE && read_eeprom(EE_COUNTRY_SET) == 1 &&
        x_set_country_based_on_t35(read_eeprom(EE_T35))) {
        return;
    }
    x_set_country_based_on_t35(brevon_default_t35_country);
}

}  // namespace

void x_init_international() {
    init_generic();
    choose_country();
    init_chosen_country();
}

void x_init_country_block(std::uint8_t country) {
    init_generic();
    S[137] = country;
    init_chosen_country();
}

void ll_init_vendor() {
    if (brevon_BrevonBoardType == 0xE0 || brevon_BrevonBoardType == 0xE5) {
        ll_init_vendor_transformer_daa();
    } else {
        ll_init_vendor_phase_II_daa();
    }
}

void ll_init_vendor_transformer_daa() {
    apply(transformer_common);
    apply_row(transformer_rows, S[137]);
}

void ll_init_vendor_phase_II_daa() {
    std::uint8_t country = S[137];
    apply(phase2_common);
    if (in(tbr21_countries, country)) {
        ll_init_tbr21_phaseII();
    } else if (in(phase2_transformer_countries, country)) {
        // The transformer row without its off-hook (S174) and codec (S213)
        // values.
        if (const CountryRow* row = row_for(transformer_rows, country)) {
            for (const RegValue& v : row->values) {
                if (v.reg != 174 && v.reg != 213) S[v.reg] = v.value;
            }
        }
    } else {
        apply_row(phase2_rows, country);
    }
}

void ll_init_tbr21_phaseII() {
    ll_tbr21_phaseII_common();
    apply_row(tbr21_rows, S[137]);
}

void ll_tbr21_phaseII_common() { apply(tbr21_common); }

void x_init_international_default() {
    S[53] = S[171];
    if (S[168] == 0) S[35] = 0;
    if (S[172] == 0 || (S[137] != 25 && S[137] != 28)) S[58] = 0;

    clamp(7, 178, 179);
    // Copied before the country rows run, so a row can give S202 its own value: country 5 ends
    // with S7 = 140 and S202 = 10.
    S[202] = S[7];

    apply_row(user_defaults, S[137]);
    ll_init_vendor_default();

    // S6 and S8 keep values above 65 here; only the S command caps them.
    clamp(7, 178, 179);
    clamp(11, 142, 143);
    clamp(6, 176, 177);
    clamp(8, 180, 181);
}

void ll_init_vendor_default() {
    std::uint8_t country = S[137];
    // Runs after the user rows, so S11 = 90 replaces the 70 that country 12 got from its row.
    if (in(tbr21_countries, country)) ll_init_vendor_default_tbr21();
    if (country == 35) {
        S[6] = 4;
        S[11] = 100;
    }
    if (country == 58 || country == 68) S[35] = 0;
}

void ll_init_vendor_default_tbr21() { S[11] = 90; }

void ll_init_tx_india() {
    if (x_dsp_vorn3 == 4) return;
    // S91 = 6 gives S184 = 11 and S91 = 7 gives 5, as the change of S213 goes with a different
    // offset.
    if (S[91] < 7) {
        S[213] = 71;
        S[184] = static_cast<std::uint8_t>(S[91] + 5);
    } else {
        S[213] = 107;
        S[184] = static_cast<std::uint8_t>(S[91] - 2);
    }
}

}  // namespace modem
