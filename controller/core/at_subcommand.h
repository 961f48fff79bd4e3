// Pieces shared by the handlers of the +F, +V, +A8, +ES/+ESA/+ITF and "&&"
// commands: taking a command's text, ending it and information texts. They
// read numbers with the readers of at_extended.h.
#pragma once

#include <cstdint>

#include "controller/core/at_extended.h"

namespace modem {

// Copies the command text at at_cmd_ptr, up to the end of the line or the
// first ';', into buf (AT_SUBCMD_BUF bytes, NUL-terminated) and moves
// at_cmd_ptr past a ';' (never past the end of the line). True when a ';'
// ended the command.
inline constexpr int AT_SUBCMD_BUF = 60;
bool at_take_command(char* buf);

// Ends a command taken with at_take_command: behind a ';' the line goes on;
// otherwise the pending result, if any, is reported.
void at_end_command(bool semicolon);

// The pending result becomes OK, unless a CONNECT is pending: it stays so
// that commands behind a voice transfer on the same line cannot hide it.
void at_result_ok();

// Sends an information text (at_output_msg) and sets the result to OK.
void at_answer(const char* text);
void at_answer(at_msg_buf* msg);
void at_answer_number(std::uint16_t value);  // in decimal

// Answers ERROR, which ends the line; returns false for the caller to pass on.
bool at_refuse();

// x_modem_mode 2 (voice) or 3 (speakerphone).
bool at_in_voice_mode();

// True when text is exactly form.
bool at_is_form(const char* text, const char* form);
// Moves p past prefix when the text at p starts with it.
bool at_skip(const char*& p, const char* prefix);

// A decimal number at p, at least one digit and at most max, with nothing
// behind it.
bool at_whole_number(const char* p, std::uint16_t max, std::uint16_t& value);

}  // namespace modem
