/*
 * Keeps one record of the current or last call and turns it into two text reports, a two-page
 * screen and a list of keyed DIAG lines. Both reports first refresh the record, from the datapump
 * while on line or from the stored copy when the record is marked saved, and then read x_status
 * directly. Screen rows go through s_printf to the computer; DIAG lines go through ud_output,
 * which picks the computer or a caller's buffer from three shared globals. The screen keeps its
 * place between calls in at_view_more. The byte conversions give the record a stored form that
 * does not depend on the host's byte order.
 */
#include "controller/core/diagnostics.h"
#include "controller/core/reset.h"

#include <type_traits>

#include "controller/core/at_task.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/protocols.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"

namespace modem {

// Starts zeroed, so saved is 0 and a report read off line uses this record as it stands;
// at_init_diagnostics sets saved to 1, after which such a report loads the stored copy first.
x_status_t x_status;

// Shared by the lines of one #UD report. ud_response sets all three before the first line and
// clears them after the last, so a later direct call of ud_display writes to the computer.
std::uint8_t* lpUdOutBuffer;
std::uint32_t dUdOutBufferSize;
std::uint32_t* dUdCount;

// ------------------------------------------------------------ stored form

namespace {

// Visits every field of a record with its offset in the stored form.
template <typename Record, typename Visit>
void for_each_field(Record& r, Visit&& visit) {
// Both conversions walk this one list, so a field left out of it would be neither stored nor
// restored. The reserved fields are listed too: together the fields cover all 108 bytes, and
// x_status_to_bytes leaves no byte of its output unset.
#define X_STATUS_FIELD(f) visit(offsetof(x_status_t, f), r.f)
    X_STATUS_FIELD(saved);
    X_STATUS_FIELD(connection);
    X_STATUS_FIELD(init_tx_rate);
    X_STATUS_FIELD(init_rx_rate);
    X_STATUS_FIELD(final_tx_rate);
    X_STATUS_FIELD(final_rx_rate);
    X_STATUS_FIELD(reserved_10);
    X_STATUS_FIELD(ec_mode);
    X_STATUS_FIELD(noise_level);
    X_STATUS_FIELD(rx_level);
    X_STATUS_FIELD(tx_level);
    X_STATUS_FIELD(round_trip_delay);
    X_STATUS_FIELD(near_echo);
    X_STATUS_FIELD(far_echo);
    X_STATUS_FIELD(tx_frames);
    X_STATUS_FIELD(tx_frame_errors);
    X_STATUS_FIELD(rx_frames);
    X_STATUS_FIELD(rx_frame_errors);
    X_STATUS_FIELD(local_retrains);
    X_STATUS_FIELD(remote_retrains);
    X_STATUS_FIELD(termination);
    X_STATUS_FIELD(reserved_41);
    X_STATUS_FIELD(robbed_bits);
    X_STATUS_FIELD(digital_loss);
    X_STATUS_FIELD(reserved_49);
    X_STATUS_FIELD(tx_symbol_index);
    X_STATUS_FIELD(rx_symbol_index);
    X_STATUS_FIELD(reserved_54);
    X_STATUS_FIELD(dial_residual);
    X_STATUS_FIELD(ud_termination);
    X_STATUS_FIELD(ud_call_setup);
    X_STATUS_FIELD(ec_retransmits);
    X_STATUS_FIELD(v80_active);
    X_STATUS_FIELD(v8_cm);
    X_STATUS_FIELD(v8_jm);
#undef X_STATUS_FIELD
}

// The stored layout, field by field.
static_assert(offsetof(x_status_t, connection) == 1 && offsetof(x_status_t, init_tx_rate) == 2 &&
              offsetof(x_status_t, init_rx_rate) == 4 && offsetof(x_status_t, final_tx_rate) == 6 &&
              offsetof(x_status_t, final_rx_rate) == 8 && offsetof(x_status_t, noise_level) == 16 &&
              offsetof(x_status_t, rx_level) == 18 && offsetof(x_status_t, tx_level) == 20 &&
              offsetof(x_status_t, round_trip_delay) == 22 && offsetof(x_status_t, near_echo) == 24 &&
              offsetof(x_status_t, far_echo) == 26 && offsetof(x_status_t, tx_frames) == 28 &&
              offsetof(x_status_t, tx_frame_errors) == 30 && offsetof(x_status_t, rx_frames) == 32 &&
              offsetof(x_status_t, rx_frame_errors) == 34 && offsetof(x_status_t, local_retrains) == 36 &&
              offsetof(x_status_t, remote_retrains) == 38 && offsetof(x_status_t, digital_loss) == 48 &&
              offsetof(x_status_t, tx_symbol_index) == 50 && offsetof(x_status_t, rx_symbol_index) == 52 &&
              offsetof(x_status_t, ud_termination) == 60 && offsetof(x_status_t, ud_call_setup) == 61 &&
              offsetof(x_status_t, ec_retransmits) == 62 && offsetof(x_status_t, v80_active) == 63);

}  // namespace

// The caller provides room for X_STATUS_SIZE bytes; nothing here checks it.
void x_status_to_bytes(const x_status_t& record, std::uint8_t* bytes) {
    for_each_field(record, [bytes](std::size_t at, const auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_array_v<Field>) {
            for (std::size_t i = 0; i < std::extent_v<Field>; ++i) bytes[at + i] = field[i];
        } else {
            // Shifting the value, not copying its memory, puts the low byte first on any host:
            // 0x1234 is stored as 0x34, 0x12.
            for (std::size_t i = 0; i < sizeof(Field); ++i) bytes[at + i] = static_cast<std::uint8_t>(field >> (8 * i));
        }
    });
}

