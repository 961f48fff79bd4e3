// The card-services build tarncs's driver entry, its resources from the
// service key or Card Services, and its unload.
#include <algorithm>
#include <optional>
#include <string>

#include "controller/core/board.h"
#include "port/cardsvc/card_services.h"
#include "port/nt4/nt4_driver.h"
#include "port/serial/serial.h"
#include "port/serial/serial_registry.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    if (major != 4) return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Without a binding there are simply no card events.
    CardServicesStart();
    bool found = false;
    const NTSTATUS status = SerialStartModemDriver(driver, registry_path, &found);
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
    CardSetFlags(PtrCardState, CS_FLAG_UNLOADING);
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

// The card sits behind Card Services: its resources are the service key's or
// allocated by Card Services.
bool DudadFindCard(std::u16string_view service) {
    if (!CardServicesResources(service)) return false;
    return DudadTakeCardResources(PtrCardState->Interrupt, PtrCardState->ModemIoBase, PtrCardState->ComIoBase) !=
           FALSE;
}
