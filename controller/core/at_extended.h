// The extended-command framework shared by the +G, !, and the other
// extended command families: operation kinds and identification texts.
#pragma once

#include <cstdint>

namespace modem {

// Operation kind of an extended command at at_cmd_ptr, which is moved past
// its suffix: 0 action (no suffix), 1 read "?", 2 set "=", 3 test "=?".
std::uint8_t at_get_cmd_op();

// Identification texts.
const char* at_get_board_manufacturer();
const char* at_get_board_model_id();
const char* at_get_manufacturer_version();

}  // namespace modem