void x_status_from_bytes(x_status_t& record, const std::uint8_t* bytes) {
    for_each_field(record, [bytes](std::size_t at, auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_array_v<Field>) {
            for (std::size_t i = 0; i < std::extent_v<Field>; ++i) field[i] = bytes[at + i];
        } else {
            // The value is collected from zero in a local, so bits of the field's earlier content
            // cannot mix with the loaded ones. Bytes 0x34, 0x12 give 0x0034, then 0x1234.
            Field value = 0;
            for (std::size_t i = 0; i < sizeof(Field); ++i) value = static_cast<Field>(value | (Field{bytes[at + i]} << (8 * i)));
            field = value;
        }
    });
}

// ------------------------------------------------------------ tables

const char* const sRate[LINE_RATE_CODES] = {
    "NA",    "75",    "300",   "600",   "1200",  "2400",  "4800",  "7200",  "9600",  "12000", "14400", "16800",
    "19200", "21600", "24000", "26400", "28800", "31200", "33600",
    // K56flex
    "32000", "34000", "36000", "38000", "40000", "42000", "44000", "46000", "48000", "50000", "52000", "54000",
    "56000", "58000", "60000",
    // V.90
    "28000", "29333", "30666", "32000", "33333", "34666", "36000", "37333", "38666", "40000", "41333", "42666",
    "44000", "45333", "46666", "48000", "49333", "50666", "52000", "53333", "54666", "56000",
};

// Guards the table against a code from a damaged or foreign stored record; entry 0 is "NA".
const char* sRate_text(std::uint32_t code) { return code < LINE_RATE_CODES ? sRate[code] : sRate[0]; }

