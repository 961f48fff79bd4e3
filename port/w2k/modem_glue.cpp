// The modem side of the Windows 2000 driver: the EEPROM image kept in the
// device's Plug-and-Play key, the system kept awake while the modem's timer
// runs, and the modem's sleep and wake around device power states.
#include "port/w2k/modem_glue.h"

#include <cstring>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/serial_glue.h"
#include "port/w2k/tarnwdm.h"

// Ties the modem controller to the driver's device handling. The EEPROM image lives in eeprom_buff
// and is loaded from and saved to a value in the device's Plug-and-Play key, reached through the
// extension that SetUpEEPROM publishes. SetSystemRequired holds at most one power registration,
// and the suspend and resume routines mostly steer the modem by posting mail to its tasks.
// OpenAtSuspend links these parts: it freezes the power registration and selects how resume
// restarts the modem.
UCHAR DeviceKeyHasHardwareId = 0;
UCHAR ModemControllerStarted = 0;
PVOID SystemStateHandle = nullptr;
ULONG FirstSleepFlag = 1;
std::atomic<UCHAR> SystemStateReleaseFlag{0};

namespace modem {
std::uint8_t ArdeskDialFlag = 0;
}  // namespace modem

namespace {

constexpr char16_t kEepromValue[] = u"ModemEEPROM";
// The name's length in bytes without its terminator: 11 characters, 22 bytes.
constexpr ULONG kEepromValueBytes = sizeof kEepromValue - sizeof(char16_t);
constexpr EXECUTION_STATE kSystemRequired = ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED;
constexpr UCHAR kDefaultCountry = 25;

NTSTATUS open_device_key(PDEVICE_OBJECT pdo, HANDLE* key) {
    // WriteEEPROMToDeviceKey relies on this check when no extension has been published yet.
    if (pdo == nullptr) return STATUS_INVALID_PARAMETER;
    return IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, key);
}

NTSTATUS read_image(HANDLE key) {
    return SerialGetRegistryKeyValue(key, kEepromValue, kEepromValueBytes, eeprom_buff.data(), nt4::kEepromSize);
}

NTSTATUS write_image(HANDLE key, const UCHAR* image) {
    return SerialPutRegistryKeyValue(key, kEepromValue, kEepromValueBytes, REG_BINARY, const_cast<UCHAR*>(image),
                                     nt4::kEepromSize);
}

}  // namespace

// ------------------------------------------------------- EEPROM image

BOOLEAN SetUpEEPROM(PDEVICE_OBJECT DeviceObject) {
    // Published first, because later image writes find the device through this pointer.
    PtrGlobalExtension = DeviceObject->DeviceExtension;
    auto* x = static_cast<SerialPortExtension*>(PtrGlobalExtension);
    eeprom = eeprom_buff.data();
    // Cleared before loading, so bytes the registry does not supply are zero.
    eeprom_buff.fill(0);
    GetEEPROMFromRegistry(x->Pdo);
    x->Dudad.WriterStop = 0;
    x->Dudad.WakeupStop = 0;
    x->Dudad.WriterThread = nullptr;
    x->Dudad.WakeupThread = nullptr;
    return TRUE;
}

void GetEEPROMFromRegistry(PDEVICE_OBJECT PhysicalDeviceObject) {
    // Allocated once and reused on later calls; if it fails, the image is still loaded.
    if (PtrTempRegistryEEProm == nullptr) {
        PtrTempRegistryEEProm = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, nt4::kEepromSize, 0x4D454551));
    }
    if (PtrTempRegistryEEProm != nullptr) std::memset(PtrTempRegistryEEProm, 0, nt4::kEepromSize);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(open_device_key(PhysicalDeviceObject, &key))) return;
    if (NT_SUCCESS(read_image(key))) {
        ReadEEPROMFromRegistry(PhysicalDeviceObject);
        modem::VlmFlag = 0;
    } else {
        // A first start: the image begins with the current country.
        eeprom_buff[0] = modem::S[137];
        // Stored at once, so the next start finds a value and takes the other branch.
        write_image(key, eeprom_buff.data());
        EEPromUpdateFlag = 0;
    }
    ZwClose(key);
}

void ReadEEPROMFromRegistry(PDEVICE_OBJECT PhysicalDeviceObject) {
    HANDLE key = nullptr;
    NTSTATUS status = open_device_key(PhysicalDeviceObject, &key);
    if (NT_SUCCESS(status)) {
        status = read_image(key);
        ZwClose(key);
    }
    // Applies whether the key or the value failed. Only the country byte is set; the rest of the
    // image keeps its contents.
    if (!NT_SUCCESS(status)) eeprom_buff[0] = kDefaultCountry;
}

