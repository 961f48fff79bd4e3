// The NT 4.0 machine kept in a folder: the machine's registry
// loaded at boot and saved at every registry flush and at shutdown; the
// modem port of tarnnt started as its driver entry starts it (the image
// loaded, the controller started, the modem timer and both threads running)
// and stopped as unload stops it (message 0, the controller reset, the
// timer cancelled, the threads stopped, the image written). tarnsim also
// plays the message program and the diagnostics program: what they receive
// is printed on standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/machine/machine_folder.h"
#include "platform/win32/windef.h"

namespace tarnsim {

// The registry export of a fresh machine with the modem installed.
const char* fresh_machine_registry();
// What the configuration program's silent installation adds to a bare
// machine with card services (an export text that also removes keys), and
// the modem INF it copies there.
const char* fresh_cs_installation();
const char* modem_inf_cs();

// The default folder of machine n (1 or 2): $XDG_STATE_HOME/tarnsim/machineN,
// else ~/.local/state/tarnsim/machineN.
std::string default_machine_dir(int n);

// Opens the machine in dir, creating it fresh when dir holds no machine
// (the modem installed, its driver images on drive C), and loads its
// registry into the kernel's store. Null with a message when the folder
// cannot be made or opened, is in use, runs a system this runner does not
// boot (the Windows 2000 runner boots Windows 2000, the other NT 4.0), or its
// registry file is damaged (the message then names the line; nothing is
// overwritten).
std::unique_ptr<machine::Folder> boot_machine(const std::string& dir, bool* created, std::string* error);

// Whether this runner boots machines of the system (each runner's
// machine.cpp says).
bool runner_boots(machine::System system);

// Creates a fresh machine of the system in dir (absent or empty) with the
// modem installed, ready to boot: on nt4 the standalone drivers, on nt4cs
// the card-services driver as the configuration program installs it, on w2k
// the bare machine (which holds the driver). Windows 95, 98 and 98 SE boot
// nothing: false with a message, as on any failure.
bool create_fresh(const std::string& dir, machine::System system, std::string* error);

// What can be told of the machine in dir before anything is set up: false
// with a message when it would not start (in use by another process,
// damaged, of a system on which nothing boots, or not of the system wanted
// names when that is given). A folder without a machine passes: the start
// makes it. Nothing is changed.
bool check_machine(const std::string& dir, const machine::System* wanted, std::string* error);
// check_machine for both modems' machines (the first of the system wanted
// names, when given), which must be two: false with the first reason found.
// A start that fails here has set up nothing.
bool check_start(const std::string& dir, const machine::System* wanted, const std::string& dir2,
                 std::string* error);

// The machine the first modem boots when the system is named: a fresh one
// of the system made when dir holds no machine (*created then true). false
// with a message, and nothing changed, for a system that boots nothing, a
// machine of another system or one that cannot be opened.
bool prepare_machine(const std::string& dir, machine::System system, bool* created, std::string* error);

// Creates a bare machine of the system in dir (absent or empty): on NT 4.0
// (nt4, nt4cs) nothing of the modem installed; on Windows 2000 (w2k) the
// modem's driver installed by Plug and Play; on Windows 95, 98 and 98 SE
// a registry and a file tree with the card installed by Plug and Play
// (nothing boots there). false with a message on failure.
bool create_bare(const std::string& dir, machine::System system, std::string* error);

// Writes the running machine's HARDWARE hive (volatile, rebuilt at every
// boot) to DIR/hardware.reg, where the programs that run on the stopped
// machine read which COM ports it has. false with a message on failure.
bool save_hardware(const machine::Folder& folder, std::string* error);

// The programs beside the modem driver that tarnsim plays: the message
// program and the diagnostics program, written as programs are, with the
// Win32 event and device-control calls on the driver's diagnostics device;
// what they receive is printed, naming the modem. The machine's registry is
// saved at every registry flush, kSaveAfterMs after it changed (as the
// system flushes its hives lazily) and at the end; each save writes a new
// file and renames it over the old one.
class NtPrograms {
public:
    // The machine must outlive this.
    explicit NtPrograms(machine::Folder& folder);
    ~NtPrograms();
    NtPrograms(const NtPrograms&) = delete;
    NtPrograms& operator=(const NtPrograms&) = delete;

    // The modem as standard error names it ("line 1001 (COM3)").
    void set_name(std::string name) { name_ = std::move(name); }
    // After the driver started: both programs announce themselves.
    void start();
    // Prints what the programs received since, and saves the registry when
    // its save is due. When the driver told them it stops while the machine
    // runs (on Windows 2000, the modem's card was removed), they let its
    // diagnostics device go and look for it again at each poll; once a card
    // brings it back they announce themselves again and print that it
    // answers.
    void poll_events();
    // The card was pulled from its socket: a call in progress ended with no
    // on-hook signal, so the next signal in a call is the modem going off
    // hook.
    void card_removed() { off_hook_ = false; }
    // The milliseconds of the machine's time until the registry's save is
    // due (poll_events then saves it), or -1.
    int due_ms() const;
    static constexpr std::uint64_t kSaveAfterMs = 1000;
    // Before the driver unloads: the diagnostics program lets go; the
    // message program keeps its event, which tells it the driver stops.
    void stop();
    // After the driver unloaded: true when it left the kernel at rest and
    // the registry was saved.
    bool finish();

private:
    // Opens the diagnostics device and hands the driver the programs'
    // events; false when the device is not there.
    bool announce();
    // Saves the registry once kSaveAfterMs passed since it changed.
    void follow_registry();
    static std::uint64_t now_ms();

    machine::Folder& folder_;
    std::string name_ = "the modem";
    bool started_ = false;   // between start() and stop()
    bool looking_ = false;   // the driver stopped; its device is looked for
    bool off_hook_ = false;  // as the diagnostics program last said
    bool save_due_ = false;
    std::uint64_t save_at_ms_ = 0;
    HANDLE debug_ = nullptr;       // the diagnostics device, as the programs hold it
    HANDLE diag_event_ = nullptr;  // the diagnostics program's event, handed to the driver
    HANDLE msg_event_ = nullptr;   // the message program's named event
};

}  // namespace tarnsim
