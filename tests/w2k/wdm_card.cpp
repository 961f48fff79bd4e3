/*
 * Builds the simulated PCI card that the tests plug in, and reads and writes registry values
 * belonging to its device object. card_spec turns the options into a PnP description with matching
 * raw and translated resource lists. The setters funnel into one routine that opens the key,
 * writes and closes it, while device_value reads back raw bytes. No state is kept here between
 * calls.
 */
#include <gtest/gtest.h>
#include "tests/w2k/wdm_card.h"

#include <cstring>

#include "platform/nt/hal.h"
#include "platform/nt/ntreg.h"
#include "port/w2k/tarnwdm.h"

namespace wdm_test {

namespace {

// Size in bytes without the terminator, as counted NT strings expect: u"Port" gives 8.
ULONG name_bytes(const char16_t* name) {
    return static_cast<ULONG>(std::char_traits<char16_t>::length(name) * sizeof(char16_t));
}

}  // namespace

ntsim::PnpDeviceSpec card_spec(const CardOptions& options) {
    ntsim::PnpDeviceSpec spec;
    // The number becomes one character, so it must stay within 0 to 9; 2 ends this path in "&42"
    // and the driver key in "\0002". Cards with different numbers thus get distinct instances and
    // keys.
    spec.instance_path = u"PCI\\VEN_115D&DEV_0104&SUBSYS_0450115D&REV_01\\3&61AAA01&0&4" +
                         std::u16string(1, static_cast<char16_t>(u'0' + options.number));
    spec.hardware_ids = {options.hardware_id, u"PCI\\VEN_115D&DEV_0104&SUBSYS_0450115D"};
    spec.legacy_bus_type = options.bus;
    spec.driver_key = u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\000" +
                      std::u16string(1, static_cast<char16_t>(u'0' + options.number));
    spec.capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
    spec.capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    spec.capabilities.DeviceWake = PowerDeviceD3;
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    // Supplies the IRQL and vector for the translated interrupt; the raw entry keeps the bus line.
    // The affinity returned here is not used, since the translated entry takes options.affinity.
    const ULONG vector = HalGetInterruptVector(PCIBus, 0, kLine, kLine, &irql, &affinity);
    std::vector<ntsim::PnpResource> raw = {
        {CmResourceTypePort, CM_RESOURCE_PORT_IO, kComBase, 8},
        {CmResourceTypeInterrupt, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE, 0, 0, kLine, kLine, 1}};
    std::vector<ntsim::PnpResource> translated = {
        {CmResourceTypePort, CM_RESOURCE_PORT_IO, kComBase, 8},
        {CmResourceTypeInterrupt, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE, 0, 0, irql, vector, options.affinity}};
    // Optional ranges go into both lists in the same order, so an entry's index means the same
    // resource in raw and translated form.
    if (options.dsp_range) {
        raw.push_back({CmResourceTypePort, CM_RESOURCE_PORT_IO, kDspBase, 256});
        translated.push_back({CmResourceTypePort, CM_RESOURCE_PORT_IO, kDspBase, 256});
    }
    if (options.status_port != 0) {
        raw.push_back({CmResourceTypePort, CM_RESOURCE_PORT_IO, options.status_port, 1});
        translated.push_back({CmResourceTypePort, CM_RESOURCE_PORT_IO, options.status_port, 1});
    }
    spec.raw_resources = ntsim::cm_resource_list(PCIBus, 0, raw);
    spec.translated_resources = ntsim::cm_resource_list(PCIBus, 0, translated);
    return spec;
}

void set_device_value(PDEVICE_OBJECT pdo, const char16_t* name, ULONG type, const void* data, ULONG length,
                      ULONG key_type) {
    HANDLE key = nullptr;
    // A failed ASSERT leaves only this helper, so the calling test carries on unless it checks for
    // fatal failures.
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, key_type, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(SerialPutRegistryKeyValue(key, name, name_bytes(name), type, const_cast<void*>(data), length),
              STATUS_SUCCESS);
    ZwClose(key);
}

void set_device_dword(PDEVICE_OBJECT pdo, const char16_t* name, ULONG value, ULONG key_type) {
    set_device_value(pdo, name, REG_DWORD, &value, sizeof value, key_type);
}

void set_device_string(PDEVICE_OBJECT pdo, const char16_t* name, const std::u16string& value) {
    // REG_SZ data includes the terminator, hence the extra character: u"AB" is stored as 6 bytes.
    set_device_value(pdo, name, REG_SZ, value.c_str(), static_cast<ULONG>((value.size() + 1) * sizeof(char16_t)));
}

// Looks only under the device key, so values written with another key_type are not found. An empty
// result can mean a missing key, a failed query or a value with no data.
std::vector<UCHAR> device_value(PDEVICE_OBJECT pdo, const char16_t* name) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return {};
    // The buffer holds the information header as well as the data; a value that does not fit fails
    // the query and comes back empty.
    std::vector<UCHAR> info(4096);
    UNICODE_STRING n{static_cast<USHORT>(name_bytes(name)), static_cast<USHORT>(name_bytes(name)),
                     const_cast<char16_t*>(name)};
    ULONG length = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &n, KeyValuePartialInformation, info.data(), static_cast<ULONG>(info.size()), &length);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return {};
    const auto* p = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(info.data());
    return std::vector<UCHAR>(p->Data, p->Data + p->DataLength);
}

}  // namespace wdm_test
