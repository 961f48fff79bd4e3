#include "apps/tarnsim/nt_boot.h"

#include "apps/tarnsim/card_slot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "enabler/kelmen.h"
#include "platform/nt/registry_store.h"
#include "port/nt4/tarnnt.h"
#include "sim/pci.h"

namespace tarnsim {

namespace {

// The firmware tree's ISA adapter, which the system's detection writes at
// every boot and under which the enabler writes its entry.
constexpr const char* kHardware =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0]\r\n"
    "\"Identifier\"=\"ISA\"\r\n"
    "\"Configuration Data\"=hex(9):01,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00\r\n";

// The enabler's resource parameters as installation writes them; a machine
// made before the enabler was installed gets them at its next boot.
constexpr const char* kEnablerParameters =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters]\r\n"
    "\"IoBaseAddress\"=dword:0000f500\r\n\"MemoryBaseAddress\"=dword:55b84000\r\n"
    "\"InterruptNumber\"=dword:0000000a\r\n\"DudadBaseAddress\"=dword:0000f600\r\n";

// What the system's serial driver publishes for the machine's own ports.
constexpr const char* kSystemSerialPorts =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n"
    "\"Serial0\"=\"COM1\"\r\n\"Serial1\"=\"COM2\"\r\n";

std::string hex(NTSTATUS s) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(s));
    return text;
}

}  // namespace

NtBoot::NtBoot() {
    sim::pci_add_function(0, 0, 0, 0x8086, 0x7190);  // host bridge
    bridge_ = std::make_unique<sim::CardBusBridge>(0, 0x0A, 0, 0x104C, 0xAC50);
    build_modem_card(card_);
    bridge_->insert(&card_);
}

NtBoot::~NtBoot() { shut_down(); }

bool NtBoot::boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error) {
    std::string text_error;
    const bool enabler_configured =
        ntsim::registry().find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen\\Parameters") !=
        nullptr;
    const bool with_enabler = std::find(services.begin(), services.end(), "kelmen") != services.end();
    if (!ntsim::registry().import_text(kHardware, &text_error) ||
        (with_enabler && !enabler_configured && !ntsim::registry().import_text(kEnablerParameters, &text_error))) {
        *error = "registry: " + text_error;
        return false;
    }
    for (const std::string& name : services) {
        UNICODE_STRING path;
        if (name == "kelmen") {
            RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen");
            NTSTATUS s = kelmen::DriverEntry(&kelmen_, &path);
            if (!NT_SUCCESS(s)) {
                *error = "kelmen did not start: " + hex(s);
                return false;
            }
            kelmen_up_ = true;
        } else if (name == "tarnnt") {
            RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnnt");
            NTSTATUS s = DriverEntry(&tarnnt_, &path);
            if (!NT_SUCCESS(s) || tarnnt_.DriverUnload == nullptr) {
                *error = "tarnnt did not start: " + hex(s);
                return false;
            }
            tarnnt_up_ = true;
        } else if (name == "Serial") {
            // The system's serial driver: the machine's own COM1 and COM2.
            if (!ntsim::registry().import_text(kSystemSerialPorts, &text_error)) {
                *error = "registry: " + text_error;
                return false;
            }
        } else if (name.rfind("tarn", 0) == 0) {
            notes->push_back(name + ": this runner holds no such driver; not started");
        }
    }
    return true;
}

std::string NtBoot::com_name() const {
    ntsim::RegKey* map = ntsim::registry().find(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM");
    const ntsim::RegValue* v = map == nullptr ? nullptr : map->find_value(u"tarnnt");
    std::string name;
    if (v == nullptr) return name;
    for (std::size_t i = 0; i + 1 < v->data.size() && v->data[i] != 0; i += 2) name.push_back(static_cast<char>(v->data[i]));
    return name;
}

void NtBoot::shut_down() {
    if (tarnnt_up_) tarnnt_.DriverUnload(&tarnnt_);
    tarnnt_up_ = false;
    if (kelmen_up_ && kelmen_.DriverUnload != nullptr) kelmen_.DriverUnload(&kelmen_);
    kelmen_up_ = false;
}

}  // namespace tarnsim
