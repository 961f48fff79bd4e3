// The extension-handset watch.
#pragma once

#include <cstdint>

namespace modem {

// 0 not yet sampled, 1 on hook, 2 off hook.
extern std::uint32_t dp_local_phone_state;
extern std::uint16_t dp_local_phone_timer;

void dp_init_local_phone_timer();
void dp_init_local_phone_state();
void dp_init_local_phone_onhook();
// 1 the handset went off hook, 0 it is on hook, 2 no news.
std::uint8_t dp_local_phone_detect();

}  // namespace modem
