#include <cstdint>
#include "controller/core/regs.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/ntke.h"
#include "../../sim/dsp_card.h"
#  include <sim/pci.h>
#include "spandsp.h"
