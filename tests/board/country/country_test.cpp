/*
 * Builds the country block in S137 to S245 for a board type and a country, and checks it together
 * with the user registers fitted to its limits. Picked cases fix exact values, comparisons of
 * blocks show where North America's values are used, and a sweep checks the limits over all board
 * types. Another test lets the controller choose the country from the EEPROM image or the board's
 * default. Board type and codec variant are globals that must be set before the block is built.
 */
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/eeprom.h"
#include "controller/core/regs.h"
#include "port/serial/eeprom_image.h"
#include "tests/rig/rig.h"

using namespace modem;

namespace {

constexpr std::uint8_t kBoardTypes[] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7};

// The name takes S221 to S245; the bound of 25 stops there if no terminator is found.
std::string country_name() {
    return std::string(reinterpret_cast<const char*>(&S[221]), strnlen(reinterpret_cast<const char*>(&S[221]), 25));
}

class Country : public rig::ControllerTest {
protected:
    // The codec variant is a global that would change later blocks: Korea's S138 is 36 with
    // variant 4 and 32 with 0.
    void TearDown() override {
        x_dsp_vorn3 = 0;
        rig::ControllerTest::TearDown();
    }

    // The country block and the user defaults for a country on a board,
    // from the factory values of S35 and S58.
    void build(std::uint8_t board, std::uint8_t country, std::uint8_t vorn3 = 0) {
        // The build can change both registers: France turns S58 to 0 while Canada leaves it at 1,
        // so a case must not start from its predecessor's result.
        S[35] = 1;
        S[58] = 1;
        brevon_BrevonBoardType = board;
        x_dsp_vorn3 = vorn3;
        // The block comes first because the defaults fit S6, S7, S8 and S11 into its limits.
        x_init_country_block(country);
        x_init_international_default();
    }
};

