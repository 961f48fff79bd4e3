// The standalone NT 4.0 machine: the socket enabler kelmen powers and
// programs the card from its parameters, then the modem driver tarnnt finds
// it and creates its COM port.
#pragma once

#include "apps/tarnsim/nt_boot.h"

namespace tarnsim {

class StandaloneBoot : public NtBoot {
public:
    StandaloneBoot();
};

}  // namespace tarnsim
