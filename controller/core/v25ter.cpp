// The V.25ter controls (+DR, +ILRR, +MR, +ER, +DS, +ES, +ESR, +ETBM, +EB,
// +IFC, +IPR, +ICF, +MS, +MA), -V90, and the reports sent before CONNECT.
#include "controller/core/at_commands.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_subcommand.h"
#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"

namespace modem {

namespace {

// The index is the report number 0-3, which is also the bit number in S134 and the kind in
// at_v25t_report_kind, so the order here must match both.
const char* const HEAD_String[4] = {"+DR:", "+ILRR:", "+MR:", "+ER:"};
const char* const RANGE_String[4] = {"(0,1)", "(0,1)", "(0,1)", "(0,1)"};

// Computer rates of the DTE rate codes 1-13 (S16).
constexpr std::uint32_t kDteRates[13] = {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600,
                                         115200, 230400};

// Indexed directly by S131, so at_v90 has to keep the register within 0-23 before it looks up a
// text.
const char* const at_v90_str[24] = {
    "0 (Disabled)", "001 (Auto Rate)", "002 (28000)", "003 (29333)", "004 (30666)", "005 (32000)",
    "006 (33333)",  "007 (34666)",     "008 (36000)", "009 (37333)", "010 (38666)", "011 (40000)",
    "012 (41333)",  "013 (42666)",     "014 (44000)", "015 (45333)", "016 (46666)", "017 (48000)",
    "018 (49333)",  "019 (50666)",     "020 (52000)", "021 (53333)", "022 (54666)", "023 (56000)",
};

// An information text for the computer; the pending result becomes OK.
void answer(at_msg_buf* msg) {
    at_OutputMessage(msg);
    at_result_code = RESULT_OK;
}

void answer(const char* head, const char* text = nullptr) {
    at_msg_buf msg;
    at_InitMessage(&msg, 0, head, nullptr);
    at_PutMsgStr(&msg, text);
    answer(&msg);
}

// The command is done: a ';' behind it is skipped and the line goes on.
void next_command() {
    // atparse_cmd takes up the line at at_cmd_ptr, so a handler must have moved past its own
    // parameters before it comes here. A handler that fails returns through at_cmd_err_ret
    // instead.
    if (*at_cmd_ptr == ';') ++at_cmd_ptr;
    atparse_cmd();
}


// Moves past text when the line holds it as a whole parameter list (no
// further digit or comma behind it).
bool take(const char* text) {
    // The match runs on a copy, so a failed attempt leaves at_cmd_ptr in place and callers can try
    // one text after another. On "0,0" the text "0" fails because a comma follows, and a later
    // take("0,0") still sees the whole list.
    const char* p = at_cmd_ptr;
    if (!at_skip(p, text) || at_isdegit(*p) || *p == ',') return false;
    // Advanced by a distance because p points to const characters and cannot be assigned to
    // at_cmd_ptr.
    at_cmd_ptr += p - at_cmd_ptr;
    return true;
}

// Text of a DTE rate code; nothing for a code outside 1-13.
void add_dte_rate(at_msg_buf* msg, std::uint8_t code) {
    if (code >= 1 && code <= 13) at_PutMsgDecLong(msg, kDteRates[code - 1]);
}

void end_report_line(at_msg_buf* msg) {
    at_SendMessage(msg);
    at_putsCrLf();
}

std::uint16_t dsp_ram_word(std::uint16_t address) {
    std::uint16_t block[2] = {address, 0};  // address, then the word read
    // The mail carries the address of a block on this stack, and block[1] is read as soon as
    // x_send_mail returns, so the reply has to be written within that call.
    x_send_mail(DP_MSG_RAM_READ, TASK_DP, reinterpret_cast<std::uintptr_t>(block), 0);
    return block[1];
}

// Modulation of a V.32-family connection by the DSP's modulation word.
const char* v32_family_modulation() {
    switch (dsp_ram_word(59)) {
        case 2:
        case 8:
        case 130:
        // V.32 and V.32bis share these DSP words; only the line rate code, 9 or 10, tells them
        // apart.
        case 135: return x_line_rate == 9 || x_line_rate == 10 ? "V32B" : "V32";
        case 17:
        case 137: return "V22";
        case 19:
        case 136: return "V22B";
        // An unlisted word falls back on the modulation chosen in S37, and gives an empty text if
        // that is neither 2 nor 3.
        default: return S[37] == 2 ? "V23" : S[37] == 3 ? "V21" : "";
    }
}

// One V.25ter report line (two for the modulation report).
void at_v25t_report_kind(int kind) {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    switch (kind) {
        case 0:
            at_PutMsgStr(&msg, "+DR:");
            at_PutMsgStr(&msg, x_modem_ec == 2 ? "V42B" : "NONE");
            break;
        case 1:
            at_PutMsgStr(&msg, "+ILRR:");
            add_dte_rate(&msg, S[16]);
            break;
        case 2: {
            const char* modulation = nullptr;
            // A connection value not listed leaves modulation null; the +MCR line is then left out
            // and only +MRR is sent.
            switch (x_status.connection) {
                case 1: modulation = v32_family_modulation(); break;
                case 2: modulation = "V34"; break;
                case 3: modulation = "56K"; break;
                case 5: modulation = "V90C"; break;
                default: break;
            }
            if (modulation != nullptr) {
                at_PutMsgStr(&msg, "+MCR:");
                at_PutMsgStr(&msg, modulation);
                end_report_line(&msg);
                // The same buffer serves both lines, so it is emptied here or the +MRR line would
                // start with the +MCR text.
                at_ClearMessage(&msg);
            }
            at_PutMsgStr(&msg, "+MRR:");
            at_PutMsgStr(&msg, sRate_text(x_line_rate_tx));
            // The transmit rate comes first, and the receive rate is added only when it differs.
            if (x_line_rate_tx != x_line_rate) {
                at_PutMsgChar(&msg, ',');
                at_PutMsgStr(&msg, sRate_text(x_line_rate));
            }
            break;
        }
        default:
            at_PutMsgStr(&msg, "+ER:");
            // Both 1 and 2 count as LAPM here, while the +DR line names V42B for 2 alone, so a
            // value of 1 reports +DR:NONE with +ER:LAPM.
            at_PutMsgStr(&msg, x_modem_ec == 1 || x_modem_ec == 2 ? "LAPM" : x_modem_ec >= 3 && x_modem_ec <= 6 ? "ALT" : "NONE");
            break;
    }
    end_report_line(&msg);
}

}  // namespace

// Sends the reports whose bits are set in S134, lowest bit first: S134 = 5 sends +DR and the
// modulation report. The two line ends go out even when no bit is set.
void at_v25t_report() {
    at_putsCrLf();
    at_putsCrLf();
    for (int kind = 0; kind < 4; ++kind) {
        if (S[134] & (1u << kind)) at_v25t_report_kind(kind);
    }
}

// ------------------------------------------------------------ switches

void at_report_sw(std::uint8_t report) {
    // Each switch owns one bit of S134, so report 2 uses the mask 4 and setting it leaves the
    // other three reports alone.
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << report);
    switch (at_get_cmd_op()) {
        case AT_OP_READ: answer(HEAD_String[report], S[134] & bit ? "1" : "0"); break;
        case AT_OP_TEST: answer(HEAD_String[report], RANGE_String[report]); break;
        case AT_OP_SET:
            if (*at_cmd_ptr == '0') S[134] = static_cast<std::uint8_t>(S[134] & ~bit);
            else if (*at_cmd_ptr == '1') S[134] = static_cast<std::uint8_t>(S[134] | bit);
            else return at_cmd_err_ret();
            ++at_cmd_ptr;
            break;
        default: break;
    }
    next_command();
}

