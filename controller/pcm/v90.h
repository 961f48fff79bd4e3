// V.90 connection control.
#pragma once

#include <cstdint>

namespace modem {

// 1 once the DSP has chosen V.90.
extern std::uint8_t dp_vpcm_flag;

// 1 when V.90 started (the call then runs in its own state).
std::uint8_t dp_vpcm_init();
void dp_vpcm_background();
std::uint8_t dp_vpcm_retrain_cmd(std::uint8_t type);
void dp_vpcm_idle();

}  // namespace modem
