// K56flex connection control.
#pragma once

#include <cstdint>

namespace modem {

void dp_56k_init();
void dp_56k_background();
// 0 when it did nothing (the caller then runs the plain V.34 retrain).
std::uint8_t dp_56k_retrain_cmd(std::uint8_t type);
void dp_56k_idle();
// Factory test: restarts the DSP's ROM program.
void dp_test_56k_rom();

}  // namespace modem
