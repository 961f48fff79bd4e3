#include "controller/core/regs.h"
#include "platform/nt/ntke.h"
#include "sim/dsp_card.h"
#include "tests/rig/rig.h"
