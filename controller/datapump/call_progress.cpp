// Call-progress detectors: dial tone, busy, answer tone, ringback, quiet
// answer, the calling-card bong, the CAR signal, and the calling tone. They
// read what the DSP's tone detectors leave in its RAM: word 58 (bit 0x1000
// call-progress tone, 0x20 ring), 40 (answer tone and bong bits), 39 (line
// energy), 0x354 (wide-band energy), 0x794 and 0x796 (band energies).
#include "controller/core/board.h"
#include "controller/core/reset.h"
#include "controller/core/regs.h"
#include "controller/datalink/protocols.h"
#include "controller/datapump/dialling.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/v8.h"

namespace modem {

// Turns tone bits and energies read from DSP RAM into yes-or-no answers about what the line
// carries, by timing the edges between tone and silence. The set-up functions load filters and
// thresholds and put states and timers at their start. After that a detector must be polled: one
// call takes one sample, moves a small state machine on and returns 1 when its condition is met.
// States, timers and cadences are globals that last between calls. The ringback and CAR detectors
// share one set, so a switch between them has to begin with the init function of the one that
// takes over.
std::uint32_t dp_tone_state;
std::uint16_t dp_tone_on_time;
std::uint16_t dp_tone_off_time;
std::uint16_t dp_tone_timer;
std::uint16_t dp_dial_tone_timer;
std::uint8_t dp_dialtone_cycles;
// Highest band energy of the current dial-tone segment. Half of it is the level that separates
// tone from gap, so it goes back to 0 when a new segment starts and is learned again.
std::uint16_t peak_energy;
std::uint32_t dp_busy_state;
std::uint16_t dp_busy_on_cadence;
std::uint16_t dp_busy_off_cadence;
std::uint16_t dp_busy_tone_timer;
std::uint8_t dp_busy_cycles;
std::uint16_t peak_busy_energy;
std::uint32_t dp_answer_state;
std::uint16_t dp_answer_on_timer;
std::uint16_t dp_answer_off_timer;
std::uint32_t dp_ringback_state;
std::uint16_t dp_ringback_on_timer;
std::uint16_t dp_ringback_off_timer;
std::uint16_t dp_ringback_on_cadence;
std::uint16_t dp_ringback_off_cadence;
std::uint8_t dp_ringback_cycles;
// Holds 32 bits, unlike the other ringback timers, because its limit is S[70] * 1000: from 66
// upwards that no longer fits in 16 bits.
std::uint32_t dp_no_ringback_timer;
std::uint16_t dp_quiet_answer_timer;
// A moment, not a duration: the time after dp_dial_timer at which the first bong tone was last
// seen.
std::uint16_t dp_bong_tone1_on_time;

namespace {

constexpr std::uint16_t kToneBit = 0x1000;
constexpr std::uint16_t kRingBit = 0x20;

std::uint8_t country() { return S[137]; }
// Both ends are included, so the neighbouring ranges in the tables below must not share a value.
bool between(std::uint32_t v, std::uint32_t low, std::uint32_t high) { return v >= low && v <= high; }

// What the detectors read each call.
struct Energies {
    bool tone;
    std::uint16_t wide;  // T, RAM 0x354
    std::uint16_t band;  // E, RAM 0x794
};

// Takes one sample for the whole call, so the state step and the final decision of a detector work
// on the same values.
Energies read_energies() {
    Energies e{};
    e.tone = (dp_read_dsp_ram(dsp_ram::STATUS) & kToneBit) != 0;
    e.wide = dp_read_dsp_ram(dsp_ram::WIDE_ENERGY);
    e.band = dp_read_dsp_ram(dsp_ram::CP_BAND_ENERGY);
    return e;
}

// -------------------------------------------------------------- dial tone

// A cadenced dial tone: which on and off times are accepted, and which count
// a cycle, in the two countries that have one.
struct DialCadence {
    std::uint16_t off_low, off_high, off_gap_low, off_gap_high;
    std::uint16_t on_low, on_high, on_gap_low, on_gap_high;
    std::uint16_t cycle_off_low, cycle_off_high, cycle_on_low, cycle_on_high;
};
// A time is accepted inside low to high but outside the gap. For country 8, off times of 170-285
// and 830-1155 pass, and on times of 170-230 and 530-680. The last four numbers are the narrower
// ranges that count a cycle.
constexpr DialCadence kCadence8{170, 1155, 286, 829, 170, 680, 231, 529, 176, 224, 176, 224};
constexpr DialCadence kCadence33{180, 1100, 331, 719, 170, 770, 221, 539, 181, 329, 181, 219};

bool cadenced_country() { return country() == 8 || country() == 33; }

// Runs at both edges of the tone, with the latest off and on times. It restarts the segment timer
// and decides whether dp_dial_tone_timer, which measures how long dial tone has lasted, may run on
// or must start again.
void dial_tone_segment_test() {
    dp_tone_timer = dp_now();
    // A gap of up to S[146] counts as part of a steady tone. At the first drop the off time is
    // still 0, so the function leaves here and the dial-tone timer keeps running.
    if (dp_tone_off_time <= S[146]) return;
    if (!cadenced_country()) {
        dp_dial_tone_timer = dp_now();
        return;
    }
    const DialCadence& c = country() == 8 ? kCadence8 : kCadence33;
    std::uint16_t off = dp_tone_off_time;
    std::uint16_t on = dp_tone_on_time;
    bool accepted = between(off, c.off_low, c.off_high) && !between(off, c.off_gap_low, c.off_gap_high) &&
                    between(on, c.on_low, c.on_high) && !between(on, c.on_gap_low, c.on_gap_high);
    // For country 8, 200 on and 200 off is accepted and the timer runs on through the gaps; an off
    // time of 400 falls into the excluded 286-829 and starts it again.
    if (!accepted) dp_dial_tone_timer = dp_now();
    // Counted apart from acceptance. These cycles work against detection: dp_dial_tone_detected
    // refuses the tone once there are more than two.
    if (between(off, c.cycle_off_low, c.cycle_off_high) && between(on, c.cycle_on_low, c.cycle_on_high)) {
        ++dp_dialtone_cycles;
    }
}

// ------------------------------------------------------------------- busy

// Time the busy tone has been gone in state 1, and whether it is gone.
std::uint16_t busy_drop_stamp;
bool busy_dropped = false;

bool busy_cadence_matches(std::uint16_t on, std::uint16_t off) {
    if (country() == 25 || country() == 28) {
        return (between(on, 240, 350) && between(off, 150, 260)) || (between(on, 465, 625) && between(off, 375, 535));
    }
    // A nonzero S[155] replaces the built-in rule with limits from S registers in steps of 10, so
    // S[154] = 40 and S[155] = 60 accept on times of 400 to 600.
    if (S[155] != 0) {
        return between(on, S[154] * 10u, S[155] * 10u) && between(off, S[157] * 10u, S[158] * 10u);
    }
    if (!between(on, 100, 850)) return false;
    // A short burst needs a long enough period: 120 on with 140 off makes 260 and passes, 120 with
    // 120 makes 240 and does not.
    if (on <= 150 && on + off > 250) return true;
    // The on time may exceed the off time only by a margin: with 500 off the limit is 500 + 250 +
    // 75 = 825, with 250 off it is 450, so 500 on then fails. An off time of 0 or 1 cannot match.
    return on >= 150 && on <= off + off / 2 + 75;
}

// Runs at both edges of the busy tone. Without a match the cadences stay, so that the next edge
// can pair its new time with the older one.
void busy_cadence_test() {
    dp_busy_tone_timer = dp_now();
    if (busy_cadence_matches(dp_busy_on_cadence, dp_busy_off_cadence)) {
        ++dp_busy_cycles;
        // Both times are used up by a match. Under the built-in limits the next edge then finds a
        // 0 beside its new time and fails, so one period of busy tone is counted once, not at both
        // of its edges.
        dp_busy_on_cadence = 0;
        dp_busy_off_cadence = 0;
    }
}

// --------------------------------------------------------- ringback, CAR

// Start of the silence that ended the last burst, and whether the off timer
// has been restarted for it.
std::uint16_t ringback_drop_stamp;
bool ringback_off_restarted = false;

enum : std::uint32_t { RB_OFF = 0, RB_ON = 1 };

// Called before ringback_measure moves the state, since the speakerphone case falls back on the
// state of the previous call.
bool ringback_tone() {
    if (x_modem_mode != MODE_SPEAKERPHONE) return (dp_read_dsp_ram(dsp_ram::STATUS) & kToneBit) != 0;
    // The speakerphone's filter: the tone shows in the second band only.
    std::uint16_t band1 = dp_read_dsp_ram(dsp_ram::CP_BAND_ENERGY);
    std::uint16_t band2 = dp_read_dsp_ram(dsp_ram::CP_BAND2_ENERGY);
    if (band1 < 100 && band2 > 500) return true;
    if (band1 < 50 && band2 < 50) return false;
    // Between the two limits the last decision holds, which keeps the state from flickering. With
    // band1 at 80 and band2 at 300 neither test applies, so a burst goes on and a silence stays a
    // silence.
    return dp_ringback_state == RB_ON;
}

// Times bursts and silences from one tone sample per call. A cycle is counted at the start of a
// burst, from the on time of the burst before it and the silence between them.
void ringback_measure(bool tone) {
    if (tone) dp_no_ringback_timer = x_current_time();
    if (dp_ringback_state == RB_ON) {
        if (!tone) {
            dp_ringback_on_cadence = dp_since(dp_ringback_on_timer);
            ringback_drop_stamp = dp_now();
            ringback_off_restarted = false;
            dp_ringback_state = RB_OFF;
        }
        return;
    }
    if (!tone) {
        // The off timer starts only after 200 of silence, and once per silence. The off time is
        // therefore about 200 shorter than the real gap: a silence of 4000 reads as about 3800.
        if (!ringback_off_restarted && dp_since(ringback_drop_stamp) >= 200) {
            dp_ringback_off_timer = dp_now();
            ringback_off_restarted = true;
        }
        return;
    }
    dp_ringback_state = RB_ON;
    // A short gap does not end the burst.
    if (dp_since(ringback_drop_stamp) <= 500) return;
    dp_ringback_off_cadence = dp_since(dp_ringback_off_timer);
    dp_ringback_on_timer = dp_now();
    // The first burst after init finds an on time of 0 and cannot count. With 1000 on and 4000
    // off, the second burst is the first to add a cycle.
    if (between(dp_ringback_on_cadence, 801, 2999) && dp_ringback_off_cadence > 1000) ++dp_ringback_cycles;
}

}  // namespace

// ---------------------------------------------------------------- set-up

const std::array<std::array<std::uint16_t, 16>, 7> iircoef = {{
    {0x2480, 0x8F16, 0x39A8, 0x0000, 0xFBF0, 0x0410, 0x91AA, 0x3CD5, 0xED1D, 0x0BD4, 0x0BD4, 0x878E, 0x3DFE, 0xA5C3,
     0x2E40, 0x2E40},
    {0x1F60, 0x8A1B, 0x3D11, 0x0000, 0xFD50, 0x02B0, 0x8BF1, 0x3E72, 0xEEDA, 0x0A48, 0x0A48, 0x862A, 0x3EE6, 0xA53E,
     0x2E43, 0x2E43},
    {0x2480, 0x8B07, 0x3CE9, 0x0000, 0xFE10, 0x01E3, 0x8CE3, 0x3E6A, 0xE94C, 0x0D71, 0x0D71, 0x8834, 0x3EBE, 0xB32A,
     0x27A3, 0x27A3},
    {0x3180, 0x8B5F, 0x3B2A, 0x0000, 0xFC37, 0x03C9, 0x8D40, 0x3D2A, 0xF9A6, 0x04A0, 0x04A0, 0x8613, 0x3E2B, 0xB62B,
     0x2536, 0x2536},
    {0x0A00, 0x8A5B, 0x3EBF, 0x0000, 0xFF53, 0x00AD, 0x8ABA, 0x3F5E, 0xE42E, 0x0FC4, 0x0FC4, 0x88DE, 0x3F6C, 0xB3BD,
     0x27DB, 0x27DB},
    {0x3150, 0x91ED, 0x3704, 0x0000, 0xF84E, 0x07B2, 0x97AE, 0x3AB5, 0xFA26, 0x0505, 0x0505, 0x8763, 0x3D3D, 0xB7B4,
     0x2491, 0x2491},
    {0x1F60, 0x8D12, 0x3C01, 0x0000, 0xFDC2, 0x023E, 0x8E96, 0x3E45, 0xDEB8, 0x1353, 0x1353, 0x87E6, 0x3EBD, 0x82C3,
     0x4116, 0x4116},
}};

// Twice the length of an iircoef row but written to the same start address, so a later
// dp_set_lb_filter replaces only its first 16 words.
const std::array<std::uint16_t, 32> dp_voice_f8khz = {
    0x4200, 0xF601, 0x20E7, 0x0000, 0xF30F, 0x0CF1, 0x40F7, 0x345C, 0x4231, 0x2263, 0x2263,
    0xAF78, 0x35A8, 0x99D8, 0x3463, 0x3463, 0x2210, 0x8EB3, 0x33B2, 0xFDC6, 0x0541, 0x0541,
    0x8F39, 0x3A55, 0xF06B, 0x09D9, 0x09D9, 0x8EF3, 0x3EA9, 0xB1B5, 0x2DF6, 0x2DF6,
};

void dp_set_lb_filter() {
    // The step grows with the level: a dp_threshold of 34 gives 36, and 35 gives 39.
    dp_write_dsp_ram(dsp_ram::CP_THRESHOLD_ON, static_cast<std::uint16_t>(dp_threshold + (dp_threshold >= 35 ? 4 : 2)));
    std::uint8_t k = S[196];
    // Keeps the index within the seven rows. Row 0 can be selected, and values above 6 fall back
    // to row 1.
    if (k == 1 || k > 6) k = 1;
    dp_write_dsp_array(dsp_ram::CP_BAND_FILTER, iircoef[k].data(), 16);
}

void dp_set_filters() {
    dp_write_dsp_ram(dsp_ram::CP_THRESHOLD_ON, 40);
    dp_write_dsp_ram(dsp_ram::CP_THRESHOLD_OFF, 40);
    dp_write_dsp_array(dsp_ram::CP_BAND_FILTER, dp_voice_f8khz.data(), 32);
    dp_write_dsp_ram(dsp_ram::VOICE_MODE, 32);
}

// Sets up the dial-tone, busy and quiet-answer detectors together. The coefficients go into DSP
// RAM before the command that names the detector set, and the timers share one start time.
void dp_detect_tones_cmd() {
    static constexpr std::uint16_t kFilter[10] = {11163, 4557, 15626, 15191, 2129, 61840, 60872, 61296, 59598, 59266};
    dp_set_lb_filter();
    dp_write_dsp_ram(dsp_ram::DETECTOR_OUT, S[203]);
    dp_write_dsp_array(dsp_ram::DETECTOR_COEF, kFilter, 10);
    std::uint8_t set = 10;
    if (S[56] != 10) {
        set = 12;
        dp_write_dsp_ram(dsp_ram::TONE_FILTER_COEF, 5931);
        dp_write_dsp_ram(dsp_ram::TONE_FILTER_COEF_1, 62652);
    }
    dp_modem_command(0x08, set, 0);
    dp_dial_tone_timer = dp_busy_tone_timer = dp_quiet_answer_timer = dp_now();
    dp_tone_state = 0;
    dp_busy_state = 0;
    peak_energy = 0;
    peak_busy_energy = 0;
}

// -------------------------------------------------------------- dial tone

std::uint8_t dp_dial_tone_detected() {
    Energies e = read_energies();
    bool noise_check = !cadenced_country();
    switch (dp_tone_state) {
        case 0:
            if (e.tone) {
                dp_tone_on_time = dp_tone_off_time = 0;
                dp_dialtone_cycles = 0;
                dp_tone_timer = dp_now();
                dp_tone_state = 1;
            }
            // While no tone has been heard the timer is pulled along, so silence before the tone
            // does not count towards the required length.
            dp_dial_tone_timer = dp_now();
            break;
        case 1:
            // A fall below half the peak counts as a gap even while the DSP still reports tone.
            if (!e.tone || e.band < peak_energy / 2) {
                dp_tone_on_time = dp_since(dp_tone_timer);
                dp_tone_state = 2;
                dial_tone_segment_test();
                break;
            }
            // Noise above the tone.
            if (noise_check && e.band > peak_energy / 4 && e.wide / (e.band + 1u) > 7) {
                dp_dial_tone_timer = dp_now();
                peak_energy = e.band;
            }
            if (e.band > peak_energy) peak_energy = e.band;
            break;
        default:
            if (e.tone && e.band > peak_energy / 2) {
                dp_tone_off_time = dp_since(dp_tone_timer);
                dp_tone_state = 1;
                peak_energy = 0;
                dial_tone_segment_test();
            } else if (e.tone) {
                bool weak_rule = country() != 7 && !cadenced_country();
                // A tone that returns weaker than half the old peak would otherwise stay a gap.
                // After 500 the peak drops to its level, and the next call can take it as tone.
                if (weak_rule && dp_since(dp_tone_timer) > 500) peak_energy = e.band;
            } else {
                std::uint16_t gap = dp_since(dp_tone_timer);
                // Cadenced countries have gaps as part of the tone, so only silence beyond 1250
                // restarts the timer, which is above their longest accepted off times of 1155 and
                // 1100.
                if ((!cadenced_country() && gap > S[146]) || gap > 1250) dp_dial_tone_timer = dp_now();
            }
            break;
    }
    bool long_enough = dp_since(dp_dial_tone_timer) >= static_cast<std::uint32_t>(S[191]) * 100u;
    bool cycles_ok = !cadenced_country() || dp_dialtone_cycles <= 2;
    // Tone must be present in this very call too, so a long enough timer alone does not report
    // dial tone during a gap.
    return long_enough && e.tone && e.band > S[204] * 10u && cycles_ok ? 1 : 0;
}

// ------------------------------------------------------------------- busy

std::uint8_t dp_busy_tone_detected() {
    Energies e = read_energies();
    switch (dp_busy_state) {
        case 0:
            if (dp_since(dp_busy_tone_timer) < 4) break;
            if (e.tone) {
                dp_busy_state = 1;
                dp_busy_on_cadence = 0;
                // The placeholder 1 keeps the first, possibly cut-off, burst from matching the
                // built-in limits, as no off time has been measured yet.
                dp_busy_off_cadence = 1;
            } else {
                dp_busy_state = 2;
                dp_busy_on_cadence = 1;
                dp_busy_off_cadence = 0;
            }
            busy_dropped = false;
            break;
        case 1: {
            bool on = e.tone && e.band >= peak_busy_energy / 2;
            if (on) {
                busy_dropped = false;
            } else if (!busy_dropped) {
                busy_dropped = true;
                busy_drop_stamp = dp_now();
            }
            // Dropouts of up to 30 are bridged. The edge is timed when the drop is confirmed, so a
            // tone of 500 on and 500 off reads as roughly 530 and 470.
            if (!on && dp_since(busy_drop_stamp) > 30) {
                dp_busy_on_cadence = dp_since(dp_busy_tone_timer);
                dp_busy_state = 2;
                busy_cadence_test();
                break;
            }
            // Here the on time is checked while the tone is still present; the state stays 1 and
            // busy_cadence_test restarts the timer.
            if (x_modem_mode != MODE_VOICE && S[35] == 1 && dp_calling_tone_disable == 0 && dp_since(dp_timer1.load()) >= 1800) {
                dp_busy_on_cadence = dp_since(dp_busy_tone_timer);
                busy_cadence_test();
            }
            // In country 2, energy mostly outside the band is not timed as busy tone: the on time
            // starts again until the band holds at least a fifth of the wide energy.
            if (country() == 2 && e.wide > 5u * e.band) dp_busy_tone_timer = dp_now();
            break;
        }
        default:
            if (e.tone && e.band > peak_busy_energy / 2) {
                dp_busy_off_cadence = dp_since(dp_busy_tone_timer);
                dp_busy_state = 1;
                busy_dropped = false;
                busy_cadence_test();
            }
            break;
    }
    // No edge for longer than the longest built-in on time of 850 breaks the run. The matches so
    // far are dropped, and the peak follows the present level so that a weaker signal can be timed
    // next.
    if (dp_since(dp_busy_tone_timer) > 900) {
        dp_busy_cycles = 0;
        dp_busy_on_cadence = dp_busy_off_cadence = 0;
        peak_busy_energy = e.band;
    }
    if (dp_busy_cycles >= S[156]) {
        dp_busy_cycles = 0;
        return 1;
    }
    if (country() != 25 && country() != 28 && e.band > peak_busy_energy) peak_busy_energy = e.band;
    return 0;
}

// ------------------------------------------------------------ answer tone

std::uint8_t dp_answer_tone_detected() {
    bool tone = (dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) & 0x3F0) != 0;
    switch (dp_answer_state) {
        case 0:
            if (tone) {
                dp_answer_on_timer = dp_answer_off_timer = dp_now();
                dp_answer_state = 1;
            }
            return 0;
        case 1: {
            if (!tone) {
                dp_answer_off_timer = dp_now();
                dp_answer_state = 2;
                return 0;
            }
            // With S[160] = 50 the tone must last 500, but S[106] = 2 shortens this to 100
            // whatever S[160] holds.
            std::uint32_t limit = S[106] == 2 ? 100u : S[160] * 10u;
            return dp_since(dp_answer_on_timer) >= limit ? 1 : 0;
        }
        default:
            if (tone) {
                // A gap of up to 50 leaves the on timer alone, so the tone before it still counts;
                // a longer one starts the measurement again.
                if (dp_since(dp_answer_off_timer) > 50) dp_answer_on_timer = dp_now();
                dp_answer_state = 1;
            }
            return 0;
    }
}

