// Device start of the Windows 2000 modem driver: the start request's
// resources turned into a port configuration, the port initialised over the
// emulated UART, the card's interrupt connected to the modem, the controller
// brought up, and the COM name, device map entry and COM-port interface;
// their release at stop and removal.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "controller/core/outside.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/ntreg.h"
#include "port/serial/dudad.h"
#include "port/w2k/modem_glue.h"
#include "port/w2k/serial_wdm.h"
#include "port/w2k/tarnwdm.h"

namespace {

constexpr ULONG kDefaultClock = 1843200;
constexpr ULONG kControllerSpan = 7;
constexpr ULONG kPortNameBytes = 256;
// The COM-port device interface class.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

SerialPortExtension* ext_of(PDEVICE_OBJECT device) {
    return static_cast<SerialPortExtension*>(device->DeviceExtension);
}

// ------------------------------------------------------------ event log

std::u16string text_of(const UNICODE_STRING& s) {
    return s.Buffer == nullptr ? std::u16string{} : std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// An entry with the device's name as %2 and, when given, a second text as %3.
void log_event(SerialPortExtension* x, NTSTATUS code, NTSTATUS final_status, const char16_t* second = nullptr) {
    SerialLogEvent(x != nullptr ? static_cast<PVOID>(x->DeviceObject) : nullptr,
                   x != nullptr ? &x->DeviceName : nullptr, code, final_status, second);
}

// -------------------------------------------------------- registry values

template <std::size_t N>
constexpr ULONG name_bytes(const char16_t (&)[N]) {
    return static_cast<ULONG>((N - 1) * sizeof(char16_t));
}

// A REG_DWORD of the device key, or `absent`.
template <std::size_t N>
ULONG dword_value(HANDLE key, const char16_t (&name)[N], ULONG absent) {
    ULONG value = absent;
    if (key == nullptr || !NT_SUCCESS(SerialGetRegistryKeyValue(key, name, name_bytes(name), &value, sizeof value))) {
        return absent;
    }
    return value;
}

HANDLE open_device_key(SerialPortExtension* x) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(x->Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key))) return nullptr;
    return key;
}

// ------------------------------------------------------- resource lists

ULONG get16(const UCHAR* p) { return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8; }
ULONG get32(const UCHAR* p) { return get16(p) | get16(p + 2) << 16; }
LONGLONG get64(const UCHAR* p) {
    return static_cast<LONGLONG>(static_cast<ULONGLONG>(get32(p)) | static_cast<ULONGLONG>(get32(p + 4)) << 32);
}

// The partial descriptors of a resource list's first full descriptor, read
// byte by byte.
struct Partial {
    UCHAR type;
    USHORT flags;
    const UCHAR* body;  // the union, 12 bytes
};

struct FullList {
    INTERFACE_TYPE interface_type = Isa;
    ULONG bus = 0;
    std::vector<Partial> partials;
};

FullList read_list(const CM_RESOURCE_LIST* list) {
    FullList out;
    if (list == nullptr) return out;
    const auto* bytes = reinterpret_cast<const UCHAR*>(list);
    if (get32(bytes) == 0) return out;
    const UCHAR* full = bytes + offsetof(CM_RESOURCE_LIST, List);
    out.interface_type = static_cast<INTERFACE_TYPE>(static_cast<LONG>(get32(full)));
    out.bus = get32(full + 4);
    const ULONG count = get32(full + CM_FULL_COUNT_OFFSET);
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* d = full + CM_FULL_PARTIALS_OFFSET + i * CM_PARTIAL_SIZE;
        out.partials.push_back(Partial{d[0], static_cast<USHORT>(get16(d + 2)), d + CM_PARTIAL_START_OFFSET});
    }
    return out;
}

// ----------------------------------------------------------- mapping

bool reaches_end(PHYSICAL_ADDRESS start, ULONG span) {
    return span == 0 || static_cast<std::uint64_t>(start.QuadPart) > ~std::uint64_t{0} - span;
}

bool overlap(PHYSICAL_ADDRESS a, ULONG a_span, PHYSICAL_ADDRESS b, ULONG b_span) {
    const auto a0 = static_cast<std::uint64_t>(a.QuadPart);
    const auto b0 = static_cast<std::uint64_t>(b.QuadPart);
    return a0 < b0 + b_span && b0 < a0 + a_span;
}

bool valid_clock(ULONG clock) {
    return clock == 1843200 || clock == 3072000 || clock == 4233600 || clock == 8000000;
}

