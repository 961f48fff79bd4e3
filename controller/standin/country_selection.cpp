// Stand-ins: country selection is not built yet. A T.35 code selects its
// country from a minimal map (North America and the boards' default
// countries, Japan and PRC) with no permission rule and no write to the
// EEPROM image; every country has K56 codec type 0.
#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/country_select.h"
#include "controller/core/eeprom.h"
#include "controller/core/regs.h"

namespace modem {

std::uint8_t brevon_T35_Id;
std::uint8_t brevon_ok_to_write_eeprom;
std::uint32_t brevon_write_eeprom_counter;

std::uint8_t x_set_country_based_on_t35(std::uint8_t t35) {
    struct Row {
        std::uint8_t t35;
        std::uint8_t country;
    };
    constexpr Row kMap[] = {{0x00, 16}, {0x26, 17}, {0xB5, 25}};
    for (const Row& row : kMap) {
        if (row.t35 == t35) {
            brevon_T35_Id = t35;
            S[137] = row.country;
            return 1;
        }
    }
    return 0;
}

std::uint8_t ll_get_k56_codec_type(std::uint8_t) { return 0; }

}  // namespace modem