namespace {

constexpr std::size_t kLabelWidth = 36;

// Indexed by Row, so the order here and in the enum must change together.
constexpr const char* sDiag[23] = {
    "Last Connection                     ",
    "Initial Transmit Carrier Rate       ",
    "Initial Receive  Carrier Rate       ",
    "Final   Transmit Carrier Rate       ",
    "Final   Receive  Carrier Rate       ",
    "Protocol Negotiation Result         ",
    "Data Compression Result             ",
    "Estimated Noise Level               ",
    "Receive  Signal Power Level  (-dBm) ",
    "Transmit Signal Power Level  (-dBm) ",
    "Round Trip Delay             (msec) ",
    "Near Echo Level              (-dBm) ",
    "Far  Echo Level              (-dBm) ",
    "Transmit Frame Count                ",
    "Transmit Frame Error Count          ",
    "Receive  Frame Count                ",
    "Receive  Frame Error Count          ",
    "Retrain by Local  Modem             ",
    "Retrain by Remote Modem             ",
    "Call Termination Cause              ",
    "Robbed-Bit Signaling                ",
    "Digital Loss                   (dB) ",
    "Remote Server ID                    ",
};

// Runs at compile time. With equal widths and the four blanks s_printf puts in front, the values
// on the screen all begin in column 40, counted from 0.
constexpr bool labels_have_width() {
    for (const char* label : sDiag) {
        std::size_t n = 0;
        while (label[n] != '\0') ++n;
        if (n != kLabelWidth) return false;
    }
    return true;
}
static_assert(labels_have_width(), "every row label is 36 characters");

// Rows of the screen.
enum Row {
    // first_page loops from ROW_INIT_TX to ROW_DELAY, so the rows between these two must stay the
    // ones that belong to the first page.
    ROW_CONNECTION, ROW_INIT_TX, ROW_INIT_RX, ROW_FINAL_TX, ROW_FINAL_RX, ROW_PROTOCOL, ROW_COMPRESSION,
    ROW_NOISE, ROW_RX_LEVEL, ROW_TX_LEVEL, ROW_DELAY, ROW_NEAR_ECHO, ROW_FAR_ECHO, ROW_TX_FRAMES,
    ROW_TX_FRAME_ERRORS, ROW_RX_FRAMES, ROW_RX_FRAME_ERRORS, ROW_LOCAL_RETRAINS, ROW_REMOTE_RETRAINS,
    ROW_TERMINATION, ROW_ROBBED_BITS, ROW_DIGITAL_LOSS, ROW_SERVER_ID,
};

// Indexed by the record's V.34 symbol-rate index; callers test for at most 5 first.
constexpr std::uint16_t ud_SYM_RATE[6] = {2400, 2743, 2800, 3000, 3200, 3429};

// #UD call set-up result by dial residual: 2 no dial tone, 3 busy.
constexpr std::uint8_t ud_CS[20] = {0, 0, 1, 3};

// #UD termination cause by internal termination code.
constexpr std::uint8_t T_Cause[8] = {0, 0, 0x2C, 0x3D, 0x5B};

// Linear levels in falling order, neighbours about a factor of 1.122 apart, which is one dB of
// amplitude. dp_lin_to_db relies on both the order and the step.
constexpr std::uint16_t rcv_lvl_tbl[40] = {
    21814, 19442, 17328, 15443, 13764, 12267, 10933, 9744, 8684, 7740, 6898, 6148, 5479, 4884,
    4352,  3879,  3457,  3081,  2746,  2448,  2181,  1944, 1733, 1544, 1376, 1227, 1093, 974,
    868,   774,   690,   615,   548,   488,   435,   388,  346,  308,  275,  245,
};

// Entry of a table indexed by a stored or user-written value; 0 past its end.
template <typename T, std::size_t N>
T entry(const T (&table)[N], std::uint32_t index) {
    // Zero doubles as "no mapping": callers test the result for zero to fall through to another
    // source, or report it as it is.
    return index < N ? table[index] : T{};
}

enum Connection : std::uint8_t {
    CONN_NONE = 0,
    CONN_V32 = 1,
    CONN_V34 = 2,
    CONN_K56 = 3,
    CONN_FAILURE = 4,
    CONN_V90 = 5,
};

// These two types get no echo levels in the reports; on the screen they alone show robbed bits and
// digital loss.
bool is_pcm(std::uint8_t connection) { return connection == CONN_K56 || connection == CONN_V90; }

const char* connection_text(std::uint8_t connection) {
    switch (connection) {
        case CONN_V32: return "V.32";
        case CONN_V34: return "V.34";
        case CONN_K56: return "56K";
        case CONN_FAILURE: return "Failure";
        case CONN_V90: return "V.90";
        default: return "NA";
    }
}

// The receive level in -dBm; the screen keeps it to a byte, #UD does not.
std::uint32_t receive_level() {
    // In this one case rx_level holds a linear level and needs the table; otherwise its high byte
    // already counts dB.
    if (x_status.connection == CONN_K56 && V34Mode == 0) return dp_lin_to_db();
    // For example, 0x1E00 has the high byte 30 and reads as 34.
    return static_cast<std::uint32_t>(x_status.rx_level >> 8) + 4u;
}

// The record the reports read: the live values while on line; otherwise
// the stored copy, unless this is the record of a call being set up.
void refresh_record() {
    // The state is tested first, so a call on line gets live values even if saved is 1. Off line
    // with saved at 0 neither branch runs and the record stays untouched.
    if (x_modem_state == MODEM_ON_LINE) {
        dp_update_diagnostics();
    } else if (x_status.saved) {
        ll_load_diagnostics();
    }
}

// Blanks up to width characters.
void pad_to(at_msg_buf* msg, int width) {
    while (msg->count < width && msg->count < AT_MSG_SIZE) at_PutMsgChar(msg, ' ');
}

}  // namespace

