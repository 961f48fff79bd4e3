// V.8 on the host side: the call indicator CI sent as raw V.21 bits, CI
// received through the V.21 channel and through the two-tone detector, the
// CM octets the DSP captured, and the +A8 indications for the computer.
#include "controller/datapump/v8.h"
#include "controller/core/reset.h"

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/fax_tones.h"

namespace modem {

// Handles the host's part of V.8: it sends the call indicator as raw bits over V.21, recognises
// one from the other end and tells the computer about it. The sending path builds a block of bits
// and queues it in the DCE ring. The two receiving paths are polled: one steps through octets from
// the V.21 receiver, the other through results of the DSP's tone detector, and each keeps its
// place in a global state that its setup function returns to 0. S83 and S84 decide which call
// functions count.
std::uint32_t v8_ci_seq_state;
std::uint16_t rx_ci_octet;
std::uint32_t v8_ci_tone_state;
std::uint16_t ci_tone_timer;

namespace {

constexpr std::uint16_t CM_OCTETS = 5;

// A +A8 indication being put together for the computer.
struct Indication {
    char text[48];
    std::uint16_t n = 0;
    void put(char c) {
        if (n < sizeof text) text[n++] = c;
    }
    void hex(std::uint8_t value) {
        // Both digits go in or neither does, so a full buffer never leaves half an octet in the
        // line. The writer adds no terminating zero, and n alone marks the end.
        if (n + 2u <= sizeof text) n = static_cast<std::uint16_t>(n + dp_hex_to_hexascii(text + n, value));
    }
    void end_line() {
        put(static_cast<char>(S[3]));
        put(static_cast<char>(S[4]));
    }
    void send() { dp_send_text(text, n); }
};

// The V.21 channel started with the line options a V.21 exchange needs.
void v21_start(bool originate) {
    // S58, S37 and the modem mode are changed only around dp_update_modem_options and put back
    // straight after, so the user's settings outlast the V.21 start. An early return between the
    // two would leave them altered.
    std::uint8_t s58 = S[58];
    std::uint8_t s37 = S[37];
    std::uint32_t mode = x_modem_mode;
    S[58] = 0;
    S[37] = 3;
    if (!originate) x_modem_mode = MODE_DATA;
    dp_update_modem_options();
    S[58] = s58;
    S[37] = s37;
    x_modem_mode = mode;
    if (originate) io_init_dce_tx_fifo();
    dp_write_dsp_ram(dsp_ram::MODE_BITS, static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::MODE_BITS) | 0x2000));
    x_line_rate = 2;
    dp_modem_command(0x0E, originate ? 1 : 0, 0);
}

}  // namespace

// No terminating zero is written, so the buffer needs just two characters and the caller must keep
// the count: 0xC1 gives 'C' and '1'.
std::uint8_t dp_hex_to_hexascii(char* buffer, std::uint16_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    buffer[0] = digits[(value >> 4) & 0x0F];
    buffer[1] = digits[value & 0x0F];
    return 2;
}

void dp_a8_msg() {
    const char text[] = {static_cast<char>(S[3]), static_cast<char>(S[4]), '+', 'A', '8'};
    dp_send_text(text, sizeof text);
}

void dp_a8a_msg(char ch) {
    if (S[85] != 6) return;
    dp_a8_msg();
    const char text[] = {'A', ':', ch, static_cast<char>(S[3]), static_cast<char>(S[4])};
    dp_send_text(text, sizeof text);
}

void dp_v8_originate_msg() { dp_a8a_msg('1'); }
void dp_v8_orig_no_ans_msg() { dp_a8a_msg('0'); }

void v8_ci_build(std::uint8_t c, std::uint16_t* entries) {
    // One CI is 30 bits: ten ones, then octet 0x00 and octet c, each with a start bit 0 and a stop
    // bit 1. Four of them make 120 bits, which is exactly 15 octets. As 30 is no multiple of 8, c
    // lands at a different shift each time: by 5, 3, 1 and 7 bits.
    const std::uint8_t octets[V8_CI_ENTRIES] = {
        0xFF, 0x03, static_cast<std::uint8_t>(c << 5 | 0x08), static_cast<std::uint8_t>(c >> 3 | 0xE0),
        0xFF, 0x00, static_cast<std::uint8_t>(c << 3 | 0x02), static_cast<std::uint8_t>(c >> 5 | 0xF8),
        0x3F, 0x80, static_cast<std::uint8_t>(c << 1),        static_cast<std::uint8_t>(c >> 7 | 0xFE),
        0x0F, static_cast<std::uint8_t>(c << 7 | 0x20),       static_cast<std::uint8_t>(c >> 1 | 0x80),
    };
    for (int i = 0; i < V8_CI_ENTRIES; ++i) entries[i] = static_cast<std::uint16_t>(DCE_FLAG_RAW | octets[i]);
}

void v8_ci_orig() {
    dp_modem_idle_cmd();
    v21_start(true);
    std::uint16_t entries[V8_CI_ENTRIES];
    v8_ci_build(S[84], entries);
    // Five blocks of four CIs are 20 CIs or 600 bits, about 2 s at the 300 bit/s of V.21.
    for (int i = 0; i < 5; ++i) io_write_dce_fifo(V8_CI_ENTRIES, entries);
}

void v8_ci_ans_init() {
    dp_modem_idle_cmd();
    v8_ci_seq_state = 0;
    v21_start(false);
}

