// IoQueryDeviceDescription: the walk over the hardware description that the
// system's detection leaves in the registry.
#include <cstring>
#include <string>
#include <vector>

#include "platform/nt/ntio.h"
#include "platform/nt/registry_store.h"

namespace {

// Walks the bus entries of the hardware description in the registry and hands those that pass the
// caller's filters to a callout. The top function finds and numbers the buses, then Walk goes down
// to controllers and peripherals as far as the caller's type pointers ask. Keys are enumerated
// through the registry store, while values are read through the Zw calls into an EntryInfo that
// lives until the callouts using it have returned. A failing callout status ends the walk and
// becomes the result.
constexpr std::u16string_view kSystem = u"\\Registry\\Machine\\Hardware\\Description\\System";

// Key names of the configuration types, in the order of the type numbers.
constexpr std::u16string_view kTypeNames[] = {
    u"System",           u"CentralProcessor",  u"FloatingPointProcessor", u"PrimaryICache",
    u"PrimaryDCache",    u"SecondaryICache",   u"SecondaryDCache",        u"SecondaryCache",
    u"EisaAdapter",      u"TcAdapter",         u"ScsiAdapter",            u"DtiAdapter",
    u"MultifunctionAdapter", u"DiskController", u"TapeController",        u"CdRomController",
    u"WormController",   u"SerialController",  u"NetworkController",      u"DisplayController",
    u"ParallelController", u"PointerController", u"KeyboardController",   u"AudioController",
    u"OtherController",  u"DiskPeripheral",    u"FloppyDiskPeripheral",   u"TapePeripheral",
    u"ModemPeripheral",  u"MonitorPeripheral", u"PrinterPeripheral",      u"PointerPeripheral",
    u"KeyboardPeripheral", u"TerminalPeripheral", u"OtherPeripheral",     u"LinePeripheral",
    u"NetworkPeripheral", u"SystemMemory",
};
// The type number is the index into the table, so a type added without a name has to stop the
// build. The check covers the count, not the order.
static_assert(std::size(kTypeNames) == MaximumType);

std::u16string_view type_name(CONFIGURATION_TYPE t) {
    return t >= 0 && t < MaximumType ? kTypeNames[t] : std::u16string_view{};
}

// The three values of one entry as full value records.
struct EntryInfo {
    // Held in 64-bit words so that a record can be read through its struct pointer at a proper
    // alignment. The info pointers lead into these buffers, so a copy of the object would still
    // point at the original's; pass it by reference.
    std::vector<std::uint64_t> storage[IoQueryDeviceMaxData];
    PKEY_VALUE_FULL_INFORMATION info[IoQueryDeviceMaxData] = {};

    // A key that can't be opened leaves the pointers null rather than failing; a bus entry in that
    // state then reports interface type -1 and is skipped.
    explicit EntryInfo(const std::u16string& path) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) return;
        // The order must follow the IoQueryDevice indexes, because i picks both the name and the
        // slot the callout reads.
        const char16_t* names[] = {u"Identifier", u"Configuration Data", u"Component Information"};
        for (int i = 0; i < IoQueryDeviceMaxData; ++i) {
            UNICODE_STRING value;
            RtlInitUnicodeString(&value, names[i]);
            ULONG needed = 0;
            if (ZwQueryValueKey(key, &value, KeyValueFullInformation, nullptr, 0, &needed) ==
                STATUS_OBJECT_NAME_NOT_FOUND) {
                continue;
            }
            // Rounds up to whole words with some to spare: 20 bytes needed gives 3 words (24
            // bytes), and 24 gives 4 (32).
            storage[i].assign(needed / 8 + 1, 0);
            if (NT_SUCCESS(ZwQueryValueKey(key, &value, KeyValueFullInformation, storage[i].data(),
                                           static_cast<ULONG>(storage[i].size() * 8), &needed))) {
                info[i] = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(storage[i].data());
            }
        }
        ZwClose(key);
    }

    // The interface type a bus entry's configuration data names, or -1.
    LONG interface_type() const {
        const auto* record = reinterpret_cast<const UCHAR*>(info[IoQueryDeviceConfigurationData]);
        if (record == nullptr) return -1;
        ULONG offset;
        ULONG length;
        std::memcpy(&offset, record + offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), 4);
        std::memcpy(&length, record + offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), 4);
        if (length < 4) return -1;
        LONG type;
        // DataOffset counts from the start of the record, and memcpy puts no demand on the
        // alignment of the data there.
        std::memcpy(&type, record + offset, 4);
        return type;
    }
};

// The numbered entries below a key, in enumeration order.
std::vector<std::u16string> numbered_entries(const std::u16string& path) {
    std::vector<std::u16string> out;
    ntsim::RegKey* key = ntsim::registry().find(path);
    if (key == nullptr) return out;
    for (const auto& sub : key->subkeys) {
        // Starting from non-empty rejects a key without a name; "0" and "12" pass, "1a" doesn't.
        bool digits = !sub->name.empty();
        for (char16_t c : sub->name) digits = digits && c >= u'0' && c <= u'9';
        if (digits) out.push_back(sub->name);
    }
    return out;
}

ULONG number_of(const std::u16string& name) {
    ULONG n = 0;
    // "12" goes 1, then 1 * 10 + 2 = 12. Relies on numbered_entries having let through digits
    // only.
    for (char16_t c : name) n = n * 10 + static_cast<ULONG>(c - u'0');
    return n;
}