// ------------------------------------------------------------ record

void at_init_diagnostics() {
    // Marks the record as closed. Until saved becomes 0, a report read off line replaces these
    // cleared values with the stored copy.
    x_status.saved = 1;
    x_status.connection = 0;
    x_status.init_tx_rate = x_status.init_rx_rate = 0;
    x_status.final_tx_rate = x_status.final_rx_rate = 0;
    x_status.noise_level = x_status.rx_level = x_status.tx_level = x_status.round_trip_delay = 0;
    x_status.near_echo = x_status.far_echo = 0;
    x_status.tx_frames = x_status.tx_frame_errors = x_status.rx_frames = x_status.rx_frame_errors = 0;
    x_status.local_retrains = x_status.remote_retrains = 0;
    x_status.termination = 0;
    x_status.robbed_bits = 0;
    x_status.digital_loss = 0;
    x_status.tx_symbol_index = x_status.rx_symbol_index = 0;
    x_status.dial_residual = 0;
    x_status.ud_termination = x_status.ud_call_setup = x_status.ec_retransmits = x_status.v80_active = 0;
    // A zero first octet is enough to empty the list, since ud_cjm_display stops at the first
    // zero.
    x_status.v8_cm[0] = 0;
    x_status.v8_jm[0] = 0;
    // Byte 0 is the message length; zero makes the server row show "NA". Bytes 13 to 16 lie in the
    // range server_id_text prints from, so they are cleared as well.
    rx_v8bis_cl_msg[0] = 0;
    for (int i = 13; i <= 16; ++i) rx_v8bis_cl_msg[i] = 0;
}

// Searches from the quietest entry upwards and takes the first one that is not below the level;
// its index plus 7 is the result. A level of 300 passes 245 and 275, stops at 308 (index 37) and
// gives 44.
std::uint8_t dp_lin_to_db() {
    const std::uint16_t level = x_status.rx_level;
    constexpr int last = 39;
    // Gives the same 46 the loop would find at index 39, and covers a level of zero.
    if (level <= rcv_lvl_tbl[last]) return 46;
    for (int j = last; j >= 0; --j) {
        if (rcv_lvl_tbl[j] >= level) return static_cast<std::uint8_t>(7 + j);
    }
    // Reached only when the level is above the largest entry, 21814; a level equal to it gives 7.
    return 4;
}

// ------------------------------------------------------------ lines

void s_printf(at_msg_buf* msg, const char* label, std::uint8_t kind, const char* text, const char* tail,
              std::uint32_t value) {
    at_ClearMessage(msg);
    if (label != nullptr) {
        at_PutMsgStr(msg, "    ");
        at_PutMsgStr(msg, label);
    }
    // Padding is measured from here, not from the start of the line, so the field is 16 wide
    // whatever the label's length.
    const int field = msg->count;
    switch (kind) {
        case 1:
            at_PutMsgStr(msg, text);
            pad_to(msg, field + 16);
            break;
        case 2:
        case 3:
            // The number and its blank count towards the 16 characters: 28 without text is
            // followed by 14 blanks in all. A longer field is not cut, it just gets no padding.
            if (kind == 2) at_PutMsgDecLong(msg, value);
            else at_PutMsgHexLong(msg, value);
            at_PutMsgChar(msg, ' ');
            at_PutMsgStr(msg, text);
            pad_to(msg, field + 16);
            break;
        case 4:
            at_PutMsgStr(msg, text);
            break;
        default:
            break;
    }
    at_PutMsgStr(msg, tail);
    at_PutMsgCRLF(msg);
    at_SendMessage(msg);
}

