// The once-a-second reception check and the fall-forward counter that the
// K56flex and V.90 connections share.
#pragma once

#include <cstdint>

#include "controller/datapump/dp_task.h"
#include "controller/pcm/v90.h"

namespace modem {

// Poor reception counts up in dp_count and retrains once it has been poor
// more than four times in a row (at once when retrain_at_once); good
// reception counts back down. True when the check ends here; false when
// dp_count is 0 and reception is good, so the caller may fall forward.
inline bool dp_pcm_reception_step(bool poor, bool retrain_at_once, std::uint8_t (*retrain)(std::uint8_t)) {
    if (poor) {
        if (retrain_at_once || dp_count > 4) {
            dp_count = 1;
            retrain(0);
        } else {
            ++dp_count;
        }
        return true;
    }
    if (dp_count != 0) {
        --dp_count;
        return true;
    }
    return false;
}

// Counts one more second in which the noise stayed below the fall-forward
// threshold (a noisy second starts the count again). True once more than
// 200 quiet seconds have passed in a row; the count then starts again and
// the caller raises its rate limit.
inline bool dp_pcm_fall_forward_due(bool quiet) {
    if (!quiet) {
        good_ff56_count = 0;
        return false;
    }
    if (++good_ff56_count <= 200) return false;
    good_ff56_count = 0;
    return true;
}

}  // namespace modem
