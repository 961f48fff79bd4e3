// Driver entry of tarnnt: the serial-service values, the one COM port over
// the emulated 16550 with its names and resource report, the start of the
// modem, the dispatch table and the diagnostics device; shutdown and unload.
#include <cstring>
#include <string>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dsp.h"
#include "port/serial/dsp_interrupt.h"
#include "port/serial/eeprom_image.h"
#include "port/nt4/laptop_power.h"
#include "port/nt4/resources.h"
#include "port/serial/serial.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_private.h"
#include "port/nt4/tarnnt.h"
#ifdef MODEM_BUILD_CS
#include "port/cardsvc/card_services.h"
#endif

namespace {

constexpr ULONG kAbsent = 1234567;
constexpr const WCHAR* kSerialService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial";
constexpr ULONG kClockRate = 1843200;

struct SerialValues {
    ULONG break_on_entry = 0;
    ULONG force_fifo = kAbsent;
    ULONG rx_fifo = kAbsent;
    ULONG tx_fifo = kAbsent;
    ULONG permit_share = kAbsent;
    ULONG log_fifo = kAbsent;
};

// Owns a copy of a text as a counted string (the names of the port record).
void set_string(UNICODE_STRING* s, std::u16string_view text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes));
    if (buffer == nullptr) {
        *s = UNICODE_STRING{};
        return;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    s->Buffer = buffer;
    s->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s->MaximumLength = static_cast<USHORT>(bytes);
}

std::u16string_view text_of(const UNICODE_STRING& s) {
    return s.Buffer == nullptr ? std::u16string_view{} : std::u16string_view(s.Buffer, s.Length / sizeof(WCHAR));
}

void free_string(UNICODE_STRING* s) {
    if (s->Buffer != nullptr) ExFreePool(s->Buffer);
    *s = UNICODE_STRING{};
}

void read_serial_values(SerialValues* v) {
    RTL_QUERY_REGISTRY_TABLE table[7]{};
    struct Entry {
        const WCHAR* name;
        ULONG* value;
    };
    const Entry entries[6] = {{u"BreakOnEntry", &v->break_on_entry}, {u"ForceFifoEnable", &v->force_fifo},
                              {u"RxFIFO", &v->rx_fifo},            {u"TxFIFO", &v->tx_fifo},
                              {u"PermitShare", &v->permit_share},  {u"LogFifo", &v->log_fifo}};
    static ULONG zero = 0;
    static ULONG absent = kAbsent;
    for (int i = 0; i < 6; ++i) {
        table[i].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[i].Name = const_cast<PWSTR>(entries[i].name);
        table[i].EntryContext = entries[i].value;
        table[i].DefaultType = REG_DWORD;
        table[i].DefaultData = i == 0 ? &zero : &absent;
        table[i].DefaultLength = sizeof(ULONG);
    }
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kSerialService, table,
                                           nullptr, nullptr))) {
        *v = SerialValues{};
    }
    struct Default {
        const WCHAR* name;
        ULONG* value;
        ULONG initial;
    };
    const Default defaults[5] = {{u"ForceFifoEnable", &v->force_fifo, 1},
                                 {u"RxFIFO", &v->rx_fifo, 8},
                                 {u"TxFIFO", &v->tx_fifo, 1},
                                 {u"PermitShare", &v->permit_share, 0},
                                 {u"LogFifo", &v->log_fifo, 0}};
    for (const Default& d : defaults) {
        if (*d.value != kAbsent) continue;
        *d.value = d.initial;
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSerialService, d.name, REG_DWORD, d.value, sizeof(ULONG));
    }
    if (v->log_fifo == 0) v->log_fifo = 1;  // written as 0, used as 1 for this start
}

UCHAR rx_trigger(ULONG rx_fifo) {
    switch (rx_fifo) {
        case 4: return uart::FCR_TRIGGER_4;
        case 8: return uart::FCR_TRIGGER_8;
        case 14: return uart::FCR_TRIGGER_14;
        default: return uart::FCR_TRIGGER_1;
    }
}

