// V.90 constellation design. The DSP measures, during the digital side's
// learning sequence, the level at which every PCM code arrives at each of
// the six frame positions. From these levels the host finds the network's
// digital loss, its law and its robbed-bit positions, designs the small
// training constellation and then the data-mode constellations with the
// downstream rate, and loads masks and slicer tables into DSP RAM.
#include "controller/pcm/constellation.h"
#include "controller/core/reset.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "controller/core/regs.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/pcm/constellation_tables.h"
#include "controller/pcm/pcm_line.h"
#include "controller/pcm/v90.h"

namespace modem {

std::int32_t lrnTbl[7][128];
std::int32_t lrnTbli[7][128];
std::int32_t ll_para[40];
std::int32_t cpcpt_value[736];
std::uint8_t digloss_detect_ok;

namespace {

using namespace pcm_tables;

// cpcpt_value entries.
enum : int {
    CP_TRAINING = 0,
    CP_NETWORK = 3,
    CP_MAX_RATE = 4,
    CP_POWER = 5,
    CP_SEARCH_LEARNED = 6,
    CP_NOISE = 7,
    CP_HEADER = 8,
    CP_MASKS_1 = 15,
    CP_MASKS_2 = 63,
    CP_SLICER = 111,
    CP_CONS = 711,
    CP_M = 712,
    CP_SR = 718,
    CP_DRN = 719,
    CP_MIN_DIST = 720,
    CP_GAIN_INV = 723,
    CP_POWER_LO = 728,
    CP_POWER_HI = 729,
};

// ll_para entries.
enum : int {
    LL_GAIN_FLAG = 9,
    LL_CLASS = 10,
    LL_TYPE = 17,
    LL_ALT_REF = 23,
    LL_ALT_FLAG = 24,
    LL_WEIGHT = 25,
    LL_CODES = 31,
    LL_GAIN = 32,
    LL_DEVIATION = 33,
    LL_MAX_LEVEL = 34,
    LL_LAW = 35,
    LL_NOISE_SCALE = 36,
    LL_MSE = 37,
};

constexpr int kPositions = 6;
constexpr int kTopCode = 119;
constexpr int kTableWords = 100;
constexpr int kMaxPoints = 100;

std::int32_t* spread() { return lrnTbl[6]; }
bool alternating(int p) { return ll_para[LL_TYPE + p] == 3; }
std::int32_t* slicer(int p) { return &cpcpt_value[CP_SLICER + kTableWords * p]; }
std::int32_t* masks1(int p) { return &cpcpt_value[CP_MASKS_1 + 8 * p]; }
std::int32_t* masks2(int p) { return &cpcpt_value[CP_MASKS_2 + 8 * p]; }
bool mask_has(const std::int32_t* m, int code) { return (m[(code >> 4) & 7] >> (code & 15) & 1) != 0; }
void mask_set(std::int32_t* m, int code) { m[(code >> 4) & 7] |= 1 << (code & 15); }

std::int64_t iabs(std::int64_t v) { return v < 0 ? -v : v; }

void dp_download_array(std::uint16_t address, const std::int32_t* values, int n) {
    for (int i = 0; i < n; ++i)
        dp_write_dsp_ram(static_cast<std::uint16_t>(address + i), static_cast<std::uint16_t>(values[i]));
}

std::int32_t number_of_alternating() {
    std::int32_t n = 0;
    for (int p = 0; p < kPositions; ++p) n += alternating(p) ? 1 : 0;
    return n;
}

// Spread row: entry 0 takes entry 1, then every block of eight codes its mean.
void smooth_spread() {
    std::int32_t* s = spread();
    s[0] = s[1];
    for (int b = 0; b < 15; ++b) {
        std::int64_t sum = 0;
        for (int i = 0; i < 8; ++i) sum += s[8 * b + i];
        for (int i = 0; i < 8; ++i) s[8 * b + i] = static_cast<std::int32_t>(sum / 8);
    }
}

void set_weights() {
    for (int p = 0; p < kPositions; ++p) ll_para[LL_WEIGHT + p] = ll_para[LL_CLASS + p] == 0 ? 1000 : 1500;
}

// ---------------------------------------------------------------- GetGain

struct Winner {
    std::int64_t gain = 0;
    std::int64_t deviation = 0;
    bool found = false;
};

struct GainSearch {
    std::int32_t pass[64] = {};
    std::int64_t ga[kPositions][64] = {};
    std::int64_t da[kPositions][64] = {};
};

// Step 3 a-c for one position: every uLin candidate that maps the codes
// 68-95 onto the mu-law levels with a steady gain.
bool search_position(GainSearch& g, int p) {
    std::int64_t xi[28];
    for (int c = 68; c <= 95; ++c) {
        if (lrnTbl[p][c] <= 0) return false;
        xi[c - 68] = Q24 / lrnTbl[p][c];
    }
    std::int64_t gbuf[28];
    for (int h = 0; h < 64; ++h) {
        g.ga[p][h] = 0;
        g.da[p][h] = 0;
        std::int64_t g0 = uLin[static_cast<std::size_t>(h)] * xi[0];
        std::int64_t k = g0 >> 10;
        if (k < 5162 || k > 32768) continue;
        std::int64_t f = g0;
        gbuf[0] = g0;
        bool steady = true;
        for (int n = 1; n < 28; ++n) {
            auto s = static_cast<std::int32_t>((k * lrnTbl[p][68 + n]) >> 14);
            std::int32_t j = UpLevel(s, uLin.data(), 64);
            std::int64_t hi = xi[n] * uLin[static_cast<std::size_t>(j)];
            std::int64_t lo = j == 0 ? hi : xi[n] * uLin[static_cast<std::size_t>(j - 1)];
            std::int64_t gain = iabs(n * lo - f) <= iabs(n * hi - f) ? lo : hi;
            std::int64_t t = n <= 5 ? 536871 : n <= 14 ? 402653 : 268435;
            if (iabs(n * gain - f) > n * t) {
                steady = false;
                break;
            }
            gbuf[n] = gain;
            f += gain;
        }
        if (!steady) continue;
        std::int64_t m = f / 28;
        std::int64_t d = 0;
        for (std::int64_t v : gbuf) d += iabs(v - m);
        d /= 28;
        if (m > 15099494 ? d <= 142606 : d <= 83886) {
            ++g.pass[h];
            g.ga[p][h] = m;
            g.da[p][h] = d;
        }
    }
    return true;
}

template <typename InRange>
Winner range_search(const GainSearch& g, std::int32_t needed, InRange in_range) {
    Winner w;
    for (int h = 0; h < 64; ++h) {
        if (g.pass[h] < needed || g.pass[h] <= 0) continue;
        if (!in_range(g.ga[0][h]) && !in_range(g.ga[1][h])) continue;
        std::int64_t sum_g = 0;
        std::int64_t sum_d = 0;
        for (int p = 0; p < kPositions; ++p) {
            if (g.ga[p][h] == 0) continue;
            sum_g += g.ga[p][h];
            if (!alternating(p)) sum_d += g.da[p][h];
        }
        std::int64_t dev = sum_d / g.pass[h];
        if (!w.found || dev < w.deviation) w = {sum_g / g.pass[h], dev, true};
    }
    return w;
}

bool in(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// Step 3: the gain of a mu-law network; false when the analysis fails.
bool mu_law_gain(std::int64_t& gain, std::int64_t& deviation) {
    GainSearch g;
    for (int p = 0; p < kPositions; ++p)
        if (!alternating(p) && !search_position(g, p)) return false;
    std::int32_t needed = 5 - number_of_alternating();
    Winner w0 = range_search(g, needed, [](std::int64_t v) { return v > 11744051; });
    if (w0.found && w0.deviation > 109052) w0 = {};
    Winner w6;
    if (!w0.found || in(w0.gain, 15099494, 18454938))
        w6 = range_search(g, needed, [](std::int64_t v) { return v > 7549747 && v <= 11744051; });
    Winner taken;
    if (in(w0.gain, 15099494, 18454937) && in(w6.gain, 7549747, 9227468)) {
        std::int32_t mix = DetAMuMix6dB();
        if (fail != 0) return false;
        taken = mix == 6 ? w6 : w0;
    } else if (w0.gain == 0 && w6.gain > 0) {
        taken = w6;
    } else if (w0.gain > 0) {
        taken = w0;
    }
    if (!w0.found && !w6.found) taken = range_search(g, needed, [](std::int64_t v) { return v <= 7549747; });
    if (taken.found) {
        gain = taken.gain;
        deviation = taken.deviation;
    } else {
        gain = Q24;
        deviation = 0;
        digloss_detect_ok = 0;
    }
    if (ll_para[LL_GAIN] != 0) {
        gain = static_cast<std::int64_t>(Q24 / 1000) * ll_para[LL_GAIN];
        deviation = 0;
    }
    return true;
}

// Step 5 a-b: positions with the same signature over codes 76-83 form a
// class; by size the classes become 0 (no robbed bits), 1 and 4; any
// further class 5 and up.
void signature_classes(std::int32_t cls[kPositions]) {
    std::int32_t sig[kPositions][8];
    std::int32_t group[kPositions];
    std::int32_t groups = 0;
    std::int32_t first[kPositions];
    std::int32_t size[kPositions] = {};
    for (int p = 0; p < kPositions; ++p) {
        group[p] = -1;
        if (alternating(p)) continue;
        for (int k = 0; k < 8; ++k) sig[p][k] = UpLevel(lrnTbl[p][76 + k], sMuLin.data(), 64);
        for (int q = 0; q < groups; ++q) {
            if (std::equal(sig[p], sig[p] + 8, sig[first[q]])) {
                group[p] = q;
                break;
            }
        }
        if (group[p] < 0) {
            first[groups] = p;
            group[p] = groups++;
        }
        ++size[group[p]];
    }
    std::int32_t order[kPositions];
    for (int q = 0; q < groups; ++q) order[q] = q;
    std::stable_sort(order, order + groups, [&size](std::int32_t a, std::int32_t b) { return size[a] > size[b]; });
    std::int32_t number[kPositions];
    static constexpr std::int32_t kByRank[3] = {0, 1, 4};
    for (int r = 0; r < groups; ++r) number[order[r]] = r < 3 ? kByRank[r] : 2 + r;
    for (int p = 0; p < kPositions; ++p) cls[p] = group[p] < 0 ? -1 : number[group[p]];
}

// Step 5 c: half-step positions (class 2) and the alternating ones (class 3).
void half_step_classes(std::int32_t cls[kPositions]) {
    for (int p = 0; p < kPositions; ++p) {
        if (alternating(p)) {
            cls[p] = 3;
            continue;
        }
        int count = 0;
        for (int c = 78; c <= 81; ++c) {
            std::int32_t i = UpLevel(lrnTbl[p][c], sMuLinB.data(), 56);
            if (i >= 1 && (i - 1) % 3 == 0) ++count;
        }
        if (count > 2) {
            cls[p] = 2;
            for (int q = p + 1; q < kPositions; ++q)
                if (alternating(q)) cls[q] = -1;
            return;
        }
    }
}

// Replaces the levels of the positions in `members` by their mean and
// returns the summed absolute differences; count grows by the positions
// replaced.
std::int64_t average_levels(int code, const bool members[kPositions], std::int32_t& count) {
    std::int64_t sum = 0;
    std::int32_t n = 0;
    for (int p = 0; p < kPositions; ++p)
        if (members[p]) {
            sum += lrnTbl[p][code];
            ++n;
        }
    if (n == 0) return 0;
    auto mean = static_cast<std::int32_t>(sum / n);
    std::int64_t diff = 0;
    for (int p = 0; p < kPositions; ++p) {
        if (!members[p]) continue;
        diff += iabs(lrnTbl[p][code] - mean);
        lrnTbl[p][code] = mean;
    }
    count += n;
    return diff;
}

// Step 5 d: mu-law spread row from the classes 0 and 1.
void mu_law_spread(const std::int32_t cls[kPositions]) {
    for (int c = 1; c <= kTopCode; ++c) {
        std::int64_t diff = 0;
        std::int32_t count = 0;
        for (std::int32_t k : {0, 1}) {
            bool members[kPositions];
            int n = 0;
            for (int p = 0; p < kPositions; ++p) n += (members[p] = cls[p] == k) ? 1 : 0;
            if (n < 2) continue;
            diff += average_levels(c, members, count);
        }
        std::int64_t s = 0;
        if (count >= 2) {
            s = ll_para[LL_NOISE_SCALE] * diff / count;
            if (cpcpt_value[CP_NETWORK] != 0) s /= 2;
            s /= 1000;
        }
        spread()[c] = static_cast<std::int32_t>(s);
    }
}

// Step 7: an A-law network has no pad to find; positions whose codes 80-89
// sit on the A-law levels carry no robbed bits.
void a_law_analysis() {
    for (int p = 0; p < kPositions; ++p) {
        int counted = 0;
        for (int c = 80; c <= 89; ++c) {
            std::int32_t l = aI2LinTable[static_cast<std::size_t>(c)];
            if (lrnTbl[p][c] >= l - 128 && lrnTbl[p][c] <= l + 127) ++counted;
        }
        ll_para[LL_CLASS + p] = counted > 9 ? 0 : 1;
    }
    set_weights();
    for (int c = 1; c <= kTopCode; ++c) {
        std::int32_t count = 0;
        std::int64_t diff = 0;
        for (std::int32_t k : {0, 1}) {
            bool members[kPositions];
            for (int p = 0; p < kPositions; ++p) members[p] = ll_para[LL_CLASS + p] == k;
            diff += average_levels(c, members, count);
        }
        spread()[c] = static_cast<std::int32_t>(ll_para[LL_NOISE_SCALE] * diff / 6000 / 2);
    }
    smooth_spread();
    ll_para[LL_GAIN] = Q14;
    ll_para[LL_DEVIATION] = 0;
    ll_para[LL_GAIN_FLAG] = 9;
    cpcpt_value[CP_GAIN_INV] = Q14 / 2;
}

// Step 2: the count of levels that sit where A-law puts them.
std::int32_t a_law_count() {
    static constexpr int kCode[6] = {96, 98, 102, 104, 106, 110};
    static constexpr std::int64_t kRef[6] = {8448, 9472, 11520, 12544, 13568, 15616};
    static constexpr std::int64_t kTol[6] = {24, 32, 32, 32, 32, 32};
    std::int32_t count = 0;
    for (int p = 0; p < kPositions; ++p) {
        if (alternating(p)) continue;
        if (lrnTbl[p][80] <= 0) return -1;
        std::int64_t u = std::int64_t{Q14} * 4224 / lrnTbl[p][80];
        for (int l = 0; l < 6; ++l) {
            if (alternating(l)) continue;
            if (iabs(lrnTbl[p][kCode[l]] * u / Q14 - kRef[l]) <= 4 * kTol[l]) ++count;
        }
    }
    return count;
}

// ------------------------------------------------ frame constellation design

// The linear level that counts for a chosen code in the power sum.
std::int64_t point_power(const std::int32_t* lin, int p, int code) {
    std::int32_t idx = cpcpt_value[CP_SEARCH_LEARNED] != 0 ? lrnTbli[p][code] : code;
    std::int64_t l = lin[std::clamp(idx, 0, 127)];
    return l * l;
}

struct Design {
    std::int32_t count[kPositions] = {};
    std::int32_t last[kPositions] = {};
    std::int32_t codes[kPositions][kMaxPoints] = {};
    std::int64_t power = 0;
    std::int32_t code = 1;  // where the next pass starts its scan
};

std::int32_t spread_term(int p, std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(spread()[a] + spread()[b]) *
                                     ll_para[LL_WEIGHT + p] / 1000);
}

// Codes after `code` that share its decision index at position p.
std::int32_t run_after(int p, std::int32_t code) {
    std::int32_t run = 0;
    while (code + run + 1 <= kTopCode && lrnTbli[p][code + run + 1] == lrnTbli[p][code]) ++run;
    return run;
}

// Distance of `code` from the position's last point, spread allowed for;
// false when the position cannot take the code at all.
bool distance(const Design& d, int p, std::int32_t code, std::int64_t& out) {
    bool first = d.count[p] == 0;
    std::int32_t last = d.last[p];
    if (!alternating(p)) {
        out = first ? 2 * std::int64_t{lrnTbl[p][code]} - spread_term(p, code, code)
                    : std::int64_t{lrnTbl[p][code]} - lrnTbl[p][last] - spread_term(p, code, last);
        return true;
    }
    if (code < 42 || code >= kTopCode) return false;
    if (!first && lrnTbli[p][code] == lrnTbli[p][last]) return false;
    if (lrnTbli[p][code] != lrnTbli[p][code + 1]) return false;
    std::int32_t ref = std::clamp(ll_para[LL_ALT_REF], 0, kPositions - 1);
    std::int32_t run_here = run_after(p, code);
    if (lrnTbli[ref][code] == lrnTbli[ref][code + run_here]) return false;
    auto lin = [](std::int32_t idx) { return std::int64_t{uI2LinTbl[static_cast<std::size_t>(std::clamp(idx, 0, 127))]}; };
    if (first) {
        out = 2 * lin(lrnTbli[ref][code]) - spread_term(p, code, code);
    } else {
        std::int32_t top = last + run_after(p, last);
        out = lin(lrnTbli[ref][code]) - lin(lrnTbli[ref][top]) - spread_term(p, code, top);
    }
    return true;
}

// One pass at minimum distance dmin from d.code up to the bound.
bool design_pass(Design& d, std::int64_t dmin, std::int32_t bound, std::int32_t k, const std::int32_t* lin) {
    const std::int32_t need = least_largest_count[static_cast<std::size_t>(k)];
    const std::int64_t states = std::int64_t{1} << (14 + k);
    for (std::int32_t code = d.code; code < bound; ++code) {
        for (int p = 0; p < kPositions; ++p) {
            std::int64_t dist = 0;
            if (!distance(d, p, code, dist) || dist < dmin) continue;
            if (d.count[p] >= kMaxPoints) continue;
            d.codes[p][d.count[p]] = code;
            d.last[p] = code;
            ++d.count[p];
            d.power += point_power(lin, p, code);
            std::int32_t largest = *std::max_element(d.count, d.count + kPositions);
            if (largest >= need) {
                std::int64_t product = 1;
                for (std::int32_t n : d.count) product *= n;
                if (product >= states) {
                    d.code = code;
                    return true;
                }
            }
            if (largest > (alternating(p) ? 49 : 98)) break;
        }
    }
    d.code = bound;
    return false;
}

bool power_ok(const Design& d, std::int64_t limit) {
    std::int64_t n = 0;
    for (std::int32_t c : d.count) n += c;
    return d.power > 0 && d.power <= limit * n;
}

void PackBMS(const std::int32_t count[kPositions], const std::int32_t codes[kPositions][kMaxPoints]) {
    bool convert = (ll_para[LL_LAW] & 1) != (cpcpt_value[CP_NETWORK] & 1);
    for (int p = 0; p < kPositions; ++p) {
        std::int32_t m = count[p];
        std::int32_t* t = slicer(p);
        std::fill(t, t + kTableWords, 0);
        std::int32_t bits = 0;
        for (int j = 0; j <= 6; ++j)
            if (((m - 1) >> j) != 0) bits = j;
        t[0] = m - 1;
        t[1] = 1 + bits;
        std::fill(masks1(p), masks1(p) + 8, 0);
        std::fill(masks2(p), masks2(p) + 8, 0);
        for (int j = 0; j < m && j + 2 < kTableWords; ++j) {
            std::int32_t e = codes[p][j];
            mask_set(masks1(p), e);
            t[j + 2] = lrnTbl[p][e];
            std::int32_t e2 = e;
            if (convert) e2 = ll_para[LL_LAW] == 0 ? Mu2ATbl[static_cast<std::size_t>(e)] : A2MuTbl[e];
            mask_set(masks2(p), e2);
        }
        cpcpt_value[CP_M + p] = m;
    }
}

// At an alternating robbed-bit position a code arrives as itself in one
// pattern and with its lowest bit robbed in the other, so the code and its
// partner (code XOR 1) are one point and may share a decision index; the
// point keeps apart from its neighbours when no code outside the pair shares
// it.
bool apart_in_both_patterns(int p, std::int32_t code) {
    auto shares = [p, code](std::int32_t other) {
        return other >= 0 && other <= kTopCode && lrnTbli[p][other] == lrnTbli[p][code];
    };
    return !shares((code & ~1) - 1) && !shares((code | 1) + 1);
}

// Training constellation: four points per position.
bool training_design() {
    static constexpr std::int32_t kTargets[4] = {47, 69, 81, 87};
    std::int32_t count[kPositions] = {};
    std::int32_t codes[kPositions][kMaxPoints] = {};
    for (int p = 0; p < kPositions; ++p) {
        for (std::int32_t t : kTargets) {
            std::int32_t found = -1;
            if (cpcpt_value[CP_SEARCH_LEARNED] == 0) {
                found = t;
            } else {
                // Past the point before: two targets never take one code.
                const std::int32_t from = count[p] == 0 ? t - 3 : std::max(t - 3, codes[p][count[p] - 1] + 1);
                for (std::int32_t c = from; c <= kTopCode; ++c) {
                    if (lrnTbli[p][c] < t) continue;
                    if (alternating(p) && !apart_in_both_patterns(p, c)) continue;
                    found = c;
                    break;
                }
            }
            if (found < 0) return false;
            codes[p][count[p]++] = found;
        }
    }
    cpcpt_value[CP_DRN] = 17;
    PackBMS(count, codes);
    return true;
}

std::int64_t start_distance(std::int32_t power_index, std::int32_t k) {
    if (power_index == 23)
        return k <= 2 ? 1024 : k <= 8 ? 512 : k <= 14 ? 256 : k <= 19 ? 128 : k <= 22 ? 64 : 32;
    if (power_index == 11)
        return k <= 1 ? 2048 : k <= 8 ? 1024 : k <= 14 ? 512 : k <= 19 ? 256 : k <= 22 ? 128 : 64;
    return k <= 7 ? 2048 : k <= 13 ? 1024 : k <= 18 ? 512 : k <= 21 ? 256 : 128;
}

// Data-mode constellations: the highest rate whose points keep the noise
// distance and the power limit, then the largest distance at that rate.
std::uint8_t data_design(std::int32_t noise_distance) {
    const bool a_law = ll_para[LL_LAW] == 1;
    const std::int32_t* lin = a_law ? aI2LinTable.data() : uI2LinTbl.data();
    const std::int32_t power_index = std::clamp(cpcpt_value[CP_POWER], 0, 31);
    const std::int64_t limit = PowDev[static_cast<std::size_t>(power_index + (a_law ? 32 : 0))];
    const std::int64_t floor = a_law ? 8 : 4;
    const std::int32_t sr = std::clamp(cpcpt_value[CP_SR], 0, 3);
    const std::int32_t max_rate = std::clamp(cpcpt_value[CP_MAX_RATE], 1, 25 - sr);
    const std::int32_t bound = ll_para[LL_MAX_LEVEL];

    Design best;
    bool accepted = false;
    bool accepted_in_rate_phase = false;
    auto accept = [&](const Design& d) -> bool {
        for (std::int32_t n : d.count)
            if (n > kMaxPoints) return false;
        best = d;
        accepted = true;
        PackBMS(d.count, d.codes);
        return true;
    };

    std::int32_t rate = max_rate;
    if (noise_distance != 0) {
        rate = 1;
        Design d;
        for (;;) {
            bool complete = design_pass(d, noise_distance, bound, sr + rate, lin);
            if (complete && power_ok(d, limit)) {
                if (!accept(d)) {
                    fail = 1;
                    return 0;
                }
                accepted_in_rate_phase = true;
                if (rate < max_rate) {
                    ++rate;
                    continue;
                }
                break;
            }
            if (complete && rate == 1) {
                for (int p = 0; p < kPositions; ++p) cpcpt_value[CP_M + p] = 0;
                cpcpt_value[CP_DRN] = rate;
                return 0;
            }
            if (rate > 1) --rate;
            break;
        }
    }

    const std::int32_t k = sr + rate;
    std::int64_t dmin = start_distance(power_index, k);
    std::int64_t step = dmin / 2;
    std::int64_t best_d = 0;
    bool last_pass = false;
    for (;;) {
        Design d;
        bool complete = design_pass(d, dmin, bound, k, lin);
        if (complete && power_ok(d, limit)) {
            if (!accept(d)) {
                fail = 1;
                return 0;
            }
            best_d = dmin;
            dmin += step;
        } else {
            if (!complete && step <= floor) break;
            dmin -= step;
        }
        if (last_pass) break;
        if (step < floor) {
            if (accepted_in_rate_phase && best_d < noise_distance) {
                dmin = noise_distance;
                last_pass = true;
                continue;
            }
            break;
        }
        step /= 2;
    }
    cpcpt_value[CP_DRN] = rate;
    if (!accepted) {
        for (int p = 0; p < kPositions; ++p) cpcpt_value[CP_M + p] = 0;
        return 0;
    }
    return 1;
}

// ------------------------------------------------------------ finishing steps

void AltRbsLrnTbli() {
    for (int p = 0; p < kPositions; ++p) {
        if (!alternating(p)) continue;
        std::int32_t j = 0;
        for (int c = 0; c < 128; ++c) {
            const std::int32_t* table = c < 80 ? uI2LinTbl.data() : uSTbl.data();
            while (j < 127 && table[j] < lrnTbl[p][c]) ++j;
            lrnTbli[p][c] = j;
        }
    }
}

void AltRbsSlicerTbl() {
    if (ll_para[LL_ALT_FLAG] == -1) return;
    std::int32_t ref = std::clamp(ll_para[LL_ALT_REF], 0, kPositions - 1);
    for (int p = 0; p < kPositions; ++p) {
        if (!alternating(p)) continue;
        std::int32_t* t = slicer(p);
        std::int32_t m = t[0] + 1;
        std::int32_t levels[kTableWords];
        std::int32_t n = 0;
        for (int c = 0; c < 128 && n + 2 <= kTableWords - 2; ++c) {
            if (!mask_has(masks1(p), c)) continue;
            std::int32_t lo = c;
            while (lo > 0 && lrnTbli[p][lo - 1] == lrnTbli[p][c]) --lo;
            std::int32_t hi = c;
            while (hi < 127 && lrnTbli[p][hi + 1] == lrnTbli[p][c]) ++hi;
            levels[n++] = lrnTbl[ref][lo];
            levels[n++] = lrnTbl[ref][hi];
        }
        t[0] = 2 * (m - 1) + 1;
        t[1] = t[1] + 1;
        std::copy(levels, levels + n, t + 2);
    }
}

void HeaderInit() {
    const bool training = cpcpt_value[CP_TRAINING] == 1;
    const std::int32_t sr = cpcpt_value[CP_SR];
    bool differ = false;
    for (int i = 0; i < 48; ++i) differ |= cpcpt_value[CP_MASKS_1 + i] != cpcpt_value[CP_MASKS_2 + i];
    std::int32_t* h = &cpcpt_value[CP_HEADER];
    h[0] = training ? (sr == 0 ? 40 : 36) : 4 * cpcpt_value[CP_DRN] + 2;
    if (sr >= 1 && sr <= 3) h[0] += sr * 0x2000;
    h[1] = 0x1FFE;
    h[2] = cpcpt_value[CP_GAIN_INV];
    h[3] = 0x40;
    h[4] = 0;
    h[5] = 0x3210;
    h[6] = differ ? 340 : 84;
    cpcpt_value[CP_CONS] = differ ? 103 : 55;
}

bool failed() { return fail != 0; }

void load_common(std::uint16_t slicer_5, std::uint16_t slicer_0, std::uint16_t spacing) {
    dp_write_dsp_ram(dsp_ram::v90::DRN, static_cast<std::uint16_t>(cpcpt_value[CP_DRN]));
    dp_download_array(dsp_ram::v90::HEADER, &cpcpt_value[CP_HEADER], 7);
    dp_download_array(dsp_ram::v90::MASKS_1, &cpcpt_value[CP_MASKS_1], 48);
    dp_download_array(dsp_ram::v90::MASKS_2, &cpcpt_value[CP_MASKS_2], 48);
    // A table is M - 1, the bit count, the levels and a closing word; an
    // alternate robbed-bit table holds two levels a point and fills its
    // slot without the closing word, which would fall on the next table's
    // first word.
    for (int p = 0; p < kPositions; ++p) {
        auto at = static_cast<std::uint16_t>(p == 5 ? slicer_5 : slicer_0 + spacing * p);
        dp_download_array(at, slicer(p), std::min<int>(slicer(p)[0] + 4, std::min<int>(spacing, kTableWords)));
    }
}

void read_learning_tables() {
    for (auto& row : lrnTbl) std::fill(std::begin(row), std::end(row), 0);
    for (int row = 0; row < kPositions; ++row)
        for (int c = 1; c <= kTopCode; ++c)
            lrnTbl[row][c] = static_cast<std::int16_t>(
                dp_read_dsp_ram(static_cast<std::uint16_t>(dsp_ram::v90::LEARNED + 120 * row + c)));
    ll_para[LL_CODES] = kTopCode;
}

void prepare_indexes() {
    GetLrnTblIndex();
    if (failed()) return;
    AltRbsLrnTbli();
    if (failed()) return;
    AltRbsInit();
}

std::int32_t noise_distance() {
    return static_cast<std::int32_t>(std::int64_t{cpcpt_value[CP_NOISE]} * ll_para[LL_MSE] / 1000);
}

}  // namespace

// ------------------------------------------------------------------ steps

std::int32_t UpLevel(std::int32_t value, const std::int32_t* table, std::int32_t n) {
    return static_cast<std::int32_t>(std::lower_bound(table, table + n, value) - table);
}

std::int32_t DetAMuMix6dB() {
    static constexpr std::int64_t kRef[2][6] = {{11188, 12547, 13906, 15265, 16624, 17983},
                                                {20666, 23252, 25838, 28424, 31010, 33595}};
    static constexpr int kFirst[2] = {80, 96};
    std::int32_t count = 0;
    for (int pattern = 0; pattern < 2; ++pattern) {
        count = 0;
        for (int p = 0; p < kPositions; ++p) {
            if (lrnTbl[p][78] <= 0) {
                fail = 1;
                return 0;
            }
            std::int64_t scale = std::int64_t{Q14} * 10000 / lrnTbl[p][78];
            for (int i = 0; i < 6; ++i) {
                std::int64_t v = lrnTbl[p][kFirst[pattern] + 2 * i] * scale / Q14;
                if (pattern == 0 ? v > kRef[0][i] - 170 : v < kRef[1][i] + 330) ++count;
            }
        }
        if (pattern == 0 && count > 24) break;
    }
    return count > 24 ? 6 : 0;
}

void GetGain() {
    for (int i = 0; i < kPositions; ++i)
        ll_para[LL_TYPE + (i + 5) % 6] =
            static_cast<std::int16_t>(dp_read_dsp_ram(static_cast<std::uint16_t>(dsp_ram::PCM_RBS + i)));
    if (number_of_alternating() >= 4) {
        fail = 1;
        return;
    }
    std::int32_t count = a_law_count();
    if (count < 0) {
        fail = 1;
        return;
    }
    bool strict = mu_law_country(MuLawCountries::V90Design, S[137]) && cpcpt_value[CP_NETWORK] == 0;
    ll_para[LL_LAW] = count >= (strict ? 28 : 20) ? 1 : 0;
    if (ll_para[LL_LAW] == 1) {
        a_law_analysis();
        return;
    }

    std::int64_t gain = 0;
    std::int64_t deviation = 0;
    if (!mu_law_gain(gain, deviation)) {
        fail = 1;
        return;
    }
    std::int64_t q14_gain = gain >> 10;
    for (int row = 0; row < kPositions; ++row)
        for (int c = row == 0 ? 1 : 0; c < 128; ++c)
            lrnTbl[row][c] = static_cast<std::int32_t>((q14_gain * lrnTbl[row][c]) >> 14);

    std::int32_t cls[kPositions];
    signature_classes(cls);
    half_step_classes(cls);
    mu_law_spread(cls);

    if (gain < 8192) {
        fail = 1;
        return;
    }
    cpcpt_value[CP_GAIN_INV] = static_cast<std::int32_t>(Q24 / (gain >> 13));
    for (int p = 0; p < kPositions; ++p) ll_para[LL_CLASS + p] = cls[p];
    set_weights();
    ll_para[LL_DEVIATION] = static_cast<std::int32_t>(deviation >> 10);
    ll_para[LL_GAIN] = static_cast<std::int32_t>(q14_gain);
    ll_para[LL_GAIN_FLAG] = q14_gain != 0 ? 9 : -1;
    smooth_spread();
}

void GetLrnTblIndex() {
    const std::int32_t* table = ll_para[LL_LAW] == 1 ? aSTbl.data() : uSTbl.data();
    for (int p = 0; p < kPositions; ++p) {
        std::int32_t j = 0;
        for (int c = 0; c < 128; ++c) {
            while (j < 127 && table[j] < lrnTbl[p][c]) ++j;
            lrnTbli[p][c] = j;
        }
    }
}

void AltRbsInit() {
    std::int32_t ref = 0;
    for (int p = 0; p < kPositions; ++p)
        if (ll_para[LL_CLASS + p] == 0) ref = p;
    ll_para[LL_ALT_REF] = ref;
    std::int32_t left = -1;
    for (int p = 0; p < kPositions; ++p) {
        if (!alternating(p)) continue;
        int equal = 0;
        for (int c = 80; c <= 99; ++c) equal += lrnTbl[p][c] == lrnTbl[ref][c] ? 1 : 0;
        if (equal >= 17) {
            ll_para[LL_TYPE + p] = 0;
            ll_para[LL_CLASS + p] = 0;
        } else if (left < 0) {
            left = p;
        }
    }
    if (left < 0) {
        ll_para[LL_ALT_FLAG] = -1;
        return;
    }
    int nearer_previous = 0;
    for (int c = 78; c <= 86; c += 2) {
        std::int32_t next = lrnTbl[left][c + 1] - lrnTbl[left][c];
        std::int32_t previous = lrnTbl[left][c] - lrnTbl[left][c - 1];
        if (previous < next) ++nearer_previous;
    }
    ll_para[LL_ALT_FLAG] = nearer_previous > 2 ? 1 : 0;
}

std::int32_t MaxLevel() {
    for (int i = kTopCode; i >= 2; --i)
        if (spread()[i] < 100) return i + 1;
    return kTopCode + 1;
}

std::uint8_t VpcmDesFrmConsTbl(std::int32_t noise_distance_value) {
    ll_para[LL_MAX_LEVEL] = MaxLevel();
    if (cpcpt_value[CP_TRAINING] == 1) {
        if (!training_design()) {
            fail = 1;
            return 0;
        }
        return 1;
    }
    return data_design(noise_distance_value);
}

void GetMdist() {
    std::int64_t dmin = 0xFFFF;
    std::int64_t sum = 0;
    std::int64_t points = 0;
    for (int p = 0; p < kPositions; ++p) {
        if (alternating(p)) continue;
        const std::int32_t* t = slicer(p);
        std::int32_t m = cpcpt_value[CP_M + p];
        for (int j = 0; j < m && j + 2 < kTableWords; ++j) {
            std::int64_t l = t[j + 2];
            dmin = std::min(dmin, j == 0 ? 2 * l : l - t[j + 1]);
            sum += l * l;
            ++points;
        }
    }
    if (points == 0) {
        fail = 1;
        return;
    }
    cpcpt_value[CP_MIN_DIST] = static_cast<std::int32_t>(dmin);
    std::int64_t mean = sum / points;
    cpcpt_value[CP_POWER_LO] = static_cast<std::int32_t>(mean & 0xFFFFFFFF);
    cpcpt_value[CP_POWER_HI] = static_cast<std::int32_t>(mean >> 32);
}

// ------------------------------------------------------------- the designs

void dp_download_cpt() {
    read_learning_tables();
    cpcpt_value[CP_TRAINING] = 1;
    cpcpt_value[CP_NETWORK] = dp_read_dsp_ram(dsp_ram::v90::LAW);
    cpcpt_value[CP_MAX_RATE] = VpcmMaxRate;
    cpcpt_value[CP_POWER] = std::max<std::int32_t>(dp_read_dsp_ram(dsp_ram::v90::POWER_INDEX), 20);
    cpcpt_value[CP_SEARCH_LEARNED] = dp_read_dsp_ram(dsp_ram::v90::SEARCH_LEARNED);
    cpcpt_value[CP_NOISE] = S[131] == 1 ? dp_read_dsp_ram(dsp_ram::PCM_NOISE) : 0;

    GetGain();
    if (failed()) return;
    bool clean = true;
    for (int p = 0; p < kPositions; ++p) clean &= ll_para[LL_CLASS + p] == 0;
    if (std::int64_t{ll_para[LL_GAIN]} * 1000 / Q14 > 900 && digloss_detect_ok != 0 && clean)
        cpcpt_value[CP_POWER] = std::max(cpcpt_value[CP_POWER] - 3, 20);

    prepare_indexes();
    if (failed()) return;
    VpcmDesFrmConsTbl(noise_distance());
    if (failed()) return;
    AltRbsSlicerTbl();
    HeaderInit();
    GetMdist();
    if (failed()) return;

    load_common(dsp_ram::v90::CPT_SLICER_5, dsp_ram::v90::CPT_SLICER_0, 10);
    dp_write_dsp_ram(dsp_ram::v90::CONSTELLATION, static_cast<std::uint16_t>(cpcpt_value[CP_CONS]));
    dp_write_dsp_ram(dsp_ram::v90::CONSTELLATION_2, 19);
    dp_download_array(dsp_ram::v90::M, &cpcpt_value[CP_M], kPositions);
    dp_write_dsp_ram(dsp_ram::v90::GAIN_FLAG, static_cast<std::uint16_t>(ll_para[LL_GAIN_FLAG]));
    for (int i = 0; i < kPositions; ++i)
        dp_write_dsp_ram(static_cast<std::uint16_t>(dsp_ram::PCM_RBS + i),
                         static_cast<std::uint16_t>(ll_para[LL_CLASS + (i + 5) % 6]));
    dp_write_dsp_ram(dsp_ram::v90::GAIN, static_cast<std::uint16_t>(ll_para[LL_GAIN]));
}

std::uint8_t dp_download_cp() {
    cpcpt_value[CP_TRAINING] = 0;
    cpcpt_value[CP_MAX_RATE] = VpcmMaxRate;
    bool renegotiating = dp_vpcm_state == VpcmState::RENEGOTIATE;
    cpcpt_value[CP_NOISE] = S[131] == 1 && !renegotiating ? dp_read_dsp_ram(dsp_ram::PCM_NOISE) : 0;
    if (S[131] == 1) {
        if (cpcpt_value[CP_NOISE] > 256) ll_para[LL_MSE] = 480;
        if (cpcpt_value[CP_NOISE] > 512) cpcpt_value[CP_POWER] += 4;
    }
    std::int32_t c = noise_distance();

    prepare_indexes();
    if (failed()) return 0;
    std::uint8_t result = VpcmDesFrmConsTbl(c);
    if (result == 0 || failed()) return 0;
    AltRbsSlicerTbl();
    HeaderInit();
    GetMdist();
    if (failed()) return 0;

    load_common(dsp_ram::v90::LEARNED, dsp_ram::v90::CP_SLICER_0, 100);
    VpcmRate = static_cast<std::uint16_t>(cpcpt_value[CP_DRN]);
    dp_download_array(dsp_ram::v90::M, &cpcpt_value[CP_M], kPositions);
    for (int p = 0; p < kPositions; ++p) Vpcm_M_Level[p] = static_cast<std::uint16_t>(cpcpt_value[CP_M + p]);
    VpcmMinDist = static_cast<std::uint16_t>(std::clamp(4 * cpcpt_value[CP_MIN_DIST], 0, 0xFFFF));
    dp_write_dsp_ram(dsp_ram::v90::GAIN, static_cast<std::uint16_t>(ll_para[LL_GAIN]));
    return result;
}

// Every global of this file back to its value at program start.
void constellation_reset_globals() {
    reset_value(lrnTbl);
    reset_value(lrnTbli);
    reset_value(ll_para);
    reset_value(cpcpt_value);
    reset_value(digloss_detect_ok);
}

}  // namespace modem
