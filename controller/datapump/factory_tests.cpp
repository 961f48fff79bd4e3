// The numbered factory tests of %T: codec lines and power, tones, DTMF
// digits, fax modulations and data test signals on a line held off hook,
// the EEPROM image, the serial EEPROM chip, country parameters, the
// speakerphone gains and the DSP RAM check.
#include "controller/datapump/factory_tests.h"
#include "controller/core/reset.h"

#include "controller/core/board.h"
#include "controller/core/country_data.h"
#include "controller/core/country_select.h"
#include "controller/core/eeprom.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_mailbox.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/speakerphone.h"
#include "controller/pcm/k56flex.h"

namespace modem {

std::uint8_t dp_reg2b;

namespace {

constexpr std::uint16_t kNoReply = 0xFFFF;

std::uint8_t low(std::uint16_t w) { return static_cast<std::uint8_t>(w); }

// The board with the second codec variant programs its line interface
// before the line goes off hook.
bool board4() { return x_dsp_vorn3 == 4; }

void board4_line_interface() {
    dp_write_dsp_ram(dsp_ram::LINE_TEST_1, 0x30C0);
    dp_write_dsp_ram(dsp_ram::LINE_TEST_2, 0x30C0);
    go_offhook();
}

// Lets a signal test start: up to 5 s for the DSP's data-mode bit.
void wait_for_signal() {
    dp_timer = dp_now();
    while ((dp_read_dsp_ram(dsp_ram::STATUS) & 0x08) == 0 && dp_since(dp_timer.load()) <= 5000) {
    }
}

// S[137 + k], country parameter k; null beyond the register file.
std::uint8_t* country_parameter(std::uint16_t k) {
    return 137u + k < static_cast<unsigned>(S_SIZE) ? &S[137 + k] : nullptr;
}

void single_tone(std::uint16_t n) {
    // 16384 x (cos, sin) of the phase step: 2100, 1300, 1100 and 1800 Hz.
    static constexpr std::uint16_t kPairs[4][2] = {{0x3DD1, 0xEF70}, {0x3A00, 0x1B0C}, {0x346C, 0x24B5}, {0x4000, 0}};
    const std::uint16_t* pair = kPairs[n - 39];
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, 0);
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, S[184]);
    dp_write_dsp_ram(dsp_ram::TONE1_COS, pair[0]);
    dp_write_dsp_ram(dsp_ram::TONE1_SIN, pair[1]);
    go_offhook();
    dp_modem_command(0x07, 1, 0);
}

void line_and_speaker() {
    if (board4()) {
        dp_to_self(DP_MSG_OFFHOOK);
        return;
    }
    if (x_modem_mode != MODE_SPEAKERPHONE) {
        x_output(S[54] == 3 ? 11 : S[54] == 2 ? 10 : 9);
        if (S[55] != 0) x_output(OUT_SPEAKER_ON);
    }
    go_offhook();
}

std::uint16_t speakerphone_gains(std::uint16_t a, std::uint16_t b) {
    if (a == 0) return s_get16(60);
    s_set16(60, a);
    s_set16(62, b);
    if (x_modem_mode == MODE_SPEAKERPHONE) {
        dp_write_dsp_ram(dsp_ram::MIC_PATH, a);
        dp_set_speakerphone_gain();
    }
    return kNoReply;
}

// The DSP runs a test over its RAM from code written at 0x0535 and leaves
// its verdict in RAM 0. A DSP that does not take the command or does not
// answer the read has failed too: its RAM 0 says nothing.
void dsp_ram_check() {
    dp_write_dsp_ram(dsp_ram::ENTRY, x_dsp_vorn3 != 0 ? 0x4228 : 0x42F8);
    dp_write_dsp_array(dsp_ram::RAM_CHECK_PATCH, wRamChk.data(), static_cast<std::uint8_t>(wRamChk.size()));
    bool ran = dsp_mailbox(0x1B, 0x36, {0xC5, 0x35});
    bool pass = dp_read_dsp_ram(dsp_ram::TEST_RESULT) == 0 && dp_readram_failed == 0 && ran;
    dp_send_text(pass ? "\nPASS" : "\nFAIL", 5);
}

// A new country index stored in the image. The defaults choose the country
// by the image's T.35 code, so the index is applied through its code, as
// "+GCI=" does; an index without a code, or one the board refuses, leaves
// the current country re-applied.
void select_stored_country(std::uint8_t country) {
    std::uint8_t t35 = 0;
    if (brevon_mirsol_to_t35_country(country, &t35) && ll_select_country(t35)) return;
    dp_select_country();
}

// Board actions of tests 1-14, 17 and 18.
constexpr std::uint8_t kBoardAction[19] = {0, 19, 20, 13, 14, 23, 24, 15, 16, 17, 18, 70, 71, 72, 73, 0, 0, 26, 25};

}  // namespace

void go_offhook() {
    x_output(19);
    x_output(OUT_OFF_HOOK);
    dp_state = DP_OFF_HOOK;
}

void test_dtmf(std::uint8_t code) {
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, 0);
    dp_write_dsp_ram(dsp_ram::TONE_OFF_MS, 70);
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, static_cast<std::uint16_t>(S[141] + 2));
    dp_write_dsp_ram(dsp_ram::TONE2_LEVEL, static_cast<std::uint16_t>(S[193] + S[141] + 2));
    go_offhook();
    dp_modem_command(0x0A, code, 0);
}

