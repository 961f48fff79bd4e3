// Stand-ins: Fax class 1, V.8, V.8bis, V.80 and voice commands. Not built yet: they answer ERROR.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"

namespace modem {

void at_fax() { at_cmd_err_ret(); }
void at_v8_v8bis_cmd() { at_cmd_err_ret(); }
void at_sync_flow_control() { at_cmd_err_ret(); }
void at_voice() { at_cmd_err_ret(); }
void at_sync_mode() { at_cmd_err_ret(); }

}  // namespace modem
