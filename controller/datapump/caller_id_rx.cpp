// The caller-ID receiver between rings, and the voice ring services: the
// ring-duration texts with their delayed RING report, and the ring sound
// synthesised through the answering-machine overlay while the line rings.
#include "controller/datapump/caller_id_rx.h"
#include "controller/core/reset.h"

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/voice.h"

namespace modem {

std::uint32_t dp_voice_ring_state;
std::uint8_t dp_report_ring;
std::uint8_t* dp_ring_ptr = symbol;
std::uint32_t dp_ring_text_dropped;
std::uint8_t dp_synth_ring_state;

namespace {

constexpr DspRamWord caller_id_tab[14] = {
    {dsp_ram::DETECTOR_COEF, 0},   {dsp_ram::DETECTOR_COEF_1, 0}, {dsp_ram::DETECTOR_COEF_2, 0},
    {dsp_ram::DETECTOR_COEF_3, 0}, {dsp_ram::DETECTOR_COEF_4, 0}, {dsp_ram::DETECTOR_COEF_5, 0},
    {dsp_ram::DETECTOR_COEF_6, 0}, {dsp_ram::DETECTOR_COEF_7, 0}, {dsp_ram::DETECTOR_COEF_8, 0},
    {dsp_ram::DETECTOR_COEF_9, 0}, {dsp_ram::MODE_OPTIONS_1, 0},  {dsp_ram::MODE_OPTIONS_2, 8},
    {dsp_ram::RATE_SELECT, 0},     {dsp_ram::RX_OPTIONS, 0},
};

constexpr std::uint8_t DLE = 0x10;

// Caller-ID formats by the low nibble of S127.
bool japanese_format() { return (S[127] & 0x0F) == 1; }
bool patched_format() { return (S[127] & 0x0F) == 1 || (S[127] & 0x0F) == 4; }
bool third_revision() { return x_dsp_vorn3 != 0; }

// ------------------------------------------------------------ report text

// The text buffer is the V.42bis `symbol` storage. Room for the RING line
// and its terminator is always kept, so a due report is never lost; a
// duration text that would cut into it is dropped whole and counted.
constexpr std::uint16_t kRingTail = 4 + 2 + 1;  // "RING", S3 S4, terminator

std::uint16_t text_used() { return static_cast<std::uint16_t>(dp_ring_ptr - symbol); }

void append(const std::uint8_t* bytes, std::uint16_t n) {
    for (std::uint16_t i = 0; i < n; ++i) *dp_ring_ptr++ = bytes[i];
}

void append_duration(const char* label) {
    std::uint16_t d = dp_since(dp_voice_timer2);
    char digits[8];
    std::uint16_t n = at_itoa(static_cast<std::uint16_t>((d + 55u) / 100u), digits, 10);
    std::uint8_t line[16];
    std::uint16_t len = 0;
    for (int i = 0; i < 5; ++i) line[len++] = static_cast<std::uint8_t>(label[i]);
    for (std::uint16_t i = 0; i < n; ++i) line[len++] = static_cast<std::uint8_t>(digits[i]);
    line[len++] = S[3];
    line[len++] = S[4];
    if (text_used() + len + kRingTail <= V42BIS_DICT_ENTRIES) {
        append(line, len);
    } else {
        ++dp_ring_text_dropped;
    }
    dp_voice_timer2 = dp_now();
}

bool silence_passed() { return dp_since(dp_voice_timer2) >= S[78] * 100u; }

void send_voice_frame(char c) {
    const std::uint8_t frame[5] = {DLE, static_cast<std::uint8_t>(c), S[3], S[4], 0x00};
    x_send_mail(IO_MSG_TEXT, TASK_IO, reinterpret_cast<std::uintptr_t>(frame), sizeof frame);
}

// ------------------------------------------------------ ring synthesiser

void frequency_pair(std::uint16_t sine, std::uint16_t cosine) {
    dp_write_dsp_ram(dsp_ram::TONE1_COS, sine);
    dp_write_dsp_ram(dsp_ram::TONE1_SIN, cosine);
}

// The two pairs of each S33 setting: the sine and cosine of the phase step,
// times 16384.
struct RingPairs {
    std::uint16_t first[2];
    std::uint16_t second[2];
};
constexpr RingPairs kRingPairs[5] = {
    {{8192, 14188}, {10531, 12550}},  // 30 and 40 degrees
    {{6924, 14848}, {9397, 13420}},   // 25 and 35
    {{5603, 15395}, {8192, 14188}},   // 20 and 30
    {{6924, 14848}, {10531, 12550}},  // 25 and 40
    {{9397, 13420}, {11585, 11585}},  // 35 and 45
};

const RingPairs* ring_pairs() { return S[33] >= 1 && S[33] <= 5 ? &kRingPairs[S[33] - 1] : nullptr; }

}  // namespace

// ------------------------------------------------------------- caller ID

void dp_cid_cmd() {
    // The Japanese caller-ID exchange takes place off hook.
    if (japanese_format()) x_output(OUT_OFF_HOOK);
    dp_modem_command(0x13, 0, 0);
    dp_write_dsp_block(caller_id_tab, 14);
    dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, 0);
    if (patched_format()) {
        if (third_revision()) {
            dp_download_dsp(wDSP_v3V23Cid);
            dp_write_dsp_ram(dsp_ram::ENTRY, static_cast<std::uint16_t>(0xC000 + wDSP_v3V23Cid[0] + 1));
        } else {
            dp_write_dsp_block(v23_cid_tab.data(), static_cast<std::uint16_t>(v23_cid_tab.size()));
        }
    }
    // The answering side's receiver.
    dp_modem_command(0x0E, 0, 0);
    dp_write_dsp_ram(dsp_ram::RX_OPTIONS, 390);
    if (patched_format()) dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_3, third_revision() ? 6924 : 6881);
}

