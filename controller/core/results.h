// Result codes, connect messages and the formatter of every text sent to the
// computer.
#pragma once

#include <cstdint>

namespace modem {

// Line rate in bit/s of each line-rate code 1-55 (entry 0 = 0).
inline constexpr int LINE_RATE_CODES = 56;
extern const std::uint16_t io_line_rate[LINE_RATE_CODES];

struct result_entry {
    const char* text;
    std::uint8_t number;
};

inline constexpr std::uint32_t RESULT_COUNT = 65;
extern const result_entry result_msg[RESULT_COUNT];

// Indexes of result_msg named by the code.
enum : std::uint32_t {
    RESULT_OK = 0,
    RESULT_CONNECT = 1,
    RESULT_RING = 2,
    RESULT_NO_CARRIER = 3,
    RESULT_ERROR = 4,
    RESULT_NO_DIALTONE = 6,
    RESULT_BUSY = 7,
    RESULT_NO_ANSWER = 8,
    RESULT_FCERROR = 29,
    RESULT_DELAYED = 30,
    RESULT_BLACKLISTED = 31,
    RESULT_BLACKLIST_FULL = 32,
    RESULT_DLP_ERROR = 33,
    RESULT_NONE = 64,  // in at_result_code: nothing pending
};

// Sends the pending result (text == nullptr) or the given text.
void at_output_msg(const char* text, std::uint16_t length);
// Sets at_result_code to index and reports it.
void at_report(std::uint32_t index);

void at_connect_code();
void at_dce_speed_code(std::uint32_t line_rate_code);
void at_dte_speed_code();
void at_form_connect_rate(char* buf);
std::uint16_t at_numericFormatResult(char* buf);

}  // namespace modem