UCHAR rx_trigger(ULONG rx_fifo) {
    switch (rx_fifo) {
        case 4: return 0x40;
        case 8: return 0x80;
        case 14: return 0xC0;
        default: return 0x00;
    }
}

void unmap(SerialPortExtension* x) {
    if (x->UnMapRegisters && x->Controller != nullptr) MmUnmapIoSpace(x->Controller, x->SpanOfController);
    if (x->UnMapStatus && x->InterruptStatus != nullptr) MmUnmapIoSpace(x->InterruptStatus, x->SpanOfInterruptStatus);
    x->UnMapRegisters = FALSE;
    x->UnMapStatus = FALSE;
    x->Controller = nullptr;
    x->InterruptStatus = nullptr;
}

void disconnect(SerialPortExtension* x) {
    if (x->Interrupt == nullptr) return;
    // A port that joined another's interrupt leaves it connected for the
    // others.
    bool shared = false;
    for (PLIST_ENTRY e = SerialDeviceList.Flink; e != nullptr && e != &SerialDeviceList; e = e->Flink) {
        const SerialPortExtension* other = CONTAINING_RECORD(e, SerialPortExtension, AllDevObjs);
        shared = shared || (other != x && other->Interrupt == x->Interrupt);
    }
    if (!shared) IoDisconnectInterrupt(static_cast<PKINTERRUPT>(x->Interrupt));
    x->Interrupt = nullptr;
}

void free_sharing_record(SerialPortExtension* x) {
    if (x->CIsrSw == nullptr) return;
    ExFreePool(x->CIsrSw);
    x->CIsrSw = nullptr;
}

// Owns a copy of a text as a counted string.
bool set_string(UNICODE_STRING* s, const std::u16string& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, text.c_str(), bytes);
    *s = UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)), static_cast<USHORT>(bytes), buffer};
    return true;
}

void free_string(UNICODE_STRING* s) {
    if (s->Buffer != nullptr) ExFreePool(s->Buffer);
    *s = UNICODE_STRING{};
}

// The text of a REG_SZ value of at most 256 bytes; empty when absent.
template <std::size_t N>
std::u16string string_value(HANDLE key, const char16_t (&name)[N]) {
    WCHAR buffer[kPortNameBytes / sizeof(WCHAR) + 1] = {};
    if (key == nullptr || !NT_SUCCESS(SerialGetRegistryKeyValue(key, name, name_bytes(name), buffer, kPortNameBytes))) {
        return {};
    }
    std::u16string text;
    for (std::size_t i = 0; i < kPortNameBytes / sizeof(WCHAR) && buffer[i] != 0; ++i) text.push_back(buffer[i]);
    return text;
}

}  // namespace

void SerialLogEvent(PVOID IoObject, const UNICODE_STRING* DeviceName, NTSTATUS Code, NTSTATUS FinalStatus,
                    const char16_t* Second) {
    std::u16string strings[2] = {DeviceName != nullptr ? text_of(*DeviceName) : std::u16string{},
                                 Second != nullptr ? std::u16string(Second) : std::u16string{}};
    const USHORT count = Second != nullptr ? 2 : 1;
    std::size_t bytes = sizeof(IO_ERROR_LOG_PACKET);
    for (USHORT i = 0; i < count; ++i) bytes += (strings[i].size() + 1) * sizeof(WCHAR);
    bytes = std::min<std::size_t>(bytes, ERROR_LOG_MAXIMUM_SIZE);
    auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(IoObject, static_cast<UCHAR>(bytes)));
    if (entry == nullptr) return;
    entry->ErrorCode = Code;
    entry->FinalStatus = FinalStatus;
    entry->NumberOfStrings = count;
    entry->StringOffset = static_cast<USHORT>(sizeof(IO_ERROR_LOG_PACKET));
    auto* at = reinterpret_cast<UCHAR*>(entry) + sizeof(IO_ERROR_LOG_PACKET);
    const UCHAR* end = reinterpret_cast<UCHAR*>(entry) + bytes;
    for (USHORT i = 0; i < count; ++i) {
        // Each text cut to the room left, always terminated.
        const std::size_t room = static_cast<std::size_t>(end - at) / sizeof(WCHAR);
        if (room == 0) break;
        const std::size_t n = std::min(strings[i].size(), room - 1);
        std::memcpy(at, strings[i].data(), n * sizeof(WCHAR));
        std::memset(at + n * sizeof(WCHAR), 0, sizeof(WCHAR));
        at += (n + 1) * sizeof(WCHAR);
    }
    IoWriteErrorLogEntry(entry);
}

USHORT DspBase = 0;
USHORT FirstRawPort = 0;

