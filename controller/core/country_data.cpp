// The country parameter sets: the values of every country, of the two line
// interfaces and of the board families, and the table of countries.
#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/country_data.h"
#include "controller/core/regs.h"

namespace modem::country_data {

namespace {

// Base layer under every country: a register that no later list names keeps the value given here.
// It holds the default bounds that the user registers are clamped to, S6 2-65, S7 35-65, S8 2-65
// and S11 50-150. S137 is left out, so applying this list does not disturb the chosen country.
constexpr RegValue k_generic[] = {
    {183, 255}, {189, 255}, {138, 36}, {139, 64}, {140, 1}, {141, 6}, {142, 50}, {143, 150},
    {144, 43}, {145, 0}, {146, 50}, {147, 60}, {148, 1}, {149, 15}, {150, 18}, {151, 80},
    {152, 14}, {153, 30}, {154, 0}, {155, 0}, {156, 4}, {157, 0}, {158, 0}, {159, 0},
    {160, 80}, {161, 0}, {162, 5}, {163, 1}, {164, 1}, {165, 1}, {166, 12}, {167, 30},
    {168, 1}, {169, 1}, {170, 1}, {171, 0}, {172, 1}, {173, 0}, {174, 5}, {175, 50},
    {176, 2}, {177, 65}, {178, 35}, {179, 65}, {180, 2}, {181, 65}, {182, 1}, {186, 3},
    {188, 1}, {190, 1}, {191, 25}, {192, 0}, {193, 2}, {194, 0}, {195, 0}, {196, 1},
    {197, 43}, {198, 0}, {199, 30}, {200, 10}, {201, 37}, {203, 43}, {204, 0}, {205, 43},
    {206, 0}, {215, 20}, {216, 242}, {207, 0}, {208, 0}, {210, 0}, {185, 0}, {127, 0},
};

// The initialisers' own values.
constexpr RegValue k_na[] = {  // North America
    {138, 36}, {139, 64}, {145, 200}, {146, 255}, {149, 255}, {154, 18}, {155, 60}, {157, 18},
    {158, 60}, {160, 10}, {178, 1}, {179, 255}, {191, 4}, {192, 1}, {196, 5}, {199, 255},
    {200, 10},
};
// S174 = 30 and S184 = 9 do not last. The transformer interface turns S174 into 0 and the Phase II
// row of country 1 turns it into 48, while both interfaces write 12 to S184.
constexpr RegValue k_aust[] = {  // Australia
    {138, 33}, {139, 64}, {141, 8}, {142, 80}, {143, 150}, {146, 100}, {147, 80}, {148, 2},
    {149, 6}, {150, 21}, {151, 92}, {159, 1}, {161, 1}, {162, 10}, {165, 120}, {174, 30},
    {175, 9}, {176, 2}, {177, 5}, {178, 30}, {179, 60}, {181, 5}, {184, 9},
};
// Equal bounds pin a register: S142 = S143 = 90 forces S11 to 90, and S176 = S177 = 4 forces S6 to
// 4. On Phase II the TBR21 common set raises S177 to 7, so S6 may then be 4-7.
constexpr RegValue k_bel[] = {  // Belgium
    {138, 33}, {139, 67}, {141, 6}, {142, 90}, {143, 90}, {144, 37}, {146, 30}, {147, 80},
    {148, 2}, {149, 5}, {154, 40}, {155, 60}, {157, 40}, {158, 60}, {160, 15}, {161, 1},
    {162, 4}, {166, 6}, {169, 1}, {175, 12}, {176, 4}, {177, 4}, {178, 30}, {179, 60},
    {180, 4}, {181, 8}, {184, 9}, {185, 1}, {191, 8}, {196, 4}, {197, 24}, {198, 0},
    {200, 9},
};
constexpr RegValue k_den[] = {  // Denmark
    {141, 8}, {142, 90}, {143, 90}, {144, 47}, {147, 100}, {148, 1}, {149, 4}, {152, 15},
    {159, 1}, {160, 32}, {161, 1}, {162, 10}, {166, 255}, {168, 2}, {169, 1}, {175, 9},
    {176, 4}, {177, 4}, {178, 30}, {179, 60}, {180, 2}, {181, 20}, {183, 255}, {184, 9},
    {185, 1}, {195, 1}, {196, 0}, {197, 38},
};
constexpr RegValue k_fin[] = {  // Finland
    {138, 40}, {139, 60}, {141, 8}, {142, 90}, {143, 90}, {146, 28}, {147, 100}, {148, 1},
    {149, 4}, {154, 10}, {155, 66}, {157, 10}, {158, 65}, {160, 20}, {161, 1}, {162, 4},
    {165, 60}, {166, 6}, {168, 2}, {175, 9}, {176, 4}, {177, 4}, {178, 30}, {179, 60},
    {180, 4}, {181, 8}, {184, 9}, {185, 1},
};
// S179 = 140 leaves room for the S7 default of 140 in the user row of country 5. S171 = 2 becomes
// the default of S53, and S172 = 0 makes x_init_international_default clear S58. S127 lies below
// the country block, and the generic set puts it back to 0 when another country is built.
constexpr RegValue k_fra[] = {  // France
    {127, 4}, {138, 34}, {139, 67}, {142, 90}, {143, 90}, {144, 38}, {145, 5}, {146, 40},
    {147, 70}, {148, 2}, {149, 3}, {150, 15}, {151, 66}, {152, 24}, {154, 40}, {155, 63},
    {156, 2}, {157, 37}, {158, 63}, {160, 45}, {161, 1}, {162, 6}, {166, 255}, {169, 1},
    {171, 2}, {172, 0}, {173, 0}, {175, 27}, {176, 4}, {177, 4}, {178, 30}, {179, 140},
    {180, 2}, {181, 2}, {184, 9}, {185, 1}, {188, 0}, {191, 16}, {197, 36}, {201, 32},
    {203, 36},
};
constexpr RegValue k_ger[] = {  // Germany
    {138, 41}, {139, 60}, {141, 13}, {142, 90}, {143, 90}, {148, 1}, {149, 6}, {150, 20},
    {151, 63}, {154, 9}, {155, 55}, {157, 20}, {158, 60}, {160, 20}, {161, 1}, {162, 12},
    {166, 6}, {168, 1}, {173, 0}, {174, 1}, {175, 18}, {176, 4}, {177, 4}, {178, 30},
    {179, 60}, {180, 4}, {181, 6}, {184, 14}, {185, 1}, {188, 2}, {189, 12}, {191, 19},
    {193, 3}, {196, 5}, {200, 12}, {206, 1},
};
// S8 is pinned to 2, by S181 = 2 here and the lower bound S180 = 2 of the generic set. S6 is
// pinned to 5 on the transformer interface and may be 4-7 on Phase II.
constexpr RegValue k_neth[] = {  // Netherlands
    {138, 40}, {139, 60}, {141, 8}, {142, 90}, {143, 90}, {144, 34}, {146, 30}, {147, 80},
    {148, 2}, {149, 4}, {150, 44}, {152, 15}, {154, 15}, {155, 65}, {157, 11}, {158, 65},
    {160, 20}, {161, 0}, {166, 6}, {168, 2}, {169, 1}, {171, 2}, {174, 27}, {175, 11},
    {176, 5}, {177, 5}, {178, 30}, {179, 60}, {181, 2}, {184, 9}, {185, 1}, {189, 15},
    {191, 15}, {195, 0}, {196, 5}, {197, 27}, {204, 9}, {206, 1},
};
constexpr RegValue k_ita[] = {  // Italy
    {138, 41}, {139, 65}, {142, 90}, {143, 90}, {144, 50}, {146, 10}, {147, 80}, {148, 1},
    {149, 4}, {156, 2}, {160, 20}, {161, 1}, {162, 4}, {166, 6}, {169, 1}, {170, 0},
    {171, 2}, {173, 2}, {175, 9}, {176, 4}, {177, 10}, {178, 30}, {179, 60}, {184, 9},
    {185, 1}, {191, 22}, {196, 4}, {197, 40}, {201, 36},
};
constexpr RegValue k_nz[] = {  // New Zealand
    {138, 33}, {139, 67}, {140, 3}, {141, 8}, {142, 90}, {143, 90}, {146, 30}, {147, 80},
    {148, 3}, {149, 4}, {159, 1}, {161, 0}, {173, 0}, {175, 71}, {176, 4}, {177, 4},
    {178, 30}, {179, 60}, {180, 4}, {181, 8}, {184, 9}, {220, 1},
};
constexpr RegValue k_nor[] = {  // Norway
    {141, 8}, {142, 90}, {143, 90}, {144, 40}, {146, 50}, {147, 100}, {148, 1}, {149, 4},
    {154, 10}, {155, 66}, {156, 2}, {157, 10}, {158, 65}, {159, 1}, {160, 32}, {161, 1},
    {162, 10}, {166, 3}, {168, 2}, {171, 2}, {173, 0}, {175, 10}, {176, 4}, {177, 4},
    {178, 30}, {179, 60}, {180, 4}, {181, 8}, {184, 9}, {185, 1}, {191, 15}, {195, 1},
    {196, 0}, {197, 39}, {220, 60},
};
// On Phase II the row of country 11 cuts the S7 limit in S179 from 60 to 35, so an S7 of 50 comes
// out as 35. S8 is pinned to 5 by equal bounds.
constexpr RegValue k_spa[] = {  // Spain
    {138, 33}, {139, 67}, {142, 90}, {143, 90}, {146, 120}, {147, 80}, {148, 1}, {149, 4},
    {152, 75}, {160, 20}, {161, 0}, {162, 4}, {166, 6}, {168, 2}, {171, 2}, {173, 0},
    {175, 10}, {176, 4}, {177, 4}, {178, 30}, {179, 60}, {180, 5}, {181, 5}, {184, 9},
    {185, 1}, {191, 12}, {196, 5}, {197, 41}, {220, 60},
};
constexpr RegValue k_swe[] = {  // Sweden
    {138, 40}, {139, 60}, {140, 2}, {141, 8}, {142, 90}, {143, 90}, {144, 50}, {146, 50},
    {147, 100}, {148, 1}, {149, 2}, {150, 23}, {151, 60}, {154, 20}, {155, 30}, {157, 20},
    {158, 85}, {159, 0}, {160, 12}, {161, 1}, {162, 10}, {166, 6}, {168, 2}, {169, 1},
    {171, 2}, {175, 9}, {176, 4}, {177, 4}, {178, 30}, {179, 60}, {180, 4}, {181, 8},
    {184, 9}, {185, 1}, {188, 0}, {189, 10}, {191, 15}, {193, 3}, {194, 1}, {195, 1},
    {196, 3}, {197, 36}, {200, 14},
};
constexpr RegValue k_swi[] = {  // Switzerland
    {138, 40}, {139, 60}, {142, 90}, {143, 90}, {144, 37}, {146, 30}, {147, 80}, {148, 2},
    {149, 4}, {151, 60}, {154, 8}, {155, 80}, {156, 2}, {157, 8}, {158, 80}, {160, 12},
    {161, 1}, {162, 5}, {166, 36}, {171, 2}, {173, 0}, {175, 12}, {176, 4}, {177, 4},
    {178, 30}, {179, 60}, {180, 4}, {181, 8}, {184, 9}, {185, 1}, {189, 24}, {190, 6},
    {191, 10}, {192, 1}, {195, 0}, {196, 0}, {197, 32}, {200, 7},
};
// Ireland starts from this list as well, so a change here also alters country 26 wherever k_ire
// does not set the same register.
constexpr RegValue k_uk[] = {  // United Kingdom
    {138, 34}, {139, 68}, {141, 6}, {142, 90}, {143, 90}, {148, 1}, {149, 4}, {159, 1},
    {161, 0}, {171, 2}, {173, 0}, {175, 7}, {176, 4}, {177, 4}, {178, 30}, {179, 60},
    {180, 4}, {181, 8}, {184, 9}, {193, 3}, {196, 3},
};
// This is country 15, not country 1, whose list is k_aust. It has no row in the interface tables,
// so the common values are the last ones it gets.
constexpr RegValue k_aus[] = {  // Austria
    {138, 40}, {139, 60}, {142, 90}, {143, 90}, {144, 45}, {146, 100}, {147, 80}, {148, 1},
    {149, 4}, {156, 2}, {160, 20}, {161, 0}, {162, 6}, {168, 2}, {173, 0}, {175, 9},
    {176, 4}, {177, 4}, {178, 30}, {179, 60}, {180, 4}, {181, 6}, {184, 9}, {185, 1},
    {189, 6}, {191, 8}, {196, 6}, {197, 45},
};
// S177 = 255 is the largest value a byte can hold, so S6 has no effective upper limit. S142 = 70
// is lowered to 60 by the row of country 16 on both interfaces.
constexpr RegValue k_jpn[] = {  // Japan
    {127, 1}, {138, 34}, {139, 66}, {141, 7}, {142, 70}, {146, 250}, {147, 80}, {153, 40},
    {160, 50}, {161, 1}, {162, 3}, {163, 0}, {165, 0}, {166, 3}, {175, 50}, {176, 4},
    {177, 255}, {178, 35}, {179, 59}, {184, 14}, {188, 0}, {200, 13}, {219, 106}, {220, 140},
};
// Holds only differences from the generic set: S7 stays within the generic 35-65, which admits the
// default of 45 in the user row of country 18. S176 = 4 matches the S6 default of that row.
constexpr RegValue k_kor[] = {  // Korea
    {138, 32}, {139, 64}, {141, 6}, {176, 4}, {184, 11},
};
// S168 = 0 makes x_init_international_default force S35 to 0. Malaysia is built on top of this
// list, so changes here reach country 19 too.
constexpr RegValue k_sng[] = {  // Singapore
    {138, 32}, {139, 64}, {141, 7}, {142, 70}, {146, 30}, {147, 80}, {159, 1}, {161, 1},
    {162, 10}, {166, 0}, {168, 0}, {175, 9}, {176, 3}, {177, 20}, {178, 5}, {179, 35},
    {184, 11}, {188, 0}, {219, 106}, {220, 140},
};
constexpr RegValue k_mal[] = {  // Malaysia
    {141, 8},
};
constexpr RegValue k_tha[] = {  // Thailand
    {138, 40}, {139, 60}, {144, 35}, {146, 30}, {147, 80}, {160, 5}, {161, 0}, {168, 0},
    {175, 9}, {177, 10}, {181, 10}, {197, 35},
};
// The S6 limit in S177 goes through three values on Phase II: 4 from here, 7 from the TBR21 common
// set and 5 from the row of country 24, which leaves 4-5.
constexpr RegValue k_por[] = {  // Portugal
    {138, 33}, {139, 67}, {142, 90}, {143, 90}, {146, 250}, {148, 1}, {149, 4}, {151, 86},
    {152, 24}, {160, 30}, {161, 0}, {166, 6}, {175, 20}, {176, 4}, {177, 4}, {178, 30},
    {179, 60}, {181, 5}, {184, 9}, {185, 1}, {188, 0}, {196, 3}, {197, 35}, {198, 1},
};
// Applied over the United Kingdom's list: the S7 range moves from 30-60 to 10-39, while S11 stays
// pinned to 90 by the values from k_uk.
constexpr RegValue k_ire[] = {  // Ireland
    {139, 67}, {152, 15}, {160, 9}, {162, 4}, {166, 6}, {178, 10}, {179, 39}, {195, 0},
    {196, 2}, {201, 33},
};
constexpr RegValue k_phi[] = {  // Philippines
    {219, 106}, {220, 140},
};
// Pins S11 to 100, the same value that ll_init_vendor_default gives country 35. The two must
// agree, or the clamp after it would override that default.
constexpr RegValue k_tur[] = {  // Turkey
    {138, 34}, {139, 66}, {142, 100}, {143, 100}, {161, 1}, {162, 3}, {166, 1}, {176, 4},
    {177, 4}, {188, 0},
};
constexpr RegValue k_sa[] = {  // South Africa
    {138, 33}, {139, 67}, {141, 5}, {184, 10},
};

// Board families.
constexpr RegValue k_family_e0[] = {
    {211, 136}, {212, 128}, {213, 107}, {214, 30}, {187, 1}, {184, 10}, {216, 205},
};
constexpr RegValue k_family_e1[] = {
    {211, 138}, {212, 0}, {213, 242}, {214, 6}, {187, 0}, {184, 12}, {216, 242},
};

// Transformer line interface.
constexpr RegValue k_transformer_common[] = {
    {207, 0}, {208, 0}, {210, 0}, {174, 0}, {184, 12},
};
constexpr std::uint8_t c_16[] = {16};
// S213 = 140 overrides the board family's value, which is 107 on 0xE0 and 242 on 0xE5.
constexpr RegValue t_16[] = {
    {150, 18}, {151, 80}, {141, 8}, {184, 9}, {176, 4}, {142, 60}, {162, 2}, {153, 30},
    {213, 140}, {138, 36}, {139, 64},
};
constexpr std::uint8_t c_19[] = {19};
constexpr RegValue t_19[] = {
    {193, 2}, {141, 8},
};
constexpr std::uint8_t c_20[] = {20};
constexpr RegValue t_20[] = {
    {193, 2}, {141, 3}, {161, 0}, {149, 3},
};
constexpr std::uint8_t c_21[] = {21};
// Country 21 has no initialiser, so over the generic, family and common values this row is the
// only parameter list of its own. Phase II reuses it, giving S184 = 11 there too.
constexpr RegValue t_21[] = {
    {138, 36}, {139, 64}, {176, 3}, {141, 4}, {184, 11}, {161, 1}, {162, 1}, {163, 0},
    {164, 1}, {165, 0}, {166, 3}, {188, 0},
};
constexpr std::uint8_t c_27[] = {27};
constexpr RegValue t_27[] = {
    {138, 36}, {139, 64}, {177, 9},
};
constexpr std::uint8_t c_29_31_32_68[] = {29, 31, 32, 68};
constexpr RegValue t_29_31_32_68[] = {
    {138, 36}, {139, 64},
};
constexpr std::uint8_t c_35[] = {35};
constexpr RegValue t_35[] = {
    {142, 100}, {143, 100}, {162, 3},
};
constexpr std::uint8_t c_48_67[] = {48, 67};
// S35 is a user register outside the country block. Writing it here clears it as the block is
// built, not with the user defaults.
constexpr RegValue t_48_67[] = {
    {138, 36}, {139, 64}, {35, 0},
};
constexpr std::uint8_t c_51[] = {51};
constexpr RegValue t_51[] = {
    {138, 32}, {139, 68}, {141, 3},
};
// A country may stand in one row only, because row_for stops at the first row that names it and a
// second would have no effect. A country without a row keeps the common values.
constexpr CountryRow k_transformer_rows[] = {
    {c_16, t_16}, {c_19, t_19}, {c_20, t_20}, {c_21, t_21}, {c_27, t_27},
    {c_29_31_32_68, t_29_31_32_68}, {c_35, t_35}, {c_48_67, t_48_67}, {c_51, t_51},
};

// Phase II line interface.
constexpr RegValue k_phase2_common[] = {
    {207, 0}, {208, 0}, {210, 0}, {184, 12},
};
// Membership decides two things: the TBR21 branch of the Phase II stage, and the S11 default of
// 90, which ll_init_vendor_default gives on either interface. The Phase II stage tests this list
// before k_phase2_transformer_countries, so an index in both would be treated as TBR21.
constexpr std::uint8_t k_tbr21_countries[] = {2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 24, 26, 33, 41, 46};
// Written over the country's own values, so anything that must stay different has to come back
// through k_tbr21_rows. S142 = S143 = 90 agrees with the S11 default of these countries.
constexpr RegValue k_tbr21_common[] = {
    {141, 4}, {142, 90}, {143, 90}, {145, 0}, {146, 200}, {150, 21}, {151, 80}, {152, 15},
    {153, 30}, {161, 1}, {162, 15}, {163, 0}, {164, 0}, {165, 0}, {166, 6}, {169, 1},
    {176, 4}, {177, 7}, {184, 12}, {188, 15}, {189, 15}, {191, 8}, {193, 2}, {195, 1},
    {196, 5}, {197, 44}, {207, 1}, {208, 1}, {210, 0},
};
constexpr std::uint8_t c_tbr21_174[] = {3, 4, 7, 12, 13, 26, 41, 46};
constexpr RegValue d_tbr21_174[] = {
    {174, 30},
};
// Country 14 needs S174 = 30 like the group above, plus S191 = 5 instead of the common 8. Since
// only the first matching row is applied, it has a row of its own carrying both.
constexpr std::uint8_t c_14[] = {14};
constexpr RegValue d_14[] = {
    {174, 30}, {191, 5},
};
constexpr std::uint8_t c_5[] = {5};
constexpr RegValue d_5[] = {
    {201, 37},
};
constexpr std::uint8_t c_8[] = {8};
constexpr RegValue d_8[] = {
    {139, 60}, {173, 0},
};
constexpr std::uint8_t c_10[] = {10};
constexpr RegValue d_10[] = {
    {198, 1},
};
constexpr std::uint8_t c_11[] = {11};
constexpr RegValue d_11[] = {
    {178, 30}, {179, 35}, {185, 0}, {201, 48},
};
constexpr std::uint8_t c_24[] = {24};
constexpr RegValue d_24[] = {
    {177, 5},
};
constexpr CountryRow k_tbr21_rows[] = {
    {c_tbr21_174, d_tbr21_174}, {c_14, d_14}, {c_5, d_5}, {c_8, d_8}, {c_10, d_10}, {c_11, d_11}, {c_24, d_24},
};
constexpr std::uint8_t c_1[] = {1};
constexpr RegValue p_1[] = {
    {207, 1}, {184, 12}, {195, 1}, {210, 1}, {174, 48}, {141, 4},
};
constexpr std::uint8_t c_9[] = {9};
constexpr RegValue p_9[] = {
    {207, 1}, {184, 12}, {195, 1}, {193, 1}, {141, 5},
};
// Differs from the transformer row t_16: S184 is 15 rather than 9, S174 is 5 and S213 is left to
// the board family.
constexpr RegValue p_16[] = {
    {184, 15}, {150, 18}, {151, 80}, {176, 4}, {142, 60}, {153, 30}, {174, 5}, {162, 2},
    {138, 36}, {139, 64},
};
constexpr std::uint8_t c_36[] = {36};
constexpr RegValue p_36[] = {
    {138, 36}, {139, 64}, {176, 3}, {180, 3}, {141, 9}, {175, 10},
};
constexpr CountryRow k_phase2_rows[] = {
    {c_1, p_1}, {c_9, p_9}, {c_16, p_16}, {c_36, p_36},
};
// Country 16 also has a transformer row but is absent here, as k_phase2_rows has its own row for
// it. An index listed here does not reach k_phase2_rows.
constexpr std::uint8_t k_phase2_transformer_countries[] = {19, 20, 21, 27, 29, 31, 32, 35, 48, 51, 67, 68};

// Country defaults of the user S-registers.
constexpr RegValue u_1[] = {{6, 4}, {11, 95}};
constexpr std::uint8_t c_3_6_7[] = {3, 6, 7};
constexpr RegValue u_3_6_7[] = {{11, 90}};
constexpr std::uint8_t c_4[] = {4};
constexpr RegValue u_4[] = {{10, 2}};
// S202 would otherwise hold a copy of S7. S11 = 80 is later replaced by 90, because country 5 is
// in the TBR21 list.
constexpr RegValue u_5[] = {{7, 140}, {10, 2}, {11, 80}, {202, 10}};
constexpr RegValue u_9[] = {{10, 15}};
constexpr RegValue u_10[] = {{10, 9}};
constexpr RegValue u_11[] = {{202, 11}};
constexpr std::uint8_t c_12[] = {12};
constexpr RegValue u_12[] = {{11, 70}};
constexpr RegValue u_14[] = {{6, 4}, {11, 85}};
constexpr std::uint8_t c_16_17_25_73[] = {16, 17, 25, 73};
constexpr RegValue u_16_17_25_73[] = {{35, 0}};
constexpr std::uint8_t c_18[] = {18};
// S202 is copied from S7 before this row runs, so it does not follow the 45 written here.
constexpr RegValue u_18[] = {{7, 45}, {6, 4}, {11, 70}};
constexpr RegValue u_24[] = {{10, 2}, {30, 4}};
constexpr std::uint8_t c_26[] = {26};
constexpr RegValue u_26[] = {{6, 4}, {11, 70}};
constexpr CountryRow k_user_defaults[] = {
    {c_1, u_1},   {c_3_6_7, u_3_6_7}, {c_4, u_4},   {c_5, u_5},   {c_9, u_9},
    {c_10, u_10}, {c_11, u_11},       {c_12, u_12}, {c_14, u_14}, {c_16_17_25_73, u_16_17_25_73},
    {c_18, u_18}, {c_24, u_24},       {c_26, u_26},
};

}  // namespace

// These spans are views of the arrays above and copy nothing. The extern declarations in the
// header give the names external linkage, which a const at namespace scope would not have by
// itself.
const RegValues generic = k_generic;
const RegValues family_e0 = k_family_e0;
const RegValues family_e1 = k_family_e1;
const RegValues transformer_common = k_transformer_common;
const CountryRows transformer_rows = k_transformer_rows;
const RegValues phase2_common = k_phase2_common;
const Countries tbr21_countries = k_tbr21_countries;
const RegValues tbr21_common = k_tbr21_common;
const CountryRows tbr21_rows = k_tbr21_rows;
const CountryRows phase2_rows = k_phase2_rows;
const Countries phase2_transformer_countries = k_phase2_transformer_countries;
const CountryRows user_defaults = k_user_defaults;

// The position is the country index held in S137, so moving or removing an entry changes what
// stored indexes mean. A new last country also needs kLastCountry raised, as it sizes the array
// and bounds the index check. Index 17 shows both fields at work: ll_init_na supplies the values,
// then PRC replaces the name.
const CountryEntry countries[kLastCountry + 1] = {
    {nullptr, nullptr},            // 0: not a country
    {ll_init_aust, nullptr},       // 1
    {ll_init_bel, nullptr},        // 2
    {ll_init_den, nullptr},        // 3
    {ll_init_fin, nullptr},        // 4
    {ll_init_fra, nullptr},        // 5
    {ll_init_ger, nullptr},        // 6
    {ll_init_neth, nullptr},       // 7
    {ll_init_ita, nullptr},        // 8
    {ll_init_nz, nullptr},         // 9
    {ll_init_nor, nullptr},        // 10
    {ll_init_spa, nullptr},        // 11
    {ll_init_swe, nullptr},        // 12
    {ll_init_swi, nullptr},        // 13
    {ll_init_uk, nullptr},         // 14
    {ll_init_aus, nullptr},        // 15
    {ll_init_jpn, nullptr},        // 16
    {ll_init_na, "PRC"},           // 17
    {ll_init_kor, nullptr},        // 18
    {ll_init_mal, nullptr},        // 19
    {ll_init_sng, nullptr},        // 20
    {nullptr, "Taiwan"},           // 21
    {ll_init_tha, nullptr},        // 22
    {nullptr, "Indonesia"},        // 23
    {ll_init_por, nullptr},        // 24
    {ll_init_na, nullptr},         // 25
    {ll_init_ire, nullptr},        // 26
    {ll_init_hon, nullptr},        // 27
    {ll_init_can, nullptr},        // 28
    {ll_init_mex, nullptr},        // 29
    {ll_init_ind, nullptr},        // 30
    {ll_init_vie, nullptr},        // 31
    {ll_init_phi, nullptr},        // 32
    {ll_init_gre, nullptr},        // 33
    {ll_init_hun, nullptr},        // 34
    {ll_init_tur, nullptr},        // 35
    {ll_init_sa, nullptr},         // 36
    {ll_init_pol, nullptr},        // 37
    {ll_init_slovenia, nullptr},   // 38
    {ll_init_slovakia, nullptr},   // 39
    {ll_init_cze, nullptr},        // 40
    {ll_init_lux, nullptr},        // 41
    {nullptr, nullptr},            // 42: not a country
    {ll_init_bra, nullptr},        // 43
    {ll_init_bul, nullptr},        // 44
    {ll_init_cyp, nullptr},        // 45
    {ll_init_ice, nullptr},        // 46
    {ll_init_rus, nullptr},        // 47
    {ll_init_isr, nullptr},        // 48
    {ll_init_sau, nullptr},        // 49
    {ll_init_pak, nullptr},        // 50
    {ll_init_arg, nullptr},        // 51
    {ll_init_bol, nullptr},        // 52
    {ll_init_chi, nullptr},        // 53
    {ll_init_col, nullptr},        // 54
    {ll_init_ecu, nullptr},        // 55
    {ll_init_pan, nullptr},        // 56
    {ll_init_per, nullptr},        // 57
    {ll_init_na, "Venezuela"},     // 58
    {ll_init_na, "Paraguay"},      // 59
    {ll_init_na, "Uruguay"},       // 60
    {ll_init_na, "Puerto Rico"},   // 61
    {ll_init_na, "US Virgin Islands"},  // 62
    {ll_init_na, "Guatemala"},     // 63
    {ll_init_na, "Costa Rica"},    // 64
    {ll_init_na, "Nicaragua"},     // 65
    {nullptr, "Liechtenstein"},    // 66
    {ll_init_bar, nullptr},        // 67
    {ll_init_na, "Guam"},          // 68
    {ll_init_kuw, nullptr},        // 69
    {ll_init_uae, nullptr},        // 70
    {nullptr, "Romania"},          // 71
    {nullptr, "Ukraine"},          // 72
    {ll_init_na, nullptr},         // 73
};

// Lists are overlays: registers not named keep their value, and if one is named twice the later
// entry wins.
void apply(RegValues values) {
    for (const RegValue& v : values) S[v.reg] = v.value;
}

// The name must not be null. Up to 24 characters go to S221-S244 and a zero follows, at S245 at
// the latest; longer names are cut. US Virgin Islands takes 17 characters, S221-S237, with the
// zero in S238, and whatever an older name left beyond the zero remains.
void set_name(const char* name) {
    constexpr int kNameAt = 221;
    constexpr int kNameMax = 24;
    int i = 0;
    for (; i < kNameMax && name[i] != '\0'; ++i) S[kNameAt + i] = static_cast<std::uint8_t>(name[i]);
    S[kNameAt + i] = 0;
}

}  // namespace modem::country_data

