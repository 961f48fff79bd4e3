// The modem card as the Plug-and-Play manager finds it on a Windows 2000
// machine: its DSP on the port bus, its PCI hardware ids, its assigned
// resources (the COM range, the DSP's range, the interrupt) raw and
// translated, and values of its device key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/nt/ntpnp.h"
#include "sim/dsp_card.h"

namespace wdm_test {

inline constexpr std::uint16_t kComBase = 0xF500;
inline constexpr std::uint16_t kDspBase = 0xF600;
inline constexpr unsigned kLine = 10;

struct CardOptions {
    int number = 0;                 // of the instance path
    bool dsp_range = true;          // the second I/O range (the DSP's)
    ULONG affinity = 1;             // of the translated interrupt
    std::u16string hardware_id = u"PCI\\VEN_115D&DEV_0104&SUBSYS_0450115D&REV_01";
    INTERFACE_TYPE bus = PCIBus;
    std::uint16_t status_port = 0;  // a multiport card's status port (one port long), 0 for none
};

// The device as its bus reports it.
ntsim::PnpDeviceSpec card_spec(const CardOptions& options = {});

// A value of the device's Plug-and-Play key (or of its driver key).
void set_device_value(PDEVICE_OBJECT pdo, const char16_t* name, ULONG type, const void* data, ULONG length,
                      ULONG key_type = PLUGPLAY_REGKEY_DEVICE);
void set_device_dword(PDEVICE_OBJECT pdo, const char16_t* name, ULONG value,
                      ULONG key_type = PLUGPLAY_REGKEY_DEVICE);
void set_device_string(PDEVICE_OBJECT pdo, const char16_t* name, const std::u16string& value);
// The value's bytes, empty when absent.
std::vector<UCHAR> device_value(PDEVICE_OBJECT pdo, const char16_t* name);

}  // namespace wdm_test
