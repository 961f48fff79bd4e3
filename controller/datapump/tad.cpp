// The answering machine: its DSP mode started and stopped for the voice
// commands and voice calls, its speaker and microphone gains, and the voice
// blocks moved between the io task and the DSP's dual port.
#include "controller/core/board.h"
#include "controller/core/reset.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/protocols.h"
#include "controller/datalink/voice_data.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/voice.h"

namespace modem {

std::uint8_t tx_flag;

namespace {

constexpr std::uint16_t kPortion = 16;            // octets per dual-port transfer
constexpr std::uint16_t kHandshakeMs = 50;        // per portion

// Control bytes whose DSP path carries the line both ways.
bool line_path(std::uint8_t ctl) { return ctl == 0x40 || ctl == 0x80 || ctl == 0xC0 || ctl == 0xE0; }

void path_extras(std::uint8_t ctl) {
    if (ctl & 0x80) {
        dp_write_dsp_ram(dsp_ram::TAD_CONTROL, (ctl == 0xA0 || ctl == 0xF0) ? 0xA000 : 0x8000);
        dp_write_dsp_ram(dsp_ram::TAD_LEVEL, 0x3000);
    } else {
        dp_write_dsp_ram(dsp_ram::TAD_CONTROL, 0);
    }
}

std::uint8_t compression_bits() {
    switch (S[73]) {
        case 128: return 0x0E;  // 8-bit linear
        case 130: return 0x09;  // A-law
        case 131: return 0x04;  // mu-law
        default: return 0;
    }
}

std::uint8_t rate_bits() {
    switch (S[74]) {
        case 1: return 4;  // 8000 Hz
        case 2: return 8;  // 11025 Hz
        default: return 0;
    }
}

// Waits up to 50 ms for a bit of the dual-port handshake register.
bool handshake(std::uint8_t bit) {
    std::uint16_t start = dp_now();
    while ((dp_regread(HPR_DP_HANDSHAKE) & bit) == 0) {
        if (dp_since(start) >= kHandshakeMs) return false;
    }
    return true;
}

// The transmit half of a both-way step. A block dropped after a handshake
// time-out is done with, as in one-way transmission: the pair does not wait
// for a block that is no longer there.
bool duplex_tx_step() { return dp_dualport_vc_Tx() != 0 || io_voice_count == 0; }

}  // namespace

void dp_start_tad(std::uint8_t ctl) {
    if (dp_sleep.load() == 1) dp_init_modem();
    dp_modem_command(0x13, 0, 0);
    dp_vt_cntrl = ctl;
    x_sleep(50);
    if (dp_tad_downloaded == 0) {
        x_output(OUT_SPEAKER_OFF);
        dp_modem_command(0x13, 0, 0);
        dp_download_tad();
        if (x_dsp_vorn3 == 4) dp_write_dsp_array(dsp_ram::ECHO_TAPS, SPKHtaps.data(), SPKHtaps.size());
        x_output(OUT_CODEC_POWER_UP);
    }
    if (ctl != 0) {
        dp_write_dsp_ram(dsp_ram::RX_OPTIONS, 0x200);
        dp_regwrite(HPR_DP_STATUS, 0xFF);
        (void)dp_regread(HPR_DP_COUNT);
        (void)dp_regread(HPR_DP_COUNT);
    }
    std::uint8_t p1 = static_cast<std::uint8_t>(ctl + compression_bits());
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, line_path(ctl) ? 0x1305 : 0x1005);
    path_extras(ctl);
    dp_ostrin_command(0x20, p1, 0, 7, static_cast<std::uint8_t>(S[200] - 3), 0, 0, rate_bits());
    dp_set_tad_speaker_gain();
    dp_set_tad_mic_gain();
    dp_detect_dtmf();
    dp_write_dsp_ram(dsp_ram::RX_FILTER, 40);
    if (line_path(ctl)) {
        dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x105);
        dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x1305);
    } else {
        dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x1005);
    }
    path_extras(ctl);
    dp_write_dsp_ram(dsp_ram::TAD_TX_CONTROL, 0x80);
    dp_write_dsp_ram(dsp_ram::TAD_RX_CONTROL, 0x80);
    dp_write_dsp_ram(dsp_ram::TAD_RX_MASK, 0xFFF0);
    dp_dsp_data_in_progress = 0;
    dp_tad_downloaded = 1;
}

