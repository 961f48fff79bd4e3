// Stand-ins: the call diagnostics record is not built yet.
#include "controller/core/diagnostics.h"

namespace modem {

x_status_t x_status;
void at_init_diagnostics() { x_status = x_status_t{}; }
void at_view() {}

}  // namespace modem
