// Firmware download into DSP RAM through the command mailbox, and the
// overlay loaders.
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_mailbox.h"
#include "controller/datapump/dsp_ram.h"

namespace modem {

namespace {

// Sends one block: the header command 0x1A, then the words three at a time
// (0xC0 + byte count), the last chunk marked (0xC8 + byte count). False when
// the DSP stopped taking commands.
bool send_block(const std::uint16_t* block, std::uint16_t words) {
    dp_regwrite(0x30, 1);
    std::uint8_t reg = 0x31;
    for (int i = 0; i < 3; ++i) {
        dp_regwrite(reg++, low_byte(block[i]));
        dp_regwrite(reg++, high_byte(block[i]));
    }
    dp_regwrite(HPR_CMD_STATUS, 0x18);
    dp_regwrite(HPR_CMD, 0x1A);
    if (!wait_for_core_read()) return false;

    const std::uint16_t* w = block + 3;
    std::uint16_t remaining = words;
    while (remaining != 0) {
        std::uint16_t take = remaining >= 3 ? 3 : remaining;
        reg = 0x30;
        for (std::uint16_t k = 0; k < take; ++k) {
            dp_regwrite(reg++, low_byte(w[k]));
            dp_regwrite(reg++, high_byte(w[k]));
        }
        w += take;
        remaining = static_cast<std::uint16_t>(remaining - take);
        std::uint8_t bytes = static_cast<std::uint8_t>(take * 2);
        dp_regwrite(HPR_CMD_STATUS, 0x18);
        dp_regwrite(HPR_CMD, static_cast<std::uint8_t>((remaining == 0 ? 0xC8 : 0xC0) + bytes));
        if (!wait_for_core_read()) return false;
    }
    return true;
}

// The loaders frame an overlay with the DSP's idle command alone: the entry
// word in DSP RAM 0xF20 is the overlay's to set.
void dsp_idle() { dp_modem_command(0x13, 0, 0); }

}  // namespace

// Interrupts stay masked for the whole download and the mask is restored at
// the end. A block whose header claims more words than the image still holds
// ends the download, and so does the first command the DSP does not take.
// The result says whether the DSP took every command. The download-finished
// bit is waited for 10 ms at most and not reported: a DSP that finishes
// later takes the next command later, which that command's own acknowledge
// wait allows for.
bool dp_download_dsp(const std::uint16_t* image, std::uint16_t length) {
    std::uint8_t saved_mask = dp_bamil_rd7.load();
    if (x_dsp_vorn == 1) {
        Write_mdm_word(0x3C, 0x1FF);
        Write_mdm_word(0x3E, 0);
    }
    dp_bamil_rd7 = 0xFF;
    dp_regwrite(HPR_CMD_STATUS, 0xFF);
    dp_regwrite(HPR_INT, 0xFF);

    bool taken = dsp_mailbox(0x29, 0x36, {0, 0, 0, 0});
    if (taken) taken = dsp_ram_write(0x39, 0);

    std::uint16_t left = length;
    const std::uint16_t* block = image;
    while (taken && left >= 3) {
        std::uint16_t words = block[1];
        if (words > left - 3) break;
        left = static_cast<std::uint16_t>(left - (words + 3));
        taken = send_block(block, words);
        block += words + 3;
    }

    if (taken) {
        std::uint16_t start = static_cast<std::uint16_t>(x_current_time());
        while ((dp_regread(HPR_CMD_STATUS) & 0x08) == 0 && !dsp_elapsed(start, 10)) {
        }
    }
    dp_regwrite(HPR_DP_HANDSHAKE, 0xFF);
    dp_regwrite(HPR_CMD_STATUS, 0xFF);
    dp_bamil_rd7 = saved_mask;
    dp_regwrite(HPR_INT, saved_mask);
    if (x_dsp_vorn == 1) {
        Write_mdm_word(0x3C, 0x1FF);
        Write_mdm_word(0x3E, 1);
    }
    return taken;
}

void dp_download_fdsp() {
    dsp_idle();
    if (x_dsp_vorn3 != 0) {
        dp_download_dsp(wDspv3Fdsp);
    } else {
        dp_download_dsp(wDspFdsp);
    }
}

void dp_download_tad() {
    if (x_dsp_vorn3 != 0) {
        dp_download_dsp(wDspv3Tad);
    } else {
        dp_download_dsp(wDspTad);
    }
    dsp_idle();
}

void dp_download_fax() {
    dsp_idle();
    if (x_dsp_vorn3 != 0) {
        dp_download_dsp(wDspFax_ostfax4);
        dp_download_dsp(wDspFax_ostfax5);
    } else {
        dp_download_dsp(wDspFax);
    }
    dsp_idle();
}

void dp_download_fax_v17() {
    dsp_idle();
    if (x_dsp_vorn3 != 0) {
        dp_download_dsp(wDspv3Fax_V17WK);
    } else {
        dp_download_dsp(wDspFax_V17WK);
    }
    dp_write_dsp_ram(dsp_ram::ENTRY, 0xCE9E);
    dsp_idle();
}

void dp_download_V8bis() {
    v8bis_clear_dsp_ram_from_vcid();
    dsp_idle();
    if (x_dsp_vorn3 != 0) {
        dp_download_dsp(wDsp_V8BIS);
        dp_download_dsp(wDsp_V8BIST);
        dp_download_dsp(wDspFax_ostfax5);
    } else {
        dp_download_dsp(wDspV8bis);
    }
    dsp_idle();
}

}  // namespace modem