void at_putsCrLf(const char* text) {
    at_msg_buf msg;
    // The text travels as the label, which is what brings the four leading blanks; kind 0 adds no
    // field after it.
    s_printf(&msg, text, 0, nullptr, nullptr, 0);
}

// ------------------------------------------------------------ ATI11

namespace {

// The message buffer lives only for this one line, so at_SendMessage must be done with it when
// s_printf returns.
void row(Row r, std::uint8_t kind, const char* text, std::uint32_t value) {
    at_msg_buf msg;
    s_printf(&msg, sDiag[r], kind, text, nullptr, value);
}
void row_text(Row r, const char* text) { row(r, 1, text, 0); }
void row_dec(Row r, std::uint16_t value) { row(r, 2, nullptr, value); }

void first_page() {
    const x_status_t& r = x_status;
    row_text(ROW_CONNECTION, connection_text(r.connection));
    // Without a connection the remaining rows still appear, as "NA", so the page has the same
    // length in either case.
    if (r.connection == CONN_NONE) {
        for (int row = ROW_INIT_TX; row <= ROW_DELAY; ++row) row_text(static_cast<Row>(row), "NA");
        return;
    }
    row_text(ROW_INIT_TX, sRate_text(r.init_tx_rate));
    row_text(ROW_INIT_RX, sRate_text(r.init_rx_rate));
    row_text(ROW_FINAL_TX, sRate_text(r.final_tx_rate));
    row_text(ROW_FINAL_RX, sRate_text(r.final_rx_rate));
    const char* protocol = "NONE";
    const char* compression = "NONE";
    // Modes 1 and 2 are LAPM, 3 to 6 MNP; only 2 and 6 add compression. ud_connection splits the
    // same codes for keys 40 and 44, so a new mode has to be added in both places.
    switch (r.ec_mode) {
        case 1: protocol = "LAPM"; break;
        case 2: protocol = "LAPM"; compression = "V42bis"; break;
        case 3:
        case 4:
        case 5: protocol = "MNP"; break;
        case 6: protocol = "MNP"; compression = "MNP5"; break;
        default: break;
    }
    row_text(ROW_PROTOCOL, protocol);
    row_text(ROW_COMPRESSION, compression);
    row_dec(ROW_NOISE, r.noise_level);
    row_dec(ROW_RX_LEVEL, static_cast<std::uint16_t>(receive_level() & 0xFF));
    row_dec(ROW_TX_LEVEL, r.tx_level);
    row_dec(ROW_DELAY, r.round_trip_delay);
}

// The remote server's identification from the received V.8bis capability
// message, as hexadecimal digits; never beyond the message's end.
void server_id_text(char* out) {
    // The identification starts one byte earlier when the second manufacturer byte is 0x4A.
    const int first = rx_manuf_id_2nd_byte == 0x4A ? 13 : 14;
    // Byte 0 counts the bytes after itself, so it is also the index of the last one. With a length
    // of 16 and a start of 13, bytes 13 to 16 are printed; a length below the start leaves the
    // text empty.
    int last = rx_v8bis_cl_msg[0];
    if (last > RX_V8BIS_CL_MSG_SIZE - 1) last = RX_V8BIS_CL_MSG_SIZE - 1;
    int n = 0;
    out[0] = '\0';
    for (int i = first; i <= last; ++i) n += at_itoa(rx_v8bis_cl_msg[i], out + n, 16);
}

void second_page() {
    const x_status_t& r = x_status;
    if (r.connection == CONN_NONE || is_pcm(r.connection)) {
        row_text(ROW_NEAR_ECHO, "NA");
        row_text(ROW_FAR_ECHO, "NA");
    } else {
        // The high byte holds whole dB and the low byte is dropped: 0x1C80 shows as 28.
        row_dec(ROW_NEAR_ECHO, static_cast<std::uint16_t>(r.near_echo >> 8));
        row_dec(ROW_FAR_ECHO, static_cast<std::uint16_t>(r.far_echo >> 8));
    }
    row_dec(ROW_TX_FRAMES, r.tx_frames);
    row_dec(ROW_TX_FRAME_ERRORS, r.tx_frame_errors);
    row_dec(ROW_RX_FRAMES, r.rx_frames);
    row_dec(ROW_RX_FRAME_ERRORS, r.rx_frame_errors);
    row_dec(ROW_LOCAL_RETRAINS, r.local_retrains);
    row_dec(ROW_REMOTE_RETRAINS, r.remote_retrains);
    row_dec(ROW_TERMINATION, r.termination);
    if (is_pcm(r.connection)) {
        // Hexadecimal keeps the per-byte flags readable: 0x20 in a byte marks that position.
        row(ROW_ROBBED_BITS, 3, nullptr, r.robbed_bits);
        row_dec(ROW_DIGITAL_LOSS, r.digital_loss);
    } else {
        row_text(ROW_ROBBED_BITS, "NA");
        row_text(ROW_DIGITAL_LOSS, "NA");
    }
    if (rx_v8bis_cl_msg[0] != 0) {
        // Room for two hexadecimal digits per message byte and the closing NUL.
        char digits[2 * RX_V8BIS_CL_MSG_SIZE + 1];
        server_id_text(digits);
        row(ROW_SERVER_ID, 4, digits, 0);
    } else {
        row_text(ROW_SERVER_ID, "NA");
    }
}

}  // namespace

