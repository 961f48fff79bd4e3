#include "controller/datalink/caller_id.h"
#include "controller/core/reset.h"

#include "controller/core/at_commands.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"

namespace modem {

std::uint32_t io_cid_state;
std::uint16_t io_dce_buf[CID_BUF_ENTRIES];
std::uint8_t io_cid_ptr;
std::uint8_t io_cid_msg_len;
std::uint8_t io_cid_checksum;

namespace {

constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t SINGLE_DATA_MSG = 0x04;
constexpr std::uint8_t MULTI_DATA_MSG = 0x80;

// Japanese format: header 0x07, DLE, STX and the message type 0x40, each
// with even parity.
constexpr std::uint8_t JCID_HEADER = 0x87;
constexpr std::uint8_t JCID_DLE = 0x90;
constexpr std::uint8_t JCID_STX = 0x82;
constexpr std::uint8_t JCID_TYPE = 0xC0;

constexpr std::uint32_t CID_TYPE_TIMEOUT_MS = 2000;
constexpr std::uint32_t CID_TIMEOUT_MS = 4000;
constexpr std::uint32_t JCID_START_TIMEOUT_MS = 4000;
constexpr std::uint32_t JCID_TIMEOUT_MS = 5000;

constexpr std::uint8_t REPORT_RAW = 2;      // S65: hexadecimal dump
constexpr std::uint8_t REPORT_CHECKED = 1;  // S65: decoded, checksum tested

bool japanese() { return (S[127] & 0x0F) == 1; }
bool voice_mode() { return x_modem_mode == MODE_VOICE; }
std::uint32_t since_start() { return x_current_time() - io_timer; }

// The next octet from the line, if one waits.
bool next_octet(std::uint8_t& octet) {
    std::uint16_t entry;
    if (io_read_dce_fifo(1, &entry) == 0) return false;
    octet = static_cast<std::uint8_t>(entry);
    return true;
}

// Room is guaranteed by the length checks of the receivers.
void store(std::uint8_t octet) { io_dce_buf[io_cid_ptr++] = octet; }

void put_raw(std::uint8_t octet) { io_put_dte_tx_char(octet); }

void put_octet(std::uint8_t octet) {
    put_raw(octet);
    if (octet == DLE && voice_mode()) put_raw(DLE);
}

void put_text(const char* text) { put_msg(text, static_cast<std::uint8_t>(x_strlen(text)), 0); }

// A report is opened by its first line: in voice mode DLE X, then a line end.
// A message that gives no line sends nothing at all.
bool report_open;

void open_report() {
    if (report_open) return;
    report_open = true;
    if (voice_mode()) {
        put_raw(DLE);
        put_raw('X');
    }
    put_cr_lf();
}

// A report line begins with its label.
void put_label(const char* label) {
    open_report();
    put_text(label);
}

// A report line: label, count entries of io_dce_buf from first, line end.
void put_field(const char* label, std::uint16_t first, std::uint8_t count) {
    put_label(label);
    put_msg(io_dce_buf + first, count, 1);
    put_cr_lf();
}

// "MESG=" and count stored octets as upper-case hexadecimal digit pairs.
void put_dump(std::uint16_t count) {
    put_label("MESG=");
    for (std::uint16_t i = 0; i < count; ++i) {
        put_raw(static_cast<std::uint8_t>(decdigit_to_hexchar(static_cast<std::uint8_t>((io_dce_buf[i] >> 4) & 0x0F))));
        put_raw(static_cast<std::uint8_t>(decdigit_to_hexchar(static_cast<std::uint8_t>(io_dce_buf[i] & 0x0F))));
    }
    put_cr_lf();
}

// The complete message goes to the computer once the DTE transmit ring has
// room for the longest report; until then it waits (the reception's time
// limit still applies). Result as io_rx_cid.
std::uint8_t report_when_room(void (*writer)()) {
    io_cid_state = CID_REPORT;
    if (io_get_dte_tx_count() < CID_REPORT_MAX) return 1;
    report_open = false;
    writer();
    if (report_open && voice_mode()) {
        put_raw(DLE);
        put_raw('.');
    }
    return 0;
}

}  // namespace

void put_msg(const void* p, std::uint8_t count, std::uint8_t step) {
    for (std::uint8_t i = 0; i < count; ++i) {
        put_octet(step == 0 ? static_cast<const std::uint8_t*>(p)[i]
                            : static_cast<std::uint8_t>(static_cast<const std::uint16_t*>(p)[i]));
    }
}

void put_cr_lf() {
    put_raw(S[3]);
    put_raw(S[4]);
}

void io_cid_init() {
    report_open = false;
    io_cid_state = japanese() ? CID_J_HEADER : CID_TYPE;
    io_cid_ptr = 0;
    io_timer = x_current_time();
    io_init_dce_rx_fifo();
}

namespace {

// What one octet did to the message being assembled.
enum class octet_result { more, dropped, complete };

// The receive step shared by both formats: the time limits (the whole
// reception, and a shorter one while the receiver still waits in
// waiting_state), the octets from the line while the message is incomplete,
// then the report.
std::uint8_t receive(std::uint32_t limit_ms, std::uint32_t waiting_state, std::uint32_t waiting_limit_ms,
                     octet_result (*take)(std::uint8_t), void (*writer)()) {
    std::uint32_t elapsed = since_start();
    if (elapsed >= limit_ms || (io_cid_state == waiting_state && elapsed >= waiting_limit_ms)) return 0;
    if (io_cid_state != CID_REPORT) {
        std::uint8_t octet;
        octet_result result = octet_result::more;
        while (result == octet_result::more) {
            if (!next_octet(octet)) return 1;
            result = take(octet);
        }
        if (result == octet_result::dropped) return 0;
    }
    return report_when_room(writer);
}

octet_result take_cid(std::uint8_t octet) {
    switch (io_cid_state) {
        case CID_TYPE:
            if (octet == SINGLE_DATA_MSG || octet == MULTI_DATA_MSG) {
                io_cid_ptr = 0;
                store(octet);
                io_cid_checksum = octet;
                io_cid_state = CID_LENGTH;
            }
            return octet_result::more;
        case CID_LENGTH:
            // A message longer than the buffer cannot be checked or reported:
            // the reception ends without a report.
            if (octet > CID_MAX_LENGTH) return octet_result::dropped;
            store(octet);
            io_cid_checksum = static_cast<std::uint8_t>(io_cid_checksum + octet);
            io_cid_msg_len = static_cast<std::uint8_t>(octet + 1);
            io_cid_state = CID_DATA;
            return octet_result::more;
        case CID_DATA:
            store(octet);
            io_cid_checksum = static_cast<std::uint8_t>(io_cid_checksum + octet);
            if (--io_cid_msg_len != 0) return octet_result::more;
            if (S[65] == REPORT_CHECKED && io_cid_checksum != 0) return octet_result::dropped;
            return octet_result::complete;
        default: return octet_result::dropped;
    }
}

octet_result take_jcid(std::uint8_t octet) {
    switch (io_cid_state) {
        case CID_J_HEADER:
            if (octet == JCID_HEADER) {
                io_cid_ptr = 0;
                store(octet);
                io_cid_state = CID_J_DLE;
            }
            return octet_result::more;
        case CID_J_DLE:
            if (octet == JCID_DLE) {
                store(octet);
                io_cid_state = CID_TYPE;
            }
            return octet_result::more;
        case CID_TYPE:
            if (octet == JCID_TYPE) {
                store(JCID_STX);
                store(JCID_TYPE);
                io_cid_state = CID_LENGTH;
            }
            return octet_result::more;
        case CID_LENGTH:
            if ((octet & 0x7F) > JCID_MAX_LENGTH) return octet_result::dropped;
            store(octet);
            io_cid_msg_len = static_cast<std::uint8_t>((octet & 0x7F) + 4);
            io_cid_state = CID_DATA;
            return octet_result::more;
        case CID_DATA:
            store(octet);
            return --io_cid_msg_len == 0 ? octet_result::complete : octet_result::more;
        default: return octet_result::dropped;
    }
}

}  // namespace

std::uint8_t io_rx_cid() {
    if (japanese()) return io_rx_jcid();
    return receive(CID_TIMEOUT_MS, CID_TYPE, CID_TYPE_TIMEOUT_MS, take_cid, io_process_data);
}

std::uint8_t io_rx_jcid() {
    return receive(JCID_TIMEOUT_MS, CID_J_HEADER, JCID_START_TIMEOUT_MS, take_jcid, io_process_jcid_data);
}

// ------------------------------------------------------------------ reports

void io_process_data() {
    if (S[65] == REPORT_RAW) {
        put_dump(static_cast<std::uint16_t>(io_dce_buf[1] + 3));
    } else if (io_dce_buf[0] == SINGLE_DATA_MSG) {
        io_single_data_msg();
    } else {
        io_multi_data_msg();
    }
}

// Month and day, hour and minute, then the number. A field cut by the end of
// a short message ends the report.
void io_single_data_msg() {
    std::uint8_t length = static_cast<std::uint8_t>(io_dce_buf[1]);
    constexpr std::uint16_t data = 2;
    if (length < 4) return;
    put_field("DATE=", data, 4);
    if (length < 8) return;
    put_field("TIME=", data + 4, 4);
    put_field("NMBR=", data + 8, static_cast<std::uint8_t>(length - 8));
}

// Parameters one after another until the data octets are used up. A
// parameter that would run past them is not reported and ends the report.
void io_multi_data_msg() {
    const std::uint16_t length = io_dce_buf[1];
    constexpr std::uint16_t data = 2;
    std::uint16_t pos = 0;
    while (pos < length) {
        std::uint8_t type = static_cast<std::uint8_t>(io_dce_buf[data + pos]);
        std::uint8_t value_len = pos + 1u < length ? static_cast<std::uint8_t>(io_dce_buf[data + pos + 1]) : 0;
        std::uint16_t size;
        switch (type) {
            case 1:
            case 4:
            case 8: size = type == 1 ? 10 : 3; break;
            case 2:
            case 3:
            case 7: size = static_cast<std::uint16_t>(2 + value_len); break;
            default:
                // A parameter of a type not reported is passed over whole:
                // type, length and value.
                pos = static_cast<std::uint16_t>(pos + 2 + value_len);
                continue;
        }
        if (pos + size > length) return;
        std::uint16_t value = static_cast<std::uint16_t>(data + pos + 2);
        switch (type) {
            case 1:
                put_field("DATE=", value, 4);
                put_field("TIME=", value + 4, 4);
                break;
            case 2:
            case 3: put_field("NMBR=", value, value_len); break;
            case 4: put_field("NMBR=", value, 1); break;
            case 7: put_field("NAME=", value, value_len); break;
            default: put_field("NAME=", value, 1); break;
        }
        pos = static_cast<std::uint16_t>(pos + size);
    }
}

// Entries: 0x87, 0x90, 0x82, 0xC0, length, data, then DLE ETX and the CRC.
// The first data octet is the parameter type, then its length and value.
void io_process_jcid_data() {
    std::uint8_t length = static_cast<std::uint8_t>(io_dce_buf[4] & 0x7F);
    if (S[65] == REPORT_RAW) {
        put_dump(static_cast<std::uint16_t>(length + 9));
        return;
    }
    if (length < 2) return;
    std::uint8_t type = static_cast<std::uint8_t>(io_dce_buf[5]);
    if (type != 0x05 && type != 0x82 && type != 0x84) return;
    std::uint8_t value_len = static_cast<std::uint8_t>(io_dce_buf[6] & 0x7F);
    if (2 + value_len > length) return;
    put_label("NMBR=");
    for (std::uint8_t i = 0; i < value_len; ++i) put_octet(static_cast<std::uint8_t>(io_dce_buf[7 + i] & 0x7F));
    put_cr_lf();
}

// Every global of this file back to its value at program start.
void caller_id_reset_globals() {
    reset_value(io_cid_state);
    reset_value(io_dce_buf);
    reset_value(io_cid_ptr);
    reset_value(io_cid_msg_len);
    reset_value(io_cid_checksum);
    reset_value(report_open);
}

}  // namespace modem
