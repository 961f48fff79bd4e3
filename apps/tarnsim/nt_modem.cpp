#include "apps/tarnsim/nt_modem.h"

#include <cstdio>
#include <cstdlib>

#include "controller/core/outside.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/registry_store.h"
#include "port/nt4/eeprom_image.h"
#include "port/nt4/message_log.h"

namespace tarnsim {

namespace {

machine::Folder* g_flushed_machine = nullptr;
SerialSide* g_serial = nullptr;

void save_registry() {
    if (g_flushed_machine == nullptr) return;
    std::string error;
    if (!g_flushed_machine->save_registry(ntsim::registry(), &error)) {
        std::fprintf(stderr, "tarnsim: the registry was not saved: %s\n", error.c_str());
    }
}

BOOLEAN serial_isr(PVOID) { return g_serial != nullptr && g_serial->isr() ? TRUE : FALSE; }

const char* message_text(ULONG message) {
    switch (message) {
        case 0: return "the modem driver is stopping";
        case 3: return "the country of the dialling location is not supported by the modem";
        case 6: return "a digital telephone line was detected: connect the modem to an analogue line";
        default: return "unknown message";
    }
}

}  // namespace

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
    if (machine::Folder::exists(dir)) {
        folder = machine::Folder::open(dir, error);
    } else {
        folder = machine::Folder::create(dir, machine::System::Nt4, fresh_machine_registry(),
                                         {machine::User{"Administrator", true}}, error);
        *created = folder != nullptr;
    }
    if (!folder) return nullptr;
    if (folder->system() != machine::System::Nt4) {
        *error = dir + ": the machine runs " + machine::to_string(folder->system()) + ", not nt4";
        return nullptr;
    }
    if (!folder->load_registry(ntsim::registry(), error)) return nullptr;
    return folder;
}

NtModem::NtModem(machine::Folder& folder) : folder_(folder) { device_.DeviceExtension = &extension_; }

NtModem::~NtModem() { stop(); }

bool NtModem::start(SerialSide& serial) {
    g_flushed_machine = &folder_;
    ntsim::set_registry_flush_handler(&save_registry);
    g_serial = &serial;
    nt4::set_serial_isr(&serial_isr);

    if (!DudadFindModemClassKey(nullptr)) {
        std::fprintf(stderr, "tarnsim: %s: the modem's class key is missing; its settings are not kept\n",
                     folder_.dir().c_str());
    }
    SetUpEEPROM(&device_, nullptr);
    const bool ok = DudadInit() != FALSE;
    SetUpWakeup(&device_, nullptr);
    started_ = true;

    // The message program announces itself; the diagnostics program
    // registers its event.
    QvMsgAnnounce();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\TARNSIM_DIAGNOSTICS");
    diag_event_ = IoCreateNotificationEvent(&name, &diag_handle_);
    PVOID object = nullptr;
    if (diag_event_ != nullptr &&
        NT_SUCCESS(ObReferenceObjectByHandle(diag_handle_, EVENT_ALL_ACCESS, nullptr, KernelMode, &object, nullptr))) {
        SetDiagEvent(static_cast<PKEVENT>(object));
    }
    return ok;
}

void NtModem::poll_events() {
    if (QvMsgEvent != nullptr && KeReadStateEvent(QvMsgEvent) != 0) {
        KeClearEvent(QvMsgEvent);
        const ULONG message = QvMsgAnnounce();  // reads the number, as the program's control does
        std::fprintf(stderr, "tarnsim: modem message %lu: %s\n", static_cast<unsigned long>(message),
                     message_text(message));
    }
    if (diag_event_ != nullptr && KeReadStateEvent(diag_event_) != 0) {
        KeClearEvent(diag_event_);
        std::fprintf(stderr, "tarnsim: diagnostics: the modem went off or on hook\n");
    }
}

bool NtModem::stop() {
    if (!started_) return true;
    started_ = false;
    modem::LaunchTapiMsgApplet(modem::MSG_DRIVER_STOPPING, 0);
    poll_events();
    DudadReset();
    KeCancelTimer(&extension_.ModemTimer);
    ReleaseEEPROMAndThread(&extension_);
    KeRemoveQueueDpc(&extension_.ModemTickDpc);
    KeRemoveQueueDpc(&extension_.WakeupDpc);
    QvMsgRelease();
    ClearDiagEvent();
    if (diag_handle_ != nullptr) ZwClose(diag_handle_);
    diag_handle_ = nullptr;
    diag_event_ = nullptr;
    nt4::set_serial_isr(nullptr);
    g_serial = nullptr;

    bool ok = true;
    for (const std::string& left : ntsim::kernel_leftovers()) {
        if (left.find("interrupt") != std::string::npos) continue;  // the card's, disconnected with the card
        std::fprintf(stderr, "tarnsim: the driver left %s\n", left.c_str());
        ok = false;
    }
    if (ntsim::pool_outstanding() != 0) {
        std::fprintf(stderr, "tarnsim: the driver left %zu pool block(s)\n", ntsim::pool_outstanding());
        ok = false;
    }
    std::string error;
    if (!folder_.save_registry(ntsim::registry(), &error)) {
        std::fprintf(stderr, "tarnsim: the registry was not saved: %s\n", error.c_str());
        ok = false;
    }
    ntsim::set_registry_flush_handler(nullptr);
    g_flushed_machine = nullptr;
    return ok;
}

}  // namespace tarnsim