void at_comp_sw() {
    switch (at_get_cmd_op()) {
        case AT_OP_READ: answer("+DS:", S[57] & 0x02 ? "3,0" : "0"); break;
        case AT_OP_TEST: answer("+DS:(3,0),(0)"); break;
        case AT_OP_SET:
            // Setting stores the whole register as 2 or 0, although reading looks only at bit 1.
            // Both spellings of "off" need their own attempt, as take refuses a text that is only
            // the start of a longer list.
            if (take("3,0")) S[57] = 2;
            else if (take("0") || take("0,0")) S[57] = 0;
            else return at_cmd_err_ret();
            break;
        default: break;
    }
    next_command();
}

// ------------------------------------------------------------ error control

namespace {

// The +ES triple of each error-control mode S56 0-7.
const char* const kEsTriples[8] = {"1,0,1", "0,1,0", "4,4,6", "3,3,5", "4,0,6", "2,0,2", "3,0,2", "3,2,4"};

}  // namespace

void at_error_control_sw() {
    // Saved before at_get_cmd_op parses the operator, because at_sync_mode has to start again from
    // this letter when none of the forms below fits.
    char* command_s = at_cmd_ptr - 1;  // the S of +ES
    switch (at_get_cmd_op()) {
        case AT_OP_TEST: answer("+ES:(0,1,2,3,4,6),(0-4),(0,1,2,4,5,6,8)"); return next_command();
        case AT_OP_READ:
            // A mode above 7 has no triple and would index past the table, so reading it is left
            // to at_sync_mode.
            if (S[56] <= 7) {
                answer("+ES:", kEsTriples[S[56]]);
                return next_command();
            }
            break;
        case AT_OP_SET:
            // The position in kEsTriples is the value stored in S56, so "4,0,6" stores 4.
            // Reordering the table would change both what is set and what is read.
            for (std::uint8_t mode = 0; mode < 8; ++mode) {
                if (take(kEsTriples[mode])) {
                    S[56] = mode;
                    return next_command();
                }
            }
            // A second spelling of mode 3; it reads back as "3,3,5".
            if (take("2,3,5")) {
                S[56] = 3;
                return next_command();
            }
            // An unmatched triple is not an error yet: it goes on to at_sync_mode with the line
            // pointer put back.
            break;
        default: break;
    }
    // Synchronous access and its forms.
    at_cmd_ptr = command_s;
    at_sync_mode();
}

