// Stand-ins: V.90 is not built yet; it never starts, so an originated call
// goes on with the ordinary start-up.
#include "controller/pcm/v90.h"

namespace modem {

std::uint8_t dp_vpcm_flag;

std::uint8_t dp_vpcm_init() { return 0; }
void dp_vpcm_background() {}
std::uint8_t dp_vpcm_retrain_cmd(std::uint8_t) { return 0; }
void dp_vpcm_idle() {}

}  // namespace modem
