// The extension-handset watch.
#pragma once

#include <cstdint>

namespace modem {

void dp_init_local_phone_timer();
// The handset is taken to be on hook from now on.
void dp_init_local_phone_onhook();
// One look at the handset: 1 it went off hook, 0 it is on hook, 2 no news.
std::uint8_t dp_local_phone_detect();

}  // namespace modem