void at_srej() {
    switch (at_get_cmd_op()) {
        case AT_OP_READ: answer("+ESR:0"); break;
        case AT_OP_TEST: answer("+ESR:(0)"); break;
        case AT_OP_SET:
            if (!take("0")) return at_cmd_err_ret();
            break;
        default: break;
    }
    next_command();
}

void at_data_remain() {
    switch (at_get_cmd_op()) {
        case AT_OP_READ: answer("+ETBM:0,0,0"); break;
        case AT_OP_TEST: answer("+ETBM:(0),(0),(0)"); break;
        case AT_OP_SET:
            // Up to three parameters, each empty or 0.
            for (int i = 0; i < 3; ++i) {
                // Nothing is stored, since zero is the only value offered. The loop accepts
                // "0,0,0", ",," and an empty list alike, and stops at the first parameter that no
                // comma follows.
                if (*at_cmd_ptr == '0') ++at_cmd_ptr;
                if (i == 2 || *at_cmd_ptr != ',') break;
                ++at_cmd_ptr;
            }
            break;
        default: break;
    }
    next_command();
}

// ------------------------------------------------------------ break

void at_break_sel() {
    // S123 code of each +EB break type 0-3, and the type text of each code.
    static constexpr std::uint8_t kTypeCode[4] = {0, 5, 3, 1};
    // Codes 0, 2 and 4 all read as type 0, while setting type 0 stores code 0, so a 2 or 4 in S123
    // is not restored by writing back what was read.
    static const char* const kCodeType[6] = {"0,0,", "3,0,", "0,0,", "2,0,", "0,0,", "1,0,"};
    switch (at_get_cmd_op()) {
        case AT_OP_READ: {
            at_msg_buf msg;
            at_InitMessage(&msg, 0, "+EB:", nullptr);
            if (S[123] < 6) at_PutMsgStr(&msg, kCodeType[S[123]]);
            // S124 counts in tens, so 5 is shown as 50.
            at_PutMsgDec(&msg, static_cast<std::uint16_t>(S[124] * 10u));
            answer(&msg);
            break;
        }
        case AT_OP_TEST: answer("+EB:(0,1,2,3),(0),(10,20,30,40,50,60,70,80,90)"); break;
        case AT_OP_SET: {
            std::uint8_t code = S[123];  // an empty break type keeps it
            const char t = *at_cmd_ptr;
            if (t >= '0' && t <= '3') {
                code = kTypeCode[t - '0'];
                ++at_cmd_ptr;
            }
            // Both commas are required even when the parameters between them are empty, so a type
            // on its own is refused.
            if (*at_cmd_ptr != ',') return at_cmd_err_ret();
            ++at_cmd_ptr;
            if (*at_cmd_ptr == '0') ++at_cmd_ptr;
            if (*at_cmd_ptr != ',') return at_cmd_err_ret();
            ++at_cmd_ptr;
            const char len = *at_cmd_ptr;
            // The length must be a digit 1-9 followed by 0. "1,0,50" stores S123 = 5 and S124 = 5;
            // with any other text S124 keeps its value and the pointer stays where it is.
            if (len >= '1' && len <= '9' && at_cmd_ptr[1] == '0') {
                S[124] = static_cast<std::uint8_t>(len - '0');
                at_cmd_ptr += 2;
            }
            // Stored only after both commas have been found, so a refused command leaves the break
            // type unchanged.
            S[123] = code;
            break;
        }
        default: break;
    }
    next_command();
}