namespace modem {

namespace {

using namespace country_data;

void set_country(RegValues values, const char* name) {
    apply(values);
    set_name(name);
}

}  // namespace

// The initialisers. Each writes its own values and its name.
void ll_init_na() { set_country(k_na, "North America"); }
void ll_init_aust() { set_country(k_aust, "Australia"); }
void ll_init_bel() { set_country(k_bel, "Belgium"); }
void ll_init_den() { set_country(k_den, "Denmark"); }
void ll_init_fin() { set_country(k_fin, "Finland"); }
void ll_init_fra() { set_country(k_fra, "France"); }
void ll_init_ger() { set_country(k_ger, "Germany"); }
void ll_init_neth() { set_country(k_neth, "Netherlands"); }
void ll_init_ita() { set_country(k_ita, "Italy"); }
void ll_init_nz() { set_country(k_nz, "New Zealand"); }
void ll_init_nor() { set_country(k_nor, "Norway"); }
void ll_init_spa() { set_country(k_spa, "Spain"); }
void ll_init_swe() { set_country(k_swe, "Sweden"); }
void ll_init_swi() { set_country(k_swi, "Switzerland"); }
void ll_init_uk() { set_country(k_uk, "United Kingdom"); }
void ll_init_aus() { set_country(k_aus, "Austria"); }
void ll_init_jpn() { set_country(k_jpn, "Japan"); }
// The Korean values suit only the boards without the second codec variant.
void ll_init_kor() {
    // ll_init_na also writes its own name, so the right one must be set after it. S137 stays 18
    // either way, so the user defaults of country 18 still apply.
    if (x_dsp_vorn3 == 4) {
        ll_init_na();
        set_name("Korea");
    } else {
        set_country(k_kor, "Korea");
    }
}
void ll_init_sng() { set_country(k_sng, "Singapore"); }
void ll_init_mal() {
    // Singapore's values come first because k_mal holds a single difference; in the other order
    // Singapore's S141 and name would win.
    ll_init_sng();
    set_country(k_mal, "Malaysia");
}
void ll_init_tha() { set_country(k_tha, "Thailand"); }
void ll_init_por() { set_country(k_por, "Portugal"); }
void ll_init_ire() {
    ll_init_uk();
    set_country(k_ire, "Ireland");
}
void ll_init_phi() { set_country(k_phi, "Philippines"); }
void ll_init_tur() { set_country(k_tur, "Turkey"); }
void ll_init_sa() { set_country(k_sa, "South Africa"); }

// Countries with the North American values under their own name.
void ll_init_isr() {
    // The name has to follow ll_init_na, which ends by writing North America.
    ll_init_na();
    set_name("Israel");
}
void ll_init_can() {
    ll_init_na();
    set_name("Canada");
}
void ll_init_bar() {
    ll_init_na();
    set_name("Barbados");
}

// Countries that keep the generic values.
void ll_init_hon() { set_name("Hong Kong"); }
// With no values of its own, the country still needs its name written, or the North America left
// by init_generic would stay.
void ll_init_mex() { set_name("Mexico"); }
void ll_init_ind() { set_name("India"); }
void ll_init_vie() { set_name("Vietnam"); }
void ll_init_gre() { set_name("Greece"); }
void ll_init_hun() { set_name("Hungary"); }
void ll_init_pol() { set_name("Poland"); }
void ll_init_slovenia() { set_name("Slovenia"); }
void ll_init_slovakia() { set_name("Slovak Republic"); }
void ll_init_cze() { set_name("Czech Republic"); }
void ll_init_lux() { set_name("Luxembourg"); }
void ll_init_bra() { set_name("Brazil"); }
void ll_init_bul() { set_name("Bulgaria"); }
void ll_init_cyp() { set_name("Cyprus"); }
void ll_init_ice() { set_name("Iceland"); }
void ll_init_rus() { set_name("Russia"); }
void ll_init_sau() { set_name("Saudi Arabia"); }
void ll_init_pak() { set_name("Pakistan"); }
void ll_init_arg() { set_name("Argentina"); }
void ll_init_bol() { set_name("Bolivia"); }
void ll_init_chi() { set_name("Chile"); }
void ll_init_col() { set_name("Colombia"); }
void ll_init_ecu() { set_name("Ecuador"); }
void ll_init_pan() { set_name("Panama"); }
void ll_init_per() { set_name("Peru"); }
void ll_init_kuw() { set_name("Kuwait"); }
void ll_init_uae() { set_name("UAE"); }

}  // namespace modem