void at_diagnostics() {
    // Works as a two-step state machine: 10 prints the first page and moves to 11, 11 prints the
    // second and returns to 0. Any other value prints nothing.
    if (at_view_more != 10 && at_view_more != 11) return;
    at_putsCrLf();
    at_putsCrLf();
    at_putsCrLf("Description                         Status");
    at_putsCrLf("---------------                     ------------ ");
    // Done for each page, so during a live call the second page can be newer than the first.
    refresh_record();
    if (at_view_more == 10) {
        first_page();
        at_view_more = 11;
        static const char prompt[] = "Press any key to continue; ESC to quit.";
        // The size is taken from the array, less one so that the NUL is not sent.
        at_send_raw(prompt, sizeof prompt - 1);
    } else {
        second_page();
        // Cleared before atparse_cmd, because a value set during that call would be lost if the
        // zero were stored after it. The first page returns without calling it, which leaves the
        // command line waiting for the second page.
        at_view_more = 0;
        atparse_cmd();
    }
}

void at_view() { at_diagnostics(); }

// ------------------------------------------------------------ #UD

namespace {

// One report line to the computer, or into the caller's buffer as far as it
// has room.
void ud_output(const char* line, std::uint16_t length) {
    if (lpUdOutBuffer == nullptr) {
        at_send_raw(line, length);
        return;
    }
    // A line that does not fit is cut, not dropped: with 30 bytes free and a line of 40, 30 are
    // copied, and later lines copy nothing. No NUL is added, so the caller must go by the count.
    const std::uint32_t n = length < dUdOutBufferSize ? length : dUdOutBufferSize;
    for (std::uint32_t i = 0; i < n; ++i) lpUdOutBuffer[i] = static_cast<std::uint8_t>(line[i]);
    lpUdOutBuffer += n;
    dUdOutBufferSize -= n;
    if (dUdCount != nullptr) *dUdCount += n;
}

void ud_line_start(at_msg_buf* msg, std::uint8_t key) {
    at_ClearMessage(msg);
    at_PutMsgStr(msg, "DIAG <2A4D3263 ");
    at_PutMsgHexByte(msg, key);
    at_PutMsgStr(msg, " = ");
}

void ud_line_end(at_msg_buf* msg) {
    at_PutMsgCRLF(msg);
    ud_output(msg->text, msg->count);
}

void ud_modem_mode() {
    // A mode beyond MODE_FAX yields no line at all.
    if (x_modem_mode <= MODE_FAX) ud_display(0x02, x_modem_mode);
}

void ud_call_result_no_connection() {
    const x_status_t& r = x_status;
    // The first source that has an answer wins: dial residual, then termination code 2, then the
    // recorded set-up result. If none has one, key 01 is left out of the report.
    if (r.dial_residual == 0) {
        ud_display(0x01, 0);
    } else if (std::uint8_t cs = entry(ud_CS, r.dial_residual)) {
        ud_display(0x01, cs);
    } else if (r.termination == 2) {
        ud_display(0x01, 4);
    } else if (r.ud_call_setup != 0) {
        ud_display(0x01, r.ud_call_setup);
    }
}

void ud_connection() {
    const x_status_t& r = x_status;
    if (r.ud_call_setup != 0) ud_display(0x01, r.ud_call_setup);
    ud_modem_mode();
    ud_display(0x03, r.v80_active == 0 ? 0 : V80_Options[1] == 1 ? 1 : 2);
    ud_cjm_display(r.v8_cm);
    ud_cjm_display(r.v8_jm);
    ud_display(0x10, receive_level());
    ud_display(0x11, r.tx_level);
    ud_display(0x12, r.noise_level);
    // Echo levels are left out for the PCM types, matching the "NA" rows of the screen.
    if (r.connection == CONN_V32 || r.connection == CONN_V34 || r.connection == CONN_FAILURE) {
        ud_display(0x14, r.near_echo >> 8);
        ud_display(0x15, r.far_echo >> 8);
    }
    ud_display(0x17, r.round_trip_delay);
    // K56flex and V.90 share the V.34 code 0C in key 20 and differ from it only in key 21. A
    // failed connection gets neither key.
    switch (r.connection) {
        case CONN_V32: ud_display(0x20, 0x0A); ud_display(0x21, 0x0A); break;
        case CONN_V34: ud_display(0x20, 0x0C); ud_display(0x21, 0x0C); break;
        case CONN_K56: ud_display(0x20, 0x0C); ud_display(0x21, 0x81); break;
        case CONN_V90: ud_display(0x20, 0x0C); ud_display(0x21, 0x0E); break;
        default: break;
    }
    // Symbol rates from the indices the record kept for this call.
    if (r.connection == CONN_V34) {
        // An index past the table leaves the line out instead of reporting a rate of zero.
        if (r.tx_symbol_index <= 5) ud_display(0x22, ud_SYM_RATE[r.tx_symbol_index]);
        if (r.rx_symbol_index <= 5) ud_display(0x23, ud_SYM_RATE[r.rx_symbol_index]);
    } else if (r.connection == CONN_V90) {
        ud_display(0x22, 3200);
        ud_display(0x23, 3200);
    }
    // The record holds rate codes; io_line_rate turns them into the reported values, and a code
    // past its end reports 0.
    ud_display(0x26, entry(io_line_rate, r.init_tx_rate));
    ud_display(0x27, entry(io_line_rate, r.init_rx_rate));
    ud_display(0x32, r.local_retrains);
    ud_display(0x33, r.remote_retrains);
    ud_display(0x34, entry(io_line_rate, r.final_tx_rate));
    ud_display(0x35, entry(io_line_rate, r.final_rx_rate));
    if (r.ec_mode >= 1 && r.ec_mode <= 6) {
        // For example, mode 2 reports 1 in key 40 and 1 in key 44, while mode 6 reports 2 and 80
        // hexadecimal. Without error correction both are 0 and keys 41 and 43 are omitted.
        ud_display(0x40, r.ec_mode <= 2 ? 1 : 2);
        ud_display(0x41, lapm_n401);
        ud_display(0x43, r.tx_frame_errors);
        ud_display(0x44, r.ec_mode == 2 ? 1 : r.ec_mode == 6 ? 0x80 : 0);
    } else {
        ud_display(0x40, 0);
        ud_display(0x44, 0);
    }
    ud_display(0x42, r.ec_retransmits);
    ud_display(0x56, r.tx_frames);
    ud_display(0x57, r.rx_frames);
    ud_display(0x58, r.tx_frame_errors);
    ud_display(0x59, r.rx_frame_errors);
}

// While a call is up or being set up the cause reads 2, but the live record
// keeps what the call recorded: the record is stored at the on-hook, and a
// report read during the dialling must not become the call's cause.
void ud_termination_cause() {
    x_status_t& r = x_status;
    if (x_modem_state != MODEM_IDLE) {
        ud_display(0x60, 2);
        return;
    }
    // Termination codes 2, 3 and 4 replace the recorded cause with 2C, 3D and 5B. Codes 0 and 1
    // have no entry, so the recorded cause stands unless there was neither a connection nor a dial
    // residual, which makes it 1.
    if (std::uint8_t cause = entry(T_Cause, r.termination)) {
        r.ud_termination = cause;
    } else if (r.connection == CONN_NONE && r.dial_residual == 0) {
        r.ud_termination = 1;
    }
    ud_display(0x60, r.ud_termination);
}

}  // namespace