// ---------------------------------------------------------- ringback, CAR

void dp_ringback_init() {
    dp_ringback_on_timer = dp_ringback_off_timer = ringback_drop_stamp = dp_now();
    dp_no_ringback_timer = x_current_time();
    // Marks the opening silence as already handled, so the off timer keeps its start from this
    // call instead of moving after 200.
    ringback_off_restarted = true;
    dp_ringback_state = RB_OFF;
    dp_ringback_on_cadence = dp_ringback_off_cadence = 0;
    dp_ringback_cycles = 0;
    if (x_modem_mode == MODE_SPEAKERPHONE) dp_set_filters();
}

// Gives 1 for either of two outcomes: ringback was heard and the off timer then ran past its
// limit, or no tone came for S[70] * 1000. With S[69] = 50 the first limit is 5150.
std::uint8_t dp_ringback_detected() {
    ringback_measure(ringback_tone());
    if (dp_ringback_cycles > 0) {
        return dp_ringback_state == RB_OFF && dp_since(dp_ringback_off_timer) > S[69] * 100u + 150u ? 1 : 0;
    }
    return dp_since_long(dp_no_ringback_timer) >= S[70] * 1000u ? 1 : 0;
}

void dp_car_ring_init() {
    dp_ringback_on_timer = dp_ringback_off_timer = dp_now();
    dp_ringback_state = RB_OFF;
    dp_ringback_on_cadence = dp_ringback_off_cadence = 0;
    dp_ringback_cycles = 0;
    if (x_dsp_vorn3 == 4) dp_write_dsp_ram(dsp_ram::ENTRY, 0xE741);
}

