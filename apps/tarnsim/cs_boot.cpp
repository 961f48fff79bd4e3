#include "apps/tarnsim/cs_boot.h"

#include <cstdio>

#include "apps/tarnsim/nt_services.h"
#include "platform/pcmcia/pcmcia.h"
#include "port/nt4/nt4_driver.h"

namespace tarnsim {

namespace {

std::string hex(NTSTATUS s) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(s));
    return text;
}

}  // namespace

CsBoot::CsBoot() = default;

CsBoot::~CsBoot() { shut_down(); }

bool CsBoot::boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error) {
    std::string text_error;
    if (!import_firmware_tree(&text_error)) {
        *error = "registry: " + text_error;
        return false;
    }
    for (const std::string& name : services) {
        if (name == "CardS") {
            pcmcia::install(1);
            pcmcia::attach_bridge(0, 0, kBridgeDevice, 0);
            manager_up_ = true;
        } else if (name == "tarncs") {
            UNICODE_STRING path;
            RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs");
            NTSTATUS s = DriverEntry(&tarncs_, &path);
            if (!NT_SUCCESS(s) || tarncs_.DriverUnload == nullptr) {
                *error = "tarncs did not start: " + hex(s);
                return false;
            }
            tarncs_up_ = true;
        } else if (name == "Serial") {
            if (!import_system_serial_ports(&text_error)) {
                *error = "registry: " + text_error;
                return false;
            }
        } else if (name.rfind("tarn", 0) == 0 || name == "kelmen") {
            notes->push_back(name + ": this runner holds no such driver on a machine with card services; not started");
        }
    }
    return true;
}

std::string CsBoot::com_name() const { return serialcomm_port(kDeviceSubKey); }

void CsBoot::shut_down() {
    if (tarncs_up_) tarncs_.DriverUnload(&tarncs_);
    tarncs_up_ = false;
    if (manager_up_) pcmcia::reset();
    manager_up_ = false;
}

bool CsBoot::remove_card(std::string* reason) {
    if (!card().inserted()) {
        *reason = "the card is not in its socket";
        return false;
    }
    card().remove();
    if (manager_up_) pcmcia::poll();
    return true;
}

bool CsBoot::insert_card(std::string* reason) {
    if (card().inserted()) {
        *reason = "the card is already in its socket";
        return false;
    }
    card().insert();
    if (manager_up_) pcmcia::poll();
    return true;
}

}  // namespace tarnsim
