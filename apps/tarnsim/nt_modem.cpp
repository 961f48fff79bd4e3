#include "apps/tarnsim/nt_modem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/nt/ntddser.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/registry_store.h"
#include "platform/win32/comm.h"
#include "platform/win32/synchapi.h"
#include "platform/machine_setup/bare_machine.h"
#include "apps/tarnsim/w2k_registry.h"
#include "sim/clock.h"

namespace tarnsim {

namespace {

namespace fs = std::filesystem;

machine::Folder* g_flushed_machine = nullptr;
// The registry's change count when the folder's registry was last written.
std::uint64_t g_saved_changes = 0;

// Writes the registry to the machine's folder (a new file renamed over the
// old one, so a kill at any moment leaves one or the other whole).
bool save_registry_now(std::string* error) {
    if (g_flushed_machine == nullptr) return true;
    const std::uint64_t changes = ntsim::registry_change_count();
    if (!g_flushed_machine->save_registry(ntsim::registry(), error)) return false;
    g_saved_changes = changes;
    return true;
}

void save_registry() {
    std::string error;
    if (!save_registry_now(&error)) std::fprintf(stderr, "tarnsim: the registry was not saved: %s\n", error.c_str());
}

// The termination-cause line of the diagnostics report says 2 while a call
// is in progress ("DIAG <2A4D3263 60 = 02>").
bool call_in_progress(const std::string& report) {
    const std::string key = " 60 = ";
    const std::size_t at = report.find(key);
    if (at == std::string::npos) return false;
    const std::string value = report.substr(at + key.size(), report.find('>', at) - at - key.size());
    return !value.empty() && value.size() <= 8 && value.find_first_not_of("0123456789ABCDEF") == std::string::npos &&
           std::stoul(value, nullptr, 16) == 2;
}

const char* message_text(ULONG message) {
    switch (message) {
        case 0: return "the modem driver is stopping";
        case 3: return "the country of the dialling location is not supported by the modem";
        case 6: return "a digital telephone line was detected: connect the modem to an analogue line";
        default: return "unknown message";
    }
}

bool write_file(const fs::path& file, const std::string& text, std::string* error) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) {
        *error = "cannot write " + file.string();
        return false;
    }
    return true;
}

bool boots_nothing(machine::System system) {
    return system == machine::System::Win95 || system == machine::System::Win98 || system == machine::System::Win98SE;
}

// The machine in dir runs a system on which nothing boots: false with the
// message.
bool refuse_win9x(const std::string& dir, machine::System system, std::string* error) {
    *error = dir + ": the machine runs " + machine::to_string(system) +
             ", which is a registry and a file tree only: nothing boots there";
    return false;
}

// The files of the modem a fresh machine has installed, below C:\WINNT.
bool write_modem_files(const machine::Folder& folder, const std::vector<std::pair<const char*, std::string>>& files,
                       std::string* error) {
    const fs::path windows = fs::path(folder.drive_c()) / "WINNT";
    for (const auto& [name, text] : files)
        if (!write_file(windows / name, text, error)) return false;
    return true;
}

// A bare machine with card services on which the card-services driver is
// installed as the configuration program's silent installation leaves it.
std::unique_ptr<machine::Folder> create_fresh_cs(const std::string& dir, std::string* error) {
    std::unique_ptr<machine::Folder> folder = machine::create_bare_machine(dir, machine::System::Nt4CardServices, error);
    if (!folder) return nullptr;
    ntsim::RegistryStore store;
    if (!folder->load_registry(store, error) || !store.import_text(fresh_cs_installation(), error) ||
        !folder->save_registry(store, error))
        return nullptr;
    const std::string image = "driver image\n";
    if (!write_modem_files(*folder,
                           {{"System32/tarncs.SYS", image}, {"System32/drivers/QUARNEL.SYS", image},
                            {"INF/tarnis3.inf", modem_inf_cs()}},
                           error))
        return nullptr;
    return folder;
}

}  // namespace

bool create_fresh(const std::string& dir, machine::System system, std::string* error) {
    switch (system) {
        case machine::System::Nt4: {
            std::unique_ptr<machine::Folder> folder = machine::Folder::create(
                dir, system, fresh_machine_registry(), {machine::User{"Administrator", true}}, error);
            const std::string image = "driver image\n";
            return folder && write_modem_files(*folder,
                                               {{"System32/drivers/kelmen.sys", image},
                                                {"System32/drivers/tarnnt.sys", image}},
                                               error);
        }
        case machine::System::Nt4CardServices: return create_fresh_cs(dir, error) != nullptr;
        case machine::System::Win2000: return create_bare(dir, system, error);
        default:
            *error = std::string("a ") + machine::to_string(system) +
                     " machine is a registry and a file tree only: nothing boots there";
            return false;
    }
}

