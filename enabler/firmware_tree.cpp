// The serial-controller entry of the firmware tree: a survey of the hardware
// description, then one volatile SerialController entry for the card's I/O
// range and interrupt, without the "Component Information" value that the
// system's own detection always writes (that is how the modem driver knows
// the entry for the card's). And the "AdapterID" value of the service.
#include <cstring>

#include "enabler/bytes.h"
#include "enabler/kelmen.h"
#include "platform/nt/ntmm.h"

namespace kelmen {

namespace {

// Surveys the buses, pointer devices and serial controllers in the hardware description, then adds
// a numbered serial entry for the card. IoQueryDeviceDescription drives the survey by calling back
// into this code, and the callbacks gather their findings in the device extension: the bus type, a
// mask of used interrupts and a list of controllers. CbmConstructSerialTreeEntry needs those
// findings to choose the path and number, and leaves both in the extension so that
// CbmDeleteSerialTreeEntry can find the entry again. The list belongs to the extension until
// CbmFreeSerialControllers runs.
constexpr const WCHAR* kDescription = u"\\Registry\\Machine\\Hardware\\Description\\System\\";
constexpr ACCESS_MASK kEntryAccess = 0x2001F;
// The entry's name is a single character made as '0' + k, so 9 is the last number it can express.
constexpr ULONG kMaxSerialEntry = 9;
// A 16-byte header, three 16-byte partial descriptors and 8 bytes of serial data: 16 + 48 + 8 =
// 72.
constexpr ULONG kConfigurationDataLength = 72;
constexpr ULONG kBaudClock = 1843200;

// The data of a full value record.
bool value_data(const KEY_VALUE_FULL_INFORMATION* info, const UCHAR** data, ULONG* length) {
    // With a null record neither output is written, so callers must test the result before reading
    // length or data.
    if (info == nullptr) return false;
    const auto* record = reinterpret_cast<const UCHAR*>(info);
    const ULONG offset = get_le32(record + offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset));
    *length = get_le32(record + offsetof(KEY_VALUE_FULL_INFORMATION, DataLength));
    *data = record + offset;
    return *length > 0;
}

// Calls f for each partial descriptor of a full resource descriptor, as many
// as its length holds.
template <typename F>
void for_each_partial(const KEY_VALUE_FULL_INFORMATION* info, F f) {
    const UCHAR* data;
    ULONG length;
    // The length test also keeps the subtraction below from wrapping around on a block shorter
    // than its header.
    if (!value_data(info, &data, &length) || length < CM_FULL_PARTIALS_OFFSET) return;
    ULONG count = get_le32(data + CM_FULL_COUNT_OFFSET);
    // The stored count is not relied on alone. A 48-byte block has room for (48 - 16) / 16 = 2
    // descriptors, so a count of 3 is cut to 2. In a 72-byte block the 8 bytes of trailing device
    // data do not make up another descriptor.
    const ULONG room = (length - CM_FULL_PARTIALS_OFFSET) / CM_PARTIAL_SIZE;
    if (count > room) count = room;
    for (ULONG i = 0; i < count; ++i) f(data + CM_FULL_PARTIALS_OFFSET + i * CM_PARTIAL_SIZE);
}

// Owns one registry handle and closes it on scope exit, which lets the functions below return
// early at any step. Copying is disabled because two owners would close the same handle twice.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h_ != nullptr) ZwClose(h_);
    }
    // For a call that opens the key; a handle held before is closed.
    HANDLE* out() {
        if (h_ != nullptr) ZwClose(h_);
        // Cleared before the new call, so that an open that fails leaves no stale handle for the
        // destructor to close again.
        h_ = nullptr;
        return &h_;
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

// With a null root the path must be absolute; otherwise it is relative to root. The root must not
// be the handle held by key itself, since out() closes that one before the open takes place.
NTSTATUS open_key(Key* key, PUNICODE_STRING path, ACCESS_MASK access, HANDLE root = nullptr) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, path, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwOpenKey(key->out(), access, &oa);
}

