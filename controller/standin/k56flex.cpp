// Stand-ins: K56flex is not built yet; it never starts and leaves every
// retrain to the V.34 path.
#include "controller/datapump/dsp.h"
#include "controller/pcm/k56flex.h"

namespace modem {

void dp_56k_init() {}
void dp_56k_background() {}
std::uint8_t dp_56k_retrain_cmd(std::uint8_t) { return 0; }
void dp_56k_idle() {}
void dp_test_56k_rom() { dp_run_rom(); }

}  // namespace modem
