// Stand-ins for the device start and the release of the resources.
#pragma once

#include <string>
#include <vector>

#include "port/w2k/tarnwdm.h"

// "start", "release", "unname" as the driver calls them.
extern std::vector<std::string> g_calls;
// What the next starts answer.
extern NTSTATUS g_start_status;
// What Modem_APM_Query answers ("suspend" and "resume" go to g_calls).
extern BOOLEAN g_modem_idle;
