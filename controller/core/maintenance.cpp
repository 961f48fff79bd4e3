// The "!" maintenance commands: register-file dumps, the board model and a
// few board-profile options changed at run time. Each handler gets the
// framework's buffer already holding "!", its name, ":" and a blank.
#include "controller/core/maintenance.h"

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/country_select.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datapump/dsp.h"

namespace modem {

namespace {

#if defined(MODEM_BUILD_WDM)
constexpr bool kPlugAndPlayBuild = true;
#else
constexpr bool kPlugAndPlayBuild = false;
#endif

// A full dump line: S3 S4, four address digits and sixteen " xx".
constexpr u8 kDumpLineFull = 54;

// The homologation block S137-S220 and the user and option bytes S0-S136.
constexpr u16 kHomologationFirst = 137;
constexpr u16 kHomologationCount = 84;
constexpr u16 kModemParametersCount = 137;

// Board types 0xE0 onwards and what "!XBOARD" names them.
constexpr u8 kFirstBoardType = 0xE0;
constexpr u8 kLastBoardTypeShown = 0xE8;  // the range "!XBOARD=?" announces
const char* const kModelCodes[] = {
    "SORBEL1", "SORBEL2", "SORBEL3", "SORBEL4", "SORBEL5", "HALVEN1", "HALVEN2", "HALVEN3",
};
constexpr u8 kBoardTypes = sizeof kModelCodes / sizeof kModelCodes[0];

// The highest value "!XPME=" takes.
constexpr u16 kPmeMaxValue = 0x0A;

// Appends text to the prepared buffer and sends it as a result text.
void reply(at_msg_buf* msg, const char* text) {
    at_PutMsgStr(msg, text);
    at_OutputMessage(msg);
}

// A reply started afresh: (end of line,) "!name: ", the text and S3 S4.
void reply_afresh(at_msg_buf* msg, const char* name, const char* text) {
    at_InitMessage(msg, 1, "!", name);
    at_PutMsgStr(msg, text);
    at_PutMsgCRLF(msg);
    at_OutputMessage(msg);
}

// A one-value set form; false (ERROR reported) when the value is not valid
// or above max.
bool read_value(u8 flags, u16 max, u16* value) {
    if (at_GetDecWord(flags, value, 0) && *value <= max) return true;
    at_cmd_err_ret();
    return false;
}

// "!XPME=" value v; false when it answers ERROR (a flag it sets stays set).
bool set_pme_option(u16 v) {
    // The power-management flag of the other build is stored but refused.
    const bool nt4_refused = kPlugAndPlayBuild;
    const bool wdm_refused = !kPlugAndPlayBuild;
    switch (v) {
        case 0:
            brevon_use_pme = 0;
            brevon_pme_bios_actions = 0;
            return true;
        case 1:
            brevon_use_pme = 1;
            brevon_pme_bios_actions = 0;
            return true;
        case 2:
            brevon_use_pme = 1;
            brevon_pme_bios_actions = 1;
            return true;
        case 5: PciPME_enable(1); return true;
        case 6: PciPME_enable(0); return true;
        case 7: brevon_use_pme_for_NT4 = 1; return !nt4_refused;
        case 8: brevon_use_pme_for_NT4 = 0; return !nt4_refused;
        case 9: brevon_use_pme_for_WDM = 1; return !wdm_refused;
        case 0x0A: brevon_use_pme_for_WDM = 0; return !wdm_refused;
        default: return false;  // 3 and 4
    }
}

}  // namespace

void at_hexDump(at_msg_buf* msg, const char* title, const u8* data, u16 count, u16 first_address) {
    at_ClearMessage(msg);
    if (title != nullptr) {
        at_PutMsgCRLF(msg);
        at_PutMsgStr(msg, title);
        at_SendMessage(msg);
        at_ClearMessage(msg);
    }
    u16 address = first_address;
    for (u16 i = 0; i < count; ++i, ++address) {
        if (msg->count >= kDumpLineFull) {
            at_SendMessage(msg);
            at_ClearMessage(msg);
        }
        if (msg->count == 0) {
            at_PutMsgCRLF(msg);
            at_PutMsgHexByte(msg, static_cast<u8>(address >> 8));
            at_PutMsgHexByte(msg, static_cast<u8>(address));
        }
        at_PutMsgChar(msg, ' ');
        at_PutMsgHexByte(msg, data[i]);
    }
    at_PutMsgCRLF(msg);
    at_SendMessage(msg);
}

void at_bang_XPAR(at_msg_buf* msg) {
    u8 which = 0;
    switch (at_get_cmd_op()) {
        case AT_OP_ACTION: break;
        case AT_OP_SET:
            if (!at_GetDecByte(0, &which, 0) || which > 1) return at_cmd_err_ret();
            break;
        case AT_OP_TEST: return reply(msg, "(0,1)");
        default: return at_cmd_err_ret();
    }
    if (which == 1) {
        at_hexDump(msg, "MODEM PARAMETERS:", S, kModemParametersCount, 0);
    } else {
        at_hexDump(msg, "HOMOLOGATION PARAMETERS:", S + kHomologationFirst, kHomologationCount, 0);
    }
}

void at_bang_XBOARD(at_msg_buf* msg) {
    switch (at_get_cmd_op()) {
        case AT_OP_ACTION: {
            // Only the types that exist have a name.
            u8 index = static_cast<u8>(brevon_BrevonBoardType - kFirstBoardType);
            if (brevon_BrevonBoardType < kFirstBoardType || index >= kBoardTypes) return at_cmd_err_ret();
            return reply(msg, kModelCodes[index]);
        }
        case AT_OP_TEST:
            at_PutMsgChar(msg, '(');
            at_PutMsgHexByte(msg, kFirstBoardType);
            at_PutMsgChar(msg, '-');
            at_PutMsgHexByte(msg, kLastBoardTypeShown);
            return reply(msg, ")");
        default: return at_cmd_err_ret();
    }
}

void at_bang_XMA(at_msg_buf* msg) {
    switch (at_get_cmd_op()) {
        case AT_OP_ACTION: return reply(msg, "SORBEL");
        case AT_OP_TEST: return;
        default: return at_cmd_err_ret();
    }
}

void at_bang_XPME(at_msg_buf* msg) {
    switch (at_get_cmd_op()) {
        case AT_OP_READ:
        case AT_OP_TEST: return reply_afresh(msg, "XPME", "(0,1,2)");
        case AT_OP_SET: {
            u16 v = 0;
            if (!read_value(AT_PARM_REQUIRED | AT_PARM_HEX, kPmeMaxValue, &v)) return;
            if (!set_pme_option(v)) at_cmd_err_ret();
            return;
        }
        default: return at_cmd_err_ret();
    }
}

void at_bang_XROFF(at_msg_buf* msg) {
    switch (at_get_cmd_op()) {
        case AT_OP_READ:
            at_PutMsgHexByte(msg, brevon_kill_ring_osc);
            return at_OutputMessage(msg);
        case AT_OP_SET: {
            u16 v = 0;
            if (read_value(AT_PARM_REQUIRED | AT_PARM_HEX, 1, &v)) brevon_kill_ring_osc = static_cast<u8>(v);
            return;
        }
        case AT_OP_TEST: return reply_afresh(msg, "XROFF", "(0,1)");
        default: return at_cmd_err_ret();
    }
}

void at_bang_XMSES(at_msg_buf* msg) {
    switch (at_get_cmd_op()) {
        case AT_OP_READ:
            at_PutMsgDec(msg, static_cast<u16>(brevon_dspMseFac));
            return at_OutputMessage(msg);
        case AT_OP_SET: {
            u16 v = 0;
            if (read_value(AT_PARM_NO_COMMA | AT_PARM_REQUIRED, 0xFFFF, &v)) brevon_dspMseFac = v;
            return;
        }
        case AT_OP_TEST: return reply_afresh(msg, "XMSES", "400..500");
        default: return at_cmd_err_ret();
    }
}

void at_bang_XDLP(at_msg_buf*) {
    if (brevon_show_message_for_digital_line || kPlugAndPlayBuild) Show_Digital_Line_Message_To_User();
    if (at_get_cmd_op() != AT_OP_ACTION) at_cmd_err_ret();
}

}  // namespace modem
