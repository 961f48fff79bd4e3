// Voice commands (+V): caller ID, distinctive ring, hang-up control and
// inactivity time in every mode; in voice mode the event mask, gains, line
// selection, transmit and receive, silence detection, compression, the
// speakerphone, tone duration and tone strings.
#include "controller/core/at_commands.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_subcommand.h"
#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"

namespace modem {

namespace {

// Answering-machine starts of the data-pump task, by the line selection S68.
constexpr std::uint32_t DP_TAD_PLAY = 56;
constexpr std::uint32_t DP_TAD_RECORD = 55;
constexpr std::uint32_t DP_TAD_LINE_PLAY = 59;
constexpr std::uint32_t DP_TAD_LINE_RECORD = 58;
constexpr std::uint32_t DP_TAD_LOCAL_PLAY = 71;
constexpr std::uint32_t DP_TAD_LOCAL_RECORD = 72;
// Sent by +VLS=2 itself when the line is selected; the transfer commands pick from the other
// starts.
constexpr std::uint32_t DP_TAD_LOCAL = 73;
constexpr std::uint32_t DP_TAD_SPEAKER_PLAY = 60;
constexpr std::uint32_t DP_TAD_SPEAKER_RECORD = 61;
constexpr std::uint32_t DP_TAD_DUPLEX = 62;
constexpr std::uint32_t DP_TAD_LINE_DUPLEX = 63;
constexpr std::uint32_t DP_SPEAKERPHONE_RECORD = 87;  // the data pump ignores it

const char kRange255[] = "(0-255)";

// Answers two registers as "a,b" in decimal, for the read forms of +VDR and +VSD.
void answer_pair(std::uint8_t a, std::uint8_t b) {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgDec(&msg, a);
    at_PutMsgChar(&msg, ',');
    at_PutMsgDec(&msg, b);
    at_answer(&msg);
}

// A decimal number at p, at least one digit, at most max; p moves past it.
bool number(const char*& p, std::uint16_t max, std::uint16_t& value) {
    // p has moved past the digits even when the value is above max, so a caller that gets false
    // has to give up on the whole form.
    return at_read_digits(p, 10, &value) > 0 && value <= max;
}

// "a,b", both at most 255, with nothing behind.
bool byte_pair(const char* p, std::uint16_t max_a, std::uint8_t& a, std::uint8_t& b) {
    std::uint16_t va;
    std::uint16_t vb;
    // The tests run left to right and stop at the first failure, so vb is read only behind a ','.
    // The registers a and b refer to are written only once the whole text has passed: +VSD=10,300
    // is refused and leaves S71 at its old value.
    if (!number(p, max_a, va) || *p++ != ',' || !number(p, 255, vb) || *p != '\0') return false;
    a = static_cast<std::uint8_t>(va);
    b = static_cast<std::uint8_t>(vb);
    return true;
}

// A one-byte setting with its read, range and set forms; form is what
// follows the name. The set form stores at most 255 and ignores what follows
// the number.
enum class setting { refused, answered, stored };

// The three results let the caller tell a read from a change: only stored makes voice_mode_command
// mail a new gain or volume to the data pump, and refused becomes ERROR.
setting byte_setting(const char* form, int index) {
    std::uint16_t n;
    if (at_is_form(form, "?")) {
        at_answer_number(S[index]);
    } else if (at_is_form(form, "=?")) {
        at_answer(kRange255);
    } else if (*form == '=' && number(++form, 255, n)) {
        S[index] = static_cast<std::uint8_t>(n);
        return setting::stored;
    } else {
        return setting::refused;
    }
    return setting::answered;
}

// ---------------------------------------------------------------- +VEM

// The event mask word as eight hexadecimal digits.
void answer_event_mask() {
    // Spreads bits 15 to 6 of the word at S79 over the digits; bits 5 to 0 are not shown. Digits 1
    // and 2 take one bit at weight 8 and two at weights 2 and 1, digit 3 takes two at weights 8
    // and 4, digits 5 and 6 one each, and digits 4, 7 and 8 are fixed at 0. A word of 0xFFC0 reads
    // as BBC01800, 0x1FC0 as 0BC01800.
    std::uint16_t w = s_get16(79);
    std::uint8_t d1 = static_cast<std::uint8_t>(((w >> 15) & 1) << 3 | ((w >> 13) & 3));
    std::uint8_t d2 = static_cast<std::uint8_t>(((w >> 12) & 1) << 3 | ((w >> 10) & 3));
    std::uint8_t d3 = static_cast<std::uint8_t>(((w >> 8) & 3) << 2);
    std::uint8_t d5 = static_cast<std::uint8_t>((w >> 7) & 1);
    std::uint8_t d6 = static_cast<std::uint8_t>(((w >> 6) & 1) << 3);
    const char text[9] = {decdigit_to_hexchar(d1), decdigit_to_hexchar(d2), decdigit_to_hexchar(d3), '0',
                          decdigit_to_hexchar(d5), decdigit_to_hexchar(d6), '0', '0', '\0'};
    at_answer(text);
}

// The inverse of answer_event_mask; the two must keep the same bit layout or a mask would not read
// back as set. Digit bits without a place in the word are dropped without an error: FFFFFFFF is
// accepted, stored as 0xFFC0 and read back as BBC01800.
bool set_event_mask(const char* digits) {
    std::uint8_t d[8];
    for (int i = 0; i < 8; ++i) {
        // The 0 that ends the text is no hexadecimal digit, so a short mask stops here and nothing
        // is read behind its end.
        int v = at_hex_digit_value(digits[i]);
        if (v < 0) return false;
        d[i] = static_cast<std::uint8_t>(v);
    }
    // Reached only after eight good digits. A ninth character refuses the mask before S79 is
    // touched.
    if (digits[8] != '\0') return false;
    std::uint16_t w = static_cast<std::uint16_t>(((d[0] >> 3) & 1) << 15 | (d[0] & 3) << 13 | ((d[1] >> 3) & 1) << 12 |
                                                 (d[1] & 3) << 10 | ((d[2] >> 2) & 3) << 8 | (d[4] & 1) << 7 |
                                                 ((d[5] >> 3) & 1) << 6);
    s_set16(79, w);
    return true;
}

void event_mask_range() {
    static const char text[] = "\r\n\"C\"\r\n0BC01800\r\n0BC01800\r\nBBC01800\r\n";
    // The text has its own line ends and goes out raw; the length leaves out the terminating 0.
    at_send_raw(text, sizeof text - 1);
}

// ---------------------------------------------------------------- +VLS

void line_selection_range() {
    // One row for each number +VLS= accepts, 0 to 7. Every row carries its own line end because
    // the rows are sent raw.
    static const char* const lines[8] = {
        "0,\"\",B0000000,B0000000,B0000000\r\n",   "1,\"T\",0BC01800,0BC01800,0BC01800\r\n",
        "2,\"L\",00000000,00000000,B0000000\r\n",  "3,\"LT\",0BC01800,0BC01800,0BC01800\r\n",
        "4,\"S\",00000000,00000000,B0000000\r\n",  "5,\"ST\",0BC01800,0BC01800,0BC01800\r\n",
        "6,\"M\",00000000,00000000,B0000000\r\n",  "7,\"MST\",0BC01800,0BC01800,0BC01800\r\n",
    };
    at_send_raw("\r\n", 2);
    for (const char* line : lines) at_send_raw(line, x_strlen(line));
}

// Off hook through the data pump; false when it refused (it reports a
// digital line in the reply byte).
bool off_hook() {
    std::uint8_t refused = 0;
    // The data pump answers through a pointer to this local byte, and the byte is tested right
    // behind the call. This relies on the mail being handled before x_send_mail returns. A byte
    // left at 0 counts as accepted.
    x_send_mail(DP_MSG_OFFHOOK, TASK_DP, reinterpret_cast<std::uintptr_t>(&refused), 0);
    return refused == 0;
}

void dp(std::uint32_t message) { x_send_mail(message, TASK_DP, 0, 0); }

// The speakerphone takes the line: mode 3, then its off-hook. When the line
// refuses the off-hook (a digital line) the mode goes back and the command
// fails: nothing runs in speakerphone mode.
bool speakerphone_off_hook() {
    const std::uint32_t mode = x_modem_mode;
    x_modem_mode = MODE_SPEAKERPHONE;
    // The same reply scheme as in off_hook: any value other than 0 is a refusal.
    std::uint8_t refused = 0;
    x_send_mail(DP_MSG_VOICE_OFFHOOK, TASK_DP, reinterpret_cast<std::uintptr_t>(&refused), 0);
    if (refused == 0) return true;
    x_modem_mode = mode;
    return false;
}

// Switches the line for +VLS=. The caller has limited n to 7. The steps depend on whether the
// speakerphone already has the line: then it is off hook, and 1, 5 and 7 only change over or mute
// instead of going off hook again. 4 and 6 just store the number.
bool select_line(std::uint8_t n) {
    std::uint8_t previous = S[68];
    // Stored before the mails go out and put back below if the off-hook is refused, so a failed
    // +VLS leaves the old selection.
    S[68] = n;
    bool speakerphone = x_modem_mode == MODE_SPEAKERPHONE;
    bool off_hook_ok = true;
    switch (n) {
        case 0:
            // The hang-up is mailed while the old mode still stands; voice mode is set afterwards,
            // which also ends speakerphone mode.
            dp(DP_MSG_HANGUP);
            x_modem_mode = MODE_VOICE;
            break;
        case 1:
            if (speakerphone) {
                dp(DP_MSG_SPK_TO_TAD);
                x_modem_mode = MODE_VOICE;
            } else {
                off_hook_ok = off_hook();
            }
            break;
        case 2: dp(DP_TAD_LOCAL); break;
        case 3: off_hook_ok = off_hook(); break;
        case 5:
            if (speakerphone) {
                dp(DP_MSG_MUTE_OFF);
            } else if ((off_hook_ok = off_hook())) {
                dp(DP_TAD_SPEAKER_PLAY);
            }
            break;
        case 7:
            if (speakerphone) {
                dp(DP_MSG_MUTE_ON);
            } else {
                off_hook_ok = speakerphone_off_hook();
            }
            break;
        default: break;
    }
    if (!off_hook_ok) {
        S[68] = previous;
        return false;
    }
    at_result_ok();
    return true;
}

// ------------------------------------------------------- transmit, receive

// The board carries voice data: its answering machine is not disabled, and
// it is not the card whose subsystem id is 0x000C.
bool voice_data_allowed() { return brevon_disable_tel_answ_mach == 0 && brevon_BrevonSubDeviceID != 0x000C; }

// Starts a voice transfer. The caller lets only TX, RX and TR through, so the last branches below
// stand for TR. The line selection in S68 picks the data-pump start: with S68 at 5, +VTX sends 60,
// +VRX sends 61 and +VTR sends 63.
bool voice_transfer(const char* name) {
    bool tx = at_is_form(name, "TX");
    bool rx = at_is_form(name, "RX");
    if ((tx || rx) && !voice_data_allowed()) return false;
    std::uint8_t line = S[68];
    std::uint32_t io_message;
    std::uint32_t dp_message;
    if (tx) {
        io_message = IO_MSG_VOICE_TX;
        dp_message = line == 1 ? DP_TAD_LINE_PLAY : line == 2 ? DP_TAD_LOCAL_PLAY
                     : line == 5 || line == 7 ? DP_TAD_SPEAKER_PLAY : DP_TAD_PLAY;
    } else if (rx) {
        io_message = IO_MSG_VOICE_RX;
        dp_message = line == 1 ? DP_TAD_LINE_RECORD : line == 2 ? DP_TAD_LOCAL_RECORD
                     : line == 5 ? DP_TAD_SPEAKER_RECORD : line == 7 ? DP_SPEAKERPHONE_RECORD : DP_TAD_RECORD;
    } else {
        io_message = IO_MSG_VOICE_TXRX;
        dp_message = line == 1 || line == 5 || line == 7 ? DP_TAD_LINE_DUPLEX : DP_TAD_DUPLEX;
    }
    // The io task is told of the transfer before the data pump starts it, the same order as in
    // +VSP=2.
    x_send_mail(io_message, TASK_IO, 0, 0);
    dp(dp_message);
    // The pending result is CONNECT, not OK. voice_mode_command returns straight after this
    // function so that its closing at_result_ok does not run.
    at_result_code = RESULT_CONNECT;
    return true;
}

// --------------------------------------------------------------- +VSP

bool speakerphone(const char* form) {
    // Exactly one character from 0 to 2 is taken. For an empty text the first test already fails,
    // so form[1] is not read.
    if (form[0] < '0' || form[0] > '2' || form[1] != '\0') return false;
    switch (form[0]) {
        case '1': {
            const std::uint8_t previous = S[68];
            S[68] = 7;
            // With the speakerphone already running, 1 only mutes again; otherwise it must first
            // win the line, and a refusal restores S68 along with the mode.
            if (x_modem_mode == MODE_SPEAKERPHONE) {
                dp(DP_MSG_MUTE_ON);
            } else if (!speakerphone_off_hook()) {
                S[68] = previous;
                return false;
            }
            break;
        }
        case '0':
            // Outside speakerphone mode 0 changes nothing and still answers OK. Inside it the mode
            // stays, with the selection going to 5 and the mute off.
            if (x_modem_mode == MODE_SPEAKERPHONE) {
                S[68] = 5;
                dp(DP_MSG_MUTE_OFF);
            }
            break;
        default:
            // Voice data both ways on the line, as +VTR starts it: the
            // computer hears CONNECT before the data, and a board without
            // voice data refuses it.
            if (!voice_data_allowed()) return false;
            S[68] = 1;
            x_send_mail(IO_MSG_VOICE_TXRX, TASK_IO, 0, 0);
            dp(DP_TAD_LINE_DUPLEX);
            at_result_code = RESULT_CONNECT;
            // Leaves before the at_result_ok below, which is meant for 0 and 1 only.
            return true;
    }
    at_result_ok();
    return true;
}

// --------------------------------------------------------------- +VSM

struct voice_format {
    std::uint8_t code;       // S73
    std::uint8_t v253;       // V.253 compression number
    const char* v253_name;   // read answer with the V.253 numbers
    const char* code_name;   // read answer with the codes 128-132
};

// The code and V.253 columns must match kV253ToCode in set_compression, or +VSM? would answer
// another number than the one set.
constexpr voice_format kVoiceFormats[] = {
    {128, 1, "UNSIGNED PCM", "8-BIT LINEAR"}, {129, 0, "SIGNED PCM", "16-BIT LINEAR"},
    {130, 5, "G.711A", "8-BIT A-LAW"},       {131, 4, "G.711U", "8-BIT U-LAW"},
    {132, 2, "IMA ADPCM", "IMA ADPCM"},
};

// Indexed by the rate code in S74: 0, 1 or 2.
const char* const kSampleRates[3] = {"7200", "8000", "11025"};

// Answers in the numbering of the last accepted +VSM=, which at_vsm_format remembers. Both +VSM=4
// and +VSM=131 store code 131 at 8000; the first reads back as 4,"G.711U",8000 and the second as
// 131,"8-BIT U-LAW",8000. A code not in the table is shown as its bare number with an empty name.
void answer_compression() {
    std::uint8_t code = S[73];
    std::uint16_t number = code;
    const char* name = "";
    for (const voice_format& f : kVoiceFormats) {
        if (f.code == code) {
            number = at_vsm_format ? f.v253 : f.code;
            name = at_vsm_format ? f.v253_name : f.code_name;
        }
    }
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgDec(&msg, number);
    at_PutMsgStr(&msg, ",\"");
    at_PutMsgStr(&msg, name);
    at_PutMsgStr(&msg, "\",");
    // The test keeps the index inside the table; with any other rate code the field stays empty.
    if (S[74] < 3) at_PutMsgStr(&msg, kSampleRates[S[74]]);
    at_answer(&msg);
}

void compression_range() {
    static const char* const lines[] = {
        "0,\"SIGNED LINEAR\",(8000)",
        "1,\"UNSIGNED LINEAR\",(8000)",
        "2,\"IMA ADPCM\",(8000)",
        "4,\"ULAW\",(8000)",
        "5,\"ALAW\",(8000)",
        "128,\"8-BIT LINEAR\",(7200,8000,11025)",
        "129,\"16-BIT LINEAR\",(7200,8000,11025)",
        "130,\"8-BIT ALAW\",(8000)",
        "131,\"8-BIT ULAW\",(8000)",
        "132,\"IMA ADPCM\",(7200,8000,11025)",
    };
    // Sent without the leading line end of verbose texts.
    std::uint8_t verbose = S[50];
    S[50] = 0;
    at_output_msg("\r", 1);
    for (const char* line : lines) at_output_msg(line, x_strlen(line));
    // Put back before the result is set, so that only the list is affected by the change of S50.
    S[50] = verbose;
    at_result_ok();
}

// +VSM=c[,r]. Without a rate the codes 128-132 keep the rate in S74.
bool set_compression(const char* p) {
    // Works on local values until every check has passed; S73, S74 and at_vsm_format change
    // together at the end, so a refused form leaves the old compression whole.
    std::uint16_t c;
    if (at_read_digits(p, 10, &c) == 0) return false;
    bool rate_given = false;
    std::uint16_t rate = 0;
    if (*p == ',') {
        ++p;
        rate_given = true;
        at_read_digits(p, 10, &rate);
    }
    if (*p != '\0') return false;

    // Index is the V.253 number. There is no format 3; its 0 is a filler that the c != 3 test
    // below keeps from being used.
    static constexpr std::uint8_t kV253ToCode[6] = {129, 128, 132, 0, 131, 130};
    std::uint8_t code;
    std::uint8_t rate_code = S[74];
    if (c <= 5 && c != 3) {
        code = kV253ToCode[c];
        // The V.253 numbers stand for 8000 alone, and a rate given with them is not looked at.
        rate_code = 1;
    } else if (c >= 128 && c <= 132) {
        code = static_cast<std::uint8_t>(c);
        if (rate_given) {
            if (rate == 7200) rate_code = 0;
            else if (rate == 8000) rate_code = 1;
            else if (rate == 11025) rate_code = 2;
            else return false;
        }
    } else {
        return false;
    }
    at_vsm_format = c <= 5 ? 1 : 0;
    S[73] = code;
    // A-law and u-law run at 8000 only, whatever rate was given or was left in S74: +VSM=130,11025
    // stores rate code 1.
    S[74] = (code == 130 || code == 131) ? 1 : rate_code;
    at_result_ok();
    return true;
}

// --------------------------------------------------------------- commands

// +VCID, +VDR, +VNH, +VIT: valid in every mode. Sets handled when the
// command is one of them.
bool any_mode_command(const char* cmd, bool& handled) {
    // Assumed true and cleared only in the last branch, so a known command with a bad value
    // returns false with handled true. The return value counts only when handled is true.
    handled = true;
    const char* p = cmd;
    std::uint16_t n;
    // The chain depends on at_skip leaving p where it is when the name does not match, since the
    // next name is tried at the same place.
    if (at_skip(p, "CID")) {
        if (at_is_form(p, "?")) at_answer_number(S[65]);
        else if (at_is_form(p, "=?")) at_answer("(0-2)");
        else if (*p == '=' && at_whole_number(p + 1, 3, n)) S[65] = static_cast<std::uint8_t>(n);
        else return false;
    } else if (at_skip(p, "DR")) {
        if (at_is_form(p, "?")) answer_pair(S[77], S[78]);
        else if (at_is_form(p, "=?")) at_answer("(0,1),(0-255)");
        else if (*p != '=' || !byte_pair(p + 1, 1, S[77], S[78])) return false;
    } else if (at_skip(p, "NH")) {
        if (at_is_form(p, "?")) at_answer_number(S[114]);
        else if (at_is_form(p, "=?")) at_answer("(0,2)");
        else if (*p == '=' && at_whole_number(p + 1, 2, n) && n != 1) S[114] = static_cast<std::uint8_t>(n);
        else return false;
    } else if (at_skip(p, "IT")) {
        // Read, range and set forms all end in the OK below; only a refusal matters here.
        if (byte_setting(p, 113) == setting::refused) return false;
    } else {
        handled = false;
        return true;
    }
    at_result_ok();
    return true;
}

// Tries the names one after another. Branches that end normally share the check and the OK at the
// bottom; transfers, +VSP= and +VTS= return on their own because they settle their result
// themselves.
bool voice_mode_command(const char* cmd) {
    const char* p = cmd;
    std::uint16_t n;
    setting result = setting::answered;
    if (at_skip(p, "EM")) {
        if (at_is_form(p, "?")) answer_event_mask();
        else if (at_is_form(p, "=?")) event_mask_range();
        else if (*p != '=' || !set_event_mask(p + 1)) return false;
    } else if (at_skip(p, "GR") || at_skip(p, "GM")) {
        // Two names for one register, S67, as GT and GS below share S66. The data pump is told
        // only after a value was stored, not after a read.
        if ((result = byte_setting(p, 67)) == setting::stored) dp(DP_MSG_MIC_GAIN);
    } else if (at_skip(p, "GT") || at_skip(p, "GS")) {
        if ((result = byte_setting(p, 66)) == setting::stored) dp(DP_MSG_VOICE_VOLUME);
    } else if (at_is_form(cmd, "IP")) {
        // x_init_modem_options resets the options as a whole, so these two registers are saved
        // around it and survive +VIP.
        std::uint8_t echo = S[87];
        std::uint8_t flow = S[88];
        x_init_modem_options();
        S[87] = echo;
        S[88] = flow;
    } else if (at_skip(p, "PR")) {
        if (*p != '=' || at_read_digits(++p, 10, &n) == 0) return false;
    } else if (at_skip(p, "LS")) {
        if (at_is_form(p, "?")) at_answer_number(S[68]);
        else if (at_is_form(p, "=?")) line_selection_range();
        else if (*p != '=' || !number(++p, 7, n) || !select_line(static_cast<std::uint8_t>(n))) return false;
    } else if (at_skip(p, "RA")) {
        result = byte_setting(p, 69);
    } else if (at_skip(p, "RN")) {
        result = byte_setting(p, 70);
    } else if (at_is_form(cmd, "TX") || at_is_form(cmd, "RX") || at_is_form(cmd, "TR")) {
        return voice_transfer(cmd);
    } else if (at_skip(p, "SD")) {
        if (at_is_form(p, "?")) answer_pair(S[71], S[72]);
        else if (at_is_form(p, "=?")) at_answer("(0-255),(0-255)");
        else if (*p != '=' || !byte_pair(p + 1, 255, S[71], S[72])) return false;
    } else if (at_skip(p, "SM")) {
        if (at_is_form(p, "?")) answer_compression();
        else if (at_is_form(p, "=?")) compression_range();
        else if (*p != '=' || !set_compression(p + 1)) return false;
    } else if (at_skip(p, "SP=")) {
        return speakerphone(p);
    } else if (at_skip(p, "TD")) {
        // The duration goes up to 400, more than one byte holds, hence the 16-bit access at S75.
        if (at_is_form(p, "?")) at_answer_number(s_get16(75));
        else if (at_is_form(p, "=?")) at_answer("(0-400)");
        else if (*p == '=' && at_whole_number(p + 1, 400, n)) s_set16(75, n);
        else return false;
    } else if (at_is_form(cmd, "TS=?")) {
        // Has to stand before the "TS=" branch, which would otherwise take the "?" as a tone
        // string to play.
        at_answer("(300-3000),(300-3000),(0-400)");
    } else if (at_skip(p, "TS=")) {
        // The tone player reports the result when the string has been played.
        at_defer_result();
        // p points into the buffer on the stack of at_voice, so the text exists only until
        // at_voice returns.
        x_send_mail(DP_MSG_VTS, TASK_DP, reinterpret_cast<std::uintptr_t>(p), x_strlen(p));
        // Returns past the at_result_ok below, as an OK here would come before the tones have
        // ended.
        return true;
    } else {
        return false;
    }
    // Catches refusals from the byte_setting branches; the other branches have already returned
    // false themselves.
    if (result == setting::refused) return false;
    at_result_ok();
    return true;
}

// One +V command; false when it is refused.
bool voice_command(const char* cmd) {
    // The commands valid in every mode go first, and their verdict is final: a refused +VDR= is
    // not tried again as a voice-mode command. All other names are refused outside voice mode.
    bool handled;
    bool ok = any_mode_command(cmd, handled);
    if (handled) return ok;
    return at_in_voice_mode() && voice_mode_command(cmd);
}

}  // namespace

void at_voice() {
    // Holds the one command being run, without the rest of the line; semicolon tells whether more
    // follows.
    char cmd[AT_SUBCMD_BUF];
    bool semicolon = at_take_command(cmd);
    // A refusal leaves through the error return, so at_end_command is not reached and does not go
    // on with the line.
    if (!voice_command(cmd)) return at_cmd_err_ret();
    // By now the command has set OK or CONNECT, or has deferred its result.
    at_end_command(semicolon);
}

}  // namespace modem
