// The extended-command framework: "+G" and "!" names looked up in tables, the
// operation kinds, the parameter readers and the message buffer that every
// extended command family shares; the "+G" identification commands.
#pragma once

#include <cstdint>

namespace modem {

// A reply under construction: up to 100 characters, not terminated.
inline constexpr int AT_MSG_SIZE = 100;
struct at_msg_buf {
    char text[AT_MSG_SIZE];
    std::uint8_t count;
};

using at_ext_handler = void (*)(at_msg_buf* msg);
struct at_ext_cmd {
    const char* name;  // null ends the table
    at_ext_handler handler;
};

extern const at_ext_cmd plus_g_cmds[];
extern const at_ext_cmd bang_cmds[];

// Operation kinds of an extended command.
enum : std::uint8_t {
    AT_OP_ACTION = 0,  // no suffix
    AT_OP_READ = 1,    // "?"
    AT_OP_SET = 2,     // "="
    AT_OP_TEST = 3,    // "=?"
};

// Flags of the parameter readers.
enum : std::uint8_t {
    AT_PARM_NO_COMMA = 1,      // a comma may not follow
    AT_PARM_REQUIRED = 2,      // the parameter must be given
    AT_PARM_DEFAULT_ONLY = 4,  // only the default value is accepted
    AT_PARM_HEX = 8,           // hexadecimal, else decimal
};

// 0 done, 1 failed with ERROR already reported, 2 name not in the table.
std::uint8_t at_parse_extended(const char* prefix, const at_ext_cmd* table);
void at_get_cmd_name(char name[16]);
std::uint8_t at_get_cmd_op();
std::uint8_t at_check_term(std::uint8_t flags);
std::uint8_t at_GetDecWord(std::uint8_t flags, std::uint16_t* value, std::uint16_t default_value);
std::uint8_t at_GetDecByte(std::uint8_t flags, std::uint8_t* value, std::uint8_t default_value);

// The number readers of every command. Each takes the digits of base 10 or 16
// (0-9, A-F) at its position, moves past all of them and returns their count;
// without digits nothing moves and the value is 0.
// At p, 16 bits: the value saturates at 0xFFFF, so that an over-long number
// cannot wrap into range; too_long, when given, tells that it did not fit.
std::uint16_t at_read_digits(const char*& p, std::uint16_t base, std::uint16_t* value, bool* too_long = nullptr);
// The same at the parse position; too_long is set when the number does not
// fit in 16 bits.
std::uint16_t at_read_number(std::uint16_t base, std::uint16_t* value, bool* too_long);
// A decimal number at the parse position, 32 bits, saturating at 0xFFFFFFFF;
// false when no digit is there.
bool at_atoint(std::uint32_t* value);

void at_InitMessage(at_msg_buf* msg, std::uint8_t end_of_line, const char* prefix, const char* name);
void at_PutMsgStr(at_msg_buf* msg, const char* text);  // null adds nothing
void at_PutMsgChar(at_msg_buf* msg, char c);
void at_PutMsgDec(at_msg_buf* msg, std::uint16_t value);
void at_PutMsgHex(at_msg_buf* msg, std::uint16_t value);
void at_PutMsgHexByte(at_msg_buf* msg, std::uint8_t value);
// 32-bit numbers (at_dtoa): decimal, and hexadecimal in 2, 4, 6 or 8 digits.
void at_PutMsgDecLong(at_msg_buf* msg, std::uint32_t value);
void at_PutMsgHexLong(at_msg_buf* msg, std::uint32_t value);
void at_PutMsgCRLF(at_msg_buf* msg);
// Framed as a result text (verbose framing, parity).
void at_OutputMessage(at_msg_buf* msg);
// The bytes as they are.
void at_SendMessage(at_msg_buf* msg);
void at_ClearMessage(at_msg_buf* msg);
void at_send_string(const char* text);

const char* at_get_board_manufacturer();
const char* at_get_board_model_id();
const char* at_get_manufacturer_version();
const char* at_get_board_version_id();

// "+G" handlers.
void at_plus_GCAP(at_msg_buf* msg);
void at_plus_GCI(at_msg_buf* msg);
void at_plus_GMI(at_msg_buf* msg);
void at_plus_GMM(at_msg_buf* msg);
void at_plus_GMR(at_msg_buf* msg);

}  // namespace modem
