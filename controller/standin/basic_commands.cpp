// Stand-ins: Basic, ampersand, backslash, percent and dash commands. Not built yet: they answer ERROR.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"

namespace modem {

// Defines a subset of the handlers in at_commands.cpp, with the same names and signatures, so one
// program cannot link both files. Each passes straight to at_cmd_err_ret and keeps no state. at_i
// and at_s are among those left out, so a program that calls them needs their definitions from
// elsewhere.
void at_a() { at_cmd_err_ret(); }
void at_b() { at_cmd_err_ret(); }
void at_d() { at_cmd_err_ret(); }
void at_e() { at_cmd_err_ret(); }
void at_h() { at_cmd_err_ret(); }
void at_l() { at_cmd_err_ret(); }
void at_m() { at_cmd_err_ret(); }
void at_n() { at_cmd_err_ret(); }
void at_o() { at_cmd_err_ret(); }
void at_p() { at_cmd_err_ret(); }
void at_q() { at_cmd_err_ret(); }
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
void at_dash() { at_cmd_err_ret(); }

}  // namespace modem
