// The records the enabler's hardware layers share: the adapter record with
// the socket record of the bridge layer and the card record of the card
// search inside it.
#pragma once

#include "platform/nt/ntkern.h"

namespace kelmen {

// The card's identity from its CIS.
struct CisIdentity {
    USHORT manufacturer_id;
    USHORT card_id;
    USHORT maker_type;
    UCHAR model[16];
    UCHAR serial_number[4];
    UCHAR node_address[6];
    UCHAR manufacture_date[3];  // day, month, year from 1980
    UCHAR manufacture_time[3];  // seconds, minutes, hours
};

// Socket options.
inline constexpr USHORT SOCKET_OPT_CHECK_BIOS = 0x0008;
inline constexpr USHORT SOCKET_OPT_READ_CIS = 0x0010;
inline constexpr USHORT SOCKET_OPT_CARD_COMMAND_40 = 0x0040;
inline constexpr USHORT SOCKET_OPT_CARD_COMMAND_100 = 0x0100;
inline constexpr USHORT SOCKET_OPT_PREFETCH = 0x0200;
inline constexpr USHORT SOCKET_OPT_WRITE_POSTING = 0x0400;
inline constexpr USHORT SOCKET_OPT_ASSIGN_BUSES = 0x0800;
inline constexpr USHORT SOCKET_OPTIONS_DEFAULT = 0x261E;

// Socket window and routing flags.
inline constexpr USHORT SOCKET_FLAG_KEEP_POWER = 0x0020;
inline constexpr USHORT SOCKET_FLAG_BUSES_PRESET = 0x0080;
inline constexpr USHORT SOCKET_FLAG_WINDOW0 = 0x0100;  // << i for bridge window i (0, 1 memory; 2, 3 I/O)
inline constexpr USHORT SOCKET_FLAG_PCI_INTERRUPT = 0x1000;

// Socket status.
inline constexpr USHORT SOCKET_STATUS_COMMAND = 0x0007;
inline constexpr USHORT SOCKET_STATUS_CARDBUS_CARD = 0x0008;
inline constexpr USHORT SOCKET_STATUS_POWERED = 0x0010;
inline constexpr USHORT SOCKET_STATUS_IN_RESET = 0x0020;
inline constexpr USHORT SOCKET_STATUS_LINE_ASSIGNED = 0x0040;
inline constexpr USHORT SOCKET_STATUS_BUS_ASSIGNED = 0x0080;
inline constexpr USHORT SOCKET_STATUS_WINDOW0_USED = 0x0100;  // << i
inline constexpr USHORT SOCKET_STATUS_WINDOWS_USED = 0x0F00;

struct SocketRecord {
    USHORT options;
    USHORT bridge_location;
    USHORT bridge_vendor_id;
    USHORT bridge_device_id;
    USHORT flags;
    USHORT status;
    UCHAR secondary_bus;
    UCHAR interrupt_line;
    UCHAR latency;
    UCHAR cardbus_latency;
    ULONG legacy_base;
    USHORT bridge_control;
    UCHAR card_control;    // Texas Instruments bridges: configuration 0x91
    UCHAR device_control;  // and 0x92, as found
};

struct CardRecord {
    USHORT socket_number;
    USHORT location;  // bus << 8 | function (device 0)
    USHORT vendor_id;
    USHORT device_id;
    CisIdentity* cis;
};

// Option flags (both words).
inline constexpr ULONG ADAPTER_OPT_NEXT_INTERRUPT = 0x00000008;
inline constexpr ULONG ADAPTER_OPT_READ_CIS = 0x00000010;
inline constexpr ULONG ADAPTER_OPT_MAKER_CIS_ONLY = 0x00000040;
inline constexpr ULONG ADAPTER_OPT_BIT15 = 0x00008000;
inline constexpr ULONG ADAPTER_OPT_BIT21 = 0x00200000;
inline constexpr ULONG ADAPTER_OPT_SOCKET_INTERRUPT = 0x01000000;
inline constexpr ULONG ADAPTER_OPT_INTERRUPTS = 0x04000000;

// State flags.
inline constexpr ULONG ADAPTER_STATE_LOADED = 0x01;
inline constexpr ULONG ADAPTER_STATE_RESUMED = 0x04;
inline constexpr ULONG ADAPTER_STATE_SET_UP = 0x08;
inline constexpr ULONG ADAPTER_STATE_OPENED = 0x10;

// Adapter flags.
inline constexpr UCHAR ADAPTER_POWERED_SOCKET = 0x40;  // in power_flags
inline constexpr UCHAR ADAPTER_BEHIND_SOCKET = 0x04;   // in bus_flags
inline constexpr UCHAR ADAPTER_ISA_INTERRUPT = 0x01;   // in interrupt_flags

// The PC Card manufacturer id of the card's maker.
inline constexpr USHORT VendorManfID = 0x0105;

struct AdapterRecord {
    ULONG option_flags;
    ULONG forced_flags;
    ULONG state;
    USHORT interrupt;
    USHORT io_base;
    ULONG memory_window;  // physical address; 0xFFFFFFFF: none chosen
    USHORT io_length;
    USHORT window_length;
    ULONG dudad_base;
    UCHAR io_bar;
    UCHAR memory_bar;
    UCHAR dudad_bar;
    UCHAR* mapped_window;
    CisIdentity cis;
    USHORT vendor_id;
    USHORT device_id;
    USHORT subsystem_vendor_id;
    USHORT subsystem_id;
    UCHAR revision_high;
    USHORT revision_low;
    SocketRecord socket;
    CardRecord card;
    UCHAR power_flags;
    UCHAR bus_flags;
    UCHAR interrupt_flags;
    PVOID context;
    // The framework's resource slots.
    ULONG resource_io_length;
    ULONG resource_window_length;
    ULONG resource_interrupt;
};

}  // namespace kelmen
