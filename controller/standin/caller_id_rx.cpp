// Stand-ins: the caller-ID receiver and the voice ring reports are not built
// yet.
#include "controller/datapump/caller_id_rx.h"

namespace modem {

void dp_cid_cmd() {}
void dp_cid_disable() {}
void dp_voice_ring_init() {}
void dp_voice_ring() {}

}  // namespace modem
