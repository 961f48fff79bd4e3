// The at task: command-mode characters into command lines, command lines into
// chains of commands, call events into result codes.
#pragma once

#include <cstdint>

namespace modem {

// Messages of the at task.
enum : std::uint32_t {
    AT_MSG_INIT = 0,
    AT_MSG_RING = 20,
    AT_MSG_PARSE = 22,
    AT_MSG_CONNECT = 28,
    AT_MSG_CALL_END = 29,
    AT_MSG_CHAR = 30,
    AT_MSG_OK = 34,
    AT_MSG_ERROR = 36,
    AT_MSG_FAX_OK = 41,
    AT_MSG_FAX_ERROR = 42,
};

inline constexpr int AT_CMD_MAX = 60;

extern char at_cmd_buf[AT_CMD_MAX + 1];
extern std::uint16_t at_cmd_len;
extern char* at_cmd_ptr;
// 0 waiting for A, 1 A seen, 2 collecting the line, 3 passing over the rest
// of an over-long line up to its end (answered ERROR there)
extern std::uint32_t at_state;
extern std::uint8_t at_char_a;
extern std::uint8_t at_parity;  // 0 none, 1 odd, 2 even, 3 mark
extern std::uint32_t at_result_code;  // pending result; AT_RESULT_NONE = nothing pending
extern std::uint8_t at_connect_code_flag;
extern std::uint8_t at_view_more;
extern std::uint8_t at_vsm_format;

std::uint32_t at_task(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2);
void atparse_state(std::uint8_t character);
std::uint8_t get_next_char(std::uint8_t character);
void at_cmd_filter();
void atparse_cmd();
void at_cmd_err_ret();
void at_init_variables();

// A hang-up of the call has been asked for by a command of the current line.
// When the line goes on, it reports its own result and the end of the call
// reports nothing; when the hang-up ends the line, the end of the call brings
// its result.
void at_hangup_requested(bool line_goes_on);
// The command being run ends later with a result of its own sent as mail (a
// tone string, a fax modulation or silence): nothing is pending now. Called
// before the command starts its work.
void at_defer_result();
// At the end of a command: true when the command deferred its result. With a
// ';' behind it the rest of the line is held until that result comes: an OK
// (or a fax OK) makes the rest due, and the io task hands it back from
// command mode with AT_MSG_PARSE; any other final result ends the line with
// the rest unrun.
bool at_end_deferred(bool semicolon);
bool at_rest_due();
// Drops a command line that is being typed, a report waiting for a key to
// show its next page, and the rest of the last line, held behind a deferred
// command or behind a dial's ';' (a new program on the port).
void at_drop_line();

// Sends bytes to the computer as they are (echo, erase sequences).
void at_send_raw(const char* bytes, std::uint16_t count);

}  // namespace modem
