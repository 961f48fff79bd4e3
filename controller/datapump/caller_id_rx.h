// The caller-ID receiver and the voice ring reports.
#pragma once

namespace modem {

void dp_cid_cmd();
void dp_cid_disable();
void dp_voice_ring_init();
void dp_voice_ring();

}  // namespace modem