void fax_test_signals(std::uint16_t mode_word, std::uint16_t v17_word) {
    dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, 0);
    if (board4()) board4_line_interface();
    dp_download_fax();
    dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_1, 0);
    dp_write_dsp_ram(dsp_ram::MODE_BITS, 0x800);
    dp_write_dsp_ram(dsp_ram::RX_OPTIONS, 0x100);
    dp_reg2b |= 0x80;
    dp_regwrite(0x2B, dp_reg2b);
    dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_2, mode_word);
    dp_write_dsp_ram(dsp_ram::RATE_SELECT, v17_word);
    dp_write_dsp_ram(dsp_ram::TX_LEVEL, S[184]);
    dp_modem_command(0x0C, 1, 0);
    wait_for_signal();
    if (!board4()) go_offhook();
}

void test_signals(std::uint8_t rate, std::uint16_t signal) {
    S[42] = 0;
    S[43] = 0;
    dp_update_modem_options();
    dp_write_dsp_ram(dsp_ram::RX_OPTIONS, rate == 1 ? 0x100 : 0x187);
    std::uint16_t m = static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::V34_RATE_MASK) & 0x7FFF);
    if (board4()) board4_line_interface();
    if (m != 0) {
        if ((m & 0x3000) != 0) {
            dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, 0x400);
            m |= 0x800;
            dp_write_dsp_ram(dsp_ram::V34_OPTION, 0x0D50);
        } else if (m == 1) {
            dp_write_dsp_ram(dsp_ram::V34_OPTION, 0);
        } else {
            dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, 0x100);
        }
        dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, m);
        go_offhook();
        dp_modem_command(0x0C, 0, 0);
    } else {
        dp_modem_command(0x0C, low(signal), 0);
    }
    wait_for_signal();
    if (S[137] == 16 && (m & 0x3000) != 0) {
        // A symmetric five-tap transmit filter for Japan.
        static constexpr std::uint16_t kTaps[5] = {0xFDBF, 0x0F69, 0x3E68, 0x0F69, 0xFDBF};
        for (std::uint16_t i = 0; i < 5; ++i)
            dp_write_dsp_ram(static_cast<std::uint16_t>(dsp_ram::V34_TAPS + i), kTaps[i]);
    }
}

std::uint16_t dp_test_cmd(std::uint16_t n, const std::uint8_t* block) {
    std::uint16_t a = static_cast<std::uint16_t>(block[0] | (block[1] << 8));
    std::uint16_t b = static_cast<std::uint16_t>(block[2] | (block[3] << 8));
    std::uint16_t reply = kNoReply;
    if (n < sizeof kBoardAction && kBoardAction[n] != 0) {
        x_output(kBoardAction[n]);
        return reply;
    }
    if (n >= 23 && n <= 38) {
        test_dtmf(static_cast<std::uint8_t>(n - 23));
        return reply;
    }
    if (n >= 39 && n <= 42) {
        single_tone(n);
        return reply;
    }
    switch (n) {
        case 19:
            // The stored country must be one the modem knows.
            if (a == EE_COUNTRY && (low(b) < 1 || low(b) > country_data::kLastCountry)) break;
            write_eeprom(a, low(b));
            UpdateEEPROM();
            if (a == EE_COUNTRY && low(b) != S[137]) select_stored_country(low(b));
            break;
        case 20:
            if (a <= 750) reply = read_eeprom(a);
            break;
        case 21:
            if (a != 0) {
                if (std::uint8_t* p = country_parameter(a)) *p = low(b);
            }
            x_test_mode_on = 1;
            dp_to_self(DP_MSG_HANGUP);
            break;
        case 22:
            if (a != 0) {
                if (const std::uint8_t* p = country_parameter(a)) reply = *p;
            }
            break;
        case 76: fax_test_signals(0x800, 0); break;
        case 77: fax_test_signals(0x400, 0); break;
        case 78: fax_test_signals(0x200, 0); break;
        case 79: fax_test_signals(0x100, 0); break;
        case 80: fax_test_signals(0, 4); break;
        case 81: fax_test_signals(0, 8); break;
        case 82: line_and_speaker(); break;
        case 84: reply = speakerphone_gains(a, b); break;
        case 88:
            write_eeprom_chip(low(a), low(b));
            x_test_mode_on = 0;
            break;
        case 89:
            reply = read_eeprom_chip(low(a));
            x_test_mode_on = 0;
            break;
        case 90: test_signals(0, 1); break;
        case 91: test_signals(0, 0); break;
        case 92: test_signals(1, 1); break;
        case 93: test_signals(1, 0); break;
        case 94: dsp_ram_check(); break;
        case 95: S[89] = low(a); break;
        case 96:
            x_test_mode_on = 3;
            S[117] = low(a);
            break;
        case 121: {
            // A parameter number past the register file is refused whole:
            // its low byte would name another parameter in the registry.
            std::uint8_t* p = country_parameter(a);
            if (p == nullptr) break;
            if (a != 0) *p = low(b);
            std::uint8_t value = low(b);
            WriteParmToRegistry(S[137], low(a), &value);
            x_test_mode_on = 0;
            break;
        }
        case 124: dp_test_56k_rom(); break;
        default: break;  // 125 and the numbers without a test
    }
    return reply;
}

// Every global of this file back to its value at program start.
void factory_tests_reset_globals() {
    reset_value(dp_reg2b);
}

}  // namespace modem
