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

// Routines the handlers share.
bool at_isdegit(char c);
// Moves past the character at the parse position and returns it; the end of
// the line is returned but not passed.
char at_take_char();
void at_dummy();  // skips one optional digit
void at_y();      // accepts no digit or 0, changes nothing

// The one-digit parameter behind a command. values[d] is what digit d
// selects, or AT_NO when d is refused. An accepted digit is consumed; a
// character that is not a digit is left for the next command and selects
// values[0]; a refused digit answers ERROR and the result is false.
inline constexpr int AT_NO = -1;
bool at_digit_value(const int (&values)[10], int& value);
// The same, storing the selected value in S[index] and running the rest of
// the line.
void at_set_option(int index, const int (&values)[10]);

// Second-level dispatchers and single commands.
void at_and();
void at_backslash();
void at_percent();
void at_data_compression();
void at_pound();
void at_bang();
void at_dash();
void at_v90();

// Handlers behind the second-level dispatchers.
void at_and_and();    // &&
void at_and_t();      // &T loop tests
void at_and_v();      // &V
void at_percent_t();  // %T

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

// The "&&" DSP debug commands, entered past their letter.
void at_and_and_c();
void at_and_and_l();
void at_and_and_n();
void at_and_and_r();
void at_and_and_s();

// T.31 modulation code into x_fax_rate and x_fax_v17; ERROR and false for an
// unknown code.
bool at_get_faxrate(std::uint16_t code);
extern std::uint16_t fprsetting;  // +FPR value

// The upper-case hexadecimal character of 0-15, NUL for larger values.
char decdigit_to_hexchar(std::uint8_t v);
// A whole text of hexadecimal digits into *out; false (out unchanged) when it
// holds any other character; an empty text gives 0.
bool at_atohex(const char* text, std::uint16_t* out);

}  // namespace modem
