// &V: the active options, the main S-registers and the stored telephone
// numbers, each line built in an extended-command message buffer and sent as
// it is.
#include "controller/core/at_commands.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_task.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/maintenance.h"
#include "controller/core/regs.h"

namespace modem {

namespace {

// Every digit the lookups below return is below 10, so 99 cannot be taken for a setting. It is
// printed like any other value, as in "X99".
constexpr u8 kNotReproducible = 99;
// The country name: S221 onwards, terminated, never past S245.
constexpr int kCountryName = 221;
// Exclusive bound: the name has at most 25 characters, because S246 is an option byte with a
// factory default of its own.
constexpr int kCountryNameEnd = 246;

constexpr bool within(u8 value, u8 low, u8 high) { return value >= low && value <= high; }

// Stops at the first zero byte or at the bound, so an empty name adds nothing and a name filling
// all 25 bytes needs no terminator.
void put_country_name(at_msg_buf* msg) {
    for (int i = kCountryName; i < kCountryNameEnd && S[i] != 0; ++i) at_PutMsgChar(msg, static_cast<char>(S[i]));
}

}  // namespace

void putParm(at_msg_buf* msg, char letter, u16 value) {
    at_PutMsgChar(msg, letter);
    at_PutMsgDec(msg, value);
    at_PutMsgChar(msg, ' ');
}

void putLeadParm(at_msg_buf* msg, char lead, char letter, u16 value) {
    at_PutMsgChar(msg, lead);
    putParm(msg, letter, value);
}

// The value is split into three digits by hand to keep its leading zeros, and a register below 10
// gets one zero in front: register 3 holding 13 gives "S03:013 ".
void putRegVal(at_msg_buf* msg, u8 reg, u8 value) {
    at_PutMsgChar(msg, 'S');
    if (reg < 10) at_PutMsgChar(msg, '0');
    at_PutMsgDec(msg, reg);
    at_PutMsgChar(msg, ':');
    at_PutMsgChar(msg, static_cast<char>('0' + value / 100));
    at_PutMsgChar(msg, static_cast<char>('0' + value / 10 % 10));
    at_PutMsgChar(msg, static_cast<char>('0' + value % 10));
    at_PutMsgChar(msg, ' ');
}

// Packs "is not zero" of S44, S45 and S46 into bits 0, 1 and 2. The factory values 1, 1, 1 give 7,
// hence X4. Patterns 2, 4 and 6, where S44 is zero but another byte is set, match no X command.
u8 x_value() {
    u8 bits = static_cast<u8>((S[44] != 0) | (S[45] != 0) << 1 | (S[46] != 0) << 2);
    switch (bits) {
        case 0: return 0;
        case 1: return 1;
        case 3: return 2;
        case 5: return 3;
        case 7: return 4;
        default: return kNotReproducible;
    }
}

// The digit is not the stored byte: the factory value 2 in S88 is shown as &K3.
u8 and_k_value() {
    switch (S[88]) {
        case 0: return 0;
        case 1: return 4;
        case 2: return 3;
        default: return kNotReproducible;
    }
}

// S138 decides the pair, since its two ranges do not meet while those of S139 share 64 and 65; bit
// 6 of S14 then picks within the pair. With 33 and 66 the result is 1, or 3 when the bit is set.
// S138 at 37 or 38 fits neither pair.
u8 and_p_value() {
    bool pulse_bit = (S[14] & 0x40) != 0;
    if (within(S[138], 32, 36) && within(S[139], 64, 68)) return pulse_bit ? 3 : 1;
    if (within(S[138], 39, 41) && within(S[139], 60, 65)) return pulse_bit ? 2 : 0;
    return kNotReproducible;
}

// Several values of S56 share a digit, so &Q alone does not tell which one is stored; sl_n_value
// reads the same byte and keeps them apart. The factory value 6 shows as &Q5 and \N3.
u8 and_q_value() {
    switch (S[56]) {
        case 0: return 6;
        case 2:
        case 4: return 8;
        case 3:
        case 5:
        case 6:
        case 7: return 5;
        default: return kNotReproducible;
    }
}

u8 sl_n_value() {
    switch (S[56]) {
        case 0: return 0;
        case 2: return 5;
        case 3: return 4;
        case 4: return 7;
        case 5: return 6;
        case 6: return 3;
        case 7: return 2;
        default: return kNotReproducible;
    }
}

// One local buffer serves all three messages, so each starts with at_ClearMessage to keep the
// previous line out of the next.
void viewParameters() {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgCRLF(&msg);
    at_PutMsgStr(&msg, "ACTIVE PROFILE:           ");
    put_country_name(&msg);
    at_SendMessage(&msg);

    at_ClearMessage(&msg);
    at_PutMsgCRLF(&msg);
    putParm(&msg, 'B', S[58]);
    // B appears twice because two bytes hold its settings: S58 is printed as it stands, S59 only
    // as 2 or 3. The factory values 1 and 0 give "B1 B2 ".
    putParm(&msg, 'B', S[59] != 0 ? 3 : 2);
    putParm(&msg, 'E', S[87]);
    putParm(&msg, 'M', S[55]);
    putParm(&msg, 'N', S[43]);
    at_PutMsgStr(&msg, S[47] != 0 ? "T " : "P ");
    putParm(&msg, 'Q', S[49]);
    putParm(&msg, 'V', S[50]);
    putParm(&msg, 'X', x_value());
    putLeadParm(&msg, '&', 'C', S[51]);
    putLeadParm(&msg, '&', 'D', S[52]);
    putLeadParm(&msg, '&', 'G', S[53]);
    putLeadParm(&msg, '&', 'K', and_k_value());
    putLeadParm(&msg, '&', 'P', and_p_value());
    putLeadParm(&msg, '&', 'Q', and_q_value());
    putLeadParm(&msg, '&', 'S', S[81]);
    at_PutMsgCRLF(&msg);
    at_SendMessage(&msg);

    at_ClearMessage(&msg);
    putLeadParm(&msg, '%', 'U', S[209]);
    putLeadParm(&msg, '\\', 'J', S[111]);
    putLeadParm(&msg, '\\', 'K', S[123]);
    putLeadParm(&msg, '\\', 'N', sl_n_value());
    putLeadParm(&msg, '-', 'C', S[35]);
    at_PutMsgCRLF(&msg);
    at_SendMessage(&msg);
}

// Each list entry is both the number printed and the index into S. All are below 100, which keeps
// the fields equally wide.
void viewRegisters() {
    static constexpr u8 kFirstLine[] = {0, 3, 4, 5, 6, 7, 8, 10, 11};
    static constexpr u8 kSecondLine[] = {30, 36, 37, 48, 89};
    at_msg_buf msg;
    at_ClearMessage(&msg);
    for (u8 reg : kFirstLine) putRegVal(&msg, reg, S[reg]);
    at_PutMsgCRLF(&msg);
    at_SendMessage(&msg);

    at_ClearMessage(&msg);
    for (u8 reg : kSecondLine) putRegVal(&msg, reg, S[reg]);
    at_PutMsgCRLF(&msg);
    at_SendMessage(&msg);
}

void viewNumbers() {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgCRLF(&msg);
    at_PutMsgStr(&msg, "TELEPHONE NUMBERS:");
    at_PutMsgCRLF(&msg);
    at_SendMessage(&msg);

    // A line goes out for every slot, whatever it holds. The slot number is written as one
    // character, which is a digit only while n stays below 10.
    for (u16 n = 0; n < EE_NUMBER_COUNT; ++n) {
        char number[EE_NUMBER_LENGTH + 1];
        load_number(n, number);
        at_ClearMessage(&msg);
        at_PutMsgStr(&msg, "&Z");
        at_PutMsgChar(&msg, static_cast<char>('0' + n));
        at_PutMsgChar(&msg, '=');
        at_PutMsgStr(&msg, number);
        at_PutMsgChar(&msg, ' ');
        at_PutMsgCRLF(&msg);
        at_SendMessage(&msg);
    }
}

void at_and_v() {
    viewParameters();
    viewRegisters();
    viewNumbers();
    atparse_cmd();
}

}  // namespace modem
