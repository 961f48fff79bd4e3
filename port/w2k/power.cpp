// Power handling of the Windows 2000 modem driver: system power requests
// turned into device power requests for the stack, the emulated UART saved
// and the modem put to sleep at D1-D3, both restored at D0, wake-on-ring
// armed when the stack can wake the system, and system sleep refused while
// the modem is busy on machines whose device key holds "HardwareID".
#include <string>

#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "port/serial/serial_trace.h"
#include "port/w2k/serial_wdm.h"
#include "port/w2k/tarnwdm.h"

UCHAR OpenAtSuspend = 0;

namespace {

// The bound of the wait for the transmitter to empty before the power-down.
constexpr LONGLONG kTransmitterDrainLimit100ns = 2 * 10'000'000LL;

std::u16string decimal16(ULONG value) {
    std::u16string text;
    for (char c : std::to_string(value)) text.push_back(static_cast<char16_t>(c));
    return text;
}

// PoStartNextPowerIrp, the request passed down, the epilogue.
NTSTATUS pass_down(PIRP irp, SerialPortExtension* x) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return SerialPoCallLowerDriver(x, x->LowerDeviceObject, irp);
}

// PoStartNextPowerIrp, the request completed, the epilogue.
NTSTATUS complete(PIRP irp, SerialPortExtension* x, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    return SerialCompleteNow(x, irp, status, irp->IoStatus.Information);
}

// The device state a system state asks for; unspecified for states the
// driver does not map (nothing is requested then).
DEVICE_POWER_STATE device_state_for(SYSTEM_POWER_STATE s) {
    if (s == PowerSystemWorking) return PowerDeviceD0;
    if (s >= PowerSystemSleeping1 && s <= PowerSystemMaximum) return PowerDeviceD3;
    return PowerDeviceUnspecified;
}

bool refuse_query(const PIO_STACK_LOCATION s, SerialPortExtension* x) {
    if (s->Parameters.Power.Type == DevicePowerState) {
        return (x->PendingWakeIrp != nullptr || x->SendWaitWake) &&
               s->Parameters.Power.State.DeviceState > x->DeviceWake;
    }
    return DeviceKeyHasHardwareId && x->PowerState == PowerDeviceD0 && !Modem_APM_Query() &&
           modem::x_modem_state != 1;
}

}  // namespace

NTSTATUS SerialPowerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* x = static_cast<SerialPortExtension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    const NTSTATUS incoming = Irp->IoStatus.Status;
    if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER) {
        const bool system = s->Parameters.Power.Type == SystemPowerState;
        SerialTrace(SERIAL_TRACE_POWER, "%s to %s, the device in %s", SerialDescribeIrp(Irp).Text,
                    system ? SerialSystemPowerName(s->Parameters.Power.State.SystemState)
                           : SerialDevicePowerName(s->Parameters.Power.State.DeviceState),
                    SerialDevicePowerName(x->PowerState));
    } else {
        SerialTrace(SERIAL_TRACE_POWER, "%s, the device in %s", SerialDescribeIrp(Irp).Text,
                    SerialDevicePowerName(x->PowerState));
    }
    const NTSTATUS gate = SerialIrpPrologue(Irp, x);
    if (gate == STATUS_DELETE_PENDING) {
        // The card has gone (or is going): the device has nothing to save,
        // restore or wake, and a refusal here would keep the whole system
        // from sleeping. The request passes to the bus as it came.
        const bool set_or_query = s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER;
        Irp->IoStatus.Status = set_or_query ? STATUS_SUCCESS : incoming;
        return pass_down(Irp, x);
    }
    if (gate != STATUS_SUCCESS) {
        PoStartNextPowerIrp(Irp);
        return SerialRefuseRequest(x, Irp, gate);
    }
    switch (s->MinorFunction) {
        case IRP_MN_SET_POWER:
            if (s->Parameters.Power.Type == SystemPowerState) {
                if (x->OwnsPowerPolicy) {
                    const SYSTEM_POWER_STATE system = s->Parameters.Power.State.SystemState;
                    const DEVICE_POWER_STATE wanted = device_state_for(system);
                    PoSetPowerState(DeviceObject, SystemPowerState, s->Parameters.Power.State);
                    // An unspecified system state asks for no device state.
                    if (wanted != PowerDeviceUnspecified) {
                        POWER_STATE d;
                        d.DeviceState = wanted;
                        // The system request goes down only once the device
                        // request has completed, so the modem is asleep
                        // before the system is (the power manager sends the
                        // device request later, not inside the call).
                        IoMarkIrpPending(Irp);
                        if (PoRequestPowerIrp(x->Pdo, IRP_MN_SET_POWER, d, SerialSystemPowerDeviceDone, Irp,
                                              nullptr) != STATUS_PENDING) {
                            pass_down(Irp, x);
                        }
                        return STATUS_PENDING;
                    }
                }
                return pass_down(Irp, x);
            }
            if (s->Parameters.Power.State.DeviceState == x->PowerState) return pass_down(Irp, x);
            if (s->Parameters.Power.State.DeviceState == PowerDeviceD0) return SerialSetPowerD0(DeviceObject, Irp);
            return SerialSetPowerD3(DeviceObject, Irp);
        case IRP_MN_QUERY_POWER:
            if (refuse_query(s, x)) return complete(Irp, x, STATUS_INVALID_DEVICE_STATE);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return pass_down(Irp, x);
        default: return pass_down(Irp, x);
    }
}