// ------------------------------------------------------------ computer side

void at_flow_control_sw() {
    switch (at_get_cmd_op()) {
        case AT_OP_READ: {
            const char* pair = "";
            if (S[88] == 0) pair = "0,0";
            else if (S[88] == 1) pair = S[118] != 0 ? "3,1" : "1,1";
            else if (S[88] == 2) pair = "2,2";
            answer("+IFC:", pair);
            break;
        }
        case AT_OP_TEST: answer("+IFC:(0-3),(0-2)"); break;
        case AT_OP_SET:
            // Only these four pairs are accepted; any other combination ends in an error with S88
            // and S118 unchanged.
            if (take("0,0")) {
                S[88] = 0;
            } else if (take("1,1")) {
                S[88] = 1;
                S[118] = 0;
            } else if (take("3,1")) {
                S[88] = 1;
                S[118] = 1;
            } else if (take("2,2")) {
                S[88] = 2;
            } else {
                return at_cmd_err_ret();
            }
            break;
        default: break;
    }
    next_command();
}

void at_dte_rate() {
    switch (at_get_cmd_op()) {
        case AT_OP_READ: {
            at_msg_buf msg;
            at_InitMessage(&msg, 0, "+IPR:", nullptr);
            add_dte_rate(&msg, S[16]);
            answer(&msg);
            break;
        }
        case AT_OP_TEST: answer("+IPR:(0,110,300,600,1200,2400,4800,9600,14400,19200,38400,57600,115200)"); break;
        case AT_OP_SET: {
            std::uint32_t rate = 0;
            if (!at_atoint(&rate)) return at_cmd_err_ret();
            // A fraction is skipped without rounding.
            if (*at_cmd_ptr == '.') {
                ++at_cmd_ptr;
                while (at_isdegit(*at_cmd_ptr)) ++at_cmd_ptr;
            }
            // The highest rate up to 115200 not above the one asked for.
            for (std::uint8_t code = 12; code >= 1; --code) {
                // The rates ascend, so the first hit from the top is the nearest one below: 100000
                // stops at code 11 (57600). Nothing matches below 110, 0 included, and S16 then
                // keeps its code.
                if (rate >= kDteRates[code - 1]) {
                    S[16] = code;
                    break;
                }
            }
            break;
        }
        default: break;
    }
    next_command();
}

namespace {

// V.25ter character formats 1-6.
struct CharFormat {
    std::uint8_t data_bits;
    std::uint8_t stop;  // S15 selector: 0 one stop bit, 1 two
    bool parity;
};
// Entry 0 only fills the place so that the format number can index the table directly;
// current_format starts its search at 1.
constexpr CharFormat kFormats[7] = {
    {0, 0, false}, {8, 1, false}, {8, 0, true}, {8, 0, false}, {7, 1, false}, {7, 0, true}, {7, 0, false},
};

// The format number of the current S13, S15, S19; 0 when none matches.
int current_format() {
    for (int f = 1; f <= 6; ++f) {
        // Only the presence of parity is compared; which kind it is stays in S19 and is reported
        // separately.
        if (kFormats[f].data_bits == S[13] && kFormats[f].stop == S[15] && kFormats[f].parity == (S[19] != 0)) return f;
    }
    return 0;
}

}  // namespace

