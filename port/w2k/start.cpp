// Device start of the Windows 2000 modem driver: the port configured from
// the start request's resources (port_config.cpp), the card's interrupt
// connected to the modem, the controller brought up, and the COM name, device
// map entry and COM-port interface; their release at stop and removal.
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

using serialutil::free_string;
using serialutil::rx_fifo_of;
using serialutil::set_string;
using serialutil::text_of;

namespace {

constexpr ULONG kPortNameBytes = 256;
// The COM-port device interface class.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// ----------------------------------------------------------- mapping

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

}  // namespace

USHORT DspBase = 0;
USHORT FirstRawPort = 0;

HANDLE SerialOpenDeviceKey(SerialPortExtension* x) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(x->Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key))) return nullptr;
    return key;
}

// ---------------------------------------------------------------- start

NTSTATUS SerialStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    SerialPortExtension* x = serial_extension(DeviceObject);
    // The lower drivers start first.
    const NTSTATUS status = SerialForwardAndWait(x, Irp);
    if (!NT_SUCCESS(status)) return status;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    return SerialFinishStartDevice(DeviceObject, s->Parameters.StartDevice.AllocatedResources,
                                   s->Parameters.StartDevice.AllocatedResourcesTranslated);
}

NTSTATUS SerialFinishStartDevice(PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST Resources,
                                 PCM_RESOURCE_LIST TranslatedResources) {
    SerialPortExtension* x = serial_extension(DeviceObject);
    const bool restart = (x->Flags & SERIAL_FLAGS_STOPPED) != 0;
    SerialRestartRecord* restart_record = nullptr;
    NTSTATUS status = STATUS_SUCCESS;

    if (restart) {
        x->Flags &= ~SERIAL_FLAGS_STOPPED;
        x->PNPState = SERIAL_PNP_RESTARTING;
        restart_record = static_cast<SerialRestartRecord*>(ExAllocatePool(NonPagedPool, sizeof(SerialRestartRecord)));
        if (restart_record == nullptr) {
            SerialLogDeviceEvent(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            const UCHAR rx = x->RxFifoTrigger;
            *restart_record = SerialRestartRecord{x->ClockRate, x->TxFifoAmount, x->PermitShare, rx_fifo_of(rx)};
        }
        // The resources are given anew.
        x->Controller = nullptr;
        x->InterruptStatus = nullptr;
        x->Interrupt = nullptr;
        x->OriginalController.QuadPart = 0;
        x->OriginalInterruptStatus.QuadPart = 0;
    } else {
        HANDLE key = SerialOpenDeviceKey(x);
        if (key != nullptr) {
            ULONG one = 1;
            serialreg::set_value(key, u"Serenumerable", REG_DWORD, &one, sizeof one);
            x->OwnsPowerPolicy = serialreg::setting(key, u"SerialRelinquishPowerPolicy", 0) == 0 ? 1 : 0;
            ZwClose(key);
        } else {
            x->OwnsPowerPolicy = 1;
        }
    }

    auto* config = static_cast<SerialPortConfig*>(ExAllocatePool(NonPagedPool, sizeof(SerialPortConfig)));
    if (NT_SUCCESS(status) && config == nullptr) {
        SerialLogDeviceEvent(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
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
            SerialLogDeviceEvent(x, 0xC0060007, status);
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
            SerialLogDeviceEvent(x, 0xC0060023, STATUS_DEVICE_CONFIGURATION_ERROR);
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

// --------------------------------------------------------------- naming

NTSTATUS SerialSetupExternalNaming(SerialPortExtension* Extension, PDRIVER_OBJECT /*DriverObject*/) {
    SerialPortExtension* x = Extension;
    HANDLE key = SerialOpenDeviceKey(x);
    std::u16string name = serialreg::setting_text(key, u"PortName", kPortNameBytes);
    if (name.empty()) name = serialreg::setting_text(key, u"Identifier", kPortNameBytes);
    if (key != nullptr) ZwClose(key);
    if (name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;

    if (!set_string(&x->DosName, name) || !set_string(&x->SymbolicLinkName, u"\\DosDevices\\" + name)) {
        SerialLogDeviceEvent(x, 0xC0060008, STATUS_INSUFFICIENT_RESOURCES);
        SerialCleanupExternalNaming(x);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = IoCreateSymbolicLink(&x->SymbolicLinkName, &x->DeviceName);
    if (!NT_SUCCESS(status)) {
        SerialLogDeviceEvent(x, 0x80060004, status);
        SerialCleanupExternalNaming(x);
        return status;
    }
    x->CreatedSymbolicLink = TRUE;
    const std::u16string device_name(text_of(x->NtNameForPort));
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", device_name.c_str(), REG_SZ,
                                   const_cast<char16_t*>(name.c_str()),
                                   static_cast<ULONG>((name.size() + 1) * sizeof(WCHAR)));
    if (!NT_SUCCESS(status)) {
        SerialLogDeviceEvent(x, 0x80060005, status);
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
        const std::u16string device_name(text_of(x->NtNameForPort));
        const NTSTATUS status = RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", device_name.c_str());
        if (!NT_SUCCESS(status)) SerialLogDeviceEvent(x, 0x80060006, status);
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
    SerialStopPortTimersAndDpcs(x);
    KeCancelTimer(&x->Dudad.ModemTimer);
    ReleaseEEPROMAndThread(x);
    // A wake-up already handed to the wake-up thread sets the timer again
    // before the thread sees its stop flag.
    KeCancelTimer(&x->Dudad.ModemTimer);
    VMODEM_Timer_Active = 0;
    KeRemoveQueueDpc(&x->Dudad.ModemTickDpc);
    KeRemoveQueueDpc(&x->Dudad.WakeupDpc);
    // A pass already running on another processor ends before its
    // interrupt and what it uses go.
    DudadWaitForPass();
    SerialMultiportTable* emptied = SerialRemoveFromIsrLists(x);
    disconnect(x);
    free_sharing_record(x);
    if (emptied != nullptr) ExFreePool(emptied);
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
