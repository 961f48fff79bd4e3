// Fax class 1 commands (+F): the service class, the T.31 modulation commands,
// identification, flow control, +FPR and the adaptive-answer switch.
#include "controller/core/at_commands.h"
#include "controller/core/reset.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_subcommand.h"
#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"

namespace modem {

std::uint16_t fprsetting;

namespace {

struct fax_modulation {
    std::uint8_t code;  // T.31 modulation code
    std::uint8_t rate;  // x_fax_rate
    std::uint8_t v17;   // x_fax_v17
};

constexpr fax_modulation kFaxModulations[] = {
    {3, 2, 0},   {24, 5, 0},  {48, 6, 0},  {72, 7, 0},   {73, 7, 1},   {74, 7, 2},   {96, 8, 0},
    {97, 8, 1},  {98, 8, 2},  {121, 9, 1}, {122, 9, 2},  {145, 10, 1}, {146, 10, 2},
};

// The modulation commands: the fax state each sets, the data-pump message
// that starts it and whether the io task is told to receive.
struct fax_operation {
    const char* name;
    std::uint8_t fax_state;
    std::uint32_t dp_message;
    bool io_command;
};

constexpr fax_operation kFaxOperations[] = {
    {"TS=", 3, DP_MSG_FAX_SILENCE, false}, {"RS=", 5, DP_MSG_FAX_SILENCE, true},
    {"TM=", 3, DP_MSG_FAX_IDLE, false},    {"TH=", 1, DP_MSG_FAX_IDLE, false},
    {"RM=", 4, DP_MSG_FAX_START, true},    {"RH=", 2, DP_MSG_FAX_START, true},
};

const char kModulationList[] = "3,24,48,72,73,74,96,97,98,121,122,145,146";

bool has_voice_class() { return !(brevon_data_fax_only != 0 && brevon_data_fax_tam == 0); }

// The line is off hook with no call on it: after H1, on a voice line or in
// the speakerphone.
bool line_off_hook() {
    return x_modem_state == MODEM_OFF_HOOK || x_modem_state == MODEM_TAD || x_modem_state == MODEM_VOICE_ON_LINE ||
           x_modem_mode == MODE_SPEAKERPHONE;
}

// +FCLASS forms.
bool service_class(const char* form) {
    if (at_is_form(form, "?")) {
        at_answer(at_in_voice_mode() ? "8" : x_modem_mode == MODE_FAX ? "1" : "0");
        return true;
    }
    if (at_is_form(form, "=?")) {
        at_answer(has_voice_class() ? "0,1,8" : "0,1");
        return true;
    }
    bool data = at_is_form(form, "=0");
    bool fax = at_is_form(form, "=1");
    bool voice = at_is_form(form, "=8");
    // A class change under a data or fax call would pull the DSP from under
    // the running connection.
    if (!(data || fax || voice) || x_modem_state == MODEM_ON_LINE) return at_refuse();
    if (voice) {
        if (!has_voice_class()) return at_refuse();
        if (x_modem_mode != MODE_SPEAKERPHONE) x_modem_mode = MODE_VOICE;
        S[114] = 0;
    } else {
        // The change leaves the modem idle: a line left off hook would stay
        // so, busy to callers, with no call to report. It goes on hook first,
        // unless a hang-up is already clearing it: that clear puts it on hook
        // and ends with the call end whose result the hang-up is owed.
        if (line_off_hook() && dp_state != DP_LINE_CLEAR_WAIT) x_send_mail(DP_MSG_HANGUP, TASK_DP, 0, 0);
        x_send_mail(DP_MSG_FCLASS, TASK_DP, 0, 0);
        x_modem_mode = data ? MODE_DATA : MODE_FAX;
        if (fax) {
            x_fax_state = 1;
            x_fax_rate = 2;
        }
    }
    at_result_ok();
    return true;
}

// +FLO, +FPR and +FAA: form is what follows the name.
bool flow_control(const char* form) {
    std::uint16_t n;
    if (at_is_form(form, "?")) {
        at_answer_number(S[88]);
    } else if (*form == '=') {
        if (!at_whole_number(form + 1, 2, n)) return at_refuse();
        S[88] = static_cast<std::uint8_t>(n);
    }
    at_result_ok();
    return true;
}

bool fpr(const char* form) {
    std::uint16_t n;
    if (at_is_form(form, "?")) {
        at_answer_number(fprsetting);
    } else if (*form == '=') {
        if (!at_whole_number(form + 1, 0xFFFF, n)) return at_refuse();
        fprsetting = n;
    }
    at_result_ok();
    return true;
}

bool adaptive_answer(const char* form) {
    if (at_is_form(form, "?")) {
        at_answer_number(S[128]);
    } else if (at_is_form(form, "=?")) {
        at_answer("0,1");
    } else if (at_is_form(form, "=0") || at_is_form(form, "=1")) {
        S[128] = static_cast<std::uint8_t>(form[1] - '0');
    } else if (*form == '=') {
        return at_refuse();
    }
    at_result_ok();
    return true;
}

// The modulation commands, accepted only while a fax call is on line. Their
// result comes from the data phase: any result pending from earlier commands
// of the line is dropped so that it cannot precede the CONNECT.
bool modulation(const char* cmd) {
    if (x_modem_state != MODEM_ON_LINE || x_modem_mode != MODE_FAX) return at_refuse();
    const fax_operation* op = nullptr;
    const char* p = cmd;
    for (const fax_operation& candidate : kFaxOperations) {
        if (at_skip(p, candidate.name)) {
            op = &candidate;
            break;
        }
    }
    if (op == nullptr) return at_refuse();

    std::uint16_t n;
    std::uint16_t digits = at_read_digits(p, 10, &n);
    if (*p != '\0') return at_refuse();

    std::uint8_t block[2] = {};
    std::uintptr_t p1 = 0;
    std::uintptr_t p2 = 0;
    if (op->dp_message == DP_MSG_FAX_SILENCE) {
        if (n > 255) return at_refuse();
        // The silence time in 10 ms units, a u16 low byte first.
        block[0] = static_cast<std::uint8_t>(n);
        p1 = reinterpret_cast<std::uintptr_t>(block);
        p2 = digits;
    } else if (!at_get_faxrate(n)) {
        return false;
    }
    x_fax_state = op->fax_state;
    at_defer_result();
    x_send_mail(op->dp_message, TASK_DP, p1, p2);
    if (op->io_command) x_send_mail(IO_MSG_FAX_COMMAND, TASK_IO, 0, 0);
    return true;
}

// One +F command; false when it answered ERROR, which ends the line.
bool fax_command(const char* cmd) {
    const char* p = cmd;
    if (at_skip(p, "CLASS")) return service_class(p);
    if (at_is_form(cmd, "TM=?") || at_is_form(cmd, "RM=?") || at_is_form(cmd, "TH=?") || at_is_form(cmd, "RH=?")) {
        at_answer(kModulationList);
        return true;
    }
    if (at_skip(p, "M")) {
        const char* text = at_is_form(p, "R") || at_is_form(p, "R?")   ? at_get_manufacturer_version()
                           : at_is_form(p, "I") || at_is_form(p, "I?") ? at_get_board_manufacturer()
                           : at_is_form(p, "M") || at_is_form(p, "M?") ? at_get_board_model_id()
                                                                       : nullptr;
        if (text == nullptr) return at_refuse();
        at_answer(text);
        return true;
    }
    if (at_skip(p, "LO")) return flow_control(p);
    if (at_skip(p, "PR")) return fpr(p);
    if (!at_in_voice_mode() && at_skip(p, "AA")) return adaptive_answer(p);
    return modulation(cmd);
}

}  // namespace

bool at_get_faxrate(std::uint16_t code) {
    for (const fax_modulation& m : kFaxModulations) {
        if (m.code == code) {
            x_fax_rate = m.rate;
            x_fax_v17 = m.v17;
            return true;
        }
    }
    at_cmd_err_ret();
    return false;
}

void at_fax() {
    char cmd[AT_SUBCMD_BUF];
    bool semicolon = at_take_command(cmd);
    if (fax_command(cmd)) at_end_command(semicolon);
}

// Every global of this file back to its value at program start.
void at_fax_reset_globals() {
    reset_value(fprsetting);
}

}  // namespace modem
