// The once-a-second reception check that the K56flex and V.90 connections
// share before they look at falling forward.
#pragma once

#include <cstdint>

#include "controller/datapump/dp_task.h"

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

}  // namespace modem
