#include "platform/nt/hal.h"
#include "sim/bus.h"
#include "sim/dsp_card.h"
