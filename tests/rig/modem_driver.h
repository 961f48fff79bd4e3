// A COM-port device with the NT 4.0 port layer's modem glue, for tests.
#pragma once

#include <string>

#include "port/nt4/com_port_entries.h"
#include "port/serial/dudad.h"

namespace rig {

// The modem's class key, found as driver entry finds it (DudadRegistryPath
// and FoundEEProm set); false when there is none.
inline bool find_class_key() {
    std::u16string attached;
    return FindQvWinModem(&attached);
}

// The NT 4.0 port layer's modem glue on a COM-port device of its own, as
// DriverEntry starts it: start() connects the DSP interrupt when a line is
// given, loads the EEPROM image, starts the controller and then the modem
// timer and both threads; start_timer() does only the last step, for a
// controller the test started itself. stop() (and the destructor) does what
// unload does: the controller reset, the timer cancelled, the two DPCs
// removed, the threads stopped and the image written.
class ModemDriver {
public:
    ModemDriver();
    ~ModemDriver();
    ModemDriver(const ModemDriver&) = delete;
    ModemDriver& operator=(const ModemDriver&) = delete;

    // DudadInit's answer.
    bool start(int dsp_line = -1);
    void start_timer();
    void stop();

    PDEVICE_OBJECT device() { return &device_; }
    DUDAD_EXTENSION& fields() { return extension_; }

private:
    DEVICE_OBJECT device_{};
    DUDAD_EXTENSION extension_{};
    bool timer_ = false;
    bool started_ = false;
};

}  // namespace rig
