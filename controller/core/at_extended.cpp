/*
 * Runs the commands named behind "+G" and "!" and supplies the parameter readers and the reply
 * buffer they use. at_parse_extended reads the name, finds its table row and calls the handler,
 * which takes the operation suffix first and then any parameter. These steps share at_cmd_ptr and
 * move it on, so their order is fixed. A handler returns nothing: its failure shows only as
 * RESULT_ERROR in at_result_code, and success lets the rest of the line run.
 */
#include "controller/core/at_extended.h"

#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/country_select.h"
#include "controller/core/executive.h"
#include "controller/core/maintenance.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"

namespace modem {

const at_ext_cmd plus_g_cmds[] = {
    {"CAP", at_plus_GCAP}, {"CI", at_plus_GCI}, {"MI", at_plus_GMI},
    {"MM", at_plus_GMM},   {"MR", at_plus_GMR}, {nullptr, nullptr},
};

// XPM and XGC share the handler of +GCAP, which refuses every form: the names are found but answer
// ERROR.
const at_ext_cmd bang_cmds[] = {
    {"XPAR", at_bang_XPAR},   {"XBOARD", at_bang_XBOARD}, {"XMA", at_bang_XMA},
    {"XPM", at_plus_GCAP},    {"XPME", at_bang_XPME},     {"XROFF", at_bang_XROFF},
    {"XMSES", at_bang_XMSES}, {"XDLP", at_bang_XDLP},     {"XGC", at_plus_GCAP},
    {nullptr, nullptr},
};

namespace {

constexpr int kNameSize = 16;
// A line is sent before a code is added once it holds more than this.
constexpr u8 kListLineLimit = 94;

// Runs a table's command and then, when it went well, the rest of the line.
void run_extended(const char* prefix, const at_ext_cmd* table) {
    // At 0 a ';' has been passed, so atparse_cmd runs the next command or, at the end of the line,
    // reports the OK.
    switch (at_parse_extended(prefix, table)) {
        case 0: atparse_cmd(); break;
        case 2: at_cmd_err_ret(); break;
        default: break;  // ERROR is already out
    }
}

// The identification commands: the text for the action, nothing for the
// test form, ERROR for the others.
void identify(const char* text) {
    switch (at_get_cmd_op()) {
        case AT_OP_ACTION: at_send_string(text); break;
        case AT_OP_TEST: break;
        default: at_cmd_err_ret(); break;
    }
}

void list_countries(at_msg_buf* msg) {
    at_InitMessage(msg, 1, "+G", "CI");
    at_PutMsgChar(msg, '(');
    bool first = true;
    u8 previous = 0xFF;  // no row has this code
    for (u8 row = 0; row < T35_MAP_ROWS; ++row) {
        char code[3];
        u8 t35 = ll_enum_country(row, code);
        // Only the row before is compared, so a code shared by several rows is listed once if
        // those rows are adjacent.
        if (code[0] != '\0' && t35 != previous) {
            // With 94 characters held, a comma and a two-digit code make 97, and ")" with CR LF
            // makes 100, exactly AT_MSG_SIZE. From 95 on the end could be cut off.
            if (msg->count > kListLineLimit) {
                at_SendMessage(msg);
                at_ClearMessage(msg);
            }
            if (!first) at_PutMsgChar(msg, ',');
            at_PutMsgStr(msg, code);
            first = false;
        }
        previous = t35;
    }
    at_PutMsgChar(msg, ')');
    at_PutMsgCRLF(msg);
    at_SendMessage(msg);
}

}  // namespace

void at_plus_g() { run_extended("+G", plus_g_cmds); }

void at_bang() { run_extended("!", bang_cmds); }

u8 at_parse_extended(const char* prefix, const at_ext_cmd* table) {
    char name[kNameSize];
    at_get_cmd_name(name);
    const at_ext_cmd* cmd = table;
    while (cmd->name != nullptr && x_strcmp(cmd->name, name) != 0) ++cmd;
    if (cmd->name == nullptr) return 2;

    at_msg_buf msg;
    at_InitMessage(&msg, 0, prefix, name);
    cmd->handler(&msg);
    if (at_result_code == RESULT_ERROR) return 1;

    // Whatever the handler did not take is an error: "+GMI=?5" leaves the 5 and answers ERROR.
    if (*at_cmd_ptr == ';') {
        ++at_cmd_ptr;
    } else if (*at_cmd_ptr != '\0') {
        at_cmd_err_ret();
        return 1;
    }
    at_result_code = RESULT_OK;
    return 0;
}

void at_get_cmd_name(char name[16]) {
    int n = 0;
    for (char c = *at_cmd_ptr; (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); c = *++at_cmd_ptr) {
        // Characters past the fifteenth are dropped but still passed over, so at_cmd_ptr ends up
        // on the suffix whatever the length of the name.
        if (n < kNameSize - 1) name[n++] = c;
    }
    name[n] = '\0';
}

u8 at_get_cmd_op() {
    if (at_cmd_ptr[0] == '=') {
        if (at_cmd_ptr[1] == '?') {
            at_cmd_ptr += 2;
            return AT_OP_TEST;
        }
        ++at_cmd_ptr;
        return AT_OP_SET;
    }
    if (at_cmd_ptr[0] == '?') {
        ++at_cmd_ptr;
        return AT_OP_READ;
    }
    return AT_OP_ACTION;
}

u8 at_check_term(u8 flags) {
    char c = *at_cmd_ptr;
    // A comma is taken, leaving the next parameter at at_cmd_ptr. A ';' or the end of the line
    // stays in place, because at_parse_extended looks for it after the handler.
    if (c == ',') {
        if (flags & AT_PARM_NO_COMMA) return 0;
        ++at_cmd_ptr;
        return 1;
    }
    return (c == ';' || c == '\0') ? 1 : 0;
}

namespace {

// The digits of the base at p, moved past; the value saturates at 0xFFFFFFFF.
u16 read_digits(const char*& p, u16 base, u32* value) {
    std::uint64_t v = 0;
    u16 count = 0;
    for (int d; (d = at_hex_digit_value(*p)) >= 0 && d < base; ++p, ++count) {
        v = v * base + static_cast<u32>(d);
        // Clamping in each round keeps v within 32 bits before the next multiplication, so the
        // 64-bit product cannot overflow however many digits follow.
        if (v > UINT32_MAX) v = UINT32_MAX;
    }
    *value = static_cast<u32>(v);
    return count;
}

}  // namespace

u16 at_read_digits(const char*& p, u16 base, u16* value, bool* too_long) {
    u32 v = 0;
    u16 count = read_digits(p, base, &v);
    // 65535 and 70000 both give 0xFFFF; only too_long tells them apart.
    if (too_long != nullptr) *too_long = v > 0xFFFF;
    *value = v > 0xFFFF ? 0xFFFF : static_cast<u16>(v);
    return count;
}

u16 at_read_number(u16 base, u16* value, bool* too_long) {
    const char* p = at_cmd_ptr;
    u16 count = at_read_digits(p, base, value, too_long);
    at_cmd_ptr += count;
    return count;
}

// Without digits *value is still set to 0, so a caller's default has to be put in after the call.
bool at_atoint(u32* value) {
    const char* p = at_cmd_ptr;
    u16 count = read_digits(p, 10, value);
    at_cmd_ptr += count;
    return count > 0;
}

u8 at_GetDecWord(u8 flags, u16* value, u16 default_value) {
    u16 v = 0;
    bool too_long = false;
    if (at_read_number((flags & AT_PARM_HEX) ? 16 : 10, &v, &too_long) == 0) {
        *value = default_value;
        // The default is already stored when a missing required parameter is refused, so *value
        // means nothing after a return of 0.
        if (flags & AT_PARM_REQUIRED) return 0;
    } else {
        if (too_long) return 0;
        *value = v;
        if ((flags & AT_PARM_DEFAULT_ONLY) && v != default_value) return 0;
    }
    return at_check_term(flags);
}

u8 at_GetDecByte(u8 flags, u8* value, u8 default_value) {
    u16 v = 0;
    // The word is checked before it is narrowed: 300 is refused instead of becoming 44, and *value
    // keeps its old content.
    if (!at_GetDecWord(flags, &v, default_value) || v > 0xFF) return 0;
    *value = static_cast<u8>(v);
    return 1;
}

// ------------------------------------------------------------ messages

void at_InitMessage(at_msg_buf* msg, u8 end_of_line, const char* prefix, const char* name) {
    msg->count = 0;
    if (end_of_line && S[50] == 1) at_PutMsgCRLF(msg);
    if (prefix != nullptr) at_PutMsgStr(msg, prefix);
    if (name != nullptr) {
        at_PutMsgStr(msg, name);
        at_PutMsgStr(msg, ": ");
    }
}

void at_PutMsgChar(at_msg_buf* msg, char c) {
    // The other at_PutMsg functions all add their text through here, so this one check keeps them
    // within the buffer; what does not fit is dropped silently.
    if (msg->count < AT_MSG_SIZE) msg->text[msg->count++] = c;
}

void at_PutMsgStr(at_msg_buf* msg, const char* text) {
    if (text == nullptr) return;
    for (; *text != '\0'; ++text) at_PutMsgChar(msg, *text);
}

namespace {

void put_number(at_msg_buf* msg, u32 value, u16 base) {
    // Room for 4294967295, ten digits, and the terminating NUL.
    char digits[11];
    at_dtoa(value, digits, base);
    at_PutMsgStr(msg, digits);
}

}  // namespace

void at_PutMsgDec(at_msg_buf* msg, u16 value) { put_number(msg, value, 10); }
void at_PutMsgHex(at_msg_buf* msg, u16 value) { put_number(msg, value, 16); }
void at_PutMsgDecLong(at_msg_buf* msg, u32 value) { put_number(msg, value, 10); }
void at_PutMsgHexLong(at_msg_buf* msg, u32 value) { put_number(msg, value, 16); }

void at_PutMsgHexByte(at_msg_buf* msg, u8 value) {
    at_PutMsgChar(msg, decdigit_to_hexchar(static_cast<u8>(value >> 4)));
    at_PutMsgChar(msg, decdigit_to_hexchar(static_cast<u8>(value & 15)));
}

void at_PutMsgCRLF(at_msg_buf* msg) {
    at_PutMsgChar(msg, static_cast<char>(S[3]));
    at_PutMsgChar(msg, static_cast<char>(S[4]));
}

void at_OutputMessage(at_msg_buf* msg) { at_output_msg(msg->text, msg->count); }

// The mail carries the buffer's address, and list_countries refills the buffer right afterwards:
// the text has to be taken before at_send_raw returns.
void at_SendMessage(at_msg_buf* msg) { at_send_raw(msg->text, msg->count); }

void at_ClearMessage(at_msg_buf* msg) { msg->count = 0; }

void at_send_string(const char* text) { at_output_msg(text, x_strlen(text)); }

// ------------------------------------------------------ identification

const char* at_get_board_manufacturer() { return "Brevon"; }
const char* at_get_board_model_id() { return "Nimbrel2 CardBus Modem 56 Vantuo"; }
const char* at_get_manufacturer_version() { return "1.86.2"; }
const char* at_get_board_version_id() { return at_get_manufacturer_version(); }

// The prepared "+GMI: " buffer is ignored here and in the next two handlers: identify sends the
// bare text.
void at_plus_GMI(at_msg_buf*) { identify(at_get_board_manufacturer()); }
void at_plus_GMM(at_msg_buf*) { identify(at_get_board_model_id()); }
void at_plus_GMR(at_msg_buf*) { identify(at_get_manufacturer_version()); }

void at_plus_GCAP(at_msg_buf*) { at_cmd_err_ret(); }

void at_plus_GCI(at_msg_buf* msg) {
    switch (at_get_cmd_op()) {
        case AT_OP_READ:
            at_PutMsgHexByte(msg, brevon_T35_Id);
            at_OutputMessage(msg);
            break;
        case AT_OP_SET: {
            u8 t35 = 0;
            // The order matters: ll_select_country comes last, so it is reached only with a valid
            // hexadecimal byte and an idle modem.
            bool ok = at_GetDecByte(AT_PARM_NO_COMMA | AT_PARM_REQUIRED | AT_PARM_HEX, &t35, 0) &&
                      x_modem_state == MODEM_IDLE && ll_select_country(t35);
            if (!ok) at_cmd_err_ret();
            break;
        }
        case AT_OP_TEST:
            // list_countries starts the buffer afresh, since the prefix put there by
            // at_parse_extended lacks the leading CR LF that a raw message needs in verbose
            // framing.
            list_countries(msg);
            break;
        default:
            at_cmd_err_ret();
            break;
    }
}

}  // namespace modem