void at_data_fmt() {
    switch (at_get_cmd_op()) {
        case AT_OP_READ: {
            at_msg_buf msg;
            at_InitMessage(&msg, 0, "+ICF:", nullptr);
            const int f = current_format();
            at_PutMsgDec(&msg, static_cast<std::uint16_t>(f));
            if (f != 0 && S[19] >= 1 && S[19] <= 4) {
                at_PutMsgChar(&msg, ',');
                // S19 holds the parity parameter plus one, leaving 0 free for no parity, so S19 =
                // 2 is shown as 1.
                at_PutMsgDec(&msg, static_cast<std::uint16_t>(S[19] - 1u));
            }
            answer(&msg);
            break;
        }
        case AT_OP_TEST: answer("+ICF:(0-6),(0-3)"); break;
        case AT_OP_SET: {
            std::uint8_t data_bits = S[13];
            std::uint8_t stop = S[15];
            std::uint8_t parity = S[19];
            bool with_parity = S[19] != 0;
            bool parity_required = false;
            const char f = *at_cmd_ptr;
            // Format 0 leaves the switch before the UART calls, so the present character format
            // stays.
            if (f == '0') {
                ++at_cmd_ptr;
                break;
            }
            if (f >= '1' && f <= '6') {
                const CharFormat& format = kFormats[f - '0'];
                data_bits = format.data_bits;
                stop = format.stop;
                with_parity = parity_required = format.parity;
                parity = format.parity ? 1 : 0;  // odd until ,p says otherwise
                ++at_cmd_ptr;
            } else if (f != ',') {
                return at_cmd_err_ret();
            }
            if (*at_cmd_ptr == ',') {
                // A parity parameter needs a format with parity, either the one just given or,
                // when the format is empty, the current one. "3,1" is therefore refused, and ",1"
                // works only while S19 is non-zero.
                if (!with_parity) return at_cmd_err_ret();
                ++at_cmd_ptr;
                if (*at_cmd_ptr >= '0' && *at_cmd_ptr <= '3') {
                    parity = static_cast<std::uint8_t>(*at_cmd_ptr - '0' + 1);
                    ++at_cmd_ptr;
                }
            } else if (parity_required) {
                return at_cmd_err_ret();
            }
            // Applied only after every check, so a refused command does not leave the format half
            // changed.
            UART_data_bits(data_bits);
            UART_stop_bits(stop);
            UART_parity(parity);
            break;
        }
        default: break;
    }
    next_command();
}

// ------------------------------------------------------------ modulation

