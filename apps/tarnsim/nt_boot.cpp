#include "apps/tarnsim/nt_boot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/tarnsim/nt_services.h"
#include "enabler/kelmen.h"
#include "platform/nt/registry_store.h"
#include "port/nt4/nt4_driver.h"
#include "sim/pci.h"

namespace tarnsim {

namespace {

std::string hex(NTSTATUS s) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(s));
    return text;
}

}  // namespace

NtBoot::NtBoot() = default;

NtBoot::~NtBoot() { shut_down(); }

bool NtBoot::boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error) {
    std::string text_error;
    if (!import_firmware_tree(&text_error)) {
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