struct Walk {
    const CONFIGURATION_TYPE* controller_type;
    const ULONG* controller_number;
    const CONFIGURATION_TYPE* peripheral_type;
    const ULONG* peripheral_number;
    PIO_QUERY_DEVICE_ROUTINE callout;
    PVOID context;
    bool matched = false;

    NTSTATUS call(const std::u16string& path, INTERFACE_TYPE bus_type, ULONG bus_number, EntryInfo& bus,
                  CONFIGURATION_TYPE ctype, ULONG cnumber, EntryInfo* controller, CONFIGURATION_TYPE ptype,
                  ULONG pnumber, EntryInfo* peripheral) {
        // Set even if the callout then fails; it tells a walk that found nothing from one that
        // did.
        matched = true;
        UNICODE_STRING path_name;
        RtlInitUnicodeString(&path_name, path.c_str());
        return callout(context, &path_name, bus_type, bus_number, bus.info, ctype, cnumber,
                       controller != nullptr ? controller->info : nullptr, ptype, pnumber,
                       peripheral != nullptr ? peripheral->info : nullptr);
    }

    NTSTATUS bus(const std::u16string& bus_path, INTERFACE_TYPE bus_type, ULONG bus_number, EntryInfo& bus_info) {
        // Without a controller type the bus itself is the match: one callout, with ArcSystem and 0
        // filling the unused places, and the peripheral filter isn't looked at.
        if (controller_type == nullptr) {
            return call(bus_path, bus_type, bus_number, bus_info, ArcSystem, 0, nullptr, ArcSystem, 0, nullptr);
        }
        const std::u16string ckey = bus_path + u"\\" + std::u16string(type_name(*controller_type));
        for (const std::u16string& c : numbered_entries(ckey)) {
            const ULONG cnumber = number_of(c);
            // Filtered before the entry's values are read, so a skipped controller costs no
            // registry queries.
            if (controller_number != nullptr && *controller_number != cnumber) continue;
            const std::u16string cpath = ckey + u"\\" + c;
            EntryInfo controller(cpath);
            NTSTATUS s = STATUS_SUCCESS;
            if (peripheral_type == nullptr) {
                s = call(cpath, bus_type, bus_number, bus_info, *controller_type, cnumber, &controller, ArcSystem, 0,
                         nullptr);
                if (!NT_SUCCESS(s)) return s;
                continue;
            }
            // Peripherals lie below their controller's entry, for example
            // ...\DiskController\0\FloppyDiskPeripheral\1.
            const std::u16string pkey = cpath + u"\\" + std::u16string(type_name(*peripheral_type));
            for (const std::u16string& p : numbered_entries(pkey)) {
                const ULONG pnumber = number_of(p);
                if (peripheral_number != nullptr && *peripheral_number != pnumber) continue;
                const std::u16string ppath = pkey + u"\\" + p;
                EntryInfo peripheral(ppath);
                s = call(ppath, bus_type, bus_number, bus_info, *controller_type, cnumber, &controller,
                         *peripheral_type, pnumber, &peripheral);
                if (!NT_SUCCESS(s)) return s;
            }
        }
        return STATUS_SUCCESS;
    }
};

}  // namespace

NTSTATUS IoQueryDeviceDescription(INTERFACE_TYPE* BusType, PULONG BusNumber, CONFIGURATION_TYPE* ControllerType,
                                  PULONG ControllerNumber, CONFIGURATION_TYPE* PeripheralType,
                                  PULONG PeripheralNumber, PIO_QUERY_DEVICE_ROUTINE CalloutRoutine, PVOID Context) {
    if (CalloutRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    ntsim::RegKey* system = ntsim::registry().find(kSystem);
    if (system == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::vector<std::u16string> bus_keys;
    for (const auto& sub : system->subkeys) {
        for (CONFIGURATION_TYPE t : {EisaAdapter, TcAdapter, MultiFunctionAdapter}) {
            if (ntsim::reg_names_equal(sub->name, type_name(t))) bus_keys.push_back(sub->name);
        }
    }
    Walk walk{ControllerType, ControllerNumber, PeripheralType, PeripheralNumber, CalloutRoutine, Context};
    // Counts across the bus keys, so a type found under two of them gets one run of numbers.
    ULONG buses_of_type[MaximumInterfaceType] = {};
    for (const std::u16string& bus_key : bus_keys) {
        const std::u16string bus_key_path = std::u16string(kSystem) + u"\\" + bus_key;
        for (const std::u16string& instance : numbered_entries(bus_key_path)) {
            const std::u16string bus_path = bus_key_path + u"\\" + instance;
            EntryInfo bus_info(bus_path);
            const LONG type = bus_info.interface_type();
            // An entry without a usable type is dropped here, before it could take up a number or
            // index past the counters.
            if (type < 0 || type >= MaximumInterfaceType) continue;
            // Counted before the filters, so a bus has the same number whatever is asked: with
            // BusNumber pointing at 1, the first bus of a type takes 0 and is passed over, and the
            // second takes 1 and matches.
            const ULONG number = buses_of_type[type]++;
            if (BusType != nullptr && *BusType != type) continue;
            if (BusNumber != nullptr && *BusNumber != number) continue;
            NTSTATUS s = walk.bus(bus_path, static_cast<INTERFACE_TYPE>(type), number, bus_info);
            if (!NT_SUCCESS(s)) return s;
        }
    }
    return walk.matched ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
