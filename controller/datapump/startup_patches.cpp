// The patches the host applies while the DSP runs its V.32 and V.34
// start-ups, driven by the DSP's start-up state word (RAM 0x80), and the copy
// of the V.8 CM and JM octets into the call's diagnostics.
#include "controller/core/board.h"
#include "controller/core/reset.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/v8.h"
#include "controller/pcm/v90.h"

namespace modem {

// Follows the DSP through its start-up by polling its state word and patching RAM at chosen
// states. dp_v34_workaround reads the word once per call, applies the patches tied to a new state,
// and then hands the same word to workaround_state_step. That step machine keeps its place in
// dp_bV34WkState and makes at most one transition per call; 0 means it has nothing to do. The DSP
// revision and the call direction select the state values, addresses and steps. Several patches
// add to a RAM word, so they must run once and not on every poll.
std::uint8_t dp_bV34WkState;
// The state seen before the one in vpcm_sptr.
std::uint16_t pre_sptr;
// The last state handled. Comparing with it keeps the one-time patches from repeating while the
// DSP stays in a state.
std::uint16_t vpcm_sptr;

namespace {

bool third_revision() { return x_dsp_vorn3 != 0; }
bool originating() { return x_modem_originate == 1; }

// The sum wraps at 16 bits, so negative deltas work: 0x0050 with -0x100 gives 0xFF50.
void ram_add(std::uint16_t address, std::int32_t delta) {
    dp_write_dsp_ram(address, static_cast<std::uint16_t>(dp_read_dsp_ram(address) + delta));
}

void ram_and_or(std::uint16_t address, std::uint16_t keep, std::uint16_t set) {
    dp_write_dsp_ram(address, static_cast<std::uint16_t>((dp_read_dsp_ram(address) & keep) | set));
}

// A block image written as a word array at the address its header names.
template <std::size_t L>
void write_block(const std::array<std::uint16_t, L>& image) {
    // Word 0 is the address, word 1 the count and the data starts at word 3. The count is cut to
    // eight bits, so a block can hold at most 255 words.
    dp_write_dsp_array(image[0], image.data() + 3, static_cast<std::uint8_t>(image[1]));
}

void patch_v8() {
    if (third_revision()) {
        // ENTRY gets the value that dp_disable_workaround also uses while the patch words are
        // written. It is pointed at 0xCED1 last, when they are all in place.
        dp_write_dsp_ram(dsp_ram::ENTRY, 0x4228);
        write_block(wDsp_V8PAT);
        write_block(wDsp_V8PAT2);
    } else {
        dp_write_dsp_ram(dsp_ram::ENTRY, 0x42F8);
        dp_write_dsp_array(dsp_ram::V8_PATCH, wV8WkRnd1.data(), static_cast<std::uint8_t>(wV8WkRnd1.size()));
        dp_write_dsp_array(dsp_ram::RAM_CHECK_PATCH, wV8WkRnd2.data(), static_cast<std::uint8_t>(wV8WkRnd2.size()));
    }
    dp_write_dsp_ram(dsp_ram::ENTRY, 0xCED1);
}

// The V.34 symbol-rate choice at the end of phase 3: with a short
// round trip and a good level the DSP is steered to the lower symbol rates.
void steer_symbol_rate() {
    if (!third_revision()) ram_and_or(dsp_ram::V34_STARTUP_FLAGS, static_cast<std::uint16_t>(~0x1000), 0);
    std::uint16_t high = dp_read_dsp_ram(dsp_ram::V34_SAMPLE_HIGH);
    std::uint16_t low = dp_read_dsp_ram(dsp_ram::V34_SAMPLE_LOW);
    // Both tests must hold: high = 0x1300 and low = 0x1000 differ by 0x300 and pass, while any
    // high below 0x1200 fails the second.
    if (static_cast<std::int16_t>(high - low) < 0x480 && (high >> 8) > 0x11) {
        // The choice is kept in dp_wV34Option as well as in DSP RAM, so later uses of the option
        // word see it.
        dp_wV34Option = static_cast<std::uint16_t>((dp_wV34Option | 0x0800) & ~0x0400);
        dp_write_dsp_ram(dsp_ram::V34_OPTION, dp_wV34Option);
        ram_and_or(dsp_ram::V34_TRAIN_STEPS, static_cast<std::uint16_t>(~0x3F), 0x07);
        dp_write_dsp_ram(dsp_ram::V34_POWER, 0x2000);
        // Here the host sets the DSP's state word itself, so the next poll may see this value.
        dp_write_dsp_ram(dsp_ram::STARTUP_STATE, third_revision() ? 0x715F : 0x7161);
    }
}

void workaround_state_step(std::uint16_t w) {
    // The usual path is 1, 3, 17, 13, 14, 15, 0. An answering modem with S[83] = 5 goes from 1
    // through 5 and 6 to have V.8 patched before it joins at 3. A case whose condition is not met
    // keeps its state for the next poll.
    switch (dp_bV34WkState) {
        case 1:
            if (dp_read_dsp_ram(dsp_ram::V34_WATCH) != 1) break;
            if (!originating() && S[83] == 5) {
                dp_bV34WkState = 5;
            } else {
                dp_detect_cm();
                dp_bV34WkState = 3;
            }
            break;
        case 3:
            // With S[85] = 6 the CM is examined a second time, once the watch word reaches 7;
            // otherwise this state passes straight on.
            if (S[85] == 6) {
                if (dp_read_dsp_ram(dsp_ram::V34_CM_WATCH) != 7) break;
                dp_detect_cm();
            }
            dp_bV34WkState = 17;
            break;
        case 5:
            if (w == (third_revision() ? 0x5ACC : 0x5B12)) {
                patch_v8();
                dp_bV34WkState = 6;
            }
            break;
        case 6:
            if (dp_read_dsp_ram(dsp_ram::V8_PATCH_STATE) == 2) {
                dp_detect_cm();
                dp_bV34WkState = 3;
            }
            break;
        case 7:
            if (dp_read_dsp_ram(dsp_ram::V34_CM_STATE) == 3) {
                // The rate field is four bits wide, at bits 6-9 for an originator without
                // dp_vpcm_flag and at bits 2-5 otherwise. x_line_rate = 14 gives 9, stored as
                // 0x240 or 0x24.
                std::uint16_t field = static_cast<std::uint16_t>((x_line_rate - 5) & 0x0F);
                bool high_field = originating() && dp_vpcm_flag == 0;
                std::uint16_t keep = high_field ? static_cast<std::uint16_t>(~0x03C0) : static_cast<std::uint16_t>(~0x003C);
                ram_and_or(dsp_ram::V34_RATE_CODE, keep, static_cast<std::uint16_t>(field << (high_field ? 6 : 2)));
                dp_bV34WkState = 0;
            }
            break;
        case 17:
            if (!originating()) {
                dp_bV34WkState = 13;
            } else if (w == 0x9449) {
                std::uint16_t v = dp_read_dsp_ram(dsp_ram::V34_TRAIN_OPTIONS);
                // The field in bits 5-8 is cleared when it is 12 or less; 13 to 15 stay, and the
                // power word is then left alone too.
                if ((v & 0x01E0) <= 0x0180) {
                    dp_write_dsp_ram(dsp_ram::V34_TRAIN_OPTIONS, static_cast<std::uint16_t>(v & ~0x01E0));
                    dp_write_dsp_ram(dsp_ram::V34_POWER, 0x3000);
                }
                dp_bV34WkState = 13;
            }
            break;
        case 13:
            if (w == 0x984A || w == 0x949F) {
                steer_symbol_rate();
                // The state moves on whether or not the rates were steered, so the choice is made
                // once per start-up.
                dp_bV34WkState = 14;
            }
            break;
        case 14:
            if (third_revision()) {
                dp_bV34WkState = 15;
            } else if (w == 0x897) {
                if (dp_read_dsp_ram(dsp_ram::V34_TX_SYMBOL) == 5) ram_add(dsp_ram::V34_STEP, -0x100);
                dp_bV34WkState = 15;
            }
            break;
        case 15:
            if (third_revision() || !originating()) {
                dp_bV34WkState = 0;
            } else if (w == 0x8BD) {
                if ((dp_read_dsp_ram(dsp_ram::V34_STARTUP_FLAGS) & 0x2000) == 0) {
                    std::uint16_t sel = dp_read_dsp_ram(dsp_ram::V34_TX_SYMBOL);
                    if (sel == 4 || sel == 5) {
                        ram_and_or(dsp_ram::V34_RATE_MASK, static_cast<std::uint16_t>(~0x3000), 0);
                        std::uint16_t v = dp_read_dsp_ram(dsp_ram::V34_RATE_CODE);
                        // Caps the field in bits 2-5 at 12: a 14, stored as 0x38, becomes 0x30,
                        // and the other bits are kept.
                        if (((v >> 2) & 0x0F) > 12) {
                            dp_write_dsp_ram(dsp_ram::V34_RATE_CODE,
                                             static_cast<std::uint16_t>((v & ~0x003C) | (12 << 2)));
                        }
                    }
                }
                dp_bV34WkState = 0;
            }
            break;
        default:
            break;
    }
}

}  // namespace

void dp_v32_ac_workaround() {
    // The addition would build up if repeated; dp_v34_workaround calls this only when the state
    // has changed. Clearing the step state ends the V.34 steps for this start-up.
    ram_add(dsp_ram::V34_STEP, 9);
    dp_bV34WkState = 0;
}

void dp_v34_workaround() {
    std::uint16_t w = dp_read_dsp_ram(dsp_ram::STARTUP_STATE);
    bool fresh = w != vpcm_sptr;
    if (fresh) {
        if ((w == 0x9662 || w == 0x928C) && dp_vpcm_flag == 1) {
            if (third_revision()) dp_download_dsp(v3RtDelay);
            else dp_download_dsp(RtDelay);
            // The entry is redirected only after the delay code has been loaded.
            dp_write_dsp_ram(dsp_ram::ENTRY, 0xD801);
        }
        if (w == 0x919C || w == 0x955B) dp_copy_CM_JM();
        if (third_revision() && w == 0x899 && dp_read_dsp_ram(dsp_ram::V34_TX_SYMBOL) == 4)
            ram_add(dsp_ram::V34_STEP, -0x200);
        if (!third_revision() && (w == 0x21C4 || w == 0x2140)) dp_v32_ac_workaround();
        pre_sptr = vpcm_sptr;
        vpcm_sptr = w;
    }
    // This test runs on every poll, not just on a new state. Writing 0xFFE8, which is -24 as a
    // signed word, makes it fail next time unless the DSP sets a positive value again.
    if (originating() && w == (third_revision() ? 0x5AA6 : 0x5AEC) &&
        static_cast<std::int16_t>(dp_read_dsp_ram(dsp_ram::V34_PROBE_3)) > 0) {
        dp_write_dsp_ram(dsp_ram::V34_PROBE_2, 0x3FF);
        dp_write_dsp_ram(dsp_ram::V34_PROBE_1, 0);
        dp_write_dsp_ram(dsp_ram::V34_PROBE_3, 0xFFE8);
    }
    workaround_state_step(w);
}

void dp_disable_workaround() {
    dp_write_dsp_ram(dsp_ram::ENTRY, third_revision() ? 0x4228 : 0x42F8);
    dp_write_dsp_ram(dsp_ram::HDLC_CRC_ENTRY, third_revision() ? 0xB9A7 : 0xB994);
}

void dp_disable_33600() {
    dp_write_dsp_ram(dsp_ram::V34_SYMBOL_OPTIONS, 0x217F);
    // Only the value sent to the DSP loses bit 0x400; wSymbolRate itself is unchanged.
    dp_write_dsp_ram(dsp_ram::V34_SYMBOL_RATE, static_cast<std::uint16_t>(wSymbolRate & ~0x400));
    std::uint16_t mask = dp_read_dsp_ram(dsp_ram::V34_RATE_MASK);
    dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, static_cast<std::uint16_t>(mask & ~0x2000));
}

