// Stand-ins: DSP debug and factory test commands (&& and %T). Not built yet: they answer ERROR.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"

namespace modem {

void at_and_and() { at_cmd_err_ret(); }
void at_percent_t() { at_cmd_err_ret(); }

}  // namespace modem