// Opened tells a key that could not be opened from a write that failed, which the status alone
// does not show.
NTSTATUS WriteEEPROMToDeviceKey(const UCHAR* Image, bool* Opened) {
    auto* x = static_cast<SerialPortExtension*>(PtrGlobalExtension);
    HANDLE key = nullptr;
    const NTSTATUS status = open_device_key(x != nullptr ? x->Pdo : nullptr, &key);
    *Opened = NT_SUCCESS(status);
    if (!*Opened) return status;
    const NTSTATUS written = write_image(key, Image);
    ZwClose(key);
    return written;
}

// ------------------------------------------------------ system awake

void SetSystemRequired(BOOLEAN On) {
    // While this flag is set, requests in both directions are ignored and the registration stays
    // as it is.
    if (OpenAtSuspend != 0) return;
    if (On) {
        // Repeated calls keep the first handle, so a single release is enough.
        if (SystemStateHandle == nullptr) SystemStateHandle = PoRegisterSystemState(nullptr, kSystemRequired);
        return;
    }
    if (SystemStateHandle == nullptr) return;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        // Unregistering is for passive level: the writer thread does it.
        RequestSystemStateRelease();
        return;
    }
    SystemStateReleaseFlag = 0;
    PoUnregisterSystemState(SystemStateHandle);
    SystemStateHandle = nullptr;
}

// ---------------------------------------------------- sleep and wake

void Modem_Suspend() {
    if (!ModemControllerStarted) return;
    KIRQL old;
    if (modem::D3Flag == 0) {
        // The port closes: the modem sleeps and goes on-hook.
        modem::x_sleep_mode();
        DudadReset();
    } else {
        // The mail is posted inside the controller section, so the tasks do not run between the
        // messages.
        DudadEnterController(&old);
        // A modem whose timer has stopped is woken first, ahead of the hang-up and sleep messages.
        if (VMODEM_Timer_Active.load() == 0) modem::x_send_mail(modem::DP_MSG_WAKE, modem::TASK_DP, 0, 0);
        if (modem::x_modem_state != modem::MODEM_IDLE) {
            // The card loses its power and the call with it: the modem goes
            // on hook, and the computer hears of it as of a lost carrier
            // (NO CARRIER, carrier detect off) once it is back.
            modem::x_send_mail(modem::DP_MSG_HANGUP, modem::TASK_DP, 0, 0);
            // Set before the mail goes out, so the I/O task finds the reason when it handles the
            // lost carrier.
            modem::x_dial_residual = modem::CALL_NO_CARRIER;
            modem::x_send_mail(modem::IO_MSG_CARRIER_LOST, modem::TASK_IO, 0, 0);
        }
        modem::x_send_mail(modem::DP_MSG_SLEEP, modem::TASK_DP, 0, 0);
        modem::x_send_mail(modem::IO_MSG_SLEEP, modem::TASK_IO, 0, 0);
        DudadLeaveController(old);
    }
    // Cleared on both paths, so a caller that wants the open state remembered must set it after
    // this call.
    OpenAtSuspend = 0;
}

void Modem_Resume() {
    KIRQL old;
    DudadEnterController(&old);
    // A port that was open only has its data pump woken; otherwise the UART is initialised afresh.
    if (OpenAtSuspend != 0) {
        modem::x_send_mail(modem::DP_MSG_WAKE, modem::TASK_DP, 0, 0);
    } else {
        modem::UART_init();
    }
    DudadLeaveController(old);
    modem::x_wakeup();
    OpenAtSuspend = 0;
}

BOOLEAN Modem_APM_Query() { return modem::x_modem_state == 1 ? TRUE : FALSE; }

// Restores the load-time values. The power handle is merely forgotten, not unregistered, so it
// must be released beforehand.
void wdm_glue_reset() {
    DeviceKeyHasHardwareId = 0;
    ModemControllerStarted = 0;
    SystemStateHandle = nullptr;
    FirstSleepFlag = 1;
    SystemStateReleaseFlag = 0;
    OpenAtSuspend = 0;
    modem::ArdeskDialFlag = 0;
}

void wdm_port_reset() {
    wdm_glue_reset();
    wdm_pnp_reset();
    wdm_driver_entry_reset();
    wdm_start_reset();
}