void dp_copy_CM_JM() {
    // The originator's first range is its CM, the answerer's its JM.
    auto copy = [](std::uint16_t first, std::uint16_t last, std::uint8_t* out, std::size_t size) {
        std::size_t n = 0;
        // Stops one short of the size to leave room for the closing zero.
        for (std::uint16_t a = first; a <= last && n + 1 < size; ++a) {
            std::uint16_t word = dp_read_dsp_ram(a);
            // Skips words with bits 1-5 all zero and words of ten ones. No stored octet can then
            // be zero, so the closing zero marks the end without doubt.
            if ((word & 0x3E) == 0 || word == 0x3FF) continue;
            // The octet sits in bits 1-8: 0x382 shifts to 0x1C1 and is stored as 0xC1.
            out[n++] = static_cast<std::uint8_t>(word >> 1);
        }
        out[n] = 0;
    };
    std::uint8_t* first_range = originating() ? x_status.v8_cm : x_status.v8_jm;
    std::uint8_t* second_range = originating() ? x_status.v8_jm : x_status.v8_cm;
    copy(dsp_ram::V8_FIRST_RANGE_FIRST, dsp_ram::V8_FIRST_RANGE_LAST, first_range, sizeof x_status.v8_cm);
    copy(dsp_ram::V8_SECOND_RANGE_FIRST, dsp_ram::V8_SECOND_RANGE_LAST, second_range, sizeof x_status.v8_jm);
}

// Every global of this file back to its value at program start.
void startup_patches_reset_globals() {
    reset_value(dp_bV34WkState);
    reset_value(pre_sptr);
    reset_value(vpcm_sptr);
}

}  // namespace modem
