// The kernel of a Windows 2000 machine with the modem's driver installed,
// fresh, on the virtual clock: what the machine tests start from.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "apps/tarnsim/w2k_boot.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"

inline ::testing::AssertionResult fresh_installed_w2k_kernel() {
    ntsim::clock_use_virtual(true);
    ntsim::io_reset();
    ntsim::registry().reset();
    std::string error;
    if (!ntsim::registry().import_text(tarnsim::W2kBoot::installed_registry(), &error))
        return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
}
