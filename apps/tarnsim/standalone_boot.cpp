/*
 * Gives the NtBoot base a constant table of driver names and the callbacks that start and stop the
 * socket driver.
 */
#include "apps/tarnsim/standalone_boot.h"

#include "enabler/kelmen.h"

namespace tarnsim {

namespace {

NTSTATUS start_kelmen(DRIVER_OBJECT* kelmen) {
    // The string lives only until DriverEntry returns, so the driver must copy what it keeps of
    // it.
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen");
    return kelmen::DriverEntry(kelmen, &path);
}

void stop_kelmen(DRIVER_OBJECT* kelmen) {
    // A driver may leave DriverUnload unset.
    if (kelmen->DriverUnload != nullptr) kelmen->DriverUnload(kelmen);
}

const NtSystem kStandalone = {
    .socket_service = "kelmen",
    .start_socket = start_kelmen,
    .stop_socket = stop_kelmen,
    .modem_driver = "tarnnt",
    .other_socket_service = nullptr,
    .left_note = "this runner holds no such driver",
};

}  // namespace

StandaloneBoot::StandaloneBoot() : NtBoot(kStandalone) {}

}  // namespace tarnsim
