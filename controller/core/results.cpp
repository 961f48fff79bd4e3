/*
 * Turns the outcome of a command or call into the text or number sent to the computer. The speed
 * functions and at_connect_code choose an entry of result_msg and leave it in at_result_code, with
 * at_connect_code_flag telling whether it is a rate that needs "CONNECT " in front. at_output_msg
 * then formats that pending entry, or a text given by the caller, adds the line framing and
 * parity, and mails it to the I/O task. The flag is used up by the next message sent, so it must
 * be set just before the report.
 */
#include "controller/core/results.h"

#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/trace.h"
#include "controller/datalink/io_task.h"

namespace modem {

// The V.90 rates are cut to whole numbers: code 35 is 28000 + 4000 / 3, stored as 29333.
const std::uint16_t io_line_rate[LINE_RATE_CODES] = {
    0,
    // 1-18
    75, 300, 600, 1200, 2400, 4800, 7200, 9600, 12000, 14400, 16800, 19200, 21600, 24000, 26400, 28800, 31200,
    33600,
    // 19-33: K56flex
    32000, 34000, 36000, 38000, 40000, 42000, 44000, 46000, 48000, 50000, 52000, 54000, 56000, 58000, 60000,
    // 34-55: V.90, 28000 + (code - 34) * 4000 / 3
    28000, 29333, 30666, 32000, 33333, 34666, 36000, 37333, 38666, 40000, 41333, 42666, 44000, 45333, 46666,
    48000, 49333, 50666, 52000, 53333, 54666, 56000,
};

// The position is the internal code and the number is what numeric mode sends; the two differ, as
// for "2400" at index 12 with number 10. Numbers need not be unique: "600" and "4800" both send
// 11. Entries are addressed by position, so inserting one in the middle would shift the RESULT_
// constants and the rate tables.
const result_entry result_msg[RESULT_COUNT] = {
    {"OK", 0},           {"CONNECT", 1},      {"RING", 2},        {"NO CARRIER", 3}, {"ERROR", 4},
    {"1200", 5},         {"NO DIALTONE", 6},  {"BUSY", 7},        {"NO ANSWER", 8},  {"75", 9},
    {"300", 40},         {"600", 11},         {"2400", 10},       {"4800", 11},      {"7200", 24},
    {"9600", 12},        {"12000", 25},       {"14400", 13},      {"16800", 86},     {"19200", 14},
    {"21600", 55},       {"24000", 56},       {"26400", 57},      {"28800", 58},     {"31200", 59},
    {"33600", 60},       {"38400", 28},       {"57600", 18},      {"115200", 87},    {"+FCERROR", 0},
    {"DELAYED", 88},     {"BLACKLISTED", 89}, {"BLACKLIST FULL", 90}, {"DLP ERROR", 91}, {"32000", 70},
    {"34000", 71},       {"36000", 72},       {"38000", 73},      {"40000", 74},     {"42000", 75},
    {"44000", 76},       {"46000", 77},       {"48000", 78},      {"50000", 79},     {"52000", 80},
    {"54000", 81},       {"56000", 82},       {"58000", 83},      {"60000", 84},     {"28000", 100},
    {"29333", 101},      {"30666", 102},      {"33333", 103},     {"34666", 104},    {"37333", 105},
    {"38666", 106},      {"41333", 107},      {"42666", 108},     {"45333", 109},    {"46666", 110},
    {"49333", 111},      {"50666", 112},      {"53333", 113},     {"54666", 114},    {"56000", 115},
};

namespace {

// Indexed by x_modem_ec, 0 to 6.
const char* const kProtocolSuffix[] = {" NoEC", " V42", " V42bis", " MNP2", " MNP3", " MNP4", " MNP5"};

constexpr int kOutputBuffer = 100;

// Result entries of the line-rate codes 1-18.
constexpr std::uint8_t kRateEntries[18] = {9, 10, 11, 5, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// Result entries of the V.90 codes 34-55: a rate that K56flex shares takes
// the K56flex entry, the others take entries 49-63 in order.
constexpr std::uint8_t kV90Entries[22] = {49, 50, 51, 34, 52, 53, 36, 54, 55, 38, 56,
                                          57, 40, 58, 59, 42, 60, 61, 44, 62, 63, 46};

// Writes from position at and returns the new length, which leaves out the terminator, so calls
// can be chained. The caller must provide enough room.
std::uint16_t append(char* buf, std::uint16_t at, const char* text) {
    while (*text) buf[at++] = *text++;
    buf[at] = '\0';
    return at;
}

}  // namespace

// A code outside 1-55, such as 0, falls back to the plain CONNECT entry.
void at_dce_speed_code(std::uint32_t c) {
    std::uint32_t entry = RESULT_CONNECT;
    if (c >= 1 && c <= 18) {
        entry = kRateEntries[c - 1];
    } else if (c >= 19 && c <= 33) {
        // The fifteen K56flex entries lie in a row from 34: code 33 gives 48, "60000".
        entry = 34 + (c - 19);
    } else if (c >= 34 && c <= 55) {
        // Code 37 is 32000, a rate shared with K56flex, and takes entry 34; code 38 is 33333 and
        // takes 52.
        entry = kV90Entries[c - 34];
    }
    at_result_code = entry;
}

// Codes 1 and 2 are both reported as 300. Anything outside 1-11, zero included, is reported as
// 115200.
void at_dte_speed_code() {
    std::uint32_t entry;
    switch (S[16]) {
        case 1:
        case 2: entry = 10; break;
        case 3: entry = 11; break;
        case 4: entry = 5; break;
        case 5: entry = 12; break;
        case 6: entry = 13; break;
        case 7: entry = 15; break;
        case 8: entry = 17; break;
        case 9: entry = 19; break;
        case 10: entry = 26; break;
        case 11: entry = 27; break;
        default: entry = 28; break;
    }
    at_result_code = entry;
}

void at_connect_code() {
    // RESULT_NONE is 64, which is also a valid table index; it is not printed because
    // at_output_msg returns early for results under this same S49 setting.
    if (S[49] == 1) {
        at_connect_code_flag = 0;
        at_result_code = RESULT_NONE;
        return;
    }
    // A rate is shown only with S44 set and S134 clear. S112 then chooses between the line rate
    // and the rate of the computer's port.
    if (S[44] != 0 && S[134] == 0) {
        at_connect_code_flag = 1;
        if (S[112] == 0) at_dce_speed_code(x_line_rate);
        else at_dte_speed_code();
    } else {
        at_result_code = RESULT_CONNECT;
        at_connect_code_flag = 0;
    }
}

void at_form_connect_rate(char* buf) {
    std::uint16_t n = 0;
    buf[0] = '\0';
    // The second test prevents "CONNECT CONNECT" when the speed lookup fell back to the plain
    // entry.
    if (at_connect_code_flag && at_result_code != RESULT_CONNECT) n = append(buf, n, "CONNECT ");
    append(buf, n, result_msg[at_result_code].text);
}

// The fax error has a text code in place of a number, so it is handled before the table lookup.
std::uint16_t at_numericFormatResult(char* buf) {
    if (at_result_code == RESULT_FCERROR) return append(buf, 0, "+F4");
    return at_itoa(result_msg[at_result_code].number, buf, 10);
}

void at_output_msg(const char* text, std::uint16_t length) {
    // S49 = 1 silences results only; text passed in by a caller is still sent.
    if (text == nullptr && S[49] == 1) return;
    // The range check comes first because at_form_connect_rate indexes the table with the code.
    if (text == nullptr && tracing() && at_result_code < RESULT_COUNT) {
        char name[kOutputBuffer];
        at_form_connect_rate(name);
        trace_event(TraceKind::result, "%s", name);
    }

    char buf[kOutputBuffer + 1];
    std::uint16_t n = 0;
    if (S[50] == 1) {
        buf[n++] = static_cast<char>(S[3]);
        buf[n++] = static_cast<char>(S[4]);
    }
    if (text != nullptr) {
        // Room for the text between the two framing pairs.
        std::uint16_t room = static_cast<std::uint16_t>(kOutputBuffer - 2 - n);
        // With the leading pair present, n is 2 and 96 characters remain, so the closing pair ends
        // exactly at 100. Longer text is cut.
        if (length > room) length = room;
        x_memcpy(buf + n, text, length);
        n = static_cast<std::uint16_t>(n + length);
    } else if (S[50] == 0) {
        n = static_cast<std::uint16_t>(n + at_numericFormatResult(buf + n));
    } else {
        at_form_connect_rate(buf + n);
        n = static_cast<std::uint16_t>(n + x_strlen(buf + n));
        // The limit of 7 keeps the index inside kProtocolSuffix. A 28800 connection with
        // x_modem_ec at 2 reads "CONNECT 28800 V42bis".
        if (at_connect_code_flag && S[44] == 1 && x_modem_ec < 7) n = append(buf, n, kProtocolSuffix[x_modem_ec]);
    }
    at_connect_code_flag = 0;

    buf[n++] = static_cast<char>(S[3]);
    // A numeric result ends with S3 alone: with S3 at 13, OK is sent as "0" and a carriage return.
    if (S[50] == 1 || text != nullptr) buf[n++] = static_cast<char>(S[4]);

    // S19 holds at_parity only while the characters, framing included, pass through x_parity, and
    // is then put back because the emulated UART owns it.
    std::uint8_t saved19 = S[19];
    S[19] = at_parity;
    for (std::uint16_t i = 0; i < n; ++i) buf[i] = static_cast<char>(x_parity(static_cast<std::uint8_t>(buf[i])));
    S[19] = saved19;

    x_send_mail(IO_MSG_TEXT, TASK_IO, reinterpret_cast<std::uintptr_t>(buf), n);
}

void at_report(std::uint32_t index) {
    at_result_code = index;
    at_output_msg(nullptr, 0);
}

}  // namespace modem