namespace {

// The order is also the index into kFamilyName in ms_read, so a new family needs a name at the
// same place there.
enum Family : std::uint8_t { FAM_V21, FAM_V22, FAM_V22B, FAM_V23, FAM_V32, FAM_V32B, FAM_V34, FAM_K56, FAM_V90, FAM_NONE };

struct Carrier {
    const char* name;
    Family family;
    std::uint8_t s131, s38, s28, s37;
};

// The S37 values fit family_of, so a carrier set without limits is recognized again on reading: 11
// gives V.32 and 13 gives V.32bis. V90 and V90C have the same settings and cannot be told apart
// later.
constexpr Carrier kCarriers[] = {
    {"V90", FAM_V90, 1, 0, 1, 0},  {"V90C", FAM_V90, 1, 0, 1, 0}, {"K56", FAM_K56, 0, 1, 1, 0},
    {"V34", FAM_V34, 0, 0, 1, 0},  {"V32", FAM_V32, 0, 0, 0, 11}, {"V32B", FAM_V32B, 0, 0, 0, 13},
    {"V22", FAM_V22, 0, 0, 0, 5},  {"V22B", FAM_V22B, 0, 0, 0, 6}, {"V23", FAM_V23, 0, 0, 0, 2},
    {"V21", FAM_V21, 0, 0, 0, 3},
};

// The rate settings that +MS stores together.
struct RatePara {
    std::uint8_t s131, s38, s28, s42, s37, s43;
};

void at_set_rate_para(const RatePara& p) {
    // Writes the registers directly, without the limits of at_Srange, so the values must have been
    // checked before.
    S[131] = p.s131;
    S[38] = p.s38;
    S[28] = p.s28;
    S[42] = p.s42;
    S[37] = p.s37;
    S[43] = p.s43;
}

Family family_of(std::uint8_t s131, std::uint8_t s38, std::uint8_t s28, std::uint8_t s37) {
    // The order of the tests is the priority: V.90, K56flex and V.34 are recognized by their own
    // registers whatever S37 holds, and S37 decides only when all three are zero.
    if (s131 != 0) return FAM_V90;
    if (s38 != 0) return FAM_K56;
    if (s28 != 0) return FAM_V34;
    if (s37 == 0 || s37 >= 12) return FAM_V32B;
    if (s37 >= 7) return FAM_V32;
    switch (s37) {
        case 6: return FAM_V22B;
        case 5: return FAM_V22;
        case 2: return FAM_V23;
        case 3: return FAM_V21;
        // Only codes 1 and 4 get here, the two that at_Srange refuses for S37.
        default: return FAM_NONE;
    }
}

// S37 code of a rate limit: rate / 2400 + 5.
std::uint8_t s37_code(std::uint32_t rate) { return static_cast<std::uint8_t>(rate / 2400 + 5); }

// The S37 code a carrier sets.
std::uint8_t carrier_s37(Family family) {
    for (const Carrier& c : kCarriers) {
        if (c.family == family) return c.s37;
    }
    return 0;
}

// The highest transmit rate: false when the carrier refuses it. 0 asks for
// the carrier's own highest rate. The S37 code is what names V.21, V.22,
// V.22bis, V.23 and V.32, so their limit keeps the code of the carrier: 300
// bit/s as a code (5) would turn V.21 into V.22, and no limit (0) would turn
// any of them into V.32bis.
bool set_max_tx(Family family, std::uint32_t rate, RatePara& p) {
    std::uint32_t low = 2400, high = 33600;
    bool single_rate = false;
    switch (family) {
        case FAM_V21: low = high = 300; single_rate = true; break;
        case FAM_V22:
        case FAM_V23: low = high = 1200; single_rate = true; break;
        case FAM_V22B: low = high = 2400; single_rate = true; break;
        case FAM_V32: low = 4800; high = 14400; break;
        case FAM_V32B: low = 4800; high = 19200; break;
        case FAM_NONE:
            if (rate != 0) return false;
            break;
        default: break;
    }
    if (rate == 0) {
        // With no rate asked for, V.32 keeps its code 11, since 0 would read back as V.32bis. For
        // V.34, K56flex and V.90 the 0 means no limit.
        p.s37 = single_rate || family == FAM_V32 ? carrier_s37(family) : 0;
        return true;
    }
    if (rate < low || rate > high) return false;
    // 14400 gives 14400 / 2400 + 5 = 11 and 33600 gives 19. The division rounds down, so 10000
    // becomes 9, the same code as 9600.
    p.s37 = single_rate ? carrier_s37(family) : s37_code(rate);
    return true;
}

// The highest receive rate, non-zero: false when the carrier refuses it.
bool set_max_rx(Family family, std::uint32_t rate, RatePara& p) {
    // The receive limit lowers the transmit limit; with none, it is the
    // limit.
    auto lower_s37 = [&p](std::uint32_t r) {
        // A lower code is a lower rate, so only a stricter limit replaces the present one: 17 from
        // a transmit limit of 28800 drops to 11 for a receive limit of 14400, while a limit of
        // 33600 would leave it at 17.
        if (p.s37 == 0 || s37_code(r) < p.s37) p.s37 = s37_code(r);
    };
    switch (family) {
        case FAM_V21: return rate == 300;
        case FAM_V23: return rate == 1200;
        case FAM_V22:
        case FAM_V22B:
            if (rate != 1200) return false;
            p.s37 = 5;
            return true;
        case FAM_V32:
        case FAM_V32B:
            if (rate < 4800 || rate > (family == FAM_V32 ? 14400u : 19200u)) return false;
            lower_s37(rate);
            return true;
        case FAM_V34:
            if (rate < 2400 || rate > 33600) return false;
            lower_s37(rate);
            return true;
        case FAM_V90:
            if (rate < 28000 || rate > 56000) return false;
            // Codes start at 2 and step by 1333 bit/s: 33333 gives 5333 / 1333 + 2 = 6, and 56000
            // gives 23, the last entry of at_v90_str.
            p.s131 = static_cast<std::uint8_t>((rate - 28000) / 1333 + 2);
            return true;
        case FAM_K56:
            if (rate < 32000 || rate > 56000) return false;
            // Steps of 2000 bit/s from code 2 at 32000 up to 14 at 56000, the range ms_read can
            // show.
            p.s38 = static_cast<std::uint8_t>((rate - 32000) / 2000 + 2);
            return true;
        default: return false;
    }
}

// =carrier[,automode[,0[,max_tx[,0[,max_rx]]]]]; false on a refused value.
bool ms_set() {
    // The parameters change only this copy until the whole list has been accepted, so a refused
    // value leaves the registers as they were.
    RatePara p{S[131], S[38], S[28], S[42], S[37], S[43]};
    // Used when the carrier name is left empty: the limits that follow are then checked against
    // the modulation already set.
    Family family = family_of(p.s131, p.s38, p.s28, p.s37);

    char name[8];
    std::size_t n = 0;
    for (; (*at_cmd_ptr >= 'A' && *at_cmd_ptr <= 'Z') || at_isdegit(*at_cmd_ptr); ++at_cmd_ptr) {
        // Characters beyond the buffer are counted but not stored; the length check after the loop
        // then refuses the name before the terminator is written.
        if (n < sizeof name - 1) name[n] = *at_cmd_ptr;
        ++n;
    }
    if (n >= sizeof name) return false;
    name[n] = '\0';
    if (n != 0) {
        const Carrier* carrier = nullptr;
        for (const Carrier& c : kCarriers) {
            if (x_strcmp(c.name, name) == 0) carrier = &c;
        }
        if (carrier == nullptr) return false;
        family = carrier->family;
        p.s131 = carrier->s131;
        p.s38 = carrier->s38;
        p.s28 = carrier->s28;
        p.s37 = carrier->s37;
        p.s42 = 1;
    }

    // Each step needs the comma that opens its parameter; without it the list
    // has ended.
    std::uint32_t rate = 0;
    // The single pass exists so that break can end the list early; what was given up to there is
    // still stored. "V34,1,0,28800,0,14400" sets S28 = 1 and S43 = 1, and S37 goes from 17 to 11.
    do {
        if (*at_cmd_ptr != ',') break;
        ++at_cmd_ptr;
        if (*at_cmd_ptr == '0' || *at_cmd_ptr == '1') p.s43 = static_cast<std::uint8_t>(*at_cmd_ptr++ - '0');
        if (*at_cmd_ptr != ',') break;
        ++at_cmd_ptr;
        if (*at_cmd_ptr == '0') ++at_cmd_ptr;
        if (*at_cmd_ptr != ',') break;
        ++at_cmd_ptr;
        if (at_atoint(&rate) && !set_max_tx(family, rate, p)) return false;
        if (*at_cmd_ptr != ',') break;
        ++at_cmd_ptr;
        if (*at_cmd_ptr == '0') ++at_cmd_ptr;
        if (*at_cmd_ptr != ',') break;
        ++at_cmd_ptr;
        // A receive rate of 0 sets no limit of its own and is skipped, because set_max_rx would
        // refuse it.
        if (at_atoint(&rate) && rate != 0 && !set_max_rx(family, rate, p)) return false;
    } while (false);

    at_set_rate_para(p);
    return true;
}

// A rate limit in the S37 code: "0" for none.
void add_s37_limit(at_msg_buf* msg, std::uint8_t s37) {
    // Codes 1 and 4 print nothing. 2 and 3 name modulations instead of following the rate formula,
    // so their rates are written out.
    if (s37 == 0) at_PutMsgStr(msg, "0");
    else if (s37 >= 5) at_PutMsgStr(msg, sRate_text(s37 - 1u));
    else if (s37 == 2) at_PutMsgStr(msg, "1200");
    else if (s37 == 3) at_PutMsgStr(msg, "300");
}

void ms_read() {
    static const char* const kFamilyName[] = {"V21,", "V22,", "V22B,", "V23,", "V32,", "V32B,", "V34,", "K56,", "V90C,", ""};
    at_msg_buf msg;
    at_InitMessage(&msg, 0, "+MS:", nullptr);
    at_PutMsgStr(&msg, kFamilyName[family_of(S[131], S[38], S[28], S[37])]);
    at_PutMsgStr(&msg, S[43] == 1 ? "1,0," : "0,0,");
    add_s37_limit(&msg, S[37]);
    // The condition covers the same codes for which add_s37_limit prints a text, so a code without
    // one also gets no separator.
    if (S[37] == 0 || S[37] >= 5 || S[37] == 2 || S[37] == 3) at_PutMsgStr(&msg, ",0,");
    // The receive limit: a V.90 or K56flex rate code; automatic reads 0.
    if (S[131] != 0) {
        if (S[131] >= 2 && S[131] <= 23) at_PutMsgStr(&msg, sRate_text(S[131] + 32u));
        else at_PutMsgStr(&msg, "0");
    } else if (S[38] != 0) {
        if (S[38] >= 2 && S[38] <= 14) at_PutMsgStr(&msg, sRate_text(S[38] + 17u));
        else at_PutMsgStr(&msg, "0");
    } else {
        // Without V.90 or K56flex there is no separate receive limit, as set_max_rx merges it into
        // S37, so the same limit is shown twice.
        add_s37_limit(&msg, S[37]);
    }
    answer(&msg);
}

// The automode list: every modulation the settings allow after the first.
void add_automode_list(at_msg_buf* msg) {
    const std::uint8_t s37 = S[37];
    const struct {
        bool allowed;
        const char* text;
    } modes[] = {
        {S[131] != 0, "V90C,"},
        {S[38] != 0, "K56,"},
        {S[28] != 0 && (s37 == 0 || s37 >= 5), "V34,"},
        {s37 == 0 || s37 >= 12, "V32B,"},
        {s37 == 0 || s37 >= 7, "V32,"},
        {s37 == 0 || s37 >= 6, "V22B,"},
        {s37 == 0 || s37 >= 5, "V22,"},
        {s37 == 0 || s37 >= 3, "V21,"},
        {s37 == 0 || s37 >= 2, "V23"},
    };
    // The table runs from the highest modulation down, and its first allowed entry is skipped
    // because it is the main one. With S131, S38 and S28 all zero, S37 = 6 makes V22B the first
    // and leaves "V22,V21,V23".
    bool primary = true;
    for (const auto& mode : modes) {
        if (!mode.allowed) continue;
        if (primary) primary = false;
        else at_PutMsgStr(msg, mode.text);
    }
}

}  // namespace

