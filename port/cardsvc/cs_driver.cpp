// Driver entry, resources, card guard and unload of the card-services build.
#include <algorithm>
#include <optional>
#include <string>

#include "controller/core/board.h"
#include "port/cardsvc/card_services.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/serial_registry.h"
#include "port/nt4/resources.h"
#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_glue.h"
#include "port/nt4/tarnnt.h"

NTSTATUS CardServicesDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    if (major != 4) return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Without a binding there are simply no card events.
    CardServicesStart();
    PVOID lock = MmLockPagableDataSection(SerialPageableSection());
    DudadDriverObject = driver;
    SerialValues values;
    SerialReadServiceValues(&values);
    modem::x_dsp_vorn = 0;
    modem::ArdeskFlag = 0;
    modem::VlmFlag = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!DudadGetResources(registry_path, 1)) {
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
    } else if (!NT_SUCCESS(SerialInitializeModemPort(driver, registry_path, values))) {
        status = STATUS_SERIAL_NO_DEVICE_INITED;
    }
    MmUnlockPagableImageSection(lock);
    if (!NT_SUCCESS(status)) {
        // No more card events; one already running ends first.
        CardServicesStartDone(TRUE);
        CardServicesWaitForCallback();
        CardServicesStop();
        return status;
    }
    // Card events are handled from now on; a card announced while the
    // driver started is taken now.
    CardServicesStartDone(FALSE);
    return STATUS_SUCCESS;
}

void CardServicesUnload(PDRIVER_OBJECT driver) {
    // New card events are ignored from now on; one already running ends
    // before the card is given back.
    PtrCardState->Flags |= CS_FLAG_UNLOADING;
    CardServicesWaitForCallback();
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        if (PtrCardState->CardPresent) CardRemoval(PtrCardState->Socket);
    }
    // The card given back, the driver's own state goes as in the standalone
    // driver: devices, names, timer, DPCs and threads; then the client.
    SerialUnload(driver);
    CardServicesStop();
}

USHORT ReadRegistryWord(std::u16string_view key, std::u16string_view name, USHORT fallback) {
    std::optional<ULONG> v = serialreg::dword(key, name);
    return v ? static_cast<USHORT>(*v) : fallback;
}

bool CardServicesResources(std::u16string_view service) {
    CardState& cs = *PtrCardState;
    cs.ComIoBase = ReadRegistryWord(service, u"ComIo", 0x2E8);
    if (cs.ComIoBase == 0 && !CardServicesAllocateIo(8, 0x200, 0x3E0, &cs.ComIoBase)) return false;
    cs.ModemIoBase = ReadRegistryWord(service, u"ModemIo", 0);
    if (cs.ModemIoBase == 0 && !CardServicesAllocateIo(8, 0x3000, 0xFFFF, &cs.ModemIoBase)) return false;
    // Only an ISA line (1-15) can be asked of Card Services for the card.
    const USHORT isr = ReadRegistryWord(service, u"ModemIsr", 0);
    if (isr > 15) return false;
    cs.Interrupt = static_cast<UCHAR>(isr);
    if (cs.Interrupt == 0 && !CardServicesAllocateIrq(&cs.Interrupt)) return false;
    return true;
}

bool CardServicesPortResources(std::u16string_view service, UCHAR* interrupt, USHORT* modem_io, USHORT* com_io) {
    if (!CardServicesResources(service)) return false;
    *interrupt = PtrCardState->Interrupt;
    *modem_io = PtrCardState->ModemIoBase;
    *com_io = PtrCardState->ComIoBase;
    return true;
}

BOOLEAN SerialCardRefuses(SerialPortExtension* x, PIRP irp) {
    KIRQL old_irql, raised;
    KeAcquireSpinLock(&x->ControlLock, &old_irql);
    KeRaiseIrql(std::max(x->Irql, KeGetCurrentIrql()), &raised);
    const BOOLEAN usable = CardIsUsable();
    KeLowerIrql(raised);
    KeReleaseSpinLock(&x->ControlLock, old_irql);
    // A handle held open while the card went is refused; an open of the
    // port (exclusive: that handle is closed) serves again.
    if (usable && x->ModemPort && CardHandleOutlivedCard()) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_CREATE) {
            SerialCompleteNow(x, irp, STATUS_DEVICE_NOT_READY);
            return TRUE;
        }
        CardPortOpenedAgain();
    }
    if (usable) return FALSE;
    SerialCompleteNow(x, irp, STATUS_DEVICE_NOT_READY);
    return TRUE;
}

BOOLEAN SerialCardRefusesControl(SerialPortExtension* x, PIRP irp, ULONG code) {
    // Without a card, only the guarded ones are refused; with a new card,
    // every one on a handle that outlived the last.
    if (!SerialCardGuarded(code) && !(x->ModemPort && CardHandleOutlivedCard() && CardIsUsable())) return FALSE;
    return SerialCardRefuses(x, irp);
}

bool SerialCardGuarded(ULONG code) {
    switch (code) {
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_GET_HANDFLOW:
    case IOCTL_SERIAL_GET_MODEMSTATUS:
    case IOCTL_SERIAL_XOFF_COUNTER:
    case IOCTL_SERIAL_GET_DTRRTS:
        return true;
    default:
        return false;
    }
}
