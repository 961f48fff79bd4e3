#include "apps/tarnsim/machine.h"
#include "sim/dsp_card.h"
#include "controller/core/outside.h"
