// The command handlers the first-level dispatcher calls. Each is entered with
// at_cmd_ptr just past its command letters, reads and moves past its
// parameters and ends by running the rest of the line (atparse_cmd), by
// answering ERROR (at_cmd_err_ret), by reporting its own result, or silently
// when a later message brings the result.
#pragma once

#include <cstdint>

namespace modem {

// Basic commands.
void at_a();
void at_b();
void at_d();
void at_e();
void at_h();
void at_i();
void at_l();
void at_m();
void at_n();
void at_o();
void at_p();
void at_q();
void at_s();
void at_t();
void at_v();
void at_w();
void at_x();
void at_y();
void at_z();
void at_f();  // C1 and F1: one digit, 1 only

// The product line of the I command.
void display_id();

// Second-level dispatchers and single commands.
void at_and();
void at_backslash();
void at_percent();
void at_data_compression();
void at_pound();
void at_bang();
void at_dash();
void at_v90();

// Extended commands behind '+'.
void at_fax();
void at_v8_v8bis_cmd();
void at_report_sw(std::uint8_t report);
void at_comp_sw();
void at_srej();
void at_error_control_sw();
void at_data_remain();
void at_break_sel();
void at_plus_g();
void at_dte_rate();
void at_data_fmt();
void at_flow_control_sw();
void at_sync_flow_control();
void at_modulation();
void at_auto_modulation();
void at_voice();

// Every +ES form that is not a plain error-control triple, entered with
// at_cmd_ptr on the S of +ES.
void at_sync_mode();

// The V.25ter reports sent before CONNECT.
void at_v25t_report();

}  // namespace modem