// Needs two bursts. With 500 on and 500 off, the start of the second burst counts the cycle and
// its end returns 1, for that one call.
std::uint8_t dp_car_ring_detect() {
    bool ring = (dp_read_dsp_ram(dsp_ram::STATUS) & kRingBit) != 0;
    if (dp_ringback_state == RB_ON) {
        if (ring) return 0;
        dp_ringback_on_cadence = dp_since(dp_ringback_on_timer);
        dp_ringback_off_timer = dp_now();
        dp_ringback_state = RB_OFF;
        if (dp_ringback_cycles == 0) return 0;
        if (x_dsp_vorn3 == 4) dp_write_dsp_ram(dsp_ram::CAR_DETECT, 0x4228);
        return 1;
    }
    if (!ring) return 0;
    dp_ringback_off_cadence = dp_since(dp_ringback_off_timer);
    dp_ringback_on_timer = dp_now();
    dp_ringback_state = RB_ON;
    // Both times belong to the burst and gap just past. The on time is 0 after init, so the first
    // burst cannot count.
    if (between(dp_ringback_on_cadence, 401, 599) && between(dp_ringback_off_cadence, 401, 599)) ++dp_ringback_cycles;
    return 0;
}

// ------------------------------------------------------ quiet answer, bong

std::uint8_t dp_quiet_answer_detected() {
    // A single nonzero reading restarts the full 5000.
    if (dp_read_dsp_ram(dsp_ram::LINE_ENERGY) != 0) dp_quiet_answer_timer = dp_now();
    return dp_since(dp_quiet_answer_timer) >= 5000 ? 1 : 0;
}

