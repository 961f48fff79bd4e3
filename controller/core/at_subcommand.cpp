/*
 * Carries a command from its text to its result for handlers that work on a copy of it.
 * at_take_command cuts the text out of the line, the matching helpers compare it, at_answer or
 * at_refuse replies, and at_end_command must come last, and only after success, because a refusal
 * has already ended the line.
 */
#include "controller/core/at_subcommand.h"

#include "controller/core/at_commands.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"

namespace modem {

bool at_take_command(char* buf) {
    int n = 0;
    while (*at_cmd_ptr != '\0' && *at_cmd_ptr != ';') {
        // The first 59 characters are kept; the rest is passed over so that at_cmd_ptr still
        // reaches the ';'.
        if (n < AT_SUBCMD_BUF - 1) buf[n++] = *at_cmd_ptr;
        ++at_cmd_ptr;
    }
    buf[n] = '\0';
    if (*at_cmd_ptr != ';') return false;
    ++at_cmd_ptr;
    return true;
}

void at_end_command(bool semicolon) {
    // Asked first, because a deferred command's result arrives later as mail and the rest of the
    // line must wait for it.
    if (at_end_deferred(semicolon)) {
        at_state = 0;
        return;
    }
    if (semicolon) {
        atparse_cmd();
        return;
    }
    if (at_result_code != RESULT_NONE) at_output_msg(nullptr, 0);
    at_state = 0;
}

void at_result_ok() {
    if (at_result_code != RESULT_CONNECT) at_result_code = RESULT_OK;
}

void at_answer(const char* text) {
    at_output_msg(text, x_strlen(text));
    at_result_ok();
}

void at_answer(at_msg_buf* msg) {
    at_OutputMessage(msg);
    at_result_ok();
}

void at_answer_number(std::uint16_t value) {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgDec(&msg, value);
    at_answer(&msg);
}

bool at_refuse() {
    at_cmd_err_ret();
    return false;
}

bool at_in_voice_mode() { return x_modem_mode == MODE_VOICE || x_modem_mode == MODE_SPEAKERPHONE; }

bool at_is_form(const char* text, const char* form) { return x_strcmp(text, form) == 0; }

bool at_skip(const char*& p, const char* prefix) {
    // Working on a copy leaves p unmoved on a mismatch, so callers can try one name after another.
    const char* q = p;
    for (; *prefix != '\0'; ++prefix, ++q) {
        if (*q != *prefix) return false;
    }
    p = q;
    return true;
}

bool at_whole_number(const char* p, std::uint16_t max, std::uint16_t& value) {
    // Saturation matters here: 65537 reads as 65535 and fails a maximum of 2, where wrapping would
    // give 1.
    return at_read_digits(p, 10, &value) > 0 && value <= max && *p == '\0';
}

}  // namespace modem
