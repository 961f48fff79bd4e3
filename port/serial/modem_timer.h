// The state of the modem's periodic tick, kept by the port layer (dudad.h).
#pragma once

#include "port/serial/dudad.h"
