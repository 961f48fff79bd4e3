// Driver entry of the Windows 2000 driver: the service key's values and
// their defaults, the dispatch table, the diagnostics device and its deletion
// with a registered message event, the unload.
#include <gtest/gtest.h>

#include <string>

#include "platform/nt/ke_internal.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/registry_store.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_private.h"
#include "port/serial/serial_trace.h"
#include "port/w2k/tarnwdm.h"

namespace {

// The path serves twice: DriverEntry gets it as its registry path, and open_key uses it to seed
// values before the entry and to read them back afterwards.
constexpr const WCHAR* kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm";

// ZwCreateKey opens the key when it exists and creates it when it does not, so one helper serves
// both seeding and reading. The caller owns the handle and must close it. A failure is recorded
// without ending the test.
HANDLE open_key(const WCHAR* path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    return key;
}

// Returns 0xFFFFFFFF when the value is absent, because the failed read leaves the preset alone and
// its status is not looked at. A stored 0xFFFFFFFF would look the same, so the tests do not store
// one.
ULONG read_dword(const WCHAR* name) {
    HANDLE key = open_key(kService);
    ULONG value = 0xFFFFFFFF;
    // The length is in bytes without the terminator: LogFifo has 7 characters, so 14 is passed.
    SerialGetRegistryKeyValue(key, name, static_cast<ULONG>(std::char_traits<char16_t>::length(name) * 2), &value,
                              sizeof value);
    ZwClose(key);
    return value;
}

// Gives each test an empty registry holding just the service key, with driver_ and path_ ready to
// hand to DriverEntry. DriverEntry itself is left to the tests, so that they can add service
// values first.
class WdmDriverEntry : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        ntsim::registry().reset();
        wdm_pnp_reset();
        wdm_driver_entry_reset();
        SerialTraceReset();
        // These are globals of the driver and outlive a test, so a registered event from an
        // earlier test must not be found here.
        QvMsgEvent = nullptr;
        QvMsgHandle = nullptr;
        driver_ = DRIVER_OBJECT{};
        ntsim::pnp_prepare_driver(&driver_);
        // ZwCreateKey creates the last part of a path and needs the parents to exist, so the keys
        // are made from the outermost inwards.
        for (const WCHAR* k : {u"\\Registry\\Machine", u"\\Registry\\Machine\\System",
                               u"\\Registry\\Machine\\System\\CurrentControlSet",
                               u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"}) {
            ZwClose(open_key(k));
        }
        HANDLE key = open_key(kService);
        // RxFIFO is the one value present from the start. The tests expect 4 for it beside the
        // defaults of its neighbours, such as 14 for TxFIFO, which shows that a stored value is
        // really read.
        ULONG rx = 4;
        SerialPutRegistryKeyValue(key, u"RxFIFO", 12, REG_DWORD, &rx, sizeof rx);
        ZwClose(key);
        // RtlInitUnicodeString stores a pointer and copies no characters; kService is static, so
        // path_ stays valid as long as the fixture.
        RtlInitUnicodeString(&path_, kService);
    }
    // ValuesTheUserSetAreUsedAsSet also calls this between its rows, so it has to bear being run
    // several times in one test.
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
    // No pageable section is left locked when the entry returns, and the same count is checked
    // again after the unload.
    EXPECT_EQ(ntsim::pageable_locks(), 0);

    SerialUnload(&driver_);
    EXPECT_EQ(PAGESER_Handle, nullptr);
    EXPECT_EQ(ntsim::pageable_locks(), 0);
}

