// The per-call diagnostics record and its reports.
#pragma once

#include <cstdint>

namespace modem {

struct x_status_t {
    std::uint8_t saved;
    std::uint8_t ud_termination;
    std::uint8_t termination;  // internal termination code 0-4
};

extern x_status_t x_status;

void at_init_diagnostics();
// Continues a paged display after a key.
void at_view();

}  // namespace modem
