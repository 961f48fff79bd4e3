// The Windows 2000 driver's port from its start request: the raw and
// translated resources and the device key's settings made into a port
// configuration, checked against the ports already started (shared
// interrupts, multiport cards), and the port initialised over the emulated
// UART.
#include <cstring>
#include <string>

#include "controller/core/outside.h"
#include "controller/datapump/dsp.h"
#include "port/serial/dudad.h"
#include "port/serial/serial_registry.h"
#include "port/serial/serial_utils.h"
#include "port/w2k/modem_glue.h"
#include "port/w2k/serial_wdm.h"
#include "port/w2k/tarnwdm.h"

using serialutil::overlap;
using serialutil::reaches_end;
using serialutil::rx_trigger;
using serialutil::text_of;
using serialutil::tx_fifo_amount;
using serialutil::valid_clock;
using serialreg::le32;
using serialreg::le64;

namespace {


// Turns a start request into a working port in two steps. SerialGetPortInfo gathers resources and
// settings into a SerialPortConfig; SerialFindInitController compares it with the ports in
// SerialDeviceList and then sets the port up alone, on a shared interrupt, or as a further port of
// a multiport card. Both ways end in SerialInitController, which fills the extension and programs
// the UART. FirstRawPort and DspBase pass between the steps as globals, so the configuration of
// one port must be gathered and used before the next is begun.
constexpr ULONG kDefaultClock = 1843200;
// Used for the controller whatever length its descriptor states, both in the overlap tests and
// when the registers are mapped.
constexpr ULONG kControllerSpan = 7;

}  // namespace

