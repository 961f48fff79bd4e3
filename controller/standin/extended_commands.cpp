// Stand-ins: The S command, the +G commands, &V and the ! maintenance commands. Not built yet: they answer ERROR.
// The operation-kind reader and the identification texts behave as the
// framework's own.
#include "controller/core/at_commands.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_task.h"

namespace modem {

void at_s() { at_cmd_err_ret(); }
void at_plus_g() { at_cmd_err_ret(); }
void at_bang() { at_cmd_err_ret(); }
void at_and_v() { at_cmd_err_ret(); }

std::uint8_t at_get_cmd_op() {
    if (at_cmd_ptr[0] == '=') {
        if (at_cmd_ptr[1] == '?') {
            at_cmd_ptr += 2;
            return 3;
        }
        ++at_cmd_ptr;
        return 2;
    }
    if (at_cmd_ptr[0] == '?') {
        ++at_cmd_ptr;
        return 1;
    }
    return 0;
}

const char* at_get_board_manufacturer() { return "Brevon"; }
const char* at_get_board_model_id() { return "Nimbrel2 CardBus Modem 56 Vantuo"; }
const char* at_get_manufacturer_version() { return "1.86.2"; }

}  // namespace modem