void ud_display(std::uint8_t key, std::uint32_t value) {
    at_msg_buf msg;
    ud_line_start(&msg, key);
    at_PutMsgHexLong(&msg, value);
    at_PutMsgChar(&msg, '>');
    ud_line_end(&msg);
}

void ud_cjm_display(const std::uint8_t* octets) {
    at_msg_buf msg;
    ud_line_start(&msg, octets == x_status.v8_cm ? 0x04 : 0x05);
    at_PutMsgChar(&msg, '"');
    if (octets[0] == 0) at_PutMsgChar(&msg, '0');
    // The size limit is needed because a list that fills all 22 octets has no closing zero.
    for (std::size_t i = 0; i < sizeof x_status.v8_cm && octets[i] != 0; ++i) at_PutMsgHexByte(&msg, octets[i]);
    at_PutMsgStr(&msg, "\">");
    ud_line_end(&msg);
}

void ud_response(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* count) {
    // These must be set before the first line is produced, since ud_output looks only at them. It
    // also advances lpUdOutBuffer, so the tests below use the parameter instead.
    lpUdOutBuffer = buffer;
    dUdOutBufferSize = size;
    dUdCount = count;
    // ud_output only adds to the count, so it has to start from zero.
    if (dUdCount != nullptr) *dUdCount = 0;
    if (buffer == nullptr) at_putsCrLf();

    // Must come before the connection test, or the branch would be chosen from the record as it
    // was before the refresh.
    refresh_record();
    ud_display(0x00, 9);
    if (x_status.connection == CONN_NONE) {
        ud_call_result_no_connection();
        ud_modem_mode();
        ud_cjm_display(x_status.v8_cm);
        ud_cjm_display(x_status.v8_jm);
    } else {
        ud_connection();
    }
    ud_termination_cause();

    // The caller's buffer is not kept beyond the report.
    lpUdOutBuffer = nullptr;
    // With the pointer null again, a later report line cannot write into memory the caller may
    // have released.
    dUdOutBufferSize = 0;
    dUdCount = nullptr;
    // A caller with a buffer gets neither the leading empty line nor the OK.
    if (buffer == nullptr) at_report(RESULT_OK);
}

void at_pound() {
    // Only upper-case letters match, and the second character is read only if the first one does.
    if (at_cmd_ptr[0] != 'U' || at_cmd_ptr[1] != 'D') {
        at_cmd_err_ret();
        return;
    }
    // The report ends the line: nothing behind #UD runs.
    ud_response(nullptr, 0, nullptr);
}

// Every global of this file back to its value at program start.
void diagnostics_reset_globals() {
    // Unlike at_init_diagnostics this leaves saved at 0, its value at program start, so the next
    // report off line does not load the stored copy.
    reset_value(x_status);
    reset_value(lpUdOutBuffer);
    reset_value(dUdOutBufferSize);
    reset_value(dUdCount);
}

}  // namespace modem
