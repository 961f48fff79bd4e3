// Laptop power management: registration with the generic laptop driver
// \Device\Laptop (its suspend and resume requests), or without it with the
// laptop maker's power-management port \Device\CorviskPMPort (its callback),
// and the modem's sleep and wake around them.
#pragma once

#include "platform/nt/ntio.h"

inline constexpr UCHAR IRP_MN_LAPTOP_SUSPEND = 0xF1;
inline constexpr UCHAR IRP_MN_LAPTOP_RESUME = 0xF2;
inline constexpr UCHAR IRP_MN_LAPTOP_REGISTER = 0xF3;
inline constexpr UCHAR IRP_MN_LAPTOP_UNREGISTER = 0xF4;

// action 1 registers, 2 unregisters.
NTSTATUS APM_Register(PDRIVER_OBJECT DriverObject, ULONG Action);
// Major function 0x1B: suspend and resume notifications.
NTSTATUS SerialAPM(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void Modem_Suspend();
void Modem_Resume();
BOOLEAN Modem_APM_Query();
// Forgets a connection to the maker's port (a new boot).
void LaptopPowerReset();
