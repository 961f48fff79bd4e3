// The state of the modem's periodic tick, kept by the port layer.
#pragma once

#include "platform/nt/ntkern.h"

// 1 while the periodic modem tick runs; 0 after the controller put itself to
// sleep (x_sleep_mode) until the next x_wakeup.
extern UCHAR VMODEM_Timer_Active;
