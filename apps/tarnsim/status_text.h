// A status code as the runner's messages show it: "0xC0000182".
#pragma once

#include <string>

#include "platform/nt/ntkern.h"

namespace tarnsim {

std::string hex(NTSTATUS status);

}  // namespace tarnsim
