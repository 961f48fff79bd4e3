#include "apps/tarnsim/w2k_boot.h"

#include <cstdio>

#include "apps/tarnsim/status_text.h"
#include "apps/tarnsim/w2k_registry.h"
#include "platform/nt/hal.h"
#include "platform/nt/ntddser.h"
#include "platform/nt/registry_store.h"
#include "port/w2k/tarnwdm.h"
#include "sim/pci.h"

namespace tarnsim {

namespace {

constexpr const char16_t* kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm";
// The card's instance under the PCI enumerator and its driver key (the
// ports class, first instance).
constexpr const char16_t* kInstanceSuffix = u"\\4&1A2B3C4D&0&0000";
constexpr const char16_t* kDriverKey = u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000";
// The COM range the machine assigns the port beside the card's DSP, which it
// places at kDspBase.
constexpr std::uint16_t kComRange = 0xF600;
// Where the card answers configuration cycles once the socket is powered.
constexpr int kCardBus = 1;

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// The system's CardBus driver powers and programs the card as the machine
// starts, before the Plug-and-Play manager enumerates it.
W2kBoot::W2kBoot() { slot_.configure(kDspBase, kDspLine); }

W2kBoot::~W2kBoot() { shut_down(); }

const char* W2kBoot::installed_registry() { return kW2kInstalledRegistry; }

ntsim::PnpDeviceSpec W2kBoot::card_spec() const {
    auto word = [](int at) { return sim::pci_read(kCardBus, 0, 0, at, 2) & 0xFFFFu; };
    char ids[80];
    std::snprintf(ids, sizeof ids, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", word(0), word(2), word(0x2E), word(0x2C));
    const std::u16string id(u16(ids));
    char revision[8];
    std::snprintf(revision, sizeof revision, "&REV_%02X", sim::pci_read(kCardBus, 0, 0, 0x08, 1) & 0xFFu);
    ntsim::PnpDeviceSpec spec;
    spec.hardware_ids = {id + u16(revision), id};
    spec.instance_path = id + u16(revision) + kInstanceSuffix;
    spec.driver_key = kDriverKey;
    spec.friendly_name = u"RU Riv Oduza (COM3)";
    spec.legacy_bus_type = PCIBus;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) spec.capabilities.DeviceState[s] = PowerDeviceD3;
    spec.capabilities.DeviceWake = PowerDeviceD3;
    spec.capabilities.SystemWake = PowerSystemSleeping3;
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    // The DSP's range where the card's register places it, its interrupt
    // where the card's interrupt line register says.
    const std::uint16_t dsp = static_cast<std::uint16_t>(sim::pci_read(kCardBus, 0, 0, 0x10, 4) & ~3u);
    const ULONG line = sim::pci_read(kCardBus, 0, 0, 0x3C, 1) & 0xFFu;
    const ULONG vector = HalGetInterruptVector(PCIBus, 0, line, line, &irql, &affinity);
    const std::vector<ntsim::PnpResource> raw = {
        {CmResourceTypePort, CM_RESOURCE_PORT_IO, kComRange, 8},
        {CmResourceTypePort, CM_RESOURCE_PORT_IO, dsp, 256},
        {CmResourceTypeInterrupt, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE, 0, 0, line, line, 1}};
    const std::vector<ntsim::PnpResource> translated = {
        {CmResourceTypePort, CM_RESOURCE_PORT_IO, kComRange, 8},
        {CmResourceTypePort, CM_RESOURCE_PORT_IO, dsp, 256},
        {CmResourceTypeInterrupt, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE, 0, 0, irql, vector,
         static_cast<ULONG>(affinity)}};
    spec.raw_resources = ntsim::cm_resource_list(PCIBus, 0, raw);
    spec.translated_resources = ntsim::cm_resource_list(PCIBus, 0, translated);
    return spec;
}

bool W2kBoot::boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error) {
    for (const std::string& name : services) {
        if (name == "kelmen" || name == "tarnnt" || name == "tarncs")
            notes->push_back(name + ": not a Windows 2000 driver; not started");
    }
    // The Plug-and-Play manager loads the driver its registry names for the
    // card it finds.
    if (ntsim::registry().find(kService) == nullptr) return true;
    // The manager loads the driver, unloads it when its last device has gone
    // and loads it again for the next.
    NTSTATUS s = ntsim::pnp_load_driver(&tarnwdm_, DriverEntry, kService);
    if (!NT_SUCCESS(s)) {
        *error = "tarnwdm did not start: " + hex(s);
        return false;
    }
    loaded_ = true;
    pdo_ = ntsim::pnp_create_pdo(card_spec());
    s = ntsim::pnp_add_and_start(pdo_, &tarnwdm_);
    if (!NT_SUCCESS(s)) {
        *error = "the modem's device did not start: " + hex(s);
        return false;
    }
    return true;
}

std::string W2kBoot::com_name() const {
    // The driver numbers its devices: the card put back while a program
    // still held the last one's port has the next number.
    static constexpr std::u16string_view kDevicePrefix = u"\\Device\\zolk4408";
    ntsim::RegKey* map = ntsim::registry().find(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM");
    std::string name;
    if (map == nullptr) return name;
    for (const ntsim::RegValue& v : map->values) {
        if (v.name.size() < kDevicePrefix.size() ||
            !ntsim::reg_names_equal(std::u16string_view(v.name).substr(0, kDevicePrefix.size()), kDevicePrefix))
            continue;
        for (std::size_t i = 0; i + 1 < v.data.size() && v.data[i] != 0; i += 2)
            name.push_back(static_cast<char>(v.data[i]));
        break;
    }
    return name;
}

bool W2kBoot::surprise_remove(std::string* reason) {
    if (pdo_ == nullptr) {
        *reason = "the card is not in its socket";
        return false;
    }
    if (asleep()) {
        *reason = "the system is asleep (wake it first)";
        return false;
    }
    slot_.card().remove();  // its supply goes with it: a call ends
    const NTSTATUS s = ntsim::pnp_surprise_remove(pdo_);
    pdo_ = nullptr;
    stopped_ = false;
    if (!NT_SUCCESS(s)) {
        *reason = "the driver's remove answered " + hex(s) + " (the card is gone all the same)";
        return false;
    }
    return true;
}

bool W2kBoot::enumerate_again(std::string* reason) {
    if (pdo_ != nullptr) {
        *reason = "the card is already in its socket";
        return false;
    }
    if (!loaded_) {
        *reason = "tarnwdm is not installed on this machine";
        return false;
    }
    slot_.card().insert();
    slot_.configure(kDspBase, kDspLine);
    pdo_ = ntsim::pnp_create_pdo(card_spec());
    const NTSTATUS s = ntsim::pnp_add_and_start(pdo_, &tarnwdm_);
    if (!NT_SUCCESS(s)) {
        *reason = "the modem's device did not start: " + hex(s);
        return false;
    }
    return true;
}

bool W2kBoot::stop_device(std::string* reason) {
    if (pdo_ == nullptr || stopped_ || asleep()) {
        *reason = pdo_ == nullptr ? "the card is not in its socket"
                  : stopped_      ? "the device is already stopped"
                                  : "the system is asleep (wake it first)";
        return false;
    }
    NTSTATUS s = ntsim::pnp_send(pdo_, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(s)) {
        ntsim::pnp_send(pdo_, IRP_MN_CANCEL_STOP_DEVICE);
        *reason = "the driver refused the query-stop (" + hex(s) + "); the stop was cancelled";
        return false;
    }
    s = ntsim::pnp_send(pdo_, IRP_MN_STOP_DEVICE);
    if (!NT_SUCCESS(s)) {
        *reason = "the driver's stop answered " + hex(s);
        return false;
    }
    stopped_ = true;
    return true;
}

bool W2kBoot::start_device(std::string* reason) {
    if (pdo_ == nullptr || !stopped_) {
        *reason = pdo_ == nullptr ? "the card is not in its socket" : "the device is not stopped (stop it first)";
        return false;
    }
    const NTSTATUS s = ntsim::pnp_send(pdo_, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(s)) {
        *reason = "the driver's start answered " + hex(s);
        return false;
    }
    stopped_ = false;
    return true;
}

bool W2kBoot::asleep() const { return ntsim::system_power_state() != PowerSystemWorking; }

bool W2kBoot::sleep(std::string* reason) {
    if (asleep()) {
        *reason = "the system is already asleep";
        return false;
    }
    if (pdo_ != nullptr) {
        const NTSTATUS q = ntsim::power_query_system_state(pdo_, PowerSystemSleeping3);
        if (!NT_SUCCESS(q)) {
            *reason = "the driver refused standby (" + hex(q) + ")";
            return false;
        }
    }
    const NTSTATUS s = ntsim::power_set_system_state(PowerSystemSleeping3);
    if (!NT_SUCCESS(s)) {
        *reason = "the system's set-power request answered " + hex(s);
        return false;
    }
    return true;
}

bool W2kBoot::wake(std::string* reason) {
    if (!asleep()) {
        *reason = "the system is not asleep";
        return false;
    }
    const NTSTATUS s = ntsim::power_set_system_state(PowerSystemWorking);
    if (!NT_SUCCESS(s)) {
        *reason = "the system's set-power request answered " + hex(s);
        return false;
    }
    return true;
}

bool W2kBoot::ring_wakes() {
    if (pdo_ == nullptr || !asleep() || !ntsim::wait_wake_armed(pdo_)) return false;
    return ntsim::power_signal_wake(pdo_);
}

void W2kBoot::wake_on_ring() {
    if (pdo_ == nullptr || stopped_ || asleep()) return;
    ntsim::stack_internal_control(pdo_, IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE);
}

void W2kBoot::shut_down() {
    if (asleep()) ntsim::power_set_system_state(PowerSystemWorking);
    if (pdo_ != nullptr) ntsim::pnp_surprise_remove(pdo_);
    pdo_ = nullptr;
    stopped_ = false;
    // With its last device gone the manager unloaded the driver; one still
    // loaded (no card, or a device kept by an open file) is unloaded here.
    if (loaded_) ntsim::pnp_unload_driver(&tarnwdm_);
    loaded_ = false;
}

}  // namespace tarnsim
