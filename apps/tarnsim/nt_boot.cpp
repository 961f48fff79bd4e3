/*
 * Boots the simulated machine by walking its service list in order, starting the socket service
 * and modem driver through their entry points and recording each success in a flag. A failure ends
 * the boot at once and leaves earlier services running. Shutdown reads those flags, so it undoes
 * just what started.
 */
#include "apps/tarnsim/nt_boot.h"

#include "apps/tarnsim/nt_services.h"
#include "apps/tarnsim/status_text.h"
#include "port/nt4/nt4_driver.h"

namespace tarnsim {

// Only a reference is kept, so the NtSystem must outlive this object.
NtBoot::NtBoot(const NtSystem& system) : system_(system) {}

NtBoot::~NtBoot() { shut_down(); }

bool NtBoot::boot(const std::vector<std::string>& services, std::vector<std::string>* notes, std::string* error) {
    std::string text_error;
    if (!import_firmware_tree(&text_error)) {
        *error = "registry: " + text_error;
        return false;
    }
    for (const std::string& name : services) {
        if (name == system_.socket_service) {
            const NTSTATUS s = system_.start_socket(&socket_driver_);
            if (!NT_SUCCESS(s)) {
                *error = name + " did not start: " + hex(s);
                return false;
            }
            socket_up_ = true;
        } else if (name == system_.modem_driver) {
            const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                                       std::u16string(name.begin(), name.end());
            // RtlInitUnicodeString copies no text: path points into key, which must stay alive
            // through DriverEntry.
            UNICODE_STRING path;
            RtlInitUnicodeString(&path, key.c_str());
            const NTSTATUS s = DriverEntry(&modem_driver_, &path);
            // A driver without an unload routine is refused too, since shut_down calls that
            // pointer unchecked.
            if (!NT_SUCCESS(s) || modem_driver_.DriverUnload == nullptr) {
                *error = name + " did not start: " + hex(s);
                return false;
            }
            modem_up_ = true;
        } else if (name == "Serial") {
            // The system's serial driver: the machine's own COM1 and COM2.
            if (!import_system_serial_ports(&text_error)) {
                *error = "registry: " + text_error;
                return false;
            }
        } else if (name.rfind("tarn", 0) == 0 ||
                   (system_.other_socket_service != nullptr && name == system_.other_socket_service)) {
            notes->push_back(name + ": " + system_.left_note + "; not started");
        }
    }
    return true;
}

// Both NT 4.0 drivers publish their port under the standalone driver's name.
std::string NtBoot::com_name() const { return serialcomm_port(kDeviceSubKey); }

void NtBoot::shut_down() {
    // The modem driver goes first, while its socket is still up. Clearing each flag makes a second
    // call, such as the destructor's, harmless.
    if (modem_up_) modem_driver_.DriverUnload(&modem_driver_);
    modem_up_ = false;
    if (socket_up_) system_.stop_socket(&socket_driver_);
    socket_up_ = false;
}

}  // namespace tarnsim
