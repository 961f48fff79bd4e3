// The modem on an NT 4.0 machine kept in a folder: the machine's registry
// loaded at boot and saved at every registry flush and at shutdown; the
// modem port of tarnnt started as its driver entry starts it (the image
// loaded, the controller started, the modem timer and both threads running)
// and stopped as unload stops it (message 0, the controller reset, the
// timer cancelled, the threads stopped, the image written). tarnsim also
// plays the message program and the diagnostics program: what they receive
// is printed on standard error.
#pragma once

#include <memory>
#include <string>

#include "apps/tarnsim/serial_side.h"
#include "platform/machine/machine_folder.h"
#include "platform/nt/ntke.h"
#include "port/nt4/dudad.h"

namespace tarnsim {

// The registry export of a fresh machine with the modem installed.
const char* fresh_machine_registry();

// The default folder of machine n (1 or 2): $XDG_STATE_HOME/tarnsim/machineN,
// else ~/.local/state/tarnsim/machineN.
std::string default_machine_dir(int n);

// Opens the machine in dir, creating it fresh when dir holds no machine,
// and loads its registry into the kernel's store. Null with a message when
// the folder cannot be made or opened, is in use, or its registry file is
// damaged (the message then names the line; nothing is overwritten).
std::unique_ptr<machine::Folder> boot_machine(const std::string& dir, bool* created, std::string* error);

class NtModem {
public:
    // The machine must outlive the modem. The DSP interrupt is connected
    // already (the card is in place).
    explicit NtModem(machine::Folder& folder);
    ~NtModem();
    NtModem(const NtModem&) = delete;
    NtModem& operator=(const NtModem&) = delete;

    // Starts the modem port; the serial side is the interrupt logic run at
    // the end of each pass. DudadInit's answer.
    bool start(SerialSide& serial);
    // Prints what the message and diagnostics programs received since.
    void poll_events();
    // Unload; then the registry is saved. true when the kernel was left at
    // rest and the registry saved.
    bool stop();

private:
    machine::Folder& folder_;
    DEVICE_OBJECT device_{};
    DUDAD_EXTENSION extension_{};
    HANDLE diag_handle_ = nullptr;
    PKEVENT diag_event_ = nullptr;
    bool started_ = false;
};

}  // namespace tarnsim