// Fills Config from four sources and checks that the result can be used. The structure is zeroed
// first, and the checks at the end read a zero address or vector as "no such descriptor". Config
// is filled even when an error is returned. Restart may be null.
NTSTATUS SerialGetPortInfo(PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST Resources,
                           PCM_RESOURCE_LIST TranslatedResources, SerialPortConfig* Config,
                           const SerialRestartRecord* Restart) {
    SerialPortExtension* x = serial_extension(DeviceObject);
    SerialPortConfig* c = Config;
    const SerialRestartRecord* restart = Restart;
    std::memset(c, 0, sizeof *c);
    HANDLE key = SerialOpenDeviceKey(x);
    c->Multiport = serialreg::setting(key, u"MultiportDevice", 0);

    // Raw resources.
    c->ClockRate = kDefaultClock;
    FirstRawPort = 0;
    const serialreg::FullDescriptor raw = serialreg::first_full_descriptor(Resources);
    c->InterfaceType = raw.interface_type;
    c->BusNumber = raw.bus;
    bool port_seen = false;
    bool interrupt_seen = false;
    // The controller is the first port range. A one-port range counts as the status register only
    // after the controller was seen and only on a multiport card. In a port descriptor the start
    // is at offset 0 and the length at 8; in an interrupt descriptor the level, vector and
    // affinity are at 0, 4 and 8.
    for (const serialreg::PartialDescriptor& d : raw.partials) {
        if (d.type == CmResourceTypePort && port_seen && c->Multiport != 0 && le32(d.body + 8) == 1 &&
            c->InterruptStatus.QuadPart == 0) {
            // A multiport card's status port: one port long.
            c->InterruptStatus.QuadPart = le64(d.body);
            c->SpanOfInterruptStatus = 1;
        } else if (d.type == CmResourceTypePort && !port_seen) {
            port_seen = true;
            c->Controller.QuadPart = le64(d.body);
            FirstRawPort = static_cast<USHORT>(c->Controller.QuadPart);
            c->SpanOfController = kControllerSpan;
        } else if (d.type == CmResourceTypeInterrupt && !interrupt_seen) {
            interrupt_seen = true;
            c->OriginalIrql = le32(d.body);
            c->OriginalVector = le32(d.body + 4);
            c->OriginalAffinity = le32(d.body + 8);
            c->InterruptMode = (d.flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
        } else if (d.type == CmResourceTypeDeviceSpecific && le32(d.body) >= sizeof(CM_SERIAL_DEVICE_DATA)) {
            // Serial device data follows the descriptor: its baud clock.
            c->ClockRate = le32(d.body + CM_PARTIAL_SIZE - CM_PARTIAL_START_OFFSET +
                                 offsetof(CM_SERIAL_DEVICE_DATA, BaudClock));
        }
    }

    // Translated resources: the controller, the DSP's range, the interrupt.
    DspBase = 0;
    const serialreg::FullDescriptor translated = serialreg::first_full_descriptor(TranslatedResources);
    int ports = 0;
    interrupt_seen = false;
    // Here ranges are counted, ports and memory alike: the first is the controller, the second the
    // DSP's, later ones are ignored. With ranges at 0x3F8 and 0x1000, DspBase becomes 0x1000. A
    // multiport status register is taken out before the count, so it cannot be mistaken for the
    // DSP's range.
    for (const serialreg::PartialDescriptor& d : translated.partials) {
        if (d.type == CmResourceTypePort && ports > 0 && c->Multiport != 0 && le32(d.body + 8) == 1 &&
            c->TrInterruptStatus.QuadPart == 0) {
            c->TrInterruptStatus.QuadPart = le64(d.body);
        } else if (d.type == CmResourceTypePort || d.type == CmResourceTypeMemory) {
            if (ports == 0) {
                c->TrController.QuadPart = le64(d.body);
                // Zero stands for memory and sends SerialGetMappedAddress to MmMapIoSpace; nonzero
                // means the address is used as a port.
                c->AddressSpace = d.type == CmResourceTypePort ? (d.flags & CM_RESOURCE_PORT_IO) : 0;
            } else if (ports == 1) {
                DspBase = static_cast<USHORT>(le64(d.body));
            }
            ++ports;
        } else if (d.type == CmResourceTypeInterrupt && !interrupt_seen) {
            interrupt_seen = true;
            c->TrIrql = le32(d.body);
            c->TrVector = le32(d.body + 4);
            c->Affinity = le32(d.body + 8);
        }
    }

    // Settings: the restart record's, the device key's, the driver's defaults.
    auto pick = [](ULONG from_restart, ULONG fallback) { return from_restart != kSerialNotGiven ? from_restart : fallback; };
    c->ForceFifoEnable = serialreg::setting(key, u"ForceFifoEnable", DriverDefaults.ForceFifoEnableDefault);
    c->RxFIFO = serialreg::setting(key, u"RxFIFO", DriverDefaults.RxFIFODefault);
    c->TxFIFO = serialreg::setting(key, u"TxFIFO", DriverDefaults.TxFIFODefault);
    c->PermitShare = DriverDefaults.PermitShareDefault;
    // The clock is settled in steps, each overriding the one before: the default 1843200, the baud
    // clock in the serial device data, the device key, and last the restart record.
    c->ClockRate = serialreg::setting(key, u"ClockRate", c->ClockRate);
    if (restart != nullptr) {
        // The restart record marks an absent value with kSerialNotGiven and not with 0, so it can
        // set PermitShare or a FIFO size to 0 on purpose.
        c->ClockRate = pick(restart->ClockRate, c->ClockRate);
        c->TxFIFO = pick(restart->TxFIFO, c->TxFIFO);
        c->PermitShare = pick(restart->PermitShare, c->PermitShare);
        c->RxFIFO = pick(restart->RxFIFO, c->RxFIFO);
    }
    c->DisablePort = serialreg::setting(key, u"DisablePort", 0);
    c->MaskInverted = serialreg::setting(key, u"MaskInverted", 0);
    c->PermitSystemWideShare = serialreg::setting(key, u"Share System Interrupt", 0);
    c->PortIndex = serialreg::setting(key, u"PortIndex", 0);
    c->Indexed = serialreg::setting(key, u"Indexed", 0);
    c->Jensen = SerialJensen;
    if (key != nullptr) ZwClose(key);

    NTSTATUS status = STATUS_SUCCESS;
    // The first failing test decides both the logged event and the status. The port index is
    // looked at only on a multiport card, where it counts from 1.
    if (c->TrController.QuadPart == 0) {
        SerialLogDeviceEvent(x, 0xC0060019, STATUS_SUCCESS, u"PortAddress");
        status = nt_status(0xC0060019);
    } else if (c->TrVector == 0) {
        SerialLogDeviceEvent(x, 0xC0060019, STATUS_SUCCESS, u"Interrupt");
        status = nt_status(0xC0060019);
    } else if (c->Multiport != 0 && c->PortIndex == 0) {
        SerialLogDeviceEvent(x, 0xC0060014, STATUS_SUCCESS);
        status = nt_status(0xC0060014);
    } else if (c->Multiport != 0 && c->PortIndex > (c->Indexed != 0 ? 16u : 8u)) {
        SerialLogDeviceEvent(x, 0xC0060015, STATUS_SUCCESS);
        status = nt_status(0xC0060015);
    } else if (c->InterfaceType == MicroChannel && c->InterruptMode == Latched) {
        SerialLogDeviceEvent(x, 0xC0060018, STATUS_SUCCESS);
        status = nt_status(0xC0060018);
    }
    return status;
}

// Checks the whole list before anything is initialised, so a conflict with the last port in it
// still leaves the new port untouched. The event log gets the precise reason; the caller sees
// STATUS_NO_SUCH_DEVICE for any conflict.
NTSTATUS SerialFindInitController(PDEVICE_OBJECT DeviceObject, const SerialPortConfig* Config) {
    SerialPortExtension* x = serial_extension(DeviceObject);
    const SerialPortConfig* c = Config;
    const bool has_status = c->InterruptStatus.QuadPart != 0;
    const auto refuse = [x](NTSTATUS code, const SerialPortExtension* other = nullptr) {
        // The copy gives the other port's name a terminator and lives until the call ends, so the
        // pointer is good only during the call.
        SerialLogDeviceEvent(x, code, STATUS_NO_SUCH_DEVICE,
                  other != nullptr ? std::u16string(text_of(other->DeviceName)).c_str() : nullptr);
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
        // Equal addresses collide only within one address space of one bus: 0x3F8 on bus 0 and
        // 0x3F8 on bus 1 are different registers.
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
            // An identical status address means two ports of one card and is allowed; a partial
            // overlap is a conflict.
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
                // The first sibling found stands for the card, but the walk goes on, since a later
                // port may still conflict.
                if (card == nullptr) card = other;
                continue;
            }
        }
        // Ports of the same card left the loop body above, so this finds a port of another card on
        // the same vector. It needs an interrupt object to lend, hence the null test.
        if (sharer == nullptr && other->OriginalVector == c->OriginalVector && other->Interrupt != nullptr) {
            sharer = other;
        }
    }
    // Membership of a card wins over a plain shared interrupt; a sharer found as well is not used.
    if (card != nullptr) return SerialJoinMultiportCard(card, Config, DeviceObject);
    const NTSTATUS status = SerialInitOneController(DeviceObject, Config);
    if (NT_SUCCESS(status) && sharer != nullptr) {
        // Another started port's interrupt: this port shares its routine.
        SerialPortExtension* owner = sharer;
        // The owner's own routine goes in first when the list is still empty, or it would be
        // missing from the shared list. With a second port the list becomes owner, new port; a
        // third port only adds itself.
        if (IsListEmpty(&owner->TopLevelSharers)) SerialAddToSharerList(owner, owner);
        SerialAddToSharerList(owner, x);
        InsertTailList(&owner->CommonInterruptObject, &x->CommonInterruptObject);
        x->Interrupt = owner->Interrupt;
    }
    return status;
}