void dp_stop_tad() {
    dp_modem_command(0x13, 0, 0);
    if (x_dsp_vorn3 != 0) {
        dp_modem_command_long(0x03, 0, 0, 0xE1, 0);
        dp_modem_command_long(0x03, 1, 0, 0x1E, 0);
        if (x_dsp_vorn3 == 4) dp_write_dsp_array(dsp_ram::ECHO_TAPS, V34taps.data(), V34taps.size());
    }
    dp_tad_downloaded = 0;
    dp_regwrite(HPR_DP_STATUS, 0xEE);
}

void dp_tad_idle() {
    dp_write_dsp_ram(dsp_ram::TAD_RECORD, 0);
    dp_write_dsp_ram(dsp_ram::TAD_CODEC, 0xC942);
}

void dp_set_tad_speaker_gain() {
    std::uint16_t address;
    if (dp_vt_cntrl == 0x40 || dp_vt_cntrl == 0x50 || dp_vt_cntrl == 0xE0) address = dsp_ram::TAD_SPEAKER_GAIN;
    else if (dp_vt_cntrl == 0xF0) address = dsp_ram::TAD_DUPLEX_SPEAKER_GAIN;
    else return;
    int c = S[66];
    int attenuation;
    if (c == 0) attenuation = 63;
    else if (c >= 170) attenuation = 16 + (3 * (170 - c)) / 85;
    else attenuation = 16 + (15 * (170 - c)) / 170;
    dp_write_dsp_ram(address, static_cast<std::uint16_t>(attenuation));
}

void dp_set_tad_mic_gain() {
    if (dp_vt_cntrl != 0x30) return;
    int c = S[67];
    int gain = c >= 128 ? (255 - c) / 7 : 18 + (128 - c) / 3;
    dp_write_dsp_ram(dsp_ram::VOICE_LEVEL, static_cast<std::uint16_t>(gain));
}

std::uint8_t dp_dualport_vc_Tx() {
    if (io_voice_count != VOICE_BLOCK || dp_read_dsp_ram(dsp_ram::TAD_TX_COUNT) <= VOICE_BLOCK) return 0;
    const std::uint8_t* block = io_voice_tx_block();
    std::uint16_t at = 0;
    while (io_voice_count != 0) {
        for (std::uint8_t i = 0; i < kPortion; ++i) {
            dp_regwrite(static_cast<std::uint8_t>(HPR_DP_TX + i), block[at + i]);
        }
        dp_regwrite(HPR_DP_COUNT, kPortion);
        at = static_cast<std::uint16_t>(at + kPortion);
        io_voice_count = static_cast<std::uint16_t>(io_voice_count - kPortion);
        if (!handshake(0x01)) {
            io_voice_count = 0;
            return 0;
        }
    }
    return 1;
}

std::uint8_t dp_dualport_vc_Rc() {
    if (io_voice_count_rx != 0 || dp_read_dsp_ram(dsp_ram::TAD_RX_COUNT) <= VOICE_BLOCK) return 0;
    std::uint8_t* block = io_voice_rx_block();
    for (;;) {
        if (dp_regread(HPR_DP_COUNT) != 0) {
            for (std::uint8_t i = 0; i < kPortion; ++i) {
                block[io_voice_count_rx + i] = dp_regread(static_cast<std::uint8_t>(HPR_DP_RX + i));
            }
            io_voice_count_rx = static_cast<std::uint16_t>(io_voice_count_rx + kPortion);
        }
        (void)dp_regread(HPR_DP_COUNT);
        // A full block is complete: the handshake that follows belongs to
        // the next one.
        if (io_voice_count_rx >= VOICE_BLOCK) return 1;
        if (!handshake(0x10)) {
            io_voice_count_rx = 0;
            return 0;
        }
    }
}

std::uint8_t dp_dualport_vc_dualplex_Tx_Rx() {
    switch (tx_flag) {
        case 1:
            if (dp_dualport_vc_Rc()) tx_flag |= 0x02;
            break;
        case 2:
            if (duplex_tx_step()) tx_flag |= 0x01;
            break;
        default:
            tx_flag = 0;
            if (duplex_tx_step()) tx_flag |= 0x01;
            if (dp_dualport_vc_Rc()) tx_flag |= 0x02;
            break;
    }
    return tx_flag == 3 ? 1 : 0;
}

// Every global of this file back to its value at program start.
void tad_reset_globals() {
    reset_value(tx_flag);
}

}  // namespace modem
