// Stand-ins: Identification, diagnostics report and V.25ter commands. Not built yet: they answer ERROR.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"

namespace modem {

void at_i() { at_cmd_err_ret(); }
void at_pound() { at_cmd_err_ret(); }
void at_v90() { at_cmd_err_ret(); }
void at_report_sw(std::uint8_t) { at_cmd_err_ret(); }
void at_comp_sw() { at_cmd_err_ret(); }
void at_srej() { at_cmd_err_ret(); }
void at_error_control_sw() { at_cmd_err_ret(); }
void at_data_remain() { at_cmd_err_ret(); }
void at_break_sel() { at_cmd_err_ret(); }
void at_dte_rate() { at_cmd_err_ret(); }
void at_data_fmt() { at_cmd_err_ret(); }
void at_flow_control_sw() { at_cmd_err_ret(); }
void at_modulation() { at_cmd_err_ret(); }
void at_auto_modulation() { at_cmd_err_ret(); }

// No V.25ter reports before CONNECT yet.
void at_v25t_report() {}

}  // namespace modem