// Adds a port to a card that has at least one port already. The new port is initialised first, so
// a failure there leaves the card's dispatch as it was.
NTSTATUS SerialJoinMultiportCard(SerialPortExtension* First, const SerialPortConfig* Config,
                                 PDEVICE_OBJECT DeviceObject) {
    SerialPortExtension* x = serial_extension(DeviceObject);
    const NTSTATUS status = SerialInitController(DeviceObject, Config);
    if (!NT_SUCCESS(status)) return status;
    // The dispatch table is made when the second port arrives; the third and later ones find it
    // there and skip the second call.
    if (SerialMultiportTableOf(First) == nullptr && SerialStartMultiportDispatch(First) == nullptr) {
        SerialLogDeviceEvent(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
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
    SerialPortExtension* x = serial_extension(DeviceObject);
    x->OurIsr = DudadInterruptServiceRoutine;
    x->OurIsrContext = x;
    // The routine and its context are kept both in the port and in CIsrSw, and the two copies must
    // agree: code that changes one has to change the other.
    x->CIsrSw->IsrFunc = x->OurIsr;
    x->CIsrSw->Context = x->OurIsrContext;
    nt4::set_serial_isr(SerialModemTickIsr);
    return STATUS_SUCCESS;
}

// Moves the checked configuration into the extension and programs the UART, in that order: a
// failed mapping, a bad clock or a disabled port returns before the first register is written.
// BufferSize must be set before the call, as the flow-control limits come from it.
NTSTATUS SerialInitController(PDEVICE_OBJECT DeviceObject, const SerialPortConfig* Config) {
    SerialPortExtension* x = serial_extension(DeviceObject);
    const SerialPortConfig* c = Config;
    // The kernel debugger's port is not ours to take.
    if (KdComPortInUse != nullptr &&
        KdComPortInUse == port_address<UCHAR>(static_cast<std::uint32_t>(c->TrController.QuadPart))) {
        SerialLogDeviceEvent(x, 0x40060001, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The record through which the port's interrupt routine is shared.
    if (!SerialAllocateSharingRecord(x)) {
        SerialLogDeviceEvent(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // SerialSupportedBauds works from this clock further down, so an unusable value has to stop
    // here.
    if (!valid_clock(c->ClockRate)) {
        SerialLogDeviceEvent(x, 0xC0060009, STATUS_SERIAL_NO_DEVICE_INITED);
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
    // Remembers whether the address came from MmMapIoSpace and so needs unmapping later; it stays
    // FALSE for a plain port address. UnMapStatus does the same for the status register.
    x->UnMapRegisters = mapped;
    if (x->Controller == nullptr) {
        SerialLogDeviceEvent(x, 0xC006000A, STATUS_NONE_MAPPED);
        return STATUS_NONE_MAPPED;
    }
    x->OriginalInterruptStatus = c->InterruptStatus;
    x->SpanOfInterruptStatus = c->SpanOfInterruptStatus;
    if (c->InterruptStatus.QuadPart != 0) {
        // The translated address is preferred; when the translated list named no status register,
        // the raw one stands in.
        const PHYSICAL_ADDRESS status = c->TrInterruptStatus.QuadPart != 0 ? c->TrInterruptStatus : c->InterruptStatus;
        x->InterruptStatus = static_cast<PUCHAR>(SerialGetMappedAddress(c->InterfaceType, c->BusNumber, status,
                                                                        c->SpanOfInterruptStatus, c->AddressSpace,
                                                                        &mapped));
        x->UnMapStatus = mapped;
        if (x->InterruptStatus == nullptr) {
            SerialLogDeviceEvent(x, 0xC006000A, STATUS_NONE_MAPPED);
            return STATUS_NONE_MAPPED;
        }
    }
    x->PortIndex = c->PortIndex;
    x->Indexed = static_cast<UCHAR>(c->Indexed != 0);
    x->MaskInverted = c->MaskInverted;
    // The DSP host port: the second range, or the first when there is none.
    modem::BaseAddress = DspBase;
    // DspBase and FirstRawPort are the values SerialGetPortInfo left for this port. With no second
    // range and the controller at 0x3F8, the card base is 0x3F8.
    x->CardIoBase.QuadPart = DspBase != 0 ? DspBase : FirstRawPort;
    x->MappedCardBase = port_address<UCHAR>(static_cast<std::uint32_t>(x->CardIoBase.QuadPart));

    x->InterfaceType = c->InterfaceType;
    x->BusNumber = c->BusNumber;
    x->OriginalVector = c->OriginalVector;
    x->OriginalIrql = c->OriginalIrql;
    x->Vector = c->TrVector;
    x->Irql = static_cast<KIRQL>(c->TrIrql);
    x->InterruptMode = c->InterruptMode;
    // Joined with the old value, not assigned over it, because filter_requirements may have found
    // the interrupt shared before the start.
    x->InterruptShareable = c->PermitSystemWideShare != 0 || x->InterruptShareable;
    // The card's interrupt is bound to processor 0.
    SMPFlag = c->Affinity != 1 ? 1 : 0;
    // A mask with only bit 0 set, which is processor 0. An offered affinity of 1 leaves SMPFlag at
    // 0; an affinity of 3, two processors, sets it to 1.
    x->ProcessorAffinity = 1;
    x->PermitShare = c->PermitShare;
    x->Jensen = c->Jensen;
    x->PortOnAMultiportCard = c->Multiport != 0;

    x->RxFifoTrigger = rx_trigger(c->RxFIFO);
    x->TxFifoAmount = tx_fifo_amount(c->TxFIFO);
    if (c->DisablePort != 0) {
        SerialLogDeviceEvent(x, 0x40060022, STATUS_NO_SUCH_DEVICE);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The FIFO when the UART answers for one and the settings want it.
    WRITE_UART_REG(uart::FCR, uart::FCR_ENABLE);
    // The UART reports in its interrupt identification register whether the enable just written
    // took effect. Without ForceFifoEnable the port counts as having no FIFO even if the UART has
    // one.
    x->FifoPresent = (READ_UART_REG(uart::IIR) & uart::IIR_FIFOS_ENABLED) != 0 && c->ForceFifoEnable != 0;
    if (x->FifoPresent) {
        // The FIFO is switched off and the receive buffer read to drop a byte left over, then the
        // FIFO is enabled again with both directions reset and the wanted trigger level.
        WRITE_UART_REG(uart::FCR, 0);
        READ_UART_REG(uart::RBR);
        WRITE_UART_REG(uart::FCR, static_cast<UCHAR>(x->RxFifoTrigger | uart::FCR_TX_RESET | uart::FCR_RX_RESET |
                                                      uart::FCR_ENABLE));
    } else {
        // Takes back the enable written for the test, so the UART runs without a FIFO, as
        // FifoPresent says.
        WRITE_UART_REG(uart::FCR, 0);
    }

    x->SpecialChars.XonChar = 0x11;
    x->SpecialChars.XoffChar = 0x13;
    x->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    x->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    // An eighth and a half of the buffer: with 4096 bytes the sender is stopped when fewer than
    // 512 are free and started again when fewer than 2048 are waiting.
    x->HandFlow.XoffLimit = static_cast<LONG>(x->BufferSize >> 3);
    x->HandFlow.XonLimit = static_cast<LONG>(x->BufferSize >> 1);
    // In the UART's line control layout 0x1A is 16 + 8 + 2: even parity, parity on, seven data
    // bits, one stop bit. The mask 0x7F below keeps the same seven bits, so the two have to change
    // together.
    x->LineControl = 0x1A;
    x->ValidDataMask = 0x7F;
    x->CurrentBaud = 1200;
    x->SupportedBauds = SerialSupportedBauds(x->ClockRate);
    // Times are in the kernel's 100-nanosecond units, negative for an interval from now: -1 is the
    // shortest possible wait and -10,000,000 is one second. The cut-over value of 200,000,000 is
    // twenty seconds.
    x->ShortIntervalAmount.QuadPart = -1;
    x->LongIntervalAmount.QuadPart = -10'000'000;
    x->CutOverAmount.QuadPart = 200'000'000;
    return STATUS_SUCCESS;
}

// Gives a usable address for a register range. Memory is mapped uncached, so that register reads
// and writes reach the device, and may fail with null; a port address needs no mapping.
// MappedAddress is TRUE only when there is a mapping the caller has to undo. Bus type and number
// are not used.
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
