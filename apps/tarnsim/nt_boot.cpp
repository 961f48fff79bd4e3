#include "apps/tarnsim/nt_boot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/tarnsim/nt_services.h"
#include "enabler/kelmen.h"
#include "platform/nt/registry_store.h"
#include "port/nt4/tarnnt.h"
#include "sim/pci.h"

namespace tarnsim {

namespace {

// The enabler's resource parameters as installation writes them; a machine
// made before the enabler was installed gets them at its next boot.
constexpr const char* kEnablerParameters =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters]\r\n"
    "\"IoBaseAddress\"=dword:0000f500\r\n\"MemoryBaseAddress\"=dword:55b84000\r\n"
    "\"InterruptNumber\"=dword:0000000a\r\n\"DudadBaseAddress\"=dword:0000f600\r\n";

std::string hex(NTSTATUS s) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(s));
    return text;
}

}  // namespace

NtBoot::NtBoot() {
    sim::pci_add_function(0, 0, 0, 0x8086, 0x7190);  // host bridge
    bridge_ = std::make_unique<sim::CardBusBridge>(0, 0x0A, 0, 0x104C, 0xAC50);
    sim::CardFunction& f = card_.add_function(0x115D, 0x0104, 0x078000);
    f.set_subsystem(0x115D, 0x0052);  // a board with data, fax and voice
    f.set_revision(0x21);
    f.set_bar(0x10, true, 8);
    f.set_bar(0x14, false, 4096);
    f.set_bar(0x18, true, 256);
    // A card information structure: version strings, the maker, the end.
    std::vector<std::uint8_t> rom(0x100, 0x00);
    auto tuple = [&rom](std::uint8_t code, std::vector<std::uint8_t> body) {
        rom.push_back(code);
        rom.push_back(static_cast<std::uint8_t>(body.size()));
        rom.insert(rom.end(), body.begin(), body.end());
    };
    std::vector<std::uint8_t> vers{5, 0};
    for (const char* s : {"Mirsol", "CardBus Modem", "RV56 CardBus"}) {
        vers.insert(vers.end(), s, s + std::strlen(s));
        vers.push_back(0);
    }
    vers.push_back(0xFF);
    tuple(0x15, vers);
    tuple(0x20, {0x05, 0x01, 0x81, 0x10, 0x82});  // manufacturer 0x0105, card 0x81, type 0x1082
    rom.push_back(0xFF);
    f.set_cis(0x107, rom);
    bridge_->insert(&card_);
}

NtBoot::~NtBoot() { shut_down(); }

bool NtBoot::boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error) {
    std::string text_error;
    const bool enabler_configured =
        ntsim::registry().find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen\\Parameters") !=
        nullptr;
    const bool with_enabler = std::find(services.begin(), services.end(), "kelmen") != services.end();
    if (!import_firmware_tree(&text_error) ||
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
            if (!import_system_serial_ports(&text_error)) {
                *error = "registry: " + text_error;
                return false;
            }
        } else if (name.rfind("tarn", 0) == 0) {
            notes->push_back(name + ": this runner holds no such driver; not started");
        }
    }
    return true;
}

std::string NtBoot::com_name() const { return serialcomm_port(u"tarnnt"); }

void NtBoot::shut_down() {
    if (tarnnt_up_) tarnnt_.DriverUnload(&tarnnt_);
    tarnnt_up_ = false;
    if (kelmen_up_ && kelmen_.DriverUnload != nullptr) kelmen_.DriverUnload(&kelmen_);
    kelmen_up_ = false;
}

}  // namespace tarnsim