bool check_machine(const std::string& dir, const machine::System* wanted, std::string* error) {
    if (wanted != nullptr && boots_nothing(*wanted)) {
        *error = std::string("a ") + machine::to_string(*wanted) +
                 " machine is a registry and a file tree only: nothing boots there (--bare makes one)";
        return false;
    }
    if (!machine::Folder::exists(dir)) return true;
    std::unique_ptr<machine::Folder> folder = machine::Folder::open(dir, error);
    if (!folder) return false;
    if (wanted != nullptr && folder->system() != *wanted) {
        *error = dir + ": the machine runs " + std::string(machine::to_string(folder->system())) + ", not " +
                 machine::to_string(*wanted) + ": nothing was booted";
        return false;
    }
    if (boots_nothing(folder->system())) return refuse_win9x(dir, folder->system(), error);
    ntsim::RegistryStore scratch;
    return folder->load_registry(scratch, error);
}

bool check_start(const std::string& dir, const machine::System* wanted, const std::string& dir2,
                 std::string* error) {
    std::error_code ec1, ec2;
    if (fs::weakly_canonical(dir, ec1) == fs::weakly_canonical(dir2, ec2) && !ec1 && !ec2) {
        *error = dir + ": both modems cannot run on one machine (--machine2 names another folder)";
        return false;
    }
    return check_machine(dir, wanted, error) && check_machine(dir2, nullptr, error);
}

bool prepare_machine(const std::string& dir, machine::System system, bool* created, std::string* error) {
    *created = false;
    if (!check_machine(dir, &system, error)) return false;
    if (machine::Folder::exists(dir)) return true;
    return *created = create_fresh(dir, system, error);
}

bool create_bare(const std::string& dir, machine::System system, std::string* error) {
    if (system == machine::System::Nt4 || system == machine::System::Nt4CardServices)
        return machine::create_bare_machine(dir, system, error) != nullptr;
    if (system == machine::System::Win2000)
        return machine::Folder::create(dir, system, kW2kInstalledRegistry, {machine::User{"Administrator", true}},
                                       error) != nullptr;
    // The card of the model whose names need no RINSERO.INI, as the
    // package's Plug-and-Play installation leaves it: one the uninstaller
    // knows by its product name.
    return machine::create_win9x_machine(dir, system, "Brevon CardBus Modem 56OR", error) != nullptr;
}

bool save_hardware(const machine::Folder& folder, std::string* error) {
    const std::string file = folder.dir() + "/hardware.reg";
    const std::string temporary = file + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << ntsim::registry().export_text(u"\\Registry\\Machine\\HARDWARE");
        if (!out) {
            *error = "cannot write " + temporary;
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
    if (ec) {
        *error = "cannot replace " + file + ": " + ec.message();
        return false;
    }
    return true;
}

std::string default_machine_dir(int n) {
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] != '\0') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = std::string(home) + "/.local/state";
    } else {
        base = ".";
    }
    return base + "/tarnsim/machine" + std::to_string(n);
}

std::unique_ptr<machine::Folder> boot_machine(const std::string& dir, bool* created, std::string* error) {
    *created = false;
    std::unique_ptr<machine::Folder> folder;
    if (!machine::Folder::exists(dir)) {
        if (!create_fresh(dir, machine::System::Nt4, error)) return nullptr;
        *created = true;
    }
    folder = machine::Folder::open(dir, error);
    if (!folder) return nullptr;
    const machine::System system = folder->system();
    if (boots_nothing(system)) {
        refuse_win9x(dir, system, error);
        return nullptr;
    }
    if (!runner_boots(system)) {
        *error = dir + ": the machine runs " + machine::to_string(system) + ", which this runner does not boot";
        return nullptr;
    }
    if (!folder->load_registry(ntsim::registry(), error)) return nullptr;
    return folder;
}

NtPrograms::NtPrograms(machine::Folder& folder) : folder_(folder) {
    g_flushed_machine = &folder_;
    g_saved_changes = ntsim::registry_change_count();
    ntsim::set_registry_flush_handler(&save_registry);
}

std::uint64_t NtPrograms::now_ms() { return sim::clock_ticks() / sim::kTicksPerMs; }

void NtPrograms::follow_registry() {
    if (ntsim::registry_change_count() == g_saved_changes) {
        save_due_ = false;
        return;
    }
    if (!save_due_) {
        // Lazily, as the system flushes its hives: the changes of the next
        // moment go with this one.
        save_due_ = true;
        save_at_ms_ = now_ms() + kSaveAfterMs;
        return;
    }
    if (now_ms() < save_at_ms_) return;
    save_due_ = false;
    save_registry();
}

int NtPrograms::due_ms() const {
    if (!save_due_) return -1;
    const std::uint64_t now = now_ms();
    return save_at_ms_ <= now ? 0 : static_cast<int>(save_at_ms_ - now);
}

NtPrograms::~NtPrograms() {
    stop();
    g_flushed_machine = nullptr;
}

void NtPrograms::start() {
    started_ = true;
    looking_ = false;
    announce();
}