// Opens the key if it already exists, and only disposition tells the two cases apart. The key has
// to be volatile because the hardware description is itself volatile, and the registry refuses a
// permanent key beneath a volatile one.
NTSTATUS create_volatile_key(Key* key, PUNICODE_STRING name, HANDLE root, PULONG disposition = nullptr) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwCreateKey(key->out(), kEntryAccess, &oa, 0, nullptr, REG_OPTION_VOLATILE, disposition);
}

// Whether the key's "Identifier" is the text "ISA" (any case); an absent
// value reads as "NON".
bool identifier_is_isa(HANDLE key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Identifier");
    // ULONG elements keep the record aligned. A value too long for these 64 bytes gives a status
    // other than STATUS_SUCCESS and so counts as no match.
    ULONG buffer[16];
    ULONG result = 0;
    if (ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result) != STATUS_SUCCESS) {
        return false;
    }
    const auto* record = reinterpret_cast<const UCHAR*>(buffer);
    if (get_le32(record + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)) != REG_SZ) return false;
    const ULONG length = get_le32(record + offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength));
    const UCHAR* data = record + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // Three UTF-16 characters take 6 bytes, or 8 with a terminator; both forms are accepted
    // because registry strings may be stored without one.
    if (length != 6 && !(length == 8 && data[6] == 0 && data[7] == 0)) return false;
    const char* isa = "ISA";
    for (int i = 0; i < 3; ++i) {
        // Each character is put together from its low and high byte. An 'i' (0x69) becomes 0x49,
        // which is 'I'; a character with a nonzero high byte cannot match.
        const unsigned c = data[2 * i] | data[2 * i + 1] << 8;
        const unsigned upper = c >= 'a' && c <= 'z' ? c - 32 : c;
        if (upper != static_cast<unsigned char>(isa[i])) return false;
    }
    return true;
}

// "Configuration Data" of the entry: one full descriptor with the card's
// port range, its interrupt and the serial device data.
void build_configuration_data(const CbmDeviceExtension* e, UCHAR out[kConfigurationDataLength]) {
    std::memset(out, 0, kConfigurationDataLength);
    put_le32(out + 0, e->bus_type);
    put_le32(out + 4, 0);  // bus number
    put_le16(out + 8, 1);  // partial list version
    put_le16(out + 10, 2);
    // The count must agree with the three descriptors written at offsets 16, 32 and 48.
    put_le32(out + 12, 3);
    UCHAR* port = out + 16;
    port[0] = CmResourceTypePort;
    port[1] = CmResourceShareDeviceExclusive;
    put_le16(port + 2, CM_RESOURCE_PORT_IO);
    put_le32(port + CM_PARTIAL_START_OFFSET, e->io_base);
    put_le32(port + CM_PARTIAL_LENGTH_OFFSET, 7);
    UCHAR* interrupt = out + 32;
    interrupt[0] = CmResourceTypeInterrupt;
    interrupt[1] = CmResourceShareDeviceExclusive;
    put_le16(interrupt + 2, e->interrupt_mode == 1 ? CM_RESOURCE_INTERRUPT_LATCHED
                                                   : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE);
    put_le32(interrupt + CM_PARTIAL_LEVEL_OFFSET, e->interrupt);
    put_le32(interrupt + CM_PARTIAL_VECTOR_OFFSET, e->interrupt);
    put_le32(interrupt + CM_PARTIAL_AFFINITY_OFFSET, 0xFFFFFFFF);
    UCHAR* specific = out + 48;
    // The device-specific descriptor has to be last, because its data follows it directly: 48 + 16
    // = 64, where the 8 bytes of serial data begin.
    specific[0] = CmResourceTypeDeviceSpecific;
    specific[1] = CmResourceShareDeviceExclusive;
    put_le32(specific + CM_PARTIAL_DATA_SIZE_OFFSET, 8);
    UCHAR* serial = out + 64;
    put_le16(serial + 0, 1);
    put_le16(serial + 2, 2);
    put_le32(serial + 4, kBaudClock);
}

NTSTATUS set_value(HANDLE key, const WCHAR* name, ULONG type, PVOID data, ULONG length) {
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    return ZwSetValueKey(key, &n, 0, type, data, length);
}

}  // namespace