std::uint8_t dp_bong_tone_detected() {
    std::uint16_t bits = dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT);
    std::uint32_t t = dp_since_long(dp_dial_timer);
    if (bits & 0x03) dp_bong_tone1_on_time = static_cast<std::uint16_t>(t);
    // The second tone counts only at least 100 after the first was last seen: with the first last
    // seen at 300, it is accepted from 400 on. The lower limit of 50 also rejects a first tone
    // that was never seen, which leaves 0.
    if ((bits & 0x0C) && dp_bong_tone1_on_time >= 50 && t >= dp_bong_tone1_on_time + 100u) return 1;
    return 0;
}

// ----------------------------------------------------------- calling tone

void dp_calling_tone_cmd() {
    if (S[85] != 6 && S[116] != 1) {
        bool tone_1500 = (ETC_mode & 0x03) == 1;
        // The two values form a pair whose squares add up to about 16384 squared, so they have to
        // be changed together.
        dp_write_dsp_ram(dsp_ram::TONE1_COS, tone_1500 ? 15825 : 0x3A00);
        dp_write_dsp_ram(dsp_ram::TONE1_SIN, tone_1500 ? 4240 : 6924);
        dp_write_dsp_ram(dsp_ram::TONE_ON_MS, 610);
        dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, S[184]);
        dp_modem_command(0x07, 1, 0);
    } else if (S[56] != 10) {
        v8_ci_orig();
    }
}

