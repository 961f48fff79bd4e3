// What the two NT 4.0 builds share (nt4_driver.h): the serial-service
// values, the start of the driver (discovery, the one COM port over the
// emulated 16550 with its names and resource report, the start of the modem,
// the dispatch table and the diagnostics device), the card's resources and
// the modem's start on a card that came later, the serial layer's hooks
// (serial_driver.h) that both builds answer alike, shutdown and unload.
#include "port/nt4/nt4_driver.h"

#include <cstring>
#include <string>

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/country_select.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dsp.h"
#include "port/nt4/com_port_entries.h"
#include "port/nt4/laptop_power.h"
#include "port/nt4/resources.h"
#include "port/nt4/serial_config.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_private.h"
#include "port/serial/serial_registry.h"
#include "port/serial/serial_trace.h"

UCHAR PCI_Ostrin = 0;

namespace {

constexpr const WCHAR* kSerialService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial";

}  // namespace

void SerialReadServiceValues(SerialValues* v) {
    const serialreg::ServiceValue values[] = {
        {u"BreakOnEntry", &v->break_on_entry, true, 0, 0},
        {u"DebugLevel", &v->debug_level, true, 0, 0},
        {u"ForceFifoEnable", &v->force_fifo, false, 1, 1},
        {u"RxFIFO", &v->rx_fifo, false, 8, 8},
        {u"TxFIFO", &v->tx_fifo, false, 1, 1},
        {u"PermitShare", &v->permit_share, false, 0, 0},
        // An absent "LogFifo" is written as 0 but used as 1 for this start;
        // a 0 the user set stays 0.
        {u"LogFifo", &v->log_fifo, false, 0, 1},
    };
    serialreg::read_service_values(kSerialService, values);
    // The debugger stops the driver with the key as the user left it.
    if (v->break_on_entry != 0) DbgBreakPoint();
    serialreg::write_back_absent_values(kSerialService, values);
    // The trace flags of the service key join those a debugger set.
    SerialDebugLevel |= v->debug_level;
}

NTSTATUS SerialInitializeModemPort(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, const SerialValues& v) {
    LIST_ENTRY configs;
    SerialGetConfigInfo(driver, registry_path,
                        SerialServiceValues{v.force_fifo, v.rx_fifo, v.tx_fifo, v.permit_share, v.log_fifo}, &configs);
    return SerialInitializeConfiguredPorts(driver, registry_path, &configs);
}

NTSTATUS SerialInitializeConfiguredPorts(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, PLIST_ENTRY configs) {
    // The ports of each interrupt, their interrupts and the modem's start.
    while (!IsListEmpty(configs)) {
        PLIST_ENTRY e = RemoveHeadList(configs);
        InitializeListHead(e);
        SerialInitializeRootInterrupt(driver, CONTAINING_RECORD(e, SerialPortConfig, ConfigList));
    }
    SerialConnectInterrupts(driver, registry_path);
    bool any = false;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
        any = any || SerialIsComPort(serial_extension(d));
    }
    if (!any) return STATUS_SERIAL_NO_DEVICE_INITED;

    driver->DriverUnload = SerialDriverUnload;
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

BOOLEAN DudadTakeCardResources(UCHAR interrupt, USHORT modem_io, USHORT com_io) {
    modem::Irq = interrupt;
    modem::V16550_IRQ_Number = interrupt;
    DudadAddress = static_cast<USHORT>(modem_io & ~1u);
    modem::ComAddress = com_io;
    std::u16string attached;
    if (!FindQvWinModem(&attached)) return FALSE;
    discovery::set_dos_name(attached);
    discovery::take_port_name_if_asked();
    OurPort.InterfaceType = PCIBus;
    OurPort.InterruptMode = 0;
    OurPort.Level = interrupt;
    OurPort.PortAddress = modem::ComAddress;
    discovery::apply_country_and_vendor();
    return TRUE;
}

BOOLEAN DudadStartCard(USHORT device, USHORT vendor, USHORT subsystem, USHORT subsystem_vendor) {
    modem::ll_set_pci_id(device, vendor, subsystem, subsystem_vendor);
    // The boards of types 0xE5-0xE7 share the port's interrupt.
    const std::uint8_t board = modem::brevon_BrevonBoardType;
    if (board >= 0xE5 && board <= 0xE7) PCI_Ostrin = 1;
    return DudadInit();
}

