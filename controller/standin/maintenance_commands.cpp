// Stand-ins: &V and the "!" maintenance commands are not built yet: they answer
// ERROR.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"
#include "controller/core/maintenance.h"

namespace modem {

void at_and_v() { at_cmd_err_ret(); }
void at_bang_XPAR(at_msg_buf*) { at_cmd_err_ret(); }
void at_bang_XBOARD(at_msg_buf*) { at_cmd_err_ret(); }
void at_bang_XMA(at_msg_buf*) { at_cmd_err_ret(); }
void at_bang_XPME(at_msg_buf*) { at_cmd_err_ret(); }
void at_bang_XROFF(at_msg_buf*) { at_cmd_err_ret(); }
void at_bang_XMSES(at_msg_buf*) { at_cmd_err_ret(); }
void at_bang_XDLP(at_msg_buf*) { at_cmd_err_ret(); }

}  // namespace modem
