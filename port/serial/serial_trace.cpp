/*
 * Turns requests and power states into the short texts that trace lines carry. A request's text
 * starts with its major function and ends with its address; the current stack location decides
 * whether a control code or a minor function goes between. The flag word here is the only state
 * kept between calls, and the formatters never consult it: the SerialTrace macro tests it first.
 */
#include "port/serial/serial_trace.h"

#include <cstdio>

ULONG SerialDebugLevel = 0;

namespace {

const char* major_name(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE: return "CREATE";
        case IRP_MJ_CLOSE: return "CLOSE";
        case IRP_MJ_READ: return "READ";
        case IRP_MJ_WRITE: return "WRITE";
        case IRP_MJ_QUERY_INFORMATION: return "QUERY_INFORMATION";
        case IRP_MJ_SET_INFORMATION: return "SET_INFORMATION";
        case IRP_MJ_FLUSH_BUFFERS: return "FLUSH_BUFFERS";
        case IRP_MJ_DEVICE_CONTROL: return "DEVICE_CONTROL";
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: return "INTERNAL_DEVICE_CONTROL";
        case IRP_MJ_SHUTDOWN: return "SHUTDOWN";
        case IRP_MJ_CLEANUP: return "CLEANUP";
        case IRP_MJ_POWER: return "POWER";
        case IRP_MJ_SYSTEM_CONTROL: return "SYSTEM_CONTROL";
        case IRP_MJ_PNP: return "PNP";
        default: return "major";
    }
}

}  // namespace

// The request must still belong to the driver when this runs, since its stack location is read; a
// completed request may already be freed. The text is returned by value, so it outlives the
// request, and snprintf cuts it to the 80 bytes with a terminator.
SerialIrpText SerialDescribeIrp(PIRP irp) {
    SerialIrpText out{};
    const IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    const void* address = irp;
    switch (s->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            std::snprintf(out.Text, sizeof out.Text, "%s 0x%08lX irp %p", major_name(s->MajorFunction),
                          static_cast<unsigned long>(s->Parameters.DeviceIoControl.IoControlCode), address);
            break;
        case IRP_MJ_PNP:
        case IRP_MJ_POWER:
            std::snprintf(out.Text, sizeof out.Text, "%s 0x%02X irp %p", major_name(s->MajorFunction),
                          s->MinorFunction, address);
            break;
        default:
            std::snprintf(out.Text, sizeof out.Text, "%s irp %p", major_name(s->MajorFunction), address);
            break;
    }
    return out;
}

const char* SerialDevicePowerName(DEVICE_POWER_STATE state) {
    static const char* const kNames[] = {"unspecified", "D0", "D1", "D2", "D3"};
    // The names follow the enumeration's order from PowerDeviceUnspecified at 0, so PowerDeviceD3,
    // which is 4, gives "D3". The range test keeps a bad state from indexing past the table.
    return state >= PowerDeviceUnspecified && state < PowerDeviceMaximum ? kNames[state] : "?";
}

const char* SerialSystemPowerName(SYSTEM_POWER_STATE state) {
    static const char* const kNames[] = {"unspecified", "S0", "S1", "S2", "S3", "S4", "S5"};
    return state >= PowerSystemUnspecified && state < PowerSystemMaximum ? kNames[state] : "?";
}

void SerialTraceReset() { SerialDebugLevel = 0; }