void dp_cid_disable() {
    dp_modem_command(0x13, 0, 0);
    if (japanese_format()) x_output(OUT_ON_HOOK);
    if (patched_format()) dp_write_dsp_ram(dsp_ram::ENTRY, third_revision() ? 0x4228 : 0x42F8);
}

// ------------------------------------------------------------ ring watch

void dp_voice_ring_init() {
    dp_ring_ptr = symbol;
    dp_voice_ring_state = 0;
    dp_voice_timer2 = dp_now();
    dp_voice_ring();
}

void dp_voice_ring() {
    if ((S[80] & 0x40) == 0) return;
    bool ring = dp_ring_detected();
    if (dp_voice_ring_state == 0) {
        if (ring) {
            if (S[77] == 1) dp_drof();
            if (S[33] != 0) dp_synth_ring_init();
            dp_voice_ring_state = 1;
        } else if (S[77] == 1 && silence_passed()) {
            dp_ring_report();
        }
    } else if (ring) {
        if (S[33] != 0) dp_synth_ring_on();
    } else {
        if (S[33] != 0) dp_synth_ring_off();
        if (S[77] == 1) dp_dron();
        dp_voice_ring_state = 0;
    }
}

void dp_drof() { append_duration("DROF="); }

void dp_dron() {
    append_duration("DRON=");
    dp_report_ring = 1;
}

void dp_ring_report() {
    if (dp_report_ring == 1 && silence_passed()) {
        dp_report_ring = 0;
        const std::uint8_t ring[kRingTail] = {'R', 'I', 'N', 'G', S[3], S[4], 0};
        append(ring, kRingTail);
        bool voice = x_modem_mode == MODE_VOICE;
        if (voice) send_voice_frame('X');
        // The text goes by its length, up to the terminator.
        x_send_mail(IO_MSG_TEXT, TASK_IO, reinterpret_cast<std::uintptr_t>(symbol),
                    static_cast<std::uint16_t>(text_used() - 1));
        if (voice) send_voice_frame('.');
    }
    dp_ring_ptr = symbol;
}

// ------------------------------------------------------ ring synthesiser

void dp_synth_ring_init() {
    dp_voice_timer3 = dp_now();
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, static_cast<std::uint16_t>(S[32] + 6));
    dp_modem_command(0x13, 0, 0);
    dp_download_tad();
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0);
    dp_ostrin_command(0x20, 0x20, 0, 0, 0, 0, 0, 0x40);
    x_output(OUT_CODEC_POWER_UP);
    // One tone set.
    dp_modem_command(0x07, 1, 0);
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, 3000);
    dp_synth_ring_freq1();
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 32);
    dp_synth_ring_state = 2;
    x_output(OUT_CODEC_POWER_UP);
    dp_enable_ring_int();
}

void dp_synth_ring_on() {
    if (dp_since(dp_voice_timer3) < 40) return;
    dp_voice_timer3 = dp_now();
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, S[32]);
    if (dp_synth_ring_state == 1) {
        dp_synth_ring_freq1();
        dp_synth_ring_state = 2;
    } else if (dp_synth_ring_state == 2) {
        dp_synth_ring_freq2();
        dp_synth_ring_state = 1;
    }
}

void dp_synth_ring_off() {
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0);
    dp_modem_command(0x13, 0, 0);
    x_output(OUT_CODEC_POWER_DOWN);
}

void dp_synth_ring_freq1() {
    if (const RingPairs* p = ring_pairs()) frequency_pair(p->first[0], p->first[1]);
}

void dp_synth_ring_freq2() {
    if (const RingPairs* p = ring_pairs()) frequency_pair(p->second[0], p->second[1]);
}

// Every global of this file back to its value at program start.
void caller_id_rx_reset_globals() {
    reset_value(dp_voice_ring_state);
    reset_value(dp_report_ring);
    dp_ring_ptr = symbol;
    reset_value(dp_ring_text_dropped);
    reset_value(dp_synth_ring_state);
}

}  // namespace modem
