// The extension-handset watch.
#pragma once

namespace modem {

void dp_init_local_phone_timer();

}  // namespace modem