// The probe of the emulated UART: a register file that answers the same
// through the interrupt-enable and divisor-latch views is no UART.
BOOLEAN SerialDoesPortExist(SerialPortExtension* x, BOOLEAN force_fifo) {
    const UCHAR lcr = READ_UART_REG(uart::LCR);
    WRITE_UART_REG(uart::LCR, lcr & ~uart::LCR_DLAB);
    const UCHAR ier = READ_UART_REG(uart::IER);
    KIRQL old;
    KeRaiseIrql(30, &old);  // POWER_LEVEL
    WRITE_UART_REG(uart::IER, uart::IER_ALL);
    const USHORT a = static_cast<USHORT>(READ_UART_REG(uart::IER) << 8 |
                                         READ_UART_REG(uart::RBR));
    WRITE_UART_REG(uart::LCR, lcr | uart::LCR_DLAB);
    const USHORT b = static_cast<USHORT>(READ_UART_REG(uart::DLM) << 8 | READ_UART_REG(uart::DLL));
    WRITE_UART_REG(uart::LCR, lcr & ~uart::LCR_DLAB);
    WRITE_UART_REG(uart::LCR, lcr);
    WRITE_UART_REG(uart::IER, ier);
    KeLowerIrql(old);
    if (a == b) return FALSE;
    WRITE_UART_REG(uart::IER, 0);
    WRITE_UART_REG(uart::MCR, x->Jensen ? uart::MCR_OUT2 : 0);
    WRITE_UART_REG(uart::FCR, uart::FCR_ENABLE);
    if (READ_UART_REG(uart::IIR) & uart::IIR_FIFOS_ENABLED) {
        x->FifoPresent = TRUE;
        WRITE_UART_REG(uart::FCR, 0);
        READ_UART_REG(uart::RBR);
        WRITE_UART_REG(uart::FCR, static_cast<UCHAR>(x->RxFifoTrigger | uart::FCR_TX_RESET | uart::FCR_RX_RESET | uart::FCR_ENABLE));
    }
    if (!(force_fifo && x->FifoPresent)) {
        x->FifoPresent = FALSE;
        WRITE_UART_REG(uart::FCR, 0);
    }
    return TRUE;
}

// The resource report: the COM port's range, the interrupt and the card's
// eight ports.
void SerialReportResourcesDevice(SerialPortExtension* x, BOOLEAN* conflict) {
    *conflict = FALSE;
    constexpr ULONG kCount = 3;
    const ULONG size = sizeof(CM_RESOURCE_LIST) + (kCount - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<CM_RESOURCE_LIST*>(ExAllocatePool(PagedPool, size));
    if (list == nullptr) return;
    std::memset(list, 0, size);
    list->Count = 1;
    CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
    full.InterfaceType = x->InterfaceType;
    full.BusNumber = x->BusNumber;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    full.PartialResourceList.Count = kCount;
    CM_PARTIAL_RESOURCE_DESCRIPTOR* d = full.PartialResourceList.PartialDescriptors;
    d[0].Type = CmResourceTypePort;
    d[0].ShareDisposition = CmResourceShareDeviceExclusive;
    d[0].Flags = static_cast<USHORT>(x->AddressSpace);
    d[0].u.Port.Start = x->OriginalController;
    d[0].u.Port.Length = x->SpanOfController;
    if (!modem::ArdeskFlag && (modem::x_dsp_vorn || PCI_Ostrin)) x->InterruptShareable = TRUE;
    d[1].Type = CmResourceTypeInterrupt;
    d[1].ShareDisposition = x->InterruptShareable ? CmResourceShareShared : CmResourceShareDriverExclusive;
    d[1].Flags = x->InterruptMode == 1 ? CM_RESOURCE_INTERRUPT_LATCHED : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d[1].u.Interrupt.Level = x->OriginalIrql;
    d[1].u.Interrupt.Vector = x->OriginalVector;
    d[2].Type = CmResourceTypePort;
    d[2].ShareDisposition = CmResourceShareDeviceExclusive;
    d[2].Flags = CM_RESOURCE_PORT_IO;
    d[2].u.Port.Start = x->CardIoBase;
    d[2].u.Port.Length = 8;
    UNICODE_STRING cls;
    RtlInitUnicodeString(&cls, u"LOADED SERIAL DRIVER RESOURCES");
    IoReportResourceUsage(&cls, x->DeviceObject->DriverObject, nullptr, 0, x->DeviceObject, list, size, FALSE,
                          conflict);
    ExFreePool(list);
}

void SerialUnReportResourcesDevice(SerialPortExtension* x) {
    CM_RESOURCE_LIST empty{};
    empty.Count = 1;
    empty.List[0].InterfaceType = x->InterfaceType;
    empty.List[0].BusNumber = x->BusNumber;
    BOOLEAN conflict;
    UNICODE_STRING cls;
    RtlInitUnicodeString(&cls, u"LOADED SERIAL DRIVER RESOURCES");
    IoReportResourceUsage(&cls, x->DeviceObject->DriverObject, nullptr, 0, x->DeviceObject, &empty,
                          sizeof(ULONG) + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                              offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors),
                          FALSE, &conflict);
}