// ------------------------------------------------------------ event texts

const char* SerialEventText(NTSTATUS code) { return SerialMessageText(code); }

// ---------------------------------------------------------------- start

NTSTATUS SerialStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    SerialPortExtension* x = ext_of(DeviceObject);
    // The lower drivers start first.
    const NTSTATUS status = SerialForwardAndWait(x, Irp);
    if (!NT_SUCCESS(status)) return status;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    return SerialFinishStartDevice(DeviceObject, s->Parameters.StartDevice.AllocatedResources,
                                   s->Parameters.StartDevice.AllocatedResourcesTranslated);
}

NTSTATUS SerialFinishStartDevice(PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST Resources,
                                 PCM_RESOURCE_LIST TranslatedResources) {
    SerialPortExtension* x = ext_of(DeviceObject);
    const bool restart = (x->Flags & SERIAL_FLAGS_STOPPED) != 0;
    SerialRestartRecord* restart_record = nullptr;
    NTSTATUS status = STATUS_SUCCESS;

    if (restart) {
        x->Flags &= ~SERIAL_FLAGS_STOPPED;
        x->PNPState = SERIAL_PNP_RESTARTING;
        restart_record = static_cast<SerialRestartRecord*>(ExAllocatePool(NonPagedPool, sizeof(SerialRestartRecord)));
        if (restart_record == nullptr) {
            log_event(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            const UCHAR rx = x->RxFifoTrigger;
            *restart_record = SerialRestartRecord{x->ClockRate, x->TxFifoAmount, x->PermitShare,
                                                  rx == 0x40 ? 4u : rx == 0x80 ? 8u : rx == 0xC0 ? 14u : 1u};
        }
        // The resources are given anew.
        x->Controller = nullptr;
        x->InterruptStatus = nullptr;
        x->Interrupt = nullptr;
        x->OriginalController.QuadPart = 0;
        x->OriginalInterruptStatus.QuadPart = 0;
    } else {
        HANDLE key = open_device_key(x);
        if (key != nullptr) {
            ULONG one = 1;
            SerialPutRegistryKeyValue(key, u"Serenumerable", name_bytes(u"Serenumerable"), REG_DWORD, &one,
                                      sizeof one);
            x->OwnsPowerPolicy = dword_value(key, u"SerialRelinquishPowerPolicy", 0) == 0 ? 1 : 0;
            ZwClose(key);
        } else {
            x->OwnsPowerPolicy = 1;
        }
    }

    auto* config = static_cast<SerialPortConfig*>(ExAllocatePool(NonPagedPool, sizeof(SerialPortConfig)));
    if (NT_SUCCESS(status) && config == nullptr) {
        log_event(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) status = SerialGetPortInfo(DeviceObject, Resources, TranslatedResources, config,
                                                       restart_record);
    if (NT_SUCCESS(status) && x->PowerState != PowerDeviceD0) {
        status = SerialGotoPowerState(x->Pdo, x, PowerDeviceD0);
    }
    if (NT_SUCCESS(status)) status = SerialFindInitController(DeviceObject, config);
    if (NT_SUCCESS(status) && x->Interrupt == nullptr && config->TrVector != 0) {
        PKINTERRUPT interrupt = nullptr;
        status = IoConnectInterrupt(&interrupt, DudadInterruptServiceRoutine, x, nullptr, x->Vector, x->Irql, x->Irql,
                                    static_cast<KINTERRUPT_MODE>(x->InterruptMode), x->InterruptShareable,
                                    static_cast<KAFFINITY>(x->ProcessorAffinity), FALSE);
        if (NT_SUCCESS(status)) {
            x->Interrupt = interrupt;
        } else {
            log_event(x, 0xC0060007, status);
            status = nt_status(0xC0060007);
        }
    }
    bool image_set_up = false;
    if (NT_SUCCESS(status)) {
        // The modem: its image, its identity, the controller, its timer and
        // threads.
        SetUpEEPROM(DeviceObject);
        image_set_up = true;
        if (modem::BaseAddress == 0) modem::BaseAddress = FirstRawPort;
        IdentifyModemFromPnpIds(x->Pdo);
        if (!DudadInit()) {
            log_event(x, 0xC0060023, STATUS_DEVICE_CONFIGURATION_ERROR);
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
        } else if (!SetUpWakeup(DeviceObject, nullptr)) {
            DudadReset();
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
        }
    }
    if (NT_SUCCESS(status)) {
        InsertTailList(&SerialDeviceList, &x->AllDevObjs);
        SerialPortAtRest(x);
        // The names are made once; a failure leaves the port without them.
        if (!restart) SerialSetupExternalNaming(x, x->DriverObject);
    }
    if (config != nullptr) ExFreePool(config);
    if (restart_record != nullptr) ExFreePool(restart_record);

    if (!NT_SUCCESS(status)) {
        // Off the card's table and the sharers' list it may have joined.
        SerialMultiportTable* emptied = SerialRemoveFromIsrLists(x);
        if (emptied != nullptr) ExFreePool(emptied);
        disconnect(x);
        // The EEPROM copy (and threads) the modem's set-up took.
        if (image_set_up) ReleaseEEPROMAndThread(x);
        unmap(x);
        free_sharing_record(x);
        if (restart) {
            // The requests held over the stop end here.
            SerialKillPendingIrps(DeviceObject);
            x->DevicePNPAccept |= SERIAL_PNPACCEPT_REMOVING;
        }
        x->Flags &= ~SERIAL_FLAGS_STARTED;
        return status;
    }
    // The requests held over the stop run now.
    if (restart) SerialReleaseStalledIrps(x);
    x->DevicePNPAccept = 0;
    x->PNPState = SERIAL_PNP_STARTED;
    x->Flags |= SERIAL_FLAGS_STARTED;
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetPortInfo(PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST Resources,
                           PCM_RESOURCE_LIST TranslatedResources, SerialPortConfig* Config,
                           const SerialRestartRecord* Restart) {
    SerialPortExtension* x = ext_of(DeviceObject);
    SerialPortConfig* c = Config;
    const SerialRestartRecord* restart = Restart;
    std::memset(c, 0, sizeof *c);
    HANDLE key = open_device_key(x);
    c->Multiport = dword_value(key, u"MultiportDevice", 0);

    // Raw resources.
    c->ClockRate = kDefaultClock;
    FirstRawPort = 0;
    const FullList raw = read_list(Resources);
    c->InterfaceType = raw.interface_type;
    c->BusNumber = raw.bus;
    bool port_seen = false;
    bool interrupt_seen = false;
    for (const Partial& d : raw.partials) {
        if (d.type == CmResourceTypePort && port_seen && c->Multiport != 0 && get32(d.body + 8) == 1 &&
            c->InterruptStatus.QuadPart == 0) {
            // A multiport card's status port: one port long.
            c->InterruptStatus.QuadPart = get64(d.body);
            c->SpanOfInterruptStatus = 1;
        } else if (d.type == CmResourceTypePort && !port_seen) {
            port_seen = true;
            c->Controller.QuadPart = get64(d.body);
            FirstRawPort = static_cast<USHORT>(c->Controller.QuadPart);
            c->SpanOfController = kControllerSpan;
        } else if (d.type == CmResourceTypeInterrupt && !interrupt_seen) {
            interrupt_seen = true;
            c->OriginalIrql = get32(d.body);
            c->OriginalVector = get32(d.body + 4);
            c->OriginalAffinity = get32(d.body + 8);
            c->InterruptMode = (d.flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
        } else if (d.type == CmResourceTypeDeviceSpecific && get32(d.body) >= sizeof(CM_SERIAL_DEVICE_DATA)) {
            // Serial device data follows the descriptor: its baud clock.
            c->ClockRate = get32(d.body + CM_PARTIAL_SIZE - CM_PARTIAL_START_OFFSET +
                                 offsetof(CM_SERIAL_DEVICE_DATA, BaudClock));
        }
    }

    // Translated resources: the controller, the DSP's range, the interrupt.
    DspBase = 0;
    const FullList translated = read_list(TranslatedResources);
    int ports = 0;
    interrupt_seen = false;
    for (const Partial& d : translated.partials) {
        if (d.type == CmResourceTypePort && ports > 0 && c->Multiport != 0 && get32(d.body + 8) == 1 &&
            c->TrInterruptStatus.QuadPart == 0) {
            c->TrInterruptStatus.QuadPart = get64(d.body);
        } else if (d.type == CmResourceTypePort || d.type == CmResourceTypeMemory) {
            if (ports == 0) {
                c->TrController.QuadPart = get64(d.body);
                c->AddressSpace = d.type == CmResourceTypePort ? (d.flags & CM_RESOURCE_PORT_IO) : 0;
            } else if (ports == 1) {
                DspBase = static_cast<USHORT>(get64(d.body));
            }
            ++ports;
        } else if (d.type == CmResourceTypeInterrupt && !interrupt_seen) {
            interrupt_seen = true;
            c->TrIrql = get32(d.body);
            c->TrVector = get32(d.body + 4);
            c->Affinity = get32(d.body + 8);
        }
    }

    // Settings: the restart record's, the device key's, the driver's defaults.
    auto pick = [](ULONG from_restart, ULONG fallback) { return from_restart != kSerialNotGiven ? from_restart : fallback; };
    c->ForceFifoEnable = dword_value(key, u"ForceFifoEnable", DriverDefaults.ForceFifoEnableDefault);
    c->RxFIFO = dword_value(key, u"RxFIFO", DriverDefaults.RxFIFODefault);
    c->TxFIFO = dword_value(key, u"TxFIFO", DriverDefaults.TxFIFODefault);
    c->PermitShare = DriverDefaults.PermitShareDefault;
    c->ClockRate = dword_value(key, u"ClockRate", c->ClockRate);
    if (restart != nullptr) {
        c->ClockRate = pick(restart->ClockRate, c->ClockRate);
        c->TxFIFO = pick(restart->TxFIFO, c->TxFIFO);
        c->PermitShare = pick(restart->PermitShare, c->PermitShare);
        c->RxFIFO = pick(restart->RxFIFO, c->RxFIFO);
    }
    c->DisablePort = dword_value(key, u"DisablePort", 0);
    c->MaskInverted = dword_value(key, u"MaskInverted", 0);
    c->PermitSystemWideShare = dword_value(key, u"Share System Interrupt", 0);
    c->PortIndex = dword_value(key, u"PortIndex", 0);
    c->Indexed = dword_value(key, u"Indexed", 0);
    c->Jensen = SerialJensen;
    if (key != nullptr) ZwClose(key);

    NTSTATUS status = STATUS_SUCCESS;
    if (c->TrController.QuadPart == 0) {
        log_event(x, 0xC0060019, STATUS_SUCCESS, u"PortAddress");
        status = nt_status(0xC0060019);
    } else if (c->TrVector == 0) {
        log_event(x, 0xC0060019, STATUS_SUCCESS, u"Interrupt");
        status = nt_status(0xC0060019);
    } else if (c->Multiport != 0 && c->PortIndex == 0) {
        log_event(x, 0xC0060014, STATUS_SUCCESS);
        status = nt_status(0xC0060014);
    } else if (c->Multiport != 0 && c->PortIndex > (c->Indexed != 0 ? 16u : 8u)) {
        log_event(x, 0xC0060015, STATUS_SUCCESS);
        status = nt_status(0xC0060015);
    } else if (c->InterfaceType == MicroChannel && c->InterruptMode == Latched) {
        log_event(x, 0xC0060018, STATUS_SUCCESS);
        status = nt_status(0xC0060018);
    }
    return status;
}

NTSTATUS SerialFindInitController(PDEVICE_OBJECT DeviceObject, const SerialPortConfig* Config) {
    SerialPortExtension* x = ext_of(DeviceObject);
    const SerialPortConfig* c = Config;
    const bool has_status = c->InterruptStatus.QuadPart != 0;
    const auto refuse = [x](NTSTATUS code, const SerialPortExtension* other = nullptr) {
        log_event(x, code, STATUS_NO_SUCH_DEVICE, other != nullptr ? text_of(other->DeviceName).c_str() : nullptr);
        return STATUS_NO_SUCH_DEVICE;
    };
    // The port's own ranges.
    if (reaches_end(c->Controller, c->SpanOfController)) return refuse(nt_status(0xC006001A));
    if (has_status) {
        if (reaches_end(c->InterruptStatus, c->SpanOfInterruptStatus)) return refuse(nt_status(0xC006001B));
        if (overlap(c->InterruptStatus, c->SpanOfInterruptStatus, c->Controller, c->SpanOfController)) {
            return refuse(nt_status(0xC006001C));
        }
    }
    // Against the whole record of every port already started on the same
    // bus: control registers, status register, interrupt.
    SerialPortExtension* card = nullptr;
    SerialPortExtension* sharer = nullptr;
    for (PLIST_ENTRY e = SerialDeviceList.Flink; e != &SerialDeviceList; e = e->Flink) {
        SerialPortExtension* other = CONTAINING_RECORD(e, SerialPortExtension, AllDevObjs);
        if (other == x || other->InterfaceType != c->InterfaceType || other->AddressSpace != c->AddressSpace ||
            other->BusNumber != c->BusNumber) {
            continue;
        }
        const bool other_status = other->OriginalInterruptStatus.QuadPart != 0;
        if (overlap(c->Controller, c->SpanOfController, other->OriginalController, other->SpanOfController)) {
            return refuse(nt_status(0xC006001D), other);
        }
        if (has_status && overlap(c->InterruptStatus, c->SpanOfInterruptStatus, other->OriginalController,
                                  other->SpanOfController)) {
            return refuse(nt_status(0xC006001E), other);
        }
        if (other_status && overlap(c->Controller, c->SpanOfController, other->OriginalInterruptStatus,
                                    other->SpanOfInterruptStatus)) {
            return refuse(nt_status(0xC0060020), other);
        }
        if (has_status && other_status) {
            const bool same = c->InterruptStatus.QuadPart == other->OriginalInterruptStatus.QuadPart;
            if (!same && overlap(c->InterruptStatus, c->SpanOfInterruptStatus, other->OriginalInterruptStatus,
                                 other->SpanOfInterruptStatus)) {
                return refuse(nt_status(0xC006001F), other);
            }
            if (same) {
                // Two ports of one card: one interrupt, two slots.
                if (c->OriginalVector != other->OriginalVector || c->OriginalIrql != other->OriginalIrql) {
                    return refuse(nt_status(0xC0060021), other);
                }
                if (c->PortIndex == other->PortIndex) return refuse(nt_status(0xC0060017), other);
                if (card == nullptr) card = other;
                continue;
            }
        }
        if (sharer == nullptr && other->OriginalVector == c->OriginalVector && other->Interrupt != nullptr) {
            sharer = other;
        }
    }
    if (card != nullptr) return SerialJoinMultiportCard(card, Config, DeviceObject);
    const NTSTATUS status = SerialInitOneController(DeviceObject, Config);
    if (NT_SUCCESS(status) && sharer != nullptr) {
        // Another started port's interrupt: this port shares its routine.
        SerialPortExtension* owner = sharer;
        if (IsListEmpty(&owner->TopLevelSharers)) SerialAddToSharerList(owner, owner);
        SerialAddToSharerList(owner, x);
        InsertTailList(&owner->CommonInterruptObject, &x->CommonInterruptObject);
        x->Interrupt = owner->Interrupt;
    }
    return status;
}

NTSTATUS SerialJoinMultiportCard(SerialPortExtension* First, const SerialPortConfig* Config,
                                 PDEVICE_OBJECT DeviceObject) {
    SerialPortExtension* x = ext_of(DeviceObject);
    const NTSTATUS status = SerialInitController(DeviceObject, Config);
    if (!NT_SUCCESS(status)) return status;
    if (SerialMultiportTableOf(First) == nullptr && SerialStartMultiportDispatch(First) == nullptr) {
        log_event(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SerialAddToMultiportDispatch(First, x);
    x->Interrupt = First->Interrupt;
    return STATUS_SUCCESS;
}

NTSTATUS SerialInitOneController(PDEVICE_OBJECT DeviceObject, const SerialPortConfig* Config) {
    const NTSTATUS status = SerialInitController(DeviceObject, Config);
    if (!NT_SUCCESS(status)) return status;
    // The serial interrupt logic runs from the modem timer; the card's
    // interrupt is the modem's.
    SerialPortExtension* x = ext_of(DeviceObject);
    x->OurIsr = DudadInterruptServiceRoutine;
    x->OurIsrContext = x;
    x->CIsrSw->IsrFunc = x->OurIsr;
    x->CIsrSw->Context = x->OurIsrContext;
    nt4::set_serial_isr([](PVOID extension) { return QvSerialISR(static_cast<SerialPortExtension*>(extension)); });
    return STATUS_SUCCESS;
}

NTSTATUS SerialInitController(PDEVICE_OBJECT DeviceObject, const SerialPortConfig* Config) {
    SerialPortExtension* x = ext_of(DeviceObject);
    const SerialPortConfig* c = Config;
    // The kernel debugger's port is not ours to take.
    if (KdComPortInUse != nullptr &&
        KdComPortInUse == port_address<UCHAR>(static_cast<std::uint32_t>(c->TrController.QuadPart))) {
        log_event(x, 0x40060001, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The record through which the port's interrupt routine is shared.
    if (!SerialAllocateSharingRecord(x)) {
        log_event(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!valid_clock(c->ClockRate)) {
        log_event(x, 0xC0060009, STATUS_SERIAL_NO_DEVICE_INITED);
        return STATUS_SERIAL_NO_DEVICE_INITED;
    }
    x->ModemPort = 1;  // the modem's COM port (the diagnostics device is the other)
    x->ClockRate = c->ClockRate;
    x->OriginalController = c->Controller;
    x->SpanOfController = c->SpanOfController;
    x->AddressSpace = c->AddressSpace;
    BOOLEAN mapped = FALSE;
    x->Controller = static_cast<PUCHAR>(
        SerialGetMappedAddress(c->InterfaceType, c->BusNumber, c->TrController, kControllerSpan, c->AddressSpace,
                               &mapped));
    x->UnMapRegisters = mapped;
    if (x->Controller == nullptr) {
        log_event(x, 0xC006000A, STATUS_NONE_MAPPED);
        return STATUS_NONE_MAPPED;
    }
    x->OriginalInterruptStatus = c->InterruptStatus;
    x->SpanOfInterruptStatus = c->SpanOfInterruptStatus;
    if (c->InterruptStatus.QuadPart != 0) {
        const PHYSICAL_ADDRESS status = c->TrInterruptStatus.QuadPart != 0 ? c->TrInterruptStatus : c->InterruptStatus;
        x->InterruptStatus = static_cast<PUCHAR>(SerialGetMappedAddress(c->InterfaceType, c->BusNumber, status,
                                                                        c->SpanOfInterruptStatus, c->AddressSpace,
                                                                        &mapped));
        x->UnMapStatus = mapped;
        if (x->InterruptStatus == nullptr) {
            log_event(x, 0xC006000A, STATUS_NONE_MAPPED);
            return STATUS_NONE_MAPPED;
        }
    }
    x->PortIndex = c->PortIndex;
    x->Indexed = static_cast<UCHAR>(c->Indexed != 0);
    x->MaskInverted = c->MaskInverted;
    // The DSP host port: the second range, or the first when there is none.
    modem::BaseAddress = DspBase;
    x->CardIoBase.QuadPart = DspBase != 0 ? DspBase : FirstRawPort;
    x->MappedCardBase = port_address<UCHAR>(static_cast<std::uint32_t>(x->CardIoBase.QuadPart));

    x->InterfaceType = c->InterfaceType;
    x->BusNumber = c->BusNumber;
    x->OriginalVector = c->OriginalVector;
    x->OriginalIrql = c->OriginalIrql;
    x->Vector = c->TrVector;
    x->Irql = static_cast<KIRQL>(c->TrIrql);
    x->InterruptMode = c->InterruptMode;
    x->InterruptShareable = c->PermitSystemWideShare != 0 || x->InterruptShareable;
    // The card's interrupt is bound to processor 0.
    SMPFlag = c->Affinity != 1 ? 1 : 0;
    x->ProcessorAffinity = 1;
    x->PermitShare = c->PermitShare;
    x->Jensen = c->Jensen;
    x->PortOnAMultiportCard = c->Multiport != 0;

    x->RxFifoTrigger = rx_trigger(c->RxFIFO);
    x->TxFifoAmount = c->TxFIFO >= 1 && c->TxFIFO <= 16 ? c->TxFIFO : 1;
    if (c->DisablePort != 0) {
        log_event(x, 0x40060022, STATUS_NO_SUCH_DEVICE);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The FIFO when the UART answers for one and the settings want it.
    WRITE_UART_REG(uart::FCR, 0x01);
    x->FifoPresent = (READ_UART_REG(uart::IIR) & 0xC0) != 0 && c->ForceFifoEnable != 0;
    if (x->FifoPresent) {
        WRITE_UART_REG(uart::FCR, 0);
        READ_UART_REG(uart::RBR);
        WRITE_UART_REG(uart::FCR, static_cast<UCHAR>(x->RxFifoTrigger | 0x07));
    } else {
        WRITE_UART_REG(uart::FCR, 0);
    }

    x->SpecialChars.XonChar = 0x11;
    x->SpecialChars.XoffChar = 0x13;
    x->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    x->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    x->HandFlow.XoffLimit = static_cast<LONG>(x->BufferSize >> 3);
    x->HandFlow.XonLimit = static_cast<LONG>(x->BufferSize >> 1);
    x->LineControl = 0x1A;
    x->ValidDataMask = 0x7F;
    x->CurrentBaud = 1200;
    x->SupportedBauds = SerialSupportedBauds(x->ClockRate);
    x->ShortIntervalAmount.QuadPart = -1;
    x->LongIntervalAmount.QuadPart = -10'000'000;
    x->CutOverAmount.QuadPart = 200'000'000;
    return STATUS_SUCCESS;
}

PVOID SerialGetMappedAddress(INTERFACE_TYPE /*BusType*/, ULONG /*BusNumber*/, PHYSICAL_ADDRESS IoAddress,
                             ULONG NumberOfBytes, ULONG AddressSpace, BOOLEAN* MappedAddress) {
    *MappedAddress = FALSE;
    if (AddressSpace == 0) {
        PVOID address = MmMapIoSpace(IoAddress, NumberOfBytes, MmNonCached);
        *MappedAddress = address != nullptr ? TRUE : FALSE;
        return address;
    }
    return port_address<UCHAR>(static_cast<std::uint32_t>(IoAddress.QuadPart));
}

// --------------------------------------------------------------- naming

NTSTATUS SerialSetupExternalNaming(SerialPortExtension* Extension, PDRIVER_OBJECT /*DriverObject*/) {
    SerialPortExtension* x = Extension;
    HANDLE key = open_device_key(x);
    std::u16string name = string_value(key, u"PortName");
    if (name.empty()) name = string_value(key, u"Identifier");
    if (key != nullptr) ZwClose(key);
    if (name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;

    if (!set_string(&x->DosName, name) || !set_string(&x->SymbolicLinkName, u"\\DosDevices\\" + name)) {
        log_event(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
        SerialCleanupExternalNaming(x);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = IoCreateSymbolicLink(&x->SymbolicLinkName, &x->DeviceName);
    if (!NT_SUCCESS(status)) {
        log_event(x, 0x80060004, status);
        SerialCleanupExternalNaming(x);
        return status;
    }
    x->CreatedSymbolicLink = TRUE;
    const std::u16string device_name = text_of(x->NtNameForPort);
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", device_name.c_str(), REG_SZ,
                                   const_cast<char16_t*>(name.c_str()),
                                   static_cast<ULONG>((name.size() + 1) * sizeof(WCHAR)));
    if (!NT_SUCCESS(status)) {
        log_event(x, 0x80060005, status);
        SerialCleanupExternalNaming(x);
        return status;
    }
    // The COM-port interface; a port without one still works.
    if (NT_SUCCESS(IoRegisterDeviceInterface(x->Pdo, &kComPortInterface, nullptr, &x->DeviceClassSymbolicName))) {
        IoSetDeviceInterfaceState(&x->DeviceClassSymbolicName, TRUE);
    } else {
        x->DeviceClassSymbolicName = UNICODE_STRING{};
    }
    return STATUS_SUCCESS;
}

void SerialCleanupExternalNaming(SerialPortExtension* Extension) {
    SerialPortExtension* x = Extension;
    if (x->CreatedSymbolicLink) {
        if (x->DeviceClassSymbolicName.Buffer != nullptr) {
            IoSetDeviceInterfaceState(&x->DeviceClassSymbolicName, FALSE);
            RtlFreeUnicodeString(&x->DeviceClassSymbolicName);
            x->DeviceClassSymbolicName = UNICODE_STRING{};
        }
        IoDeleteSymbolicLink(&x->SymbolicLinkName);
        x->CreatedSymbolicLink = FALSE;
        const std::u16string device_name = text_of(x->NtNameForPort);
        const NTSTATUS status = RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", device_name.c_str());
        if (!NT_SUCCESS(status)) log_event(x, 0x80060006, status);
    }
    free_string(&x->SymbolicLinkName);
    free_string(&x->DosName);
}

// -------------------------------------------------------------- release

void SerialReleaseResources(SerialPortExtension* Extension) {
    SerialPortExtension* x = Extension;
    // Out of the list of started ports (it is in it only once started).
    if (x->AllDevObjs.Flink != nullptr) {
        RemoveEntryList(&x->AllDevObjs);
        InitializeListHead(&x->AllDevObjs);
    }
    // Out of the interrupt's sharer list and the card's table; the table
    // goes with its last port.
    SerialMultiportTable* emptied = SerialRemoveFromIsrLists(x);
    disconnect(x);
    free_sharing_record(x);
    if (emptied != nullptr) ExFreePool(emptied);
    SerialStopPortTimersAndDpcs(x);
    KeCancelTimer(&x->Dudad.ModemTimer);
    ReleaseEEPROMAndThread(x);
    // A wake-up already handed to the wake-up thread sets the timer again
    // before the thread sees its stop flag.
    KeCancelTimer(&x->Dudad.ModemTimer);
    VMODEM_Timer_Active = 0;
    KeRemoveQueueDpc(&x->Dudad.ModemTickDpc);
    KeRemoveQueueDpc(&x->Dudad.WakeupDpc);
    // The modem no longer keeps the system awake.
    if (SystemStateHandle != nullptr) {
        PoUnregisterSystemState(SystemStateHandle);
        SystemStateHandle = nullptr;
    }
    unmap(x);
}

void wdm_start_reset() {
    DspBase = 0;
    FirstRawPort = 0;
}
