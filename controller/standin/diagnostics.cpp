// Stand-ins: the call diagnostics record is not built yet. Of its stored
// form only the saved flag (byte 0) and the termination cause (byte 60) are
// kept; the other bytes read as 0.
#include "controller/core/diagnostics.h"

namespace modem {

x_status_t x_status;
void at_init_diagnostics() { x_status = x_status_t{}; }
void at_view() {}

void x_status_to_bytes(std::uint8_t* bytes) {
    for (int i = 0; i < X_STATUS_SIZE; ++i) bytes[i] = 0;
    bytes[0] = x_status.saved;
    bytes[60] = x_status.ud_termination;
}

void x_status_from_bytes(const std::uint8_t* bytes) {
    x_status.saved = bytes[0];
    x_status.ud_termination = bytes[60];
}

}  // namespace modem
