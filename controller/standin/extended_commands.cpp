// Stand-ins: The S command, the +G commands, &V and the ! maintenance commands. Not built yet: they answer ERROR.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"

namespace modem {

void at_s() { at_cmd_err_ret(); }
void at_plus_g() { at_cmd_err_ret(); }
void at_bang() { at_cmd_err_ret(); }
void at_and_v() { at_cmd_err_ret(); }

}  // namespace modem