// Values the user set in the service key: BreakOnEntry breaks into the
// debugger at entry, a LogFifo of 0 is used as 0 (only an absent one is
// used as 1), and DebugLevel gives the driver's trace flags.
TEST_F(WdmDriverEntry, ValuesTheUserSetAreUsedAsSet) {
    // In log_fifo and debug_level, too, 0xFFFFFFFF means not set. With nothing set, the row
    // expects no break and a LogFifo used as 1; with BreakOnEntry 1 and LogFifo 0, it expects one
    // break and a LogFifo used as 0.
    struct Case {
        const char* name;
        ULONG break_on_entry;  // 0xFFFFFFFF: not set
        ULONG log_fifo;
        ULONG debug_level;
        unsigned breaks;
        ULONG log_fifo_used;
    } cases[] = {
        {"nothing set", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1},
        {"BreakOnEntry 1, LogFifo 0", 1, 0, 0xFFFFFFFF, 1, 0},
        {"BreakOnEntry 0, LogFifo 1, DebugLevel PnP and power", 0, 1, SERIAL_TRACE_PNP | SERIAL_TRACE_POWER, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry for each row: otherwise the LogFifo of 0 that the first row's entry
        // writes back would look like a user's setting to later rows.
        TearDown();
        SetUp();
        HANDLE key = open_key(kService);
        for (auto [name, value] : {std::pair{u"BreakOnEntry", c.break_on_entry}, std::pair{u"LogFifo", c.log_fifo},
                                   std::pair{u"DebugLevel", c.debug_level}}) {
            // Skipping the marker leaves the value out of the key, which is the case under test;
            // storing it would make it a set value.
            if (value == 0xFFFFFFFF) continue;
            SerialPutRegistryKeyValue(key, name, static_cast<ULONG>(std::char_traits<char16_t>::length(name) * 2),
                                      REG_DWORD, &value, sizeof value);
        }
        ZwClose(key);
        // The break counter is compared as a difference, so breaks counted earlier do not matter.
        const unsigned breaks = ntsim::debug_breaks();
        ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::debug_breaks() - breaks, c.breaks);
        EXPECT_EQ(DriverDefaults.LogFifoDefault, c.log_fifo_used);
        // An absent LogFifo is written back as 0 even though the driver uses 1; one the user set
        // must read back unchanged.
        EXPECT_EQ(read_dword(u"LogFifo"), c.log_fifo == 0xFFFFFFFF ? 0u : c.log_fifo);
        EXPECT_EQ(SerialDebugLevel, c.debug_level == 0xFFFFFFFF ? 0u : c.debug_level);
        // One comparison covers both cases: a level that was not set reads as 0xFFFFFFFF, the same
        // marker the row holds.
        EXPECT_EQ(read_dword(u"DebugLevel"), c.debug_level) << "not written back";
        SerialUnload(&driver_);
    }
}

// Calls SerialGetConfigDefaults directly with a zeroed structure, so the defaults seen below were
// put there by this call and not left by an earlier entry.
TEST_F(WdmDriverEntry, ServiceValuesOfAnotherTypeOrLengthCountAsAbsent) {
    // Each value is a REG_DWORD of four bytes; anything else in its place
    // is never copied over the driver's own variables.
    HANDLE key = open_key(kService);
    // The two halves differ so that a wrong copy can be recognised: the first four bytes would
    // read as 0x11111111, and an overrun would put 0x22222222 into what follows.
    const UCHAR eight[8] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22};
    const USHORT two = 5;
    const ULONG ten = 10;
    SerialPutRegistryKeyValue(key, u"TxFIFO", 12, REG_BINARY, const_cast<UCHAR*>(eight), sizeof eight);
    SerialPutRegistryKeyValue(key, u"PermitShare", 22, REG_DWORD, const_cast<USHORT*>(&two), sizeof two);
    SerialPutRegistryKeyValue(key, u"DebugLevel", 20, REG_BINARY, const_cast<UCHAR*>(eight), sizeof eight);
    SerialPutRegistryKeyValue(key, u"LogFifo", 14, REG_NONE, const_cast<UCHAR*>(eight), sizeof eight);
    // Here the length of four bytes is right and just the type is wrong, while PermitShare above
    // has the right type and a length of two.
    SerialPutRegistryKeyValue(key, u"ForceFifoEnable", 30, REG_BINARY, const_cast<ULONG*>(&ten), sizeof ten);
    ZwClose(key);
    SERIAL_DRIVER_DEFAULTS d{};
    SerialGetConfigDefaults(&d, &path_);
    EXPECT_EQ(d.ShouldBreakOnEntry, 0u);
    EXPECT_EQ(d.DebugLevel, 0u);
    EXPECT_EQ(d.ForceFifoEnableDefault, 1u);
    // The well-formed RxFIFO from SetUp is still honoured beside the malformed values.
    EXPECT_EQ(d.RxFIFODefault, 4u);
    EXPECT_EQ(d.TxFIFODefault, 14u);
    EXPECT_EQ(d.PermitShareDefault, 0u);
    EXPECT_EQ(d.LogFifoDefault, 1u);
}

