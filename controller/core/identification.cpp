// The I command: product line, DSP checksum and version, the identification
// line, the country name and the diagnostics screen.
#include "controller/core/at_commands.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datapump/dp_task.h"

namespace modem {

namespace {

constexpr int kCountryName = 221;
constexpr int kCountryNameSize = 25;  // S221-S245

// A u16 answer of the data-pump task: p1 the reply's address, p2 its size.
std::uint16_t ask_dsp(std::uint32_t message) {
    std::uint16_t reply = 0;
    x_send_mail(message, TASK_DP, reinterpret_cast<std::uintptr_t>(&reply), sizeof reply);
    return reply;
}

void country_name() {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    for (int i = 0; i < kCountryNameSize - 1 && S[kCountryName + i] != 0; ++i) {
        at_PutMsgChar(&msg, static_cast<char>(S[kCountryName + i]));
    }
    at_OutputMessage(&msg);
}

const char* chip_text() {
    if (x_dsp_vorn != 1) return ",Ostrin";
    switch (x_dsp_vorn3) {
        case 0: return ",Vorn2";
        case 3: return ",Vorn3M";
        case 4: return ",Vorn3P";
        default: return ",Vorn3";
    }
}

// The I5 line: code and driver versions, country index, board id, PCI
// subsystem vendor and device ids, DSP generation.
void identification_line() {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgStr(&msg, "5.70ME,1.86.2,");
    at_PutMsgHex(&msg, S[137]);
    at_PutMsgStr(&msg, ",zid");
    at_PutMsgHex(&msg, brevon_BrevonSubDeviceID);
    at_PutMsgChar(&msg, ',');
    at_PutMsgHex(&msg, s_get16(129));
    at_PutMsgChar(&msg, ',');
    at_PutMsgHex(&msg, s_get16(132));
    at_PutMsgStr(&msg, chip_text());
    at_OutputMessage(&msg);
}

}  // namespace

void display_id() {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgStr(&msg, at_get_board_manufacturer());
    at_PutMsgChar(&msg, ' ');
    at_PutMsgStr(&msg, at_get_board_model_id());
    at_PutMsgStr(&msg, " (Revision ");
    at_PutMsgStr(&msg, at_get_manufacturer_version());
    at_PutMsgChar(&msg, ')');
    at_OutputMessage(&msg);
}

void at_i() {
    // Read only to check it; a number too long for 16 bits saturates rather
    // than wrapping into 0-12.
    const char* digits = at_cmd_ptr;
    std::uint16_t number = 0;
    at_read_digits(digits, 10, &number);
    if (number == 10 || number > 12) return at_cmd_err_ret();

    // I11 and I12 only as the last command of the line; otherwise the 1 is I1
    // and what follows it runs as the next command.
    const char c = *at_cmd_ptr;
    const bool last_two = c == '1' && at_cmd_ptr[1] != '\0' && at_cmd_ptr[2] == '\0';
    if (last_two && at_cmd_ptr[1] == '1') {
        at_cmd_ptr += 2;
        at_view_more = 10;
        at_diagnostics();
        return;
    }
    if (last_two && at_cmd_ptr[1] == '2') {
        at_cmd_ptr += 2;
        country_name();
        return atparse_cmd();
    }
    if (at_isdegit(c)) ++at_cmd_ptr;

    at_msg_buf msg;
    at_ClearMessage(&msg);
    switch (c) {
        case '1':
            at_PutMsgHex(&msg, ask_dsp(DP_MSG_DSP_CHECKSUM));
            at_OutputMessage(&msg);
            break;
        case '2':
            if (ask_dsp(DP_MSG_DSP_VERSION) == 0) return at_cmd_err_ret();
            break;
        case '4':
            at_PutMsgDec(&msg, ask_dsp(DP_MSG_DSP_VERSION));
            at_OutputMessage(&msg);
            break;
        case '5': identification_line(); break;
        case '6':
        case '7':
        case '8': break;
        case '9': country_name(); break;
        default: display_id(); break;  // I, I0, I3
    }
    atparse_cmd();
}

}  // namespace modem