void at_modulation() {
    switch (at_get_cmd_op()) {
        case AT_OP_READ: ms_read(); break;
        case AT_OP_TEST:
            answer("+MS:(V21,V22,V22B,V23,V32,V32B,V34,V90C,K56),(0,1),(0),(0,300-33600),(0),(0,300-56000)");
            break;
        case AT_OP_SET:
            if (!ms_set()) return at_cmd_err_ret();
            break;
        default: break;
    }
    next_command();
}

void at_auto_modulation() {
    at_msg_buf msg;
    switch (at_get_cmd_op()) {
        case AT_OP_READ:
        case AT_OP_TEST:
            // With automode off there is no list to show, so reading and testing both give an
            // error.
            if (S[43] != 1) return at_cmd_err_ret();
            at_InitMessage(&msg, 0, "+MA:", nullptr);
            add_automode_list(&msg);
            answer(&msg);
            break;
        case AT_OP_SET: {
            at_ClearMessage(&msg);
            // Setting changes no register: the line must repeat, character for character, the list
            // that the current settings produce.
            add_automode_list(&msg);
            for (std::size_t i = 0; i < msg.count; ++i) {
                if (at_cmd_ptr[i] != msg.text[i]) return at_cmd_err_ret();
            }
            at_cmd_ptr += msg.count;
            break;
        }
        default: break;
    }
    next_command();
}

// ------------------------------------------------------------ -V90

void at_v90() {
    at_cmd_ptr += 2;  // the 90 of -V90
    switch (at_get_cmd_op()) {
        case AT_OP_READ:
            // A value above 23 is set back to 1 in the register itself, as it would index past the
            // end of at_v90_str.
            if (S[131] > 23) S[131] = 1;
            answer(at_v90_str[S[131]]);
            break;
        case AT_OP_TEST: answer("[0-23]"); break;
        case AT_OP_SET: {
            std::uint32_t n = 0;
            // Checked before the store, so a missing number or one above 23 leaves S131 unchanged.
            if (!at_atoint(&n) || n > 23) return at_cmd_err_ret();
            S[131] = static_cast<std::uint8_t>(n);
            break;
        }
        default: break;
    }
    next_command();
}

}  // namespace modem
