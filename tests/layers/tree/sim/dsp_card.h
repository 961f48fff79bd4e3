#pragma once
#include "sim/clock.h"
#include "platform/nt/ntkern.h"
