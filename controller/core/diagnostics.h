// The per-call diagnostics record and its reports: the ATI11 screen, the
// AT#UD report (to the computer or into a caller's buffer) and the shared
// line formatter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "controller/core/at_extended.h"
#include "controller/core/results.h"

namespace modem {

// The diagnostics record of the current or last call. Its stored form (the
// EEPROM image, 108 bytes, little-endian) is built and read by
// x_status_to_bytes / x_status_from_bytes, never by copying the struct; the
// struct follows the same layout only so that the offsets read alike.
struct x_status_t {
    std::uint8_t saved;        // 1 closed (stored), 0 a call went off hook since the last store
    std::uint8_t connection;   // 0 none, 1 V.32, 2 V.34, 3 K56flex, 4 failure, 5 V.90
    std::uint16_t init_tx_rate;   // line-rate codes, 0 = none
    std::uint16_t init_rx_rate;
    std::uint16_t final_tx_rate;
    std::uint16_t final_rx_rate;
    std::uint8_t reserved_10[2];
    std::uint32_t ec_mode;     // copy of x_modem_ec
    std::uint16_t noise_level;
    std::uint16_t rx_level;    // high byte + 4 = -dBm (K56flex without V.34: dp_lin_to_db)
    std::uint16_t tx_level;    // -dBm
    std::uint16_t round_trip_delay;  // ms
    std::uint16_t near_echo;   // high byte = -dBm
    std::uint16_t far_echo;    // high byte = -dBm
    std::uint16_t tx_frames;
    std::uint16_t tx_frame_errors;
    std::uint16_t rx_frames;
    std::uint16_t rx_frame_errors;
    std::uint16_t local_retrains;
    std::uint16_t remote_retrains;
    std::uint8_t termination;  // internal code 0-4
    std::uint8_t reserved_41[3];
    std::uint32_t robbed_bits;  // one flag 0x20 per byte
    std::uint8_t digital_loss;  // dB
    std::uint8_t reserved_49;
    std::uint16_t tx_symbol_index;  // V.34 symbol-rate index, 0-5
    std::uint16_t rx_symbol_index;
    std::uint8_t reserved_54[2];
    std::uint32_t dial_residual;    // copy of x_dial_residual
    std::uint8_t ud_termination;    // #UD key 60
    std::uint8_t ud_call_setup;     // #UD key 01
    std::uint8_t ec_retransmits;    // #UD key 42
    std::uint8_t v80_active;        // 0, or 1 / 2 when V.80 ran
    std::uint8_t v8_cm[22];         // V.8 CM octets, NUL-ended when shorter
    std::uint8_t v8_jm[22];         // V.8 JM octets
};

inline constexpr std::size_t X_STATUS_SIZE = 108;
static_assert(sizeof(x_status_t) == X_STATUS_SIZE, "the record keeps its stored size");
static_assert(offsetof(x_status_t, ec_mode) == 12 && offsetof(x_status_t, termination) == 40 &&
                  offsetof(x_status_t, robbed_bits) == 44 && offsetof(x_status_t, dial_residual) == 56 &&
                  offsetof(x_status_t, v8_cm) == 64 && offsetof(x_status_t, v8_jm) == 86,
              "the record keeps its stored layout");

extern x_status_t x_status;

// The stored form of a record: X_STATUS_SIZE bytes, multi-byte fields
// little-endian.
void x_status_to_bytes(const x_status_t& record, std::uint8_t* bytes);
void x_status_from_bytes(x_status_t& record, const std::uint8_t* bytes);

// Rate texts by line-rate code ("NA" for 0); sRate_text gives "NA" for a
// code past the table too.
extern const char* const sRate[LINE_RATE_CODES];
const char* sRate_text(std::uint32_t code);

// Clears the record for a new call (saved := 1).
void at_init_diagnostics();
// Receive level in dB of a linear x_status.rx_level.
std::uint8_t dp_lin_to_db();

// One report line, built in the caller's message buffer and sent to the
// computer as it is: four blanks and label, a field by kind (0 none, 1 text
// padded to 16, 2 decimal value and text padded to 16, 3 the same in
// hexadecimal, 4 text unpadded), tail, then S3 S4. Null texts add nothing.
void s_printf(at_msg_buf* msg, const char* label, std::uint8_t kind, const char* text, const char* tail,
              std::uint32_t value);
// Four blanks, text and the line end; only the line end for no text.
void at_putsCrLf(const char* text = nullptr);

// The ATI11 screen: one page per call, paged by at_view_more (10 first page
// due, 11 second page due).
void at_diagnostics();
// Continues a paged display after a key.
void at_view();

// The #UD report. With buffer null it goes to the computer between an empty
// line and OK; otherwise at most size bytes of it are copied into buffer and
// *count receives the number copied.
void ud_response(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* count);
void ud_display(std::uint8_t key, std::uint32_t value);
void ud_cjm_display(const std::uint8_t* octets);

// Where the #UD lines go: the caller's buffer (null: the computer), the room
// still free in it and the caller's byte count.
extern std::uint8_t* lpUdOutBuffer;
extern std::uint32_t dUdOutBufferSize;
extern std::uint32_t* dUdCount;

}  // namespace modem
