// What a Windows 2000 machine holds once the modem's driver is installed on
// it by Plug and Play: the driver's service, the card's instance under the
// PCI enumerator with its device parameters (the COM name) and its driver
// key. The configuration program does not install on Windows 2000, so a
// bare Windows 2000 machine of tarnsim is made with this in place.
#pragma once

namespace tarnsim {

inline constexpr const char* kW2kInstalledRegistry =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnwdm]\r\n"
    "\"Type\"=dword:00000001\r\n\"Start\"=dword:00000003\r\n\"ErrorControl\"=dword:00000001\r\n"
    "\"ImagePath\"=\"System32\\\\DRIVERS\\\\tarnwdm.sys\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_115D&DEV_0104&SUBSYS_0052115D&REV_21\\"
    "4&1A2B3C4D&0&0000]\r\n"
    "\"Service\"=\"tarnwdm\"\r\n\"Driver\"=\"{4D36E978-E325-11CE-BFC1-08002BE10318}\\\\0000\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_115D&DEV_0104&SUBSYS_0052115D&REV_21\\"
    "4&1A2B3C4D&0&0000\\Device Parameters]\r\n"
    "\"PortName\"=\"COM3\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
    "\"DriverDesc\"=\"RU Riv Oduza\"\r\n";

}  // namespace tarnsim