TEST_F(Country, EdgeCases) {
    struct Case {
        const char* what;
        std::uint8_t board, country, vorn3;
        // Register number and value; registers not listed are not compared.
        std::vector<std::pair<int, int>> expect;
        const char* name;
    };
    // Limits show in the user registers: Germany has S142 and S143 both at 90, which leaves only
    // 90 for S11, and Spain's range of 30 to 35 ends with S7 at 35. The last index is 73, which is
    // kept although it bears North America's name, while 74 becomes 25.
    const Case cases[] = {
        {"Germany on a phase II board",
         0xE3, 6, 0,
         {{137, 6}, {141, 4}, {184, 12}, {91, 12}, {176, 4}, {177, 7}, {142, 90}, {143, 90}, {11, 90}, {207, 1}},
         "Germany"},
        {"North America on a transformer board", 0xE0, 25, 0, {{184, 12}, {187, 1}, {91, 12}, {216, 205}, {35, 0}}, "North America"},
        {"Japan on a transformer board", 0xE0, 16, 0, {{184, 9}, {213, 140}, {141, 8}, {142, 60}}, "Japan"},
        {"Japan on a phase II board", 0xE1, 16, 0, {{184, 15}, {213, 242}, {174, 5}, {141, 7}}, "Japan"},
        {"Korea, second codec variant", 0xE4, 18, 4, {{138, 36}, {141, 6}, {145, 200}, {184, 12}, {6, 4}, {7, 45}}, "Korea"},
        {"Korea", 0xE4, 18, 0, {{138, 32}, {141, 6}, {145, 0}, {184, 12}, {176, 4}}, "Korea"},
        {"Malaysia: Singapore's values", 0xE2, 19, 0, {{141, 8}, {142, 70}, {193, 2}, {35, 0}}, "Malaysia"},
        {"Ireland: the United Kingdom's values", 0xE0, 26, 0, {{138, 34}, {139, 67}, {179, 39}, {11, 90}, {6, 4}}, "Ireland"},
        {"Singapore raises S141 to 2", 0xE0, 20, 0, {{141, 3}, {149, 3}, {161, 0}}, "Singapore"},
        {"Argentina on a phase II board", 0xE2, 51, 0, {{141, 3}, {139, 68}}, "Argentina"},
        {"Australia on a phase II board", 0xE6, 1, 0, {{141, 4}, {174, 48}, {210, 1}, {6, 4}, {11, 95}}, "Australia"},
        {"Israel on a phase II board keeps S174", 0xE2, 48, 0, {{174, 5}, {138, 36}, {35, 0}}, "Israel"},
        {"Taiwan keeps the generic values", 0xE0, 21, 0, {{138, 36}, {141, 4}, {184, 11}, {177, 65}}, "Taiwan"},
        {"France", 0xE0, 5, 0, {{7, 140}, {202, 10}, {53, 2}, {58, 0}, {127, 4}, {10, 2}, {11, 90}}, "France"},
        {"France on a phase II board", 0xE2, 5, 0, {{201, 37}, {11, 90}, {141, 4}}, "France"},
        {"Spain on a phase II board", 0xE2, 11, 0, {{178, 30}, {179, 35}, {7, 35}, {202, 11}, {201, 48}}, "Spain"},
        {"Turkey", 0xE7, 35, 0, {{142, 100}, {11, 100}, {6, 4}, {162, 3}}, "Turkey"},
        {"United Kingdom on a phase II board", 0xE2, 14, 0, {{174, 30}, {191, 5}, {141, 4}, {6, 4}, {11, 90}}, "United Kingdom"},
        {"Italy on a phase II board", 0xE2, 8, 0, {{139, 60}, {173, 0}, {141, 4}, {11, 90}}, "Italy"},
        {"Portugal on a phase II board", 0xE6, 24, 0, {{177, 5}, {10, 2}, {30, 4}, {11, 90}}, "Portugal"},
        {"New Zealand on a phase II board", 0xE3, 9, 0, {{207, 1}, {193, 1}, {141, 5}, {10, 15}}, "New Zealand"},
        {"Taiwan on a phase II board: its row without S174 and S213", 0xE2, 21, 0,
         {{176, 3}, {184, 11}, {91, 11}, {166, 3}, {174, 5}, {213, 242}}, "Taiwan"},
        {"Hong Kong on a transformer board", 0xE5, 27, 0, {{177, 9}, {174, 0}, {184, 12}}, "Hong Kong"},
        {"South Africa on a phase II board", 0xE2, 36, 0, {{141, 9}, {180, 3}, {175, 10}, {184, 12}}, "South Africa"},
        {"Canada keeps Bell", 0xE0, 28, 0, {{58, 1}}, "Canada"},
        {"Germany refuses Bell", 0xE0, 6, 0, {{58, 0}}, "Germany"},
        {"PRC", 0xE0, 17, 0, {{138, 36}, {145, 200}, {35, 0}}, "PRC"},
        {"Venezuela", 0xE0, 58, 0, {{145, 200}, {35, 0}}, "Venezuela"},
        {"0 is North America", 0xE0, 0, 0, {{137, 25}}, "North America"},
        {"74 is North America", 0xE0, 74, 0, {{137, 25}}, "North America"},
        {"73 keeps its index", 0xE0, 73, 0, {{137, 73}, {35, 0}}, "North America"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Of the user registers, build reloads only S35 and S58, so moving a row can change the
        // values the others start from.
        build(c.board, c.country, c.vorn3);
        for (auto [reg, value] : c.expect) EXPECT_EQ(S[reg], value) << "S" << reg;
        EXPECT_EQ(country_name(), c.name);
    }
}

// 42 lies within the index range but has no country. The copy starts at S137 and ends with the
// name, so the index must read 25 and the name must match too.
TEST_F(Country, IndexWithoutCountryIsNorthAmerica) {
    build(0xE2, 25);
    std::vector<std::uint8_t> north_america(S + 137, S + 246);
    build(0xE2, 42);
    EXPECT_EQ(std::vector<std::uint8_t>(S + 137, S + 246), north_america);
}

// S137 and the name are left out because they still say Korea; the 83 values from S138 to S220
// have to agree.
TEST_F(Country, KoreaOnTheSecondCodecVariantIsNorthAmerican) {
    build(0xE4, 25, 4);
    std::vector<std::uint8_t> north_america(S + 138, S + 221);
    build(0xE4, 18, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(S + 138, S + 221), north_america);
}

// Every country index on every board type, with the user registers pushed to
// both ends before the defaults are applied.
TEST_F(Country, EveryCountryOnEveryBoardHoldsItsBounds) {
    for (std::uint8_t board : kBoardTypes) {
        for (int country = 0; country <= 80; ++country) {
            for (std::uint8_t vorn3 : {0, 4}) {
                for (std::uint8_t start : {0, 255}) {
                    SCOPED_TRACE(testing::Message() << "board " << std::hex << int(board) << std::dec << " country "
                                                    << country << " vorn3 " << int(vorn3) << " start " << int(start));
                    // These are the ends of a byte, so each register starts at or outside a limit,
                    // whatever the country's range.
                    S[6] = S[7] = S[8] = S[11] = start;
                    build(board, static_cast<std::uint8_t>(country), vorn3);
                    bool none = country == 0 || country == 42 || country > 73;
                    EXPECT_EQ(S[137], none ? 25 : country);
                    EXPECT_GE(S[141], 2);
                    EXPECT_EQ(S[91], S[184]);
                    // A pair in reverse order would leave no value that could pass the range
                    // checks below.
                    EXPECT_LE(S[178], S[179]);
                    EXPECT_LE(S[142], S[143]);
                    EXPECT_LE(S[176], S[177]);
                    EXPECT_LE(S[180], S[181]);
                    EXPECT_TRUE(S[7] >= S[178] && S[7] <= S[179]) << int(S[7]);
                    EXPECT_TRUE(S[11] >= S[142] && S[11] <= S[143]) << int(S[11]);
                    EXPECT_TRUE(S[6] >= S[176] && S[6] <= S[177]) << int(S[6]);
                    EXPECT_TRUE(S[8] >= S[180] && S[8] <= S[181]) << int(S[8]);
                    EXPECT_NE(std::memchr(&S[221], 0, 25), nullptr) << "name terminated";
                    EXPECT_GT(S[221], 0) << "named";
                    // Since S6 may not exceed S177, this also requires S177 to be 255 for Japan on
                    // every board type.
                    if (country == 16 && start == 255) {
                        EXPECT_EQ(S[6], 255) << "S6 is not capped at 65 here";
                    }
                }
            }
        }
    }
}

TEST_F(Country, ChosenFromTheImageOrTheBoardDefault) {
    struct Case {
        const char* what;
        std::uint8_t magic, set, t35;
        std::uint16_t board_id;
        std::uint8_t country;
    };
    // In the second row, code 0x00 would give 16 if it were used, so 25 shows that the mark
    // counts. Blank images leave the choice to the board: id 1 gives 16 and id 23 gives 17.
    const Case cases[] = {
        {"image", 0x77, 1, 0x00, 0x0450, 16},
        {"image without its marks", 0x77, 0, 0x00, 0x0450, 25},
        {"image with a refused code", 0x77, 1, 0x04, 0x0450, 25},
        {"blank image, Japanese board", 0, 0, 0, 1, 16},
        {"blank image, PRC board", 0, 0, 0, 23, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nt4::eeprom_image_reset();
        nt4::eeprom_image()[EE_COUNTRY_MAGIC] = c.magic;
        nt4::eeprom_image()[EE_COUNTRY_SET] = c.set;
        nt4::eeprom_image()[EE_T35] = c.t35;
        // The profile has to be in place before x_init_international, which falls back on its
        // default country.
        ll_set_pci_id(0x0104, 0x115D, c.board_id, 0x115D);
        x_init_international();
        EXPECT_EQ(S[137], c.country);
    }
}

TEST_F(Country, TestModeKeepsTheBlock) {
    build(0xE0, 5);
    std::vector<std::uint8_t> france(S + 137, S + 246);
    // Outside test mode x_init_modem_options chooses the country afresh, which would replace the
    // French block built directly above.
    x_test_mode_on = 1;
    x_init_modem_options();
    // The flag is global and would otherwise stay set for whatever runs next.
    x_test_mode_on = 0;
    EXPECT_EQ(std::vector<std::uint8_t>(S + 137, S + 246), france);
}

}  // namespace
