// Country selection by T.35 code.
#pragma once

#include <cstdint>

namespace modem {

// Selects the country of the T.35 code (S137, brevon_T35_Id) when the board
// allows it: 1 when selected, 0 and nothing changed otherwise.
std::uint8_t x_set_country_based_on_t35(std::uint8_t t35);

}  // namespace modem