NTSTATUS SerialSetPowerD0(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* x = static_cast<SerialPortExtension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    const NTSTATUS status = SerialForwardAndWait(x, Irp);
    if (!NT_SUCCESS(status) || !NT_SUCCESS(Irp->IoStatus.Status)) {
        return complete(Irp, x, NT_SUCCESS(status) ? Irp->IoStatus.Status : status);
    }
    x->PowerState = PowerDeviceD0;
    if (x->PNPState == SERIAL_PNP_STARTED) {
        SerialRestoreDeviceState(x);
        OpenAtSuspend = x->DeviceIsOpened ? 1 : 0;
        Modem_Resume();
        if (!x->DeviceIsOpened) {
            // The controller's start raised the UART's DTR and RTS: a closed
            // port holds them low, as at the driver's start, so that a modem
            // told to answer only with DTR (&D2) answers no call. The tick
            // runs again from here on: the writes are synchronised with it.
            SerialSynchronized(x, [x] {
                SerialClrRTS(x);
                SerialClrDTR(x);
            });
        }
    }
    PoSetPowerState(DeviceObject, DevicePowerState, s->Parameters.Power.State);
    return complete(Irp, x, STATUS_SUCCESS);
}

NTSTATUS SerialSetPowerD3(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* x = static_cast<SerialPortExtension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    if (x->SendWaitWake) SerialSendWaitWake(x);
    PoSetPowerState(DeviceObject, DevicePowerState, s->Parameters.Power.State);
    if (x->DeviceIsOpened) {
        // From here the interrupt logic serves the port as closed; a pass
        // on another processor ends first.
        SerialSynchronized(x, [x] {
            x->DeviceIsOpened = FALSE;
            x->DeviceState.DeviceWasOpen = 1;
        });
        // The transmitter empties first, looked at once a character time;
        // a transmitter that never empties is left after two seconds.
        LONGLONG char_time = SerialGetCharTime(x).QuadPart;
        if (char_time <= 0) char_time = 10'000;
        if (!SerialWaitTransmitterEmpty(x, char_time, kTransmitterDrainLimit100ns)) {
            // What the port still held for the modem stays behind.
            const std::u16string left = decimal16(x->TotalCharsQueued);
            SerialLogEvent(DeviceObject, &x->DeviceName, SERIAL_TRANSMITTER_NOT_EMPTIED, STATUS_SUCCESS,
                           left.c_str());
        }
        SerialSynchronized(x, [x] {
            SerialMarkClose(x);
            SerialSaveDeviceState(x);
        });
        modem::D3Flag = 1;
        OpenAtSuspend = 1;
        Modem_Suspend();
    }
    x->PowerState = PowerDeviceD3;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return pass_down(Irp, x);
}

void SerialSaveDeviceState(SerialPortExtension* Extension) {
    Extension->DeviceState.IER = READ_UART_REG(uart::IER);
    Extension->DeviceState.MCR = READ_UART_REG(uart::MCR);
    Extension->DeviceState.LCR = READ_UART_REG(uart::LCR);
}

