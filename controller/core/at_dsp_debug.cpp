// DSP debug and factory test commands: host-port registers (&&C), DSP RAM
// words (&&R), two answering-machine modes (&&L, &&S), the country index
// (&&N?) and the data pump's numbered factory tests (%T). The work is done by
// the data-pump task; the parameter blocks are built byte by byte, 16-bit
// words low byte first.
#include "controller/core/at_commands.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_subcommand.h"
#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"

namespace modem {

namespace {

const char str_convert[] = "0123456789ABCDEF";

// Answering-machine starts of the data-pump task.
constexpr std::uint32_t DP_TAD_MODE_L = 53;
constexpr std::uint32_t DP_TAD_MODE_S = 54;

// Takes up to `width` characters at at_cmd_ptr into field, stopping at the end
// of the line or, when stop_at_comma is set, at a ','; true when they form a
// hexadecimal number (an empty field is 0).
bool take_hex_field(int width, bool stop_at_comma, std::uint16_t* value) {
    char field[5];
    int n = 0;
    while (n < width && *at_cmd_ptr != '\0' && !(stop_at_comma && *at_cmd_ptr == ',')) field[n++] = *at_cmd_ptr++;
    field[n] = '\0';
    return at_atohex(field, value);
}

void put16(std::uint8_t* block, std::uint16_t value) {
    block[0] = static_cast<std::uint8_t>(value);
    block[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t get16(const std::uint8_t* block) {
    return static_cast<std::uint16_t>(block[0] | (block[1] << 8));
}

// value as two or four upper-case hexadecimal digits.
void answer_hex(std::uint16_t value, int digits) {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    if (digits == 4) at_PutMsgHexByte(&msg, static_cast<std::uint8_t>(value >> 8));
    at_PutMsgHexByte(&msg, static_cast<std::uint8_t>(value));
    at_answer(&msg);
}

std::uintptr_t address(std::uint8_t* block) { return reinterpret_cast<std::uintptr_t>(block); }

}  // namespace

char decdigit_to_hexchar(std::uint8_t v) { return v < 16 ? str_convert[v] : '\0'; }

bool at_atohex(const char* text, std::uint16_t* out) {
    std::uint16_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Lower-case letters count as well.
        char c = *p >= 'a' && *p <= 'f' ? static_cast<char>(*p - 'a' + 'A') : *p;
        int d = at_hex_digit_value(c);
        if (d < 0) return false;
        value = static_cast<std::uint16_t>(value * 16 + d);
    }
    *out = value;
    return true;
}

void at_and_and() {
    switch (at_take_char()) {
        case 'C': return at_and_and_c();
        case 'L': return at_and_and_l();
        case 'N': return at_and_and_n();
        case 'R': return at_and_and_r();
        case 'S': return at_and_and_s();
        default: return at_cmd_err_ret();
    }
}

// &&Crr reads host-port register rr; &&Crr,vv writes vv into it.
void at_and_and_c() {
    std::uint16_t reg;
    if (!take_hex_field(2, false, &reg)) return at_cmd_err_ret();
    std::uint8_t block[2] = {static_cast<std::uint8_t>(reg), 0};
    if (*at_cmd_ptr == ',') {
        ++at_cmd_ptr;
        std::uint16_t value;
        if (!take_hex_field(2, false, &value)) return at_cmd_err_ret();
        block[1] = static_cast<std::uint8_t>(value);
        x_send_mail(DP_MSG_REG_WRITE, TASK_DP, address(block), 0);
    } else {
        x_send_mail(DP_MSG_REG_READ, TASK_DP, address(block), 0);
        answer_hex(block[1], 2);
    }
    atparse_cmd();
}

// &&Raaaa reads the DSP RAM word at aaaa; &&Raaaa,vvvv writes vvvv there.
void at_and_and_r() {
    std::uint16_t ram_address;
    if (!take_hex_field(4, false, &ram_address)) return at_cmd_err_ret();
    std::uint8_t block[4] = {};
    put16(block, ram_address);
    if (*at_cmd_ptr == ',') {
        ++at_cmd_ptr;
        std::uint16_t value;
        if (!take_hex_field(4, false, &value)) return at_cmd_err_ret();
        put16(block + 2, value);
        // A DSP that does not take the write has not stored the word.
        if (x_send_mail(DP_MSG_RAM_WRITE, TASK_DP, address(block), 4) != 0) return at_cmd_err_ret();
    } else {
        // A DSP that does not answer has no word to show.
        if (x_send_mail(DP_MSG_RAM_READ, TASK_DP, address(block), 4) != 0) return at_cmd_err_ret();
        answer_hex(get16(block + 2), 4);
    }
    atparse_cmd();
}

void at_and_and_l() {
    x_send_mail(DP_TAD_MODE_L, TASK_DP, 0, 0);
    atparse_cmd();
}

void at_and_and_s() {
    x_send_mail(DP_TAD_MODE_S, TASK_DP, 0, 0);
    atparse_cmd();
}

// &&N? shows "01" and the country index.
void at_and_and_n() {
    if (*at_cmd_ptr == '?') {
        ++at_cmd_ptr;
        answer_hex(static_cast<std::uint16_t>(0x0100 | S[137]), 4);
    }
    atparse_cmd();
}

// %Tn[,a[,b]]: factory test n (decimal) with the hexadecimal arguments a
// (default 0) and b (default 0xFFFF); the data pump puts the test's reply in
// place of b, 0xFFFF when the test has none.
void at_percent_t() {
    // A number too long for 16 bits saturates (no such test) rather than
    // wrapping onto a test that exists.
    std::uint16_t test = 0;
    at_read_number(10, &test, nullptr);
    std::uint16_t a = 0;
    std::uint16_t b = 0xFFFF;
    if (*at_cmd_ptr == ',') {
        ++at_cmd_ptr;
        if (!take_hex_field(4, true, &a)) return at_cmd_err_ret();
        if (*at_cmd_ptr == ',') {
            ++at_cmd_ptr;
            if (!take_hex_field(4, false, &b)) return at_cmd_err_ret();
        }
    }
    std::uint8_t block[4];
    put16(block, a);
    put16(block + 2, b);
    x_send_mail(DP_MSG_TEST, TASK_DP, address(block), test);
    std::uint16_t reply = get16(block + 2);
    // A reply above one byte is shown whole.
    if (reply != 0xFFFF) answer_hex(reply, reply > 0xFF ? 4 : 2);
    atparse_cmd();
}

}  // namespace modem
