#include "apps/tarnsim/nt_modem.h"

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

namespace tarnsim {

namespace {

namespace fs = std::filesystem;

machine::Folder* g_flushed_machine = nullptr;

void save_registry() {
    if (g_flushed_machine == nullptr) return;
    std::string error;
    if (!g_flushed_machine->save_registry(ntsim::registry(), &error)) {
        std::fprintf(stderr, "tarnsim: the registry was not saved: %s\n", error.c_str());
    }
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
    ntsim::set_registry_flush_handler(&save_registry);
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
        std::fprintf(stderr, "tarnsim: modem message %lu: %s\n", static_cast<unsigned long>(message),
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
            std::fprintf(stderr, "tarnsim: the modem's diagnostics device answers again (driver version %lX)\n",
                         static_cast<unsigned long>(version));
        else
            std::fprintf(stderr, "tarnsim: the modem's diagnostics device is back but does not answer\n");
    }
    if (diag_event_ != nullptr && WaitForSingleObject(diag_event_, 0) == WAIT_OBJECT_0) {
        ResetEvent(diag_event_);
        std::fprintf(stderr, "tarnsim: diagnostics: the modem went off or on hook\n");
    }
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
    if (!folder_.save_registry(ntsim::registry(), &error)) {
        std::fprintf(stderr, "tarnsim: the registry was not saved: %s\n", error.c_str());
        ok = false;
    }
    return ok;
}

}  // namespace tarnsim