TEST_F(WdmDriverEntry, DeletingTheDiagnosticsDeviceReleasesTheMessageEventButNotTheProgramsHandle) {
    ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
    // The message program's event, registered through the driver's private
    // I/O control: the driver references it by the program's handle.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\ModemMessage");
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&name, &handle);
    ASSERT_NE(event, nullptr);
    IRP irp{};
    IO_STACK_LOCATION stack{};
    irp.RequestorMode = UserMode;
    stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack.Parameters.DeviceIoControl.IoControlCode = IOCTL_SOFTMODEM_SET_MESSAGE_EVENT;
    stack.Parameters.DeviceIoControl.InputBufferLength = sizeof(ULONG);
    // The handle travels in the pointer field itself; the field does not point to a buffer that
    // holds it.
    stack.Parameters.DeviceIoControl.Type3InputBuffer = handle;
    NTSTATUS registered = STATUS_UNSUCCESSFUL;
    ASSERT_TRUE(SerialDriverPrivateControl(&irp, &stack, &registered));
    ASSERT_EQ(registered, STATUS_SUCCESS);
    // Kept in a local because DeleteDebugDevice clears the global, and the object is compared
    // again at the end.
    const PVOID object = QvMsgEvent;
    ASSERT_EQ(object, event);
    EXPECT_EQ(ntsim::detail::object_references(event), 2) << "the program's handle and the driver's reference";
    // And the diagnostics program's event, which the program has not
    // cleared when the device goes.
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\ModemDiagnostics");
    HANDLE diag_handle = nullptr;
    PKEVENT diag = IoCreateNotificationEvent(&name, &diag_handle);
    ASSERT_EQ(SerialRegisterDiagEvent(diag_handle, UserMode), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::detail::object_references(diag), 2);

    // Must drop the driver's references and clear its pointers, yet leave the programs' handles
    // open: both counts go from 2 to 1, not to 0.
    DeleteDebugDevice();
    EXPECT_EQ(ntsim::find_device(u"\\Device\\QvDebug0"), nullptr);
    EXPECT_TRUE(ntsim::symbolic_link_target(u"\\DosDevices\\BvDosDebug").empty());
    EXPECT_EQ(QvMsgEvent, nullptr);
    EXPECT_EQ(QvMsgHandle, nullptr);
    EXPECT_EQ(ntsim::detail::object_references(event), 1) << "the driver's reference went";
    EXPECT_EQ(ntsim::detail::object_references(diag), 1) << "the driver's reference on the diagnostics event went";
    EXPECT_EQ(pDiagEvent, nullptr);
    // This handle is the event's last reference by now, so the count above had to be read before
    // the close.
    ZwClose(diag_handle);
    // The program's handle still reaches its event.
    PVOID again = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &again, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(again, object);
    // The lookup by handle took a reference of its own, which is given back before the handle is
    // closed.
    ObDereferenceObject(again);
    ZwClose(handle);
    DeleteDebugDevice();  // a second time: nothing left to do
}

}  // namespace