namespace {

// The restore's steps, inside the port's interrupt synchronisation.
void restore_registers(SerialPortExtension* x) {
    WRITE_UART_REG(uart::MCR, 0);
    WRITE_UART_REG(uart::IER, 0);
    std::int16_t divisor = 0;
    if (NT_SUCCESS(SerialGetDivisorFromBaud(x->ClockRate, static_cast<LONG>(x->CurrentBaud), &divisor))) {
        SerialSetBaud(x, static_cast<USHORT>(divisor));
    }
    if (x->FifoPresent) {
        WRITE_UART_REG(uart::FCR, 0);
        READ_UART_REG(uart::RBR);
        WRITE_UART_REG(uart::FCR, static_cast<UCHAR>(x->RxFifoTrigger | uart::FCR_TX_RESET | uart::FCR_RX_RESET | uart::FCR_ENABLE));
    } else {
        WRITE_UART_REG(uart::FCR, 0);
    }
    WRITE_UART_REG(uart::IER, x->DeviceState.IER);
    WRITE_UART_REG(uart::LCR, x->DeviceState.LCR);
    READ_UART_REG(uart::IIR);
    READ_UART_REG(uart::LSR);
    if (!x->DeviceState.DeviceWasOpen) {
        READ_UART_REG(uart::MSR);
        return;
    }
    x->DeviceIsOpened = TRUE;
    x->DeviceState.DeviceWasOpen = 0;
    WRITE_UART_REG(uart::MCR, static_cast<UCHAR>(x->DeviceState.MCR | uart::MCR_OUT2));
    WRITE_UART_REG(uart::IER, 0);
    WRITE_UART_REG(uart::IER, uart::IER_ALL);
    // The leads that changed while the port was down (the power-down ends a
    // call, and its carrier with it) reach the program as any change does:
    // its wait on the mask, the status insertion, its output handshake.
    SerialHandleModemUpdate(x, FALSE);
}

}  // namespace

void SerialRestoreDeviceState(SerialPortExtension* Extension) {
    // A tick may run again (woken by a ring, or by the restore's own
    // interrupt enable): none runs between the restore's steps, so none
    // takes the standby's lead changes as a closed port's, or reads data
    // with the divisor latch open.
    SerialPortExtension* x = Extension;
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    SerialSynchronized(x, [x] { restore_registers(x); });
    KeReleaseSpinLock(&x->ControlLock, old);
}

void SerialSystemPowerDeviceDone(PDEVICE_OBJECT /*DeviceObject*/, UCHAR /*MinorFunction*/, POWER_STATE /*PowerState*/,
                                 PVOID Context, PIO_STATUS_BLOCK /*IoStatus*/) {
    auto* irp = static_cast<PIRP>(Context);
    PDEVICE_OBJECT fdo = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    pass_down(irp, static_cast<SerialPortExtension*>(fdo->DeviceExtension));
}

void SerialPowerRequestCompletion(PDEVICE_OBJECT /*DeviceObject*/, UCHAR /*MinorFunction*/, POWER_STATE /*PowerState*/,
                                  PVOID Context, PIO_STATUS_BLOCK /*IoStatus*/) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
}

NTSTATUS SerialGotoPowerState(PDEVICE_OBJECT PDevObj, SerialPortExtension* /*Extension*/,
                              DEVICE_POWER_STATE DevPowerState) {
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    POWER_STATE state;
    state.DeviceState = DevPowerState;
    const NTSTATUS status =
        PoRequestPowerIrp(PDevObj, IRP_MN_SET_POWER, state, SerialPowerRequestCompletion, &done, nullptr);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS SerialSendWaitWake(SerialPortExtension* Extension) {
    SerialPortExtension* x = Extension;
    if (x->PendingWakeIrp != nullptr || x->SystemWake < PowerSystemSleeping1 ||
        x->DeviceWake == PowerDeviceUnspecified) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    InterlockedIncrement(&x->PendingIRPCnt);
    POWER_STATE state;
    state.SystemState = x->SystemWake;
    // The request is remembered before it is sent; its completion, which
    // may come before the call returns, forgets it.
    const NTSTATUS status =
        PoRequestPowerIrp(x->Pdo, IRP_MN_WAIT_WAKE, state, SerialWaitWakeCompletion, x, &x->PendingWakeIrp);
    if (status == STATUS_PENDING) return STATUS_SUCCESS;
    SerialIrpEpilogue(x);
    return status;
}

void SerialWaitWakeCompletion(PDEVICE_OBJECT /*DeviceObject*/, UCHAR /*MinorFunction*/, POWER_STATE /*PowerState*/,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus) {
    auto* x = static_cast<SerialPortExtension*>(Context);
    if (NT_SUCCESS(IoStatus->Status)) {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoRequestPowerIrp(x->Pdo, IRP_MN_SET_POWER, d0, nullptr, nullptr, nullptr);
    }
    x->PendingWakeIrp = nullptr;
    SerialIrpEpilogue(x);
}
