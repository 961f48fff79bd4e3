// The per-call diagnostics record and its reports.
#pragma once

#include <cstdint>

namespace modem {

struct x_status_t {
    std::uint8_t saved;
    std::uint8_t ud_termination;
};

extern x_status_t x_status;

// The record as the 108 bytes it is stored as (little-endian, byte 0 the
// saved flag), and back.
inline constexpr std::uint16_t X_STATUS_SIZE = 108;
void x_status_to_bytes(std::uint8_t* bytes);
void x_status_from_bytes(const std::uint8_t* bytes);

void at_init_diagnostics();
// Continues a paged display after a key.
void at_view();

}  // namespace modem