bool NtPrograms::announce() {
    debug_ = CreateFileA("\\\\.\\BvDosDebug", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (debug_ == INVALID_HANDLE_VALUE) {
        debug_ = nullptr;
        return false;
    }
    DWORD bytes = 0;
    // The message program's event, by the name the NT 4.0 drivers open it
    // by; a Windows 2000 driver is handed it, an NT 4.0 driver is told the
    // program is there.
    if (msg_event_ == nullptr) msg_event_ = CreateEventA(nullptr, TRUE, FALSE, "MDMMSG_NOTIFICATION_EVENT");
    if (msg_event_ != nullptr &&
        !DeviceIoControl(debug_, IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, msg_event_, sizeof(ULONG), nullptr, 0, &bytes,
                         nullptr)) {
        ULONG announce = 1;
        DeviceIoControl(debug_, IOCTL_SOFTMODEM_MESSAGE, &announce, sizeof announce, nullptr, 0, &bytes, nullptr);
    }
    if (diag_event_ == nullptr) diag_event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (diag_event_ != nullptr &&
        !DeviceIoControl(debug_, IOCTL_SOFTMODEM_SET_DIAG_EVENT, diag_event_, sizeof(ULONG), nullptr, 0, &bytes,
                         nullptr)) {
        CloseHandle(diag_event_);  // this driver takes no diagnostics event from a program
        diag_event_ = nullptr;
    }
    return true;
}

void NtPrograms::poll_events() {
    if (msg_event_ != nullptr && WaitForSingleObject(msg_event_, 0) == WAIT_OBJECT_0) {
        ResetEvent(msg_event_);
        // The number as the program's control reads it. Once the driver's
        // device has gone the control cannot be made: the driver signalled
        // as it went, which is its message 0.
        ULONG message = 0;
        DWORD bytes = 0;
        const bool gone =
            debug_ == nullptr ||
            !DeviceIoControl(debug_, IOCTL_SOFTMODEM_MESSAGE, nullptr, 0, &message, sizeof message, &bytes, nullptr);
        if (gone) message = 0;
        std::fprintf(stderr, "tarnsim: %s: modem message %lu: %s\n", name_.c_str(), static_cast<unsigned long>(message),
                     message_text(message));
        // The driver stopped while the machine runs: the programs let its
        // device go and look for it again.
        if (gone && started_ && debug_ != nullptr) {
            CloseHandle(debug_);
            debug_ = nullptr;
            looking_ = true;
        }
    }
    if (looking_ && announce()) {
        looking_ = false;
        ULONG version = 0;
        DWORD bytes = 0;
        if (DeviceIoControl(debug_, IOCTL_SOFTMODEM_GET_VERSION, nullptr, 0, &version, sizeof version, &bytes,
                            nullptr))
            std::fprintf(stderr, "tarnsim: %s: the diagnostics device answers again (driver version %lX)\n",
                         name_.c_str(), static_cast<unsigned long>(version));
        else
            std::fprintf(stderr, "tarnsim: %s: the diagnostics device is back but does not answer\n", name_.c_str());
    }
    if (diag_event_ != nullptr && WaitForSingleObject(diag_event_, 0) == WAIT_OBJECT_0) {
        ResetEvent(diag_event_);
        // Which way: the diagnostics report says whether a call is in
        // progress. The modem signals its on-hook while a call may still be
        // clearing, so a second signal in a call is the on-hook.
        char report[2048];
        DWORD bytes = 0;
        const bool known = DeviceIoControl(debug_, IOCTL_SOFTMODEM_GET_DIAGNOSTICS, nullptr, 0, report, sizeof report,
                                           &bytes, nullptr) != FALSE;
        const bool in_call =
            known && call_in_progress(std::string(report, std::min<std::size_t>(bytes, sizeof report)));
        // The modem also signals when it stores a call's record that never
        // took the line (a call refused on a digital line): the hook has not
        // changed, and there is nothing to print.
        const bool was_off_hook = off_hook_;
        off_hook_ = in_call && !off_hook_;
        if (!known || off_hook_ != was_off_hook) {
            const char* way = !known ? "off or on hook" : off_hook_ ? "off hook" : "on hook";
            std::fprintf(stderr, "tarnsim: %s: diagnostics: the modem went %s\n", name_.c_str(), way);
        }
    }
    follow_registry();
}

void NtPrograms::stop() {
    started_ = false;
    looking_ = false;
    if (debug_ != nullptr) {
        DWORD bytes = 0;
        if (diag_event_ != nullptr) {
            DeviceIoControl(debug_, IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT, nullptr, 0, nullptr, 0, &bytes, nullptr);
        }
        CloseHandle(debug_);
        debug_ = nullptr;
    }
    if (diag_event_ != nullptr) CloseHandle(diag_event_);
    diag_event_ = nullptr;
}

bool NtPrograms::finish() {
    if (msg_event_ != nullptr) CloseHandle(msg_event_);
    msg_event_ = nullptr;
    bool ok = true;
    for (const std::string& left : ntsim::kernel_leftovers()) {
        if (left.find("interrupt") != std::string::npos) continue;  // the card's, disconnected with the card
        std::fprintf(stderr, "tarnsim: the driver left %s\n", left.c_str());
        ok = false;
    }
    std::string error;
    if (!save_registry_now(&error)) {
        std::fprintf(stderr, "tarnsim: the registry was not saved: %s\n", error.c_str());
        ok = false;
    }
    return ok;
}

}  // namespace tarnsim
