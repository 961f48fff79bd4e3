// Stand-ins: V.8, V.8bis and V.80 commands. Not built yet: they answer ERROR.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"

namespace modem {

void at_v8_v8bis_cmd() { at_cmd_err_ret(); }
void at_sync_flow_control() { at_cmd_err_ret(); }
void at_sync_mode() { at_cmd_err_ret(); }

}  // namespace modem