// Every global of this file back to its value at program start.
void call_progress_reset_globals() {
    reset_value(dp_tone_state);
    reset_value(dp_tone_on_time);
    reset_value(dp_tone_off_time);
    reset_value(dp_tone_timer);
    reset_value(dp_dial_tone_timer);
    reset_value(dp_dialtone_cycles);
    reset_value(peak_energy);
    reset_value(dp_busy_state);
    reset_value(dp_busy_on_cadence);
    reset_value(dp_busy_off_cadence);
    reset_value(dp_busy_tone_timer);
    reset_value(dp_busy_cycles);
    reset_value(peak_busy_energy);
    reset_value(dp_answer_state);
    reset_value(dp_answer_on_timer);
    reset_value(dp_answer_off_timer);
    reset_value(dp_ringback_state);
    reset_value(dp_ringback_on_timer);
    reset_value(dp_ringback_off_timer);
    reset_value(dp_ringback_on_cadence);
    reset_value(dp_ringback_off_cadence);
    reset_value(dp_ringback_cycles);
    reset_value(dp_no_ringback_timer);
    reset_value(dp_quiet_answer_timer);
    reset_value(dp_bong_tone1_on_time);
    reset_value(busy_drop_stamp);
    busy_dropped = false;
    reset_value(ringback_drop_stamp);
    ringback_off_restarted = false;
}

}  // namespace modem