NTSTATUS InterfaceTypeCallback(PVOID Context, PUNICODE_STRING, INTERFACE_TYPE BusType, ULONG BusNumber,
                               PKEY_VALUE_FULL_INFORMATION*, CONFIGURATION_TYPE, ULONG, PKEY_VALUE_FULL_INFORMATION*,
                               CONFIGURATION_TYPE, ULONG, PKEY_VALUE_FULL_INFORMATION*) {
    auto* e = static_cast<CbmDeviceExtension*>(Context);
    // Zero doubles as "none yet". That works because the search starts at Isa, which is above
    // zero, so a bus that has been found cannot look unset.
    if (e->bus_type == 0) {  // the first bus found
        e->bus_type = static_cast<ULONG>(BusType);
        e->bus_number = BusNumber;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PointerCallback(PVOID Context, PUNICODE_STRING, INTERFACE_TYPE, ULONG, PKEY_VALUE_FULL_INFORMATION*,
                         CONFIGURATION_TYPE, ULONG, PKEY_VALUE_FULL_INFORMATION* ControllerInformation,
                         CONFIGURATION_TYPE, ULONG, PKEY_VALUE_FULL_INFORMATION*) {
    auto* e = static_cast<CbmDeviceExtension*>(Context);
    if (ControllerInformation == nullptr) return STATUS_SUCCESS;
    for_each_partial(ControllerInformation[IoQueryDeviceConfigurationData], [e](const UCHAR* d) {
        // Level 12 sets bit 12, 0x1000. The mask with 31 keeps the shift within the 32-bit word.
        if (d[0] == CmResourceTypeInterrupt) e->used_interrupts |= 1u << (get_le32(d + CM_PARTIAL_LEVEL_OFFSET) & 31);
    });
    return STATUS_SUCCESS;
}

NTSTATUS SerialCallback(PVOID Context, PUNICODE_STRING, INTERFACE_TYPE BusType, ULONG BusNumber,
                        PKEY_VALUE_FULL_INFORMATION*, CONFIGURATION_TYPE ControllerType, ULONG ControllerNumber,
                        PKEY_VALUE_FULL_INFORMATION* ControllerInformation, CONFIGURATION_TYPE, ULONG,
                        PKEY_VALUE_FULL_INFORMATION*) {
    auto* e = static_cast<CbmDeviceExtension*>(Context);
    const UCHAR* data;
    ULONG length;
    if (ControllerInformation == nullptr ||
        !value_data(ControllerInformation[IoQueryDeviceConfigurationData], &data, &length)) {
        // A controller without configuration data gets no record and therefore does not count
        // towards the new entry's number.
        return STATUS_SUCCESS;
    }
    auto* record = static_cast<SerialControllerRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SerialControllerRecord), CBM_TAG_SERIAL));
    // CbmProcessFirmwareTree does not look at the query's result, so controllers already recorded
    // stay in the list and the driver carries on.
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(record, 0, sizeof *record);
    for_each_partial(ControllerInformation[IoQueryDeviceConfigurationData], [e, record](const UCHAR* d) {
        // Port ranges after the second are ignored, which keeps the index inside ports. For
        // interrupts the last descriptor gives interrupt_level, while each one is marked in the
        // mask.
        if (d[0] == CmResourceTypePort && record->port_count < 2) {
            record->ports[record->port_count++] = get_le32(d + CM_PARTIAL_START_OFFSET);
        } else if (d[0] == CmResourceTypeInterrupt) {
            record->interrupt_level = get_le32(d + CM_PARTIAL_LEVEL_OFFSET);
            e->used_interrupts |= 1u << (record->interrupt_level & 31);
        }
    });
    record->bus_type = static_cast<ULONG>(BusType);
    record->bus_number = BusNumber;
    record->controller_type = static_cast<ULONG>(ControllerType);
    record->controller_number = ControllerNumber;
    // New records go to the front, so the list runs from the latest find to the first.
    record->next = e->serial_controllers;
    e->serial_controllers = record;
    return STATUS_SUCCESS;
}

