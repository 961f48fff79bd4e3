// Driver entry of the Windows 2000 driver: the service key's values and
// their defaults, the dispatch table, the diagnostics device and its deletion
// with a registered message event, the unload.
#include <gtest/gtest.h>

#include <string>

#include "platform/nt/ntkern.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/registry_store.h"
#include "port/serial/serial_private.h"
#include "port/w2k/tarnwdm.h"

namespace {

constexpr const WCHAR* kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm";

HANDLE open_key(const WCHAR* path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    return key;
}

ULONG read_dword(const WCHAR* name) {
    HANDLE key = open_key(kService);
    ULONG value = 0xFFFFFFFF;
    SerialGetRegistryKeyValue(key, name, static_cast<ULONG>(std::char_traits<char16_t>::length(name) * 2), &value,
                              sizeof value);
    ZwClose(key);
    return value;
}

class WdmDriverEntry : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        ntsim::registry().reset();
        wdm_pnp_reset();
        wdm_driver_entry_reset();
        QvMsgEvent = nullptr;
        QvMsgHandle = nullptr;
        driver_ = DRIVER_OBJECT{};
        ntsim::pnp_prepare_driver(&driver_);
        for (const WCHAR* k : {u"\\Registry\\Machine", u"\\Registry\\Machine\\System",
                               u"\\Registry\\Machine\\System\\CurrentControlSet",
                               u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"}) {
            ZwClose(open_key(k));
        }
        HANDLE key = open_key(kService);
        ULONG rx = 4;
        SerialPutRegistryKeyValue(key, u"RxFIFO", 12, REG_DWORD, &rx, sizeof rx);
        ZwClose(key);
        RtlInitUnicodeString(&path_, kService);
    }
    void TearDown() override {
        ntsim::io_reset();
        QvMsgEvent = nullptr;
        QvMsgHandle = nullptr;
    }
    DRIVER_OBJECT driver_;
    UNICODE_STRING path_;
};

TEST_F(WdmDriverEntry, AbsentValuesAreWrittenBackAndTheDispatchTableFilled) {
    ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
    EXPECT_EQ(DriverDefaults.RxFIFODefault, 4u);
    EXPECT_EQ(DriverDefaults.TxFIFODefault, 14u);
    EXPECT_EQ(DriverDefaults.ForceFifoEnableDefault, 1u);
    EXPECT_EQ(DriverDefaults.PermitShareDefault, 0u);
    EXPECT_EQ(DriverDefaults.LogFifoDefault, 1u);  // used as 1 ...
    EXPECT_EQ(read_dword(u"LogFifo"), 0u);         // ... written as 0
    EXPECT_EQ(read_dword(u"TxFIFO"), 14u);
    EXPECT_EQ(read_dword(u"RxFIFO"), 4u);
    EXPECT_EQ(read_dword(u"BreakOnEntry"), 0xFFFFFFFFu);  // not written back

    EXPECT_EQ(driver_.DriverExtension->AddDevice, SerialAddDevice);
    EXPECT_EQ(driver_.MajorFunction[IRP_MJ_PNP], SerialPnpDispatch);
    EXPECT_EQ(driver_.MajorFunction[IRP_MJ_SYSTEM_CONTROL], SerialSystemControlDispatch);
    EXPECT_EQ(driver_.MajorFunction[IRP_MJ_SHUTDOWN], nullptr);
    EXPECT_EQ(driver_.DriverUnload, SerialUnload);
    EXPECT_EQ(SerialJensen, 0);
    EXPECT_NE(ntsim::find_device(u"\\Device\\QvDebug0"), nullptr);
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\BvDosDebug"), u"\\Device\\QvDebug0");
    EXPECT_EQ(ntsim::pageable_locks(), 0);

    SerialUnload(&driver_);
    EXPECT_EQ(PAGESER_Handle, nullptr);
    EXPECT_EQ(ntsim::pageable_locks(), 0);
}

TEST_F(WdmDriverEntry, ServiceValuesOfAnotherTypeOrLengthCountAsAbsent) {
    // Each value is a REG_DWORD of four bytes; anything else in its place
    // is never copied over the driver's own variables.
    HANDLE key = open_key(kService);
    const UCHAR eight[8] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22};
    const USHORT two = 5;
    const ULONG ten = 10;
    SerialPutRegistryKeyValue(key, u"TxFIFO", 12, REG_BINARY, const_cast<UCHAR*>(eight), sizeof eight);
    SerialPutRegistryKeyValue(key, u"PermitShare", 22, REG_DWORD, const_cast<USHORT*>(&two), sizeof two);
    SerialPutRegistryKeyValue(key, u"DebugLevel", 20, REG_BINARY, const_cast<UCHAR*>(eight), sizeof eight);
    SerialPutRegistryKeyValue(key, u"LogFifo", 14, REG_NONE, const_cast<UCHAR*>(eight), sizeof eight);
    SerialPutRegistryKeyValue(key, u"ForceFifoEnable", 30, REG_BINARY, const_cast<ULONG*>(&ten), sizeof ten);
    ZwClose(key);
    SERIAL_DRIVER_DEFAULTS d{};
    SerialGetConfigDefaults(&d, &path_);
    EXPECT_EQ(d.ShouldBreakOnEntry, 0u);
    EXPECT_EQ(d.DebugLevel, 0u);
    EXPECT_EQ(d.ForceFifoEnableDefault, 1u);
    EXPECT_EQ(d.RxFIFODefault, 4u);
    EXPECT_EQ(d.TxFIFODefault, 14u);
    EXPECT_EQ(d.PermitShareDefault, 0u);
    EXPECT_EQ(d.LogFifoDefault, 1u);
}

TEST_F(WdmDriverEntry, DeletingTheDiagnosticsDeviceReleasesTheMessageEventButNotTheProgramsHandle) {
    ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
    // The message program's event, registered as the driver's private I/O
    // control does: referenced by its handle.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\ModemMessage");
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&name, &handle);
    ASSERT_NE(event, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
    QvMsgEvent = static_cast<PKEVENT>(object);
    QvMsgHandle = handle;

    DeleteDebugDevice();
    EXPECT_EQ(ntsim::find_device(u"\\Device\\QvDebug0"), nullptr);
    EXPECT_TRUE(ntsim::symbolic_link_target(u"\\DosDevices\\BvDosDebug").empty());
    EXPECT_EQ(QvMsgEvent, nullptr);
    EXPECT_EQ(QvMsgHandle, nullptr);
    // The program's handle still reaches its event.
    PVOID again = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &again, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(again, object);
    ObDereferenceObject(again);
    ZwClose(handle);
    DeleteDebugDevice();  // a second time: nothing left to do
}

}  // namespace
