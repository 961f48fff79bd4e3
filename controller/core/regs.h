// The register file S and the modem status words shared by the tasks.
#pragma once

#include <cstdint>

namespace modem {

inline constexpr int S_SIZE = 300;

// The register file: user S-registers, option bytes, the country block and
// name. 16-bit values are stored low byte first.
extern std::uint8_t S[S_SIZE];

std::uint16_t s_get16(int index);
void s_set16(int index, std::uint16_t value);

// Modem status words.
extern std::uint32_t x_modem_state;    // 0 start, 1 idle, 2 ringing, 3 answering, 4 off hook, 5 dialling, 6 on line, ...
extern std::uint32_t x_modem_mode;     // 0 data, 1 fax, 2 voice, 3 speakerphone
extern std::uint32_t x_modem_ec;       // 0 none, 1 LAPM, 2 LAPM+V.42bis, 3-6 MNP 2-5
extern std::uint32_t x_dial_residual;  // call result for the at task
extern std::uint32_t x_line_rate;      // receive line-rate code
extern std::uint32_t x_line_rate_tx;   // transmit line-rate code
extern std::uint32_t x_fax_state;
extern std::uint32_t x_fax_rate;
extern std::uint32_t x_fax_v17;
extern std::uint32_t x_modem_originate;
extern std::uint8_t x_test_mode_on;
extern std::uint8_t x_parity_mask;

// Values of x_modem_state.
enum : std::uint32_t {
    MODEM_START = 0,
    MODEM_IDLE = 1,
    MODEM_RINGING = 2,
    MODEM_ANSWERING = 3,
    MODEM_OFF_HOOK = 4,
    MODEM_DIALLING = 5,
    MODEM_ON_LINE = 6,
    MODEM_ANALOG_LOOP = 7,
    MODEM_DIGITAL_LOOP_LINE = 8,
    MODEM_DIGITAL_LOOP_IDLE = 9,
    MODEM_REMOTE_LOOP = 10,
    MODEM_TAD = 11,
    MODEM_VOICE_ON_LINE = 12,
    MODEM_TAD_LOCAL = 13,
};

// Values of x_dial_residual: the result of a call attempt for the at task.
enum CallResult : std::uint32_t {
    CALL_OK = 0,
    CALL_NO_DIALTONE = 2,
    CALL_BUSY = 3,
    CALL_NO_ANSWER = 5,
    CALL_NO_CARRIER = 9,  // and any value not listed
    CALL_DELAYED = 13,
    CALL_BLACKLISTED = 14,
    CALL_BLACKLIST_FULL = 15,
    CALL_DLP_ERROR = 16,
};

// The result's name for traces and test failures ("?" for a value not listed).
const char* call_result_name(std::uint32_t result);

// Values of x_modem_mode.
enum ModemMode : std::uint32_t {
    MODE_DATA = 0,
    MODE_FAX = 1,
    MODE_VOICE = 2,
    MODE_SPEAKERPHONE = 3,
};

// The mode's name for traces and test failures ("?" for a value out of range).
const char* modem_mode_name(std::uint32_t mode);

void ll_init_modem_variables();
void x_init_modem_options();
void ll_init_sticky_options();

}  // namespace modem
