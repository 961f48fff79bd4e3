// Stand-in: the V.90 constellation design is not built yet. Every design
// fails, so V.90 falls back to V.34 at the training-constellation phase.
#include "controller/pcm/constellation.h"
#include "controller/pcm/v90.h"

namespace modem {

std::int32_t ll_para[40];
std::int32_t cpcpt_value[736];
std::uint8_t digloss_detect_ok;

void dp_download_cpt() { fail = 1; }
std::uint8_t dp_download_cp() {
    fail = 1;
    return 0;
}

}  // namespace modem
