/*
 * Runs the modem glue on a device object it owns, with two flags that tell stop() which steps to
 * undo.
 */
#include "tests/rig/modem_driver.h"

#include "port/serial/dsp_interrupt.h"

namespace rig {

ModemDriver::ModemDriver() { device_.DeviceExtension = &extension_; }

ModemDriver::~ModemDriver() { stop(); }

bool ModemDriver::start(int dsp_line) {
    if (dsp_line >= 0) port_nt4::connect_dsp_interrupt(static_cast<std::uint32_t>(dsp_line));
#if !defined(MODEM_BUILD_WDM)
    // (The Windows 2000 build keeps its image in a Plug-and-Play device key.)
    SetUpEEPROM(&device_, nullptr);
#endif
    // Set whatever DudadInit answers, so stop() still resets the controller and disconnects the
    // interrupt after a failed start.
    started_ = true;
    bool ok = DudadInit() != FALSE;
    start_timer();
    return ok;
}

void ModemDriver::start_timer() {
    SetUpWakeup(&device_, nullptr);
    timer_ = true;
}

void ModemDriver::stop() {
    if (started_) DudadReset();
    if (timer_) {
        KeCancelTimer(&extension_.ModemTimer);
        KeRemoveQueueDpc(&extension_.ModemTickDpc);
        KeRemoveQueueDpc(&extension_.WakeupDpc);
        ReleaseEEPROMAndThread(&extension_);
    }
    if (started_) port_nt4::disconnect_dsp_interrupt();
    // With both flags clear, the destructor's stop() after a test's own does nothing.
    timer_ = false;
    started_ = false;
}

}  // namespace rig
