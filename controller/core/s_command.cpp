/*
 * Parses one S command of an AT line and carries it out on the register array S. at_s reads the
 * register number, then either hands the value to at_Srange or sends the text made by
 * read_register; a bare number is accepted and does nothing. at_Srange returns no status, so a
 * value it refuses leaves the register as it was while the command line goes on without an error.
 * Some writes reach further: S41, S48 and S91 have rule functions that also set other registers.
 */
#include "controller/core/s_command.h"

#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"
#include "controller/core/country.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/at_extended.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"

namespace modem {

namespace {

constexpr u16 kLastRegister = 110;
constexpr u8 kJapan = 16;
constexpr u8 kIndia = 30;
// The profile copy of S91 in the EEPROM image.
constexpr u16 kEeProfileS91 = EE_PROFILE + 91;

u16 at_most(u16 v, u16 hi) { return v > hi ? hi : v; }

u16 clamp(u16 v, u16 lo, u16 hi) { return v < lo ? lo : at_most(v, hi); }

u16 three_digits(u8 value, char* out) {
    out[0] = static_cast<char>('0' + value / 100);
    out[1] = static_cast<char>('0' + value / 10 % 10);
    out[2] = static_cast<char>('0' + value % 10);
    out[3] = '\0';
    return 3;
}

// The reply to "Sn?".
u16 read_register(u16 n, char* out) {
    // A register with no readable value, such as S44 or S60, answers 000 instead of an error. S95
    // is 16 bits wide, so it cannot go through three_digits, which takes a u8.
    if (n == 21 || n == 24) return GetReadOnlySReg(n, out);
    if (n == 95) return at_itoa(s_get16(95), out, 10);
    if (n <= 43 || n == 48 || n == 56 || n >= 89) return three_digits(S[n], out);
    return three_digits(0, out);
}

// S41 also chooses the modulation (S37) and Bell or ITU (S58).
void s41_shortcut(u16 v) {
    // Values 1-6 map to 12 - v, so 1 gives S37 = 11 and 6 gives 6. 8 and 11 act only while S172 is
    // non-zero; at_Srange stores S41 itself in either case.
    const bool bell = S[172] != 0;
    switch (v) {
        case 0: S[37] = 0; break;
        case 1: case 2: case 3: case 4: case 5: case 6: S[37] = static_cast<u8>(12 - v); break;
        case 7: S[37] = 5; S[58] = 0; break;
        case 8: if (bell) { S[37] = 5; S[58] = 1; } break;
        case 9: S[37] = 9; break;
        case 10: S[37] = 3; S[58] = 0; break;
        case 11: if (bell) { S[37] = 3; S[58] = 1; } break;
        case 12: case 13: S[37] = 2; break;
        case 14: S[37] = 12; break;
        case 15: S[37] = 13; break;
        default: break;
    }
}

// S48 (7 or 128) with the error-control mode S56 that goes with the
// fall-back choice S36.
void s48_rule(u16 v) {
    const u8 fallback = S[36];
    if (v == 7) {
        static constexpr u8 kEc[8] = {3, 5, 3, 5, 7, 6, 7, 6};
        S[48] = 7;
        if (fallback <= 7) S[56] = kEc[fallback];
    } else if (v == 128) {
        static constexpr u8 kEc[8] = {0xFF, 0, 0xFF, 0, 2, 4, 2, 4};  // 0xFF: refused
        // Tested before both stores, so a refused 128 changes neither register: S36 = 0 has no
        // effect, while S36 = 5 gives S48 = 128 and S56 = 4.
        if (fallback <= 7 && kEc[fallback] == 0xFF) return;
        S[48] = 128;
        if (fallback <= 7) S[56] = kEc[fallback];
    }
}

// The Japanese board family keeps S91 in the stored profile as soon as it
// is set: the profile byte and its sum are patched in place.
void store_s91_in_profile() {
    u8 old_byte = read_eeprom(kEeProfileS91);
    // The sum is corrected by the difference, modulo 256: 0x20 with S91 going from 12 to 10
    // becomes 0x1E. The old byte must therefore be read before it is overwritten.
    u8 sum = static_cast<u8>(read_eeprom(EE_PROFILE_SUM) - old_byte + S[91]);
    write_eeprom(kEeProfileS91, S[91]);
    write_eeprom(EE_PROFILE_SUM, sum);
    UpdateEEPROM();
}

// S91, the transmit level, only in Japan and India.
void s91_rule(u16 v) {
    const u8 country = S[137];
    if (country == kJapan) {
        u16 lo = s_get16(129) == 0x13E0 ? 10 : 9;
        S[91] = static_cast<u8>(clamp(v, lo, 15));
    } else if (country == kIndia) {
        S[91] = static_cast<u8>(at_most(v, 15));
    }
    // In other countries S91 keeps its value but is still copied to S184.
    S[184] = S[91];
    if (country == kIndia) ll_init_tx_india();
    if (country == kJapan && (S[117] >> 4) == 7) store_s91_in_profile();
}

}  // namespace

void at_s() {
    u16 n = 0;
    bool too_long = false;
    at_read_number(10, &n, &too_long);
    if (too_long || n > kLastRegister) {
        at_cmd_err_ret();
        return;
    }
    if (*at_cmd_ptr == '=') {
        ++at_cmd_ptr;
        u16 v = 0;
        if (at_read_number(10, &v, &too_long) == 0 || too_long) {
            at_cmd_err_ret();
            return;
        }
        at_Srange(n, v);
    } else if (*at_cmd_ptr == '?') {
        ++at_cmd_ptr;
        char text[8];
        u16 length = read_register(n, text);
        at_output_msg(text, length);
    }
    atparse_cmd();
}

u16 GetReadOnlySReg(u16 n, char* digits) {
    u8 value;
    if (n == 21) {
        // S51 = 1 and S52 = 3 give 32 + 24 = 56, sent as "056".
        value = S[51] == 1 ? 32 : 0;
        if (S[52] >= 1 && S[52] <= 3) value = static_cast<u8>(value + 8 * S[52]);
    } else if (n == 24) {
        value = S[89];
    } else {
        digits[0] = '\0';
        return 0;
    }
    return three_digits(value, digits);
}

void at_Srange(u16 n, u16 v) {
    u16 value;
    switch (n) {
        // Zero bypasses the lower limit in S148, which would otherwise raise it.
        case 0: value = v == 0 ? 0 : clamp(v, S[148], S[149]); break;
        case 1:   // the ring count
        case 14:  // option bits
        case 22:
        case 90:
            return;
        case 2: value = v > 127 ? 128 : v; break;
        case 3:
        case 4: value = at_most(v, 127); break;
        case 5:
            if (v > 32 && v != 127) return;
            value = v;
            break;
        case 6: value = clamp(v, S[176], at_most(S[177], 65)); break;
        case 7: value = clamp(v, S[178], S[179]); break;
        case 8: value = clamp(v, S[180], at_most(S[181], 65)); break;
        case 10: value = clamp(v, S[182], S[183]); break;
        case 11: value = clamp(v, S[142], S[143]); break;
        case 24:
        case 89:
            value = v == 0 ? 0 : clamp(v, 5, 65);
            S[89] = static_cast<u8>(value);
            if (n == 24) S[24] = static_cast<u8>(value);
            return;
        case 28: value = at_most(v, 1); break;
        case 33: value = at_most(v, 5); break;
        case 35:
            if (S[168] != 1) return;
            value = at_most(v, 1);
            break;
        case 36: value = at_most(v, 7); break;
        case 37:
            value = at_most(v, 19);
            if (value == 1 || value == 4) return;
            break;
        case 40: value = at_most(v, 4); break;
        case 41:
            value = at_most(v, 255);
            s41_shortcut(value);
            break;
        case 42:
        case 43: value = at_most(v, 1); break;
        case 48: s48_rule(v); return;
        case 91: s91_rule(v); return;
        case 95: s_set16(95, at_most(v, 2047)); return;
        default: value = at_most(v, 255); break;
    }
    // Registers 44-88 that reach this point are dropped without being stored.
    if (n <= 43 || (n >= 91 && n <= kLastRegister)) S[n] = static_cast<u8>(value);
}

}  // namespace modem