std::uint8_t v8_ci_sequence_detected() {
    std::uint16_t entry = 0;
    // At most one octet is taken per call, so the function has to be polled often enough to keep
    // up with the receiver.
    if (io_read_dce_fifo(1, &entry) == 0) return 0;
    auto o = static_cast<std::uint8_t>(entry);
    switch (v8_ci_seq_state) {
        case 0:
            if (o == 0x00) v8_ci_seq_state = 1;
            break;
        case 1:
            if (S[83] == 5) {
                // With S83 at 5 a call function is accepted by its low five bits, so 0xC1 and 0x81
                // both pass. An octet that fails leaves the state at 1, while the branch for one
                // fixed octet goes back to waiting for 0x00.
                if ((o & 0x1F) == 0x01) {
                    rx_ci_octet = o;
                    v8_ci_seq_state = 2;
                }
            } else if (o == S[84]) {
                rx_ci_octet = o;
                v8_ci_seq_state = 2;
            } else {
                v8_ci_seq_state = 0;
            }
            break;
        case 2:
            if (o == 0x00) v8_ci_seq_state = 3;
            break;
        default:
            // The state is cleared before the comparison, so a second CI with a different octet
            // starts the search afresh. Two CIs with the same octet are needed for a detection.
            v8_ci_seq_state = 0;
            if (o != rx_ci_octet) break;
            if (S[83] == 5) {
                dp_report_voice_event(0x58);
                dp_a8_msg();
                Indication ind;
                ind.put('I');
                ind.put(':');
                ind.hex(static_cast<std::uint8_t>(rx_ci_octet));
                ind.end_line();
                ind.send();
                dp_report_voice_event(0x2E);
            } else {
                dp_to_at(AT_MSG_RING);
            }
            return 1;
    }
    return 0;
}

void dp_detect_v8_tones_cmd() {
    dp_modem_idle_cmd();
    static constexpr DspRamWord words[] = {{dsp_ram::DETECTOR_OUT, 40},        {dsp_ram::DETECTOR_COEF_4, 0x20F1},
                                           {dsp_ram::DETECTOR_COEF_5, 0x29F9}, {dsp_ram::DETECTOR_COEF, 0x24B5},
                                           {dsp_ram::DETECTOR_COEF_1, 0x1B0C}, {dsp_ram::DETECTOR_COEF_2, 0xE453},
                                           {dsp_ram::DETECTOR_COEF_3, 0xCB2E}};
    dp_write_dsp_block(words, sizeof words / sizeof words[0]);
    dp_modem_command(0x08, 6, 0);
    // A half-finished pattern from an earlier run must not count towards the new one.
    v8_ci_tone_state = 0;
}

std::uint8_t dp_v8_tone_detected() {
    if (S[83] != 5) return 0;
    std::uint16_t r = dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT);
    // The pattern alternates 0x20 and 0x10 twice; each step must come within
    // 100 ms of the one before.
    const std::uint16_t expected = (v8_ci_tone_state % 2 == 0) ? 0x20 : 0x10;
    // The steps expect 0x20, 0x10, 0x20, 0x10 for states 0 to 3, and the fourth match reports the
    // CI. A result that does not match is tolerated until the 100 ms are over.
    if (r == expected) {
        ci_tone_timer = dp_now();
        if (v8_ci_tone_state == 3) {
            v8_ci_tone_state = 0;
            return 1;
        }
        ++v8_ci_tone_state;
    } else if (v8_ci_tone_state != 0 && dp_since(ci_tone_timer) > 100) {
        v8_ci_tone_state = 0;
    }
    return 0;
}

void dp_detect_cm() {
    dp_a8_msg();
    Indication ind;
    ind.put('M');
    ind.put(':');
    ind.put(' ');
    std::uint16_t at = 0;
    for (std::uint16_t a = dsp_ram::V8_CM_FIRST; a <= dsp_ram::V8_CM_LAST; ++a) {
        // The DSP words hold the octet shifted left by one, so low bits equal to 2 mean an octet
        // ending in 00001, the same test as for a CI. For example 0x182 holds 0xC1.
        if ((dp_read_dsp_ram(a) & 0x3F) == 2) {
            at = a;
            break;
        }
    }
    if (at != 0) {
        std::uint16_t w = dp_read_dsp_ram(at);
        if (x_modem_originate == 0) {
            // Only the answering side judges the call function. On a mismatch the call is cleared,
            // yet the octets are still reported below.
            if (static_cast<std::uint8_t>(w >> 1) != S[84]) {
                dp_to_self(DP_MSG_CLEARDOWN_NO_CARRIER);
            } else {
                std::uint16_t r = dp_read_dsp_ram(dsp_ram::V8_OPTIONS);
                // The top three bits of the octet go into bits 4 to 6 of the options: 0x182 gives
                // 6, stored as 0x60.
                dp_write_dsp_ram(dsp_ram::V8_OPTIONS,
                                 static_cast<std::uint16_t>((r & ~0x70u) | (((w >> 6) & 0x07) << 4)));
                dp_write_dsp_ram(dsp_ram::V8_PATCH_STATE, 4);
            }
        }
        // This word and up to four after it, none past the CM area.
        for (std::uint16_t a = at; a < at + CM_OCTETS && a <= dsp_ram::V8_CM_LAST; ++a)
            ind.hex(static_cast<std::uint8_t>(dp_read_dsp_ram(a) >> 1));
    }
    ind.end_line();
    ind.send();
}

// Every global of this file back to its value at program start.
void v8_reset_globals() {
    reset_value(v8_ci_seq_state);
    reset_value(rx_ci_octet);
    reset_value(v8_ci_tone_state);
    reset_value(ci_tone_timer);
}

}  // namespace modem