NTSTATUS SerialStartModemDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, bool* found) {
    PVOID lock = MmLockPagableDataSection(SerialPageableSection());
    DudadDriverObject = driver;
    SerialValues values;
    SerialReadServiceValues(&values);  // their defaults are written whether or not a card is found
    modem::x_dsp_vorn = 0;
    modem::ArdeskFlag = 0;
    modem::VlmFlag = 0;
    *found = DudadGetResources(registry_path, 1) != FALSE;
    const NTSTATUS status = *found ? SerialInitializeModemPort(driver, registry_path, values)
                                   : STATUS_DEVICE_CONFIGURATION_ERROR;
    MmUnlockPagableImageSection(lock);
    return status;
}

// ------------------------------------- the serial layer's hooks, both builds

// No gate and no count of the requests.
NTSTATUS SerialIrpPrologue(PIRP, SerialPortExtension*) { return STATUS_SUCCESS; }
void SerialIrpEpilogue(SerialPortExtension*) {}

bool SerialOpenBegins(SerialPortExtension*, PIRP, NTSTATUS*) { return true; }
void SerialOpenEnds(SerialPortExtension* x, bool opened) {
    if (!x->ModemPort) return;
    if (opened) {
        // A command line half typed by the program that had the port before
        // is not the new program's: its first AT starts a line of its own.
        // Nor is an XOFF it sent and never released: a call it left up would
        // hold the new program's echoes and results for ever.
        KIRQL old;
        DudadEnterController(&old);
        modem::at_drop_line();
        modem::UART_xoff_off();
        DudadLeaveController(old);
    }
    // Every open of the modem port that got its buffer refreshes the
    // country, also one the sharing check refused.
    const bool got_buffer = opened || x->InterruptReadBuffer != nullptr;
    if (!got_buffer || !SerialCountryRefreshAvailable()) return;
    modem::GetTAPICountryId();
    modem::write_eeprom(0, modem::S[137]);
    modem::UpdateEEPROM();
    SerialUpdateCountryParms();
}
void SerialPortOpening(SerialPortExtension*) {}
void SerialPortClosing(SerialPortExtension*) {}
void SerialPortClosed(SerialPortExtension*) {}
void SerialCloseEnds(SerialPortExtension*) {}

bool SerialDriverPrivateControl(PIRP, PIO_STACK_LOCATION, NTSTATUS*) { return false; }
NTSTATUS SerialReadyForControl(SerialPortExtension*, ULONG) { return STATUS_SUCCESS; }
PSERIAL_CONTROL_HANDLER SerialDriverControlHandler(ULONG) { return nullptr; }

// The UART sent from the write's own buffer.
bool SerialAlternateMode() { return false; }
void SerialLoadTransmit(SerialPortExtension*) {}
ULONG SerialTransmitBytesReady(SerialPortExtension* x) { return x->WriteLength; }

const SerialDriverTraits SerialTraits = {.ImmediateWaitsForWrite = false, .RefusesAllocationSize = false};

// A port other than the modem's.
BOOLEAN SerialISR(PKINTERRUPT, PVOID Context) {
    auto* x = static_cast<SerialPortExtension*>(Context);
    return SerialServeInterrupt(x, SerialReadReg(x, uart::IIR));
}

// ------------------------------------------------------- shutdown, unload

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
        if (!SerialIsComPort(x)) {
            IoDeleteDevice(device);
            DeleteDebugDeviceLink();
            modem::LaunchTapiMsgApplet(0, 0);
            QvMsgRelease();
            continue;
        }
        if (!x->ModemPort) {
            if (IoGetConfigurationInformation()->SerialCount > 0) --IoGetConfigurationInformation()->SerialCount;
            SerialDeletePort(x);
            continue;
        }
        if (x->ShutdownRegistered) IoUnregisterShutdownNotification(device);
        APM_Register(driver, 2);
        DudadReset();
        ReleaseEEPROMAndThread(x);
        if (IoGetConfigurationInformation()->SerialCount > 0) --IoGetConfigurationInformation()->SerialCount;
        SerialDeletePort(x);
        nt4::set_serial_isr(nullptr);
    }
    // The diagnostics program's event: the modem is reset and stopped, so
    // nothing signals it any more; the driver's reference goes with it.
    SerialReleaseDiagEvent();
    // The message program's too, when it announced itself on the COM port
    // and no diagnostics device let go of it above.
    QvMsgRelease();
    MmUnlockPagableImageSection(lock);
}
