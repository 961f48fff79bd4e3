/*
 * Holds the register file S and the shared status words, and gives them their start values.
 * ll_init_modem_variables sets the status words and the country first, then has
 * x_init_modem_options write the factory defaults, and calls ll_load_modem_options after that so
 * that loaded options can replace them. Byte settings come from two tables, 16-bit ones from
 * s_set16. regs_reset_globals goes further back, to the all-zero state before any initialisation.
 */
#include "controller/core/regs.h"
#include "controller/core/reset.h"

#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/diagnostics.h"
#include "controller/core/eeprom.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/protocols.h"
#include "controller/datapump/dp_task.h"

namespace modem {

// The default tables do not cover every index, so a byte that neither they nor another
// initialisation step writes keeps its earlier value.
std::uint8_t S[S_SIZE];

std::uint32_t x_modem_state;
std::uint32_t x_modem_mode;
std::uint32_t x_modem_ec;
std::uint32_t x_dial_residual;
std::uint32_t x_line_rate;
std::uint32_t x_line_rate_tx;
std::uint32_t x_fax_state;
std::uint32_t x_fax_rate;
std::uint32_t x_fax_v17;
std::uint32_t x_modem_originate;
std::uint8_t x_test_mode_on;
std::uint8_t x_parity_mask;

// Uses index and index + 1, so index may be at most S_SIZE - 2.
std::uint16_t s_get16(int index) { return static_cast<std::uint16_t>(S[index] | (S[index + 1] << 8)); }

// s_set16(93, 0x9650) puts 0x50 into S93 and 0x96 into S94. Both bytes belong to the value, so
// neither may be given a separate default.
void s_set16(int index, std::uint16_t value) {
    S[index] = static_cast<std::uint8_t>(value);
    S[index + 1] = static_cast<std::uint8_t>(value >> 8);
}

namespace {

// The 8-bit index limits the tables to S0-S255; a default above that has to be set in code.
struct Default {
    std::uint8_t index;
    std::uint8_t value;
};

// Factory defaults of the user S-registers S0-S43 (without S13, S15, S16 and
// S19, which the emulated UART owns) and S89-S110.
constexpr Default kUserDefaults[] = {
    {0, 0},    {1, 0},    {2, 43},   {3, 13},   {4, 10},   {5, 8},    {6, 2},    {7, 50},   {8, 2},
    {9, 0},    {10, 20},  {11, 95},  {12, 50},  {14, 8},   {17, 0},   {18, 0},   {20, 0},   {21, 0},
    {22, 0x70}, {23, 0},  {24, 0},   {25, 0},   {26, 0},   {27, 0},   {28, 1},   {29, 0},   {30, 0},
    {31, 0},   {32, 10},  {33, 0},   {34, 0},   {35, 1},   {36, 7},   {37, 0},   {38, 0},   {39, 0},
    {40, 0},   {41, 0},   {42, 1},   {43, 1},   {89, 10},  {90, 0},   {91, 0},   {92, 0},   {95, 0},
    {96, 0},   {99, 0},   {102, 0},  {103, 0},  {104, 0},  {105, 0},  {106, 1},  {107, 0},  {108, 7},
    {109, 0},  {110, 0},
};

// Factory defaults of the command option bytes 44-88 and 111-136 (the board
// bytes and PCI identifiers 117, 119-120, 126, 129-130 and 132-133 belong to
// the board profile and are left alone; 127 is the country's).
constexpr Default kOptionDefaults[] = {
    {44, 1},    {45, 1},    {46, 1},    {47, 1},   {48, 7},   {49, 0},   {50, 1},    {51, 1},   {52, 2},
    {53, 0},    {54, 2},    {55, 1},    {56, 6},   {57, 3},   {58, 1},   {59, 0},    {64, 0},   {65, 0},
    {66, 0x80}, {67, 0x80}, {68, 0},    {69, 50},  {70, 10},  {71, 0x80}, {72, 50},  {73, 0x81}, {74, 1},
    {77, 0},    {78, 0},    {81, 0},    {82, 0},   {83, 1},   {84, 0xC1}, {85, 1},   {86, 0},   {87, 1},
    {88, 2},    {111, 0},   {112, 0},   {113, 0},  {114, 0},  {115, 0},   {116, 0},  {118, 0},  {121, 0xFA},
    {122, 0},   {123, 5},   {124, 3},   {125, 0},  {128, 0},  {131, 1},   {134, 0},  {246, 0x23},
};

void apply(const Default* table, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) S[table[i].index] = table[i].value;
}

// Fills S60-S63, which the option table leaves out. The first value depends on x_dsp_vorn3, so it
// cannot be a table constant.
void init_speakerphone_gains() {
    s_set16(60, x_dsp_vorn3 == 4 ? 0x9000 : 0x8AB8);
    s_set16(62, 0x7FFF);
}

}  // namespace