// Meant to run once for an extension: the bus type is reset here but the controller list is not,
// so a second run would record the same controllers again and raise the number the new entry
// starts from.
void CbmProcessFirmwareTree(CbmDeviceExtension* extension) {
    extension->bus_type = 0;
    // Stops at the first bus type that reports anything. Isa comes before Eisa in the enumeration,
    // so a machine that reports both is treated as ISA.
    for (LONG t = Isa; t <= PNPISABus && extension->bus_type == 0; ++t) {
        auto bus = static_cast<INTERFACE_TYPE>(t);
        IoQueryDeviceDescription(&bus, nullptr, nullptr, nullptr, nullptr, nullptr, InterfaceTypeCallback, extension);
    }
    // With no bus reported, ISA bus 0 is assumed, so the entry can still be tried under
    // MultifunctionAdapter.
    if (extension->bus_type == 0) {
        extension->bus_type = Isa;
        extension->bus_number = 0;
    }
    // Unlike the bus search this begins at Internal and does not stop early, because devices on
    // each bus type are wanted.
    for (LONG t = Internal; t <= PNPISABus; ++t) {
        auto bus = static_cast<INTERFACE_TYPE>(t);
        for (CONFIGURATION_TYPE c : {PointerController, PointerPeripheral}) {
            IoQueryDeviceDescription(&bus, nullptr, &c, nullptr, nullptr, nullptr, PointerCallback, extension);
        }
        CONFIGURATION_TYPE serial = SerialController;
        IoQueryDeviceDescription(&bus, nullptr, &serial, nullptr, nullptr, nullptr, SerialCallback, extension);
    }
}

// Builds the path in the extension's own buffer, where it must stay unchanged for a later delete.
// Each early return leaves entry_number as it was, which is 0 when called from DriverEntry and
// means no entry.
void CbmConstructSerialTreeEntry(CbmDeviceExtension* extension) {
    UNICODE_STRING& path = extension->entry_path;
    path.Buffer = extension->entry_path_buffer;
    path.MaximumLength = CBM_ENTRY_PATH_BYTES;
    path.Length = 0;
    if (!NT_SUCCESS(RtlAppendUnicodeToString(&path, kDescription))) return;
    if (extension->bus_type == Eisa) {
        if (!NT_SUCCESS(RtlAppendUnicodeToString(&path, u"EisaAdapter\\0"))) return;
    } else {
        if (!NT_SUCCESS(RtlAppendUnicodeToString(&path, u"MultifunctionAdapter\\"))) return;
        // The length in bytes up to the last backslash. Each pass cuts the path back to it before
        // adding the next number, so "0" is replaced by "1" and not extended to "01".
        const USHORT adapters = path.Length;
        for (ULONG n = 0;; ++n) {
            // Room for the ten digits of the largest ULONG and a terminator.
            WCHAR digits[12];
            UNICODE_STRING number{0, sizeof digits, digits};
            path.Length = adapters;
            if (!NT_SUCCESS(RtlIntegerToUnicodeString(n, 10, &number)) ||
                !NT_SUCCESS(RtlAppendUnicodeStringToString(&path, &number))) {
                return;
            }
            Key adapter;
            // The adapters are taken to be numbered without gaps, so the first number that does
            // not open ends the search. If 0 is "PCI" and 1 is "ISA", the loop leaves the path
            // ending in MultifunctionAdapter\1.
            if (!NT_SUCCESS(open_key(&adapter, &path, KEY_READ))) return;  // no ISA adapter
            if (identifier_is_isa(adapter.get())) break;
        }
    }
    if (!NT_SUCCESS(RtlAppendUnicodeToString(&path, u"\\SerialController"))) return;
    Key controllers;
    if (!NT_SUCCESS(create_volatile_key(&controllers, &path, nullptr))) return;

    // The new entry follows the serial controllers already on the bus.
    ULONG k = 0;
    for (const SerialControllerRecord* r = extension->serial_controllers; r != nullptr; r = r->next) {
        if (r->bus_type == extension->bus_type) ++k;
    }
    // A key of that number that another device already holds stays its
    // own: the entry takes the next free number.
    Key entry;
    // With two controllers on this bus k starts at 2. If "2" exists, the create call merely opens
    // it, the next pass closes that handle, and "3" is tried; when that one is new, entry_number
    // becomes 4.
    for (;; ++k) {
        if (k > kMaxSerialEntry) return;
        WCHAR digit[2] = {static_cast<WCHAR>(u'0' + k), 0};
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, digit);
        ULONG disposition = 0;
        if (!NT_SUCCESS(create_volatile_key(&entry, &name, controllers.get(), &disposition))) return;
        if (disposition == REG_CREATED_NEW_KEY) break;
    }
    UCHAR data[kConfigurationDataLength];
    build_configuration_data(extension, data);
    set_value(entry.get(), u"Configuration Data", REG_FULL_RESOURCE_DESCRIPTOR, data, kConfigurationDataLength);
    if (extension->share_interrupt) {
        ULONG one = 1;
        set_value(entry.get(), u"Share System Interrupt", REG_DWORD, &one, sizeof one);
    }
    // Stored one higher than the key's name, so that entry "0" can be told from no entry.
    extension->entry_number = k + 1;
}

