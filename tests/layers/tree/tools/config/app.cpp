#include "platform/nt/ntreg.h"
#include "platform/nt/ntke.h"
#include "platform/win32/windef.h"