void ll_init_sticky_options() {}

void ll_init_modem_variables() {
    brevon_dspMseFac = 450;
    x_modem_state = MODEM_START;
    // Code 10 stands for 14400 bit/s in io_line_rate.
    x_line_rate = 10;
    x_dial_residual = CALL_OK;
    x_modem_ec = 0;
    x_fax_state = 0;
    x_modem_mode = MODE_DATA;
    // Must be cleared before x_init_modem_options, which skips x_init_international while this is
    // 1.
    x_test_mode_on = 0;

    // Any country the port layer put into S137 during resource discovery is
    // replaced here; the country of the EEPROM image follows below.
    S[137] = brevon_default_mirsol_country;
    brevon_T35_Id = brevon_default_t35_country;

    // Looked up from the country, so S137 has to be set first. Neither default table contains
    // S209, so applying them does not undo this.
    S[209] = ll_get_k56_codec_type(S[137]);

    x_parity_mask = 0xFF;
    // These four are set here and not in x_init_modem_options, so running that function by itself
    // leaves them alone. S16 = 9 is reported as 19200 by at_dte_speed_code.
    S[13] = 8;
    S[19] = 0;
    S[15] = 0;
    S[16] = 9;
    init_speakerphone_gains();

    ll_init_sticky_options();
    x_init_modem_options();
    ll_load_modem_options();
    at_init_diagnostics();

    dp_dc_offset_flag = 0;
    brevon_ok_to_write_eeprom = 0;
    brevon_write_eeprom_counter = 0;
}

// Can run without ll_init_modem_variables: it rewrites the options but leaves the modem state,
// mode and line rate as they are.
void x_init_modem_options() {
    s_set16(79, 0xFFFF);
    apply(kUserDefaults, sizeof kUserDefaults / sizeof kUserDefaults[0]);
    apply(kOptionDefaults, sizeof kOptionDefaults / sizeof kOptionDefaults[0]);
    init_speakerphone_gains();
    // From here to S101 the 16-bit values fill the index pairs that the tables skip.
    s_set16(75, 100);
    s_set16(93, 0x9650);
    s_set16(97, 0x3800);
    s_set16(100, 0x03FF);
    ETC_mode = 0;

    if (x_test_mode_on != 1) x_init_international();
    io_sync_power_up_init();
    v8bis_power_up_init();
    x_init_international_default();

    dp_dial_string[0] = '\0';
    if (S[137] == 16) dp_init_blacklist();
}

// Returns string literals, never null, so the caller may keep the pointer and must not free it.
const char* modem_mode_name(std::uint32_t mode) {
    switch (mode) {
        case MODE_DATA: return "data";
        case MODE_FAX: return "fax";
        case MODE_VOICE: return "voice";
        case MODE_SPEAKERPHONE: return "speakerphone";
        default: return "?";
    }
}

const char* call_result_name(std::uint32_t result) {
    switch (result) {
        case CALL_OK: return "ok";
        case CALL_NO_DIALTONE: return "no dialtone";
        case CALL_BUSY: return "busy";
        case CALL_NO_ANSWER: return "no answer";
        case CALL_NO_CARRIER: return "no carrier";
        case CALL_DELAYED: return "delayed";
        case CALL_BLACKLISTED: return "blacklisted";
        case CALL_BLACKLIST_FULL: return "blacklist full";
        case CALL_DLP_ERROR: return "dlp error";
        default: return "?";
    }
}

// Every global of this file back to its value at program start.
void regs_reset_globals() {
    // Zero is not the factory setting: S2, for one, becomes 43 only when x_init_modem_options
    // runs.
    reset_value(S);
    reset_value(x_modem_state);
    reset_value(x_modem_mode);
    reset_value(x_modem_ec);
    reset_value(x_dial_residual);
    reset_value(x_line_rate);
    reset_value(x_line_rate_tx);
    reset_value(x_fax_state);
    reset_value(x_fax_rate);
    reset_value(x_fax_v17);
    reset_value(x_modem_originate);
    reset_value(x_test_mode_on);
    reset_value(x_parity_mask);
}

}  // namespace modem