std::u16string link_path(const SerialPortExtension* x) {
    return u"\\" + std::u16string(text_of(x->ObjectDirectory)) + u"\\" + std::u16string(text_of(x->SymbolicLinkName));
}

void SerialSetupExternalNaming(SerialPortExtension* x) {
    std::u16string link = link_path(x);
    UNICODE_STRING l{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    if (!NT_SUCCESS(IoCreateSymbolicLink(&l, &x->DeviceName))) return;
    x->CreatedSymbolicLink = TRUE;
    std::u16string nt_name(text_of(x->NtNameForPort));
    std::u16string value(text_of(x->SymbolicLinkName));
    RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", nt_name.c_str(), REG_SZ, value.data(),
                          static_cast<ULONG>((value.size() + 1) * sizeof(WCHAR)));
}

void SerialCleanupExternalNaming(SerialPortExtension* x) {
    if (!x->CreatedSymbolicLink || x->SymbolicLinkName.Buffer == nullptr) return;
    std::u16string link = link_path(x);
    UNICODE_STRING l{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    IoDeleteSymbolicLink(&l);
    std::u16string nt_name(text_of(x->NtNameForPort));
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", nt_name.c_str());
    x->CreatedSymbolicLink = FALSE;
}

void SerialCleanupDevice(SerialPortExtension* x) {
    if (x->Interrupt != nullptr) {
        port_nt4::disconnect_dsp_interrupt();
        x->Interrupt = nullptr;
    }
    SerialStopPortTimersAndDpcs(x);
    if (x->ModemPort) {
        KeCancelTimer(&x->Dudad.ModemTimer);
        KeRemoveQueueDpc(&x->Dudad.ModemTickDpc);
        KeRemoveQueueDpc(&x->Dudad.WakeupDpc);
        ReleaseEEPROMAndThread(x);
    }
    SerialCleanupExternalNaming(x);
    free_string(&x->DeviceName);
    free_string(&x->ObjectDirectory);
    free_string(&x->NtNameForPort);
    free_string(&x->SymbolicLinkName);
    if (x->InterruptReadBuffer != nullptr) {
        ExFreePool(x->InterruptReadBuffer);
        x->InterruptReadBuffer = nullptr;
    }
}

void delete_port(SerialPortExtension* x) {
    SerialUnReportResourcesDevice(x);
    SerialCleanupDevice(x);
    IoDeleteDevice(x->DeviceObject);
}

// The COM-port device over the emulated UART (one record: the modem's).
NTSTATUS SerialInitializeController(PDRIVER_OBJECT driver, const SerialValues& v, SerialPortExtension** out) {
    *out = nullptr;
    // The kernel debugger's port is not ours to take.
    if (KdComPortInUse != nullptr && KdComPortInUse == port_address<UCHAR>(OurPort.PortAddress)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::u16string name = u"\\Device\\" + std::u16string(kDeviceSubKey);
    UNICODE_STRING device_name{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                               name.data()};
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(SerialPortExtension), &device_name, FILE_DEVICE_SERIAL_PORT, 0,
                                   TRUE, &device))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* x = serial_extension(device);
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    SerialInitializePortRecord(x, device);
    set_string(&x->DeviceName, name);
    x->ModemPort = 1;
    QvSerialFoundPort = 1;
    x->ClockRate = kClockRate;
    device->Flags |= DO_BUFFERED_IO;
    x->MappedCardBase = port_address<UCHAR>(DudadAddress);
    modem::BaseAddress = DudadAddress;
    x->Controller = port_address<UCHAR>(OurPort.PortAddress);
    x->CardIoBase.QuadPart = DudadAddress;
    x->AddressSpace = 1;
    x->OriginalController.QuadPart = OurPort.PortAddress;
    x->SpanOfController = 7;
    x->SpanOfInterruptStatus = 1;
    x->InterfaceType = static_cast<INTERFACE_TYPE>(OurPort.InterfaceType);
    x->BusNumber = 0;
    x->InterruptMode = OurPort.InterruptMode;
    x->OriginalVector = modem::Irq;
    x->OriginalIrql = modem::Irq;
    x->InterruptShareable = FALSE;
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    x->Vector = HalGetInterruptVector(x->InterfaceType, x->BusNumber, x->OriginalIrql, x->OriginalVector, &irql,
                                      &affinity);
    x->Irql = irql;
    x->ProcessorAffinity = affinity;
    x->PermitShare = v.permit_share;
    SMPFlag = x->ProcessorAffinity != 1 ? 1 : 0;

    BOOLEAN conflict = FALSE;
    SerialReportResourcesDevice(x, &conflict);
    if (conflict) {
        SerialCleanupDevice(x);
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    x->RxFifoTrigger = rx_trigger(v.rx_fifo);
    x->TxFifoAmount = v.tx_fifo >= 1 && v.tx_fifo <= 16 ? v.tx_fifo : 1;
    if (!SerialDoesPortExist(x, v.force_fifo != 0)) {
        delete_port(x);
        return STATUS_NO_SUCH_DEVICE;
    }
    x->SpecialChars.XonChar = 0x11;
    x->SpecialChars.XoffChar = 0x13;
    x->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    x->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    x->LineControl = uart::LCR_DATA_7 | uart::LCR_PARITY_EVEN;
    x->ValidDataMask = 0x7F;
    x->CurrentBaud = 1200;
    x->SupportedBauds = SerialSupportedBauds(x->ClockRate);
    x->DeviceIsOpened = FALSE;
    set_string(&x->ObjectDirectory, u"DosDevices");
    set_string(&x->NtNameForPort, kDeviceSubKey);
    set_string(&x->SymbolicLinkName, std::u16string_view(OurPort.DosName));
    SerialSetupExternalNaming(x);
    x->ShortIntervalAmount.QuadPart = -1;
    x->LongIntervalAmount.QuadPart = -10'000'000;
    x->CutOverAmount.QuadPart = 200'000'000;
    x->OurIsr = DudadInterruptServiceRoutine;
    *out = x;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SerialInitializeModemPort(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    SerialValues v;
    read_serial_values(&v);
    if (OurPort.PortAddress == 0 || modem::Irq == 0 || OurPort.DosName[0] == 0) {
        return STATUS_SERIAL_NO_DEVICE_INITED;
    }
    SerialPortExtension* x = nullptr;
    if (!NT_SUCCESS(SerialInitializeController(driver, v, &x))) return STATUS_SERIAL_NO_DEVICE_INITED;

    // The card's interrupt, then the modem.
    // A port whose interrupt cannot be connected is a failed port.
    // As the resource record (and the resource report) describes it.
    const auto connect = [x] {
        return port_nt4::connect_dsp_interrupt(x->InterfaceType, x->BusNumber, x->OriginalIrql, x->OriginalVector,
                                               x->InterruptMode == 1 ? Latched : LevelSensitive,
                                               x->InterruptShareable, x->ProcessorAffinity);
    };
    if (!connect()) {
        delete_port(x);
        return STATUS_SERIAL_NO_DEVICE_INITED;
    }
    x->Interrupt = x;
    NTSTATUS recorded = STATUS_SUCCESS;
    nt4::set_serial_isr([](PVOID extension) { return QvSerialISR(static_cast<SerialPortExtension*>(extension)); });
    SetUpEEPROM(x->DeviceObject, registry_path);
    if (!DudadInit() && !SMPFlag) {
        delete_port(x);
        return STATUS_SERIAL_NO_DEVICE_INITED;
    }
    FinishCountryHandOver();
    if (!SetUpWakeup(x->DeviceObject, registry_path)) {
        SerialUnReportResourcesDevice(x);
        recorded = STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    if (SMPFlag) {
        // The DSP interrupt is bound to processor 0 on a multiprocessor.
        port_nt4::disconnect_dsp_interrupt();
        x->ProcessorAffinity = 1;
        recorded = connect() ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(recorded)) APM_Register(driver, 1);
    if (NT_SUCCESS(IoRegisterShutdownNotification(x->DeviceObject))) x->ShutdownRegistered = 1;
    ++IoGetConfigurationInformation()->SerialCount;

#ifdef MODEM_BUILD_CS
    SerialResetCardPort(x);
#endif
    SerialPortAtRest(x);

#ifdef MODEM_BUILD_CS
    driver->DriverUnload = CardServicesUnload;
#else
    driver->DriverUnload = SerialUnload;
#endif
    driver->MajorFunction[IRP_MJ_CREATE] = SerialCreateOpen;
    driver->MajorFunction[IRP_MJ_CLOSE] = SerialClose;
    driver->MajorFunction[IRP_MJ_READ] = SerialRead;
    driver->MajorFunction[IRP_MJ_WRITE] = SerialWrite;
    driver->MajorFunction[IRP_MJ_QUERY_INFORMATION] = SerialQueryInformationFile;
    driver->MajorFunction[IRP_MJ_SET_INFORMATION] = SerialSetInformationFile;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = SerialFlush;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = SerialIoControl;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = SerialShutdown;
    driver->MajorFunction[IRP_MJ_CLEANUP] = SerialCleanup;
    driver->MajorFunction[IRP_MJ_PNP_POWER] = SerialAPM;
    CreateDebugDevice(driver);
    return STATUS_SUCCESS;
}

#ifdef MODEM_BUILD_CS
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    return CardServicesDriverEntry(driver, registry_path);
}
#else
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    // Built for NT 4.0 only.
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    if (major != 4) return STATUS_DEVICE_CONFIGURATION_ERROR;
    PVOID lock = MmLockPagableDataSection(SerialPageableSection());
    DudadDriverObject = driver;
    modem::x_dsp_vorn = 0;
    modem::ArdeskFlag = 0;
    modem::VlmFlag = 0;
    NTSTATUS status;
    if (!DudadGetResources(registry_path, 1)) {
        status = AttachedToError ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
    } else {
        status = SerialInitializeModemPort(driver, registry_path);
    }
    MmUnlockPagableImageSection(lock);
    return status;
}
#endif

NTSTATUS SerialShutdown(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (x->ModemPort) {
        DudadReset();
        ReleaseEEPROMAndThread(x);
    }
    return SerialCompleteNow(x, irp, STATUS_SUCCESS);
}

void SerialUnload(PDRIVER_OBJECT driver) {
    PVOID lock = MmLockPagableDataSection(SerialPageableSection());
    while (PDEVICE_OBJECT device = driver->DeviceObject) {
        SerialPortExtension* x = serial_extension(device);
        if (!x->ModemPort) {
            IoDeleteDevice(device);
            DeleteDebugDeviceLink();
            modem::LaunchTapiMsgApplet(0, 0);
            QvMsgRelease();
            continue;
        }
        if (x->ShutdownRegistered) IoUnregisterShutdownNotification(device);
        APM_Register(driver, 2);
        DudadReset();
        ReleaseEEPROMAndThread(x);
        if (IoGetConfigurationInformation()->SerialCount > 0) --IoGetConfigurationInformation()->SerialCount;
        delete_port(x);
        nt4::set_serial_isr(nullptr);
    }
    MmUnlockPagableImageSection(lock);
}
