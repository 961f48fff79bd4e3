// State shared by the K56flex and V.90 receive decoders: work buffers, the
// bit packer and the descrambler register, kept with the PCM intake.
#pragma once

#include "controller/pcm/pcm_intake.h"

namespace modem {

inline constexpr int DP_PCM_WORK_SIZE = DP_PCM_BUFFER_SIZE;

}  // namespace modem
