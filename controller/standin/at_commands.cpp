// Command families not built yet answer ERROR.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"

namespace modem {

// Gives the AT command handlers a body that passes straight to at_cmd_err_ret, so a command that
// reaches one of them changes no setting here. The handlers read no command text and keep no
// state, so they can be called in any order. The one exception is at_v25t_report, which returns
// without reporting an error. Each name may have only one definition in a program, so a real
// handler linked in must replace its line here.
void at_a() { at_cmd_err_ret(); }
void at_b() { at_cmd_err_ret(); }
void at_d() { at_cmd_err_ret(); }
void at_e() { at_cmd_err_ret(); }
void at_h() { at_cmd_err_ret(); }
void at_i() { at_cmd_err_ret(); }
void at_l() { at_cmd_err_ret(); }
void at_m() { at_cmd_err_ret(); }
void at_n() { at_cmd_err_ret(); }
void at_o() { at_cmd_err_ret(); }
void at_p() { at_cmd_err_ret(); }
void at_q() { at_cmd_err_ret(); }
void at_s() { at_cmd_err_ret(); }
void at_t() { at_cmd_err_ret(); }
void at_v() { at_cmd_err_ret(); }
void at_w() { at_cmd_err_ret(); }
void at_x() { at_cmd_err_ret(); }
void at_y() { at_cmd_err_ret(); }
void at_z() { at_cmd_err_ret(); }
void at_f() { at_cmd_err_ret(); }
void at_and() { at_cmd_err_ret(); }
void at_backslash() { at_cmd_err_ret(); }
void at_percent() { at_cmd_err_ret(); }
void at_data_compression() { at_cmd_err_ret(); }
void at_pound() { at_cmd_err_ret(); }
void at_bang() { at_cmd_err_ret(); }
void at_dash() { at_cmd_err_ret(); }
void at_v90() { at_cmd_err_ret(); }
void at_fax() { at_cmd_err_ret(); }
void at_v8_v8bis_cmd() { at_cmd_err_ret(); }
// The argument is left unnamed because it is ignored: 0 and 1 end in the same error.
void at_report_sw(std::uint8_t) { at_cmd_err_ret(); }
void at_comp_sw() { at_cmd_err_ret(); }
void at_srej() { at_cmd_err_ret(); }
void at_error_control_sw() { at_cmd_err_ret(); }
void at_data_remain() { at_cmd_err_ret(); }
void at_break_sel() { at_cmd_err_ret(); }
void at_plus_g() { at_cmd_err_ret(); }
void at_dte_rate() { at_cmd_err_ret(); }
void at_data_fmt() { at_cmd_err_ret(); }
void at_flow_control_sw() { at_cmd_err_ret(); }
void at_sync_flow_control() { at_cmd_err_ret(); }
void at_modulation() { at_cmd_err_ret(); }
void at_auto_modulation() { at_cmd_err_ret(); }
void at_voice() { at_cmd_err_ret(); }

// No V.25ter reports yet.
void at_v25t_report() {}

}  // namespace modem
