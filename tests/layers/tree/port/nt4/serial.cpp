#include "controller/datalink/rings.h"
#include "platform/nt/ntio.h"
#include "platform/win32/windef.h"
#include "sim/bus.h"