void CbmDeleteSerialTreeEntry(CbmDeviceExtension* extension) {
    if (extension->entry_number == 0) return;  // no entry written
    const ULONG k = extension->entry_number - 1;
    // Cleared before the attempt, so a second call does nothing, whether or not the key could be
    // deleted.
    extension->entry_number = 0;
    Key controllers;
    if (!NT_SUCCESS(open_key(&controllers, &extension->entry_path, KEY_READ))) return;
    WCHAR digit[2] = {static_cast<WCHAR>(u'0' + k), 0};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, digit);
    Key entry;
    // The name is relative to the SerialController key, which is where entry_path ends. The entry
    // is opened with DELETE access because ZwDeleteKey requires it; the SerialController key
    // itself stays.
    if (NT_SUCCESS(open_key(&entry, &name, DELETE, controllers.get()))) ZwDeleteKey(entry.get());
}

void CbmFreeSerialControllers(CbmDeviceExtension* extension) {
    while (SerialControllerRecord* r = extension->serial_controllers) {
        // The next pointer is saved before the record is freed. The list ends up null, so calling
        // this again is harmless.
        extension->serial_controllers = r->next;
        ExFreePool(r);
    }
}

PWSTR CbmParametersPath(PUNICODE_STRING RegistryPath, ULONG Tag) {
    constexpr const WCHAR* kParameters = u"\\Parameters";
    // Length counts bytes without a terminator. The suffix has 11 characters, so with its
    // terminator it adds 24 bytes: a 100-byte path needs 124.
    const SIZE_T bytes = RegistryPath->Length + (std::char_traits<char16_t>::length(kParameters) + 1) * sizeof(WCHAR);
    // UNICODE_STRING keeps its sizes in 16 bits; a larger total would be cut short by the cast
    // below.
    if (bytes > 0xFFFF) return nullptr;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, Tag));
    if (buffer == nullptr) return nullptr;
    UNICODE_STRING path{0, static_cast<USHORT>(bytes), buffer};
    // The buffer was sized for both parts, so the appends fit, and the spare character at the end
    // takes the terminator that callers depend on.
    RtlAppendUnicodeStringToString(&path, RegistryPath);
    RtlAppendUnicodeToString(&path, kParameters);
    return buffer;
}

BOOLEAN CbmAdapterIDEntry(PUNICODE_STRING RegistryPath, const AdapterRecord* adapter) {
    PWSTR text = CbmParametersPath(RegistryPath, CBM_TAG_ADAPTER_ID);
    if (text == nullptr) return FALSE;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, text);
    Key parameters;
    const NTSTATUS s = open_key(&parameters, &path, KEY_ALL_ACCESS);
    // The path string points into text without copying it, so the memory can be freed only after
    // the open. Freeing it before the status is tested covers both outcomes.
    ExFreePool(text);
    if (!NT_SUCCESS(s)) return FALSE;
    ULONG id = adapter->subsystem_id;
    set_value(parameters.get(), u"AdapterID", REG_DWORD, &id, sizeof id);
    return TRUE;
}

}  // namespace kelmen
