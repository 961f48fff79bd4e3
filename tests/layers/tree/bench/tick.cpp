#include "testkit/serial_side.h"
#include "tests/rig/rig.h"
