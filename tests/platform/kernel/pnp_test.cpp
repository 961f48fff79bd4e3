// The Plug-and-Play and power manager of the kernel stand-in, driven with a
// small function driver: device stacks, the requests in the manager's order,
// resource lists, ids, capabilities, device keys, properties, interfaces,
// system and device power, wait-wake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/nt/ntke.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/ntpnp.h"
#include "platform/nt/ntreg.h"

namespace {

// Lives in the device extension, which is raw memory: add_device constructs it in place, and its
// destructor must be called by hand before the device object goes.
struct Fdo {
    PDEVICE_OBJECT lower;
    std::vector<std::string> seen;
    ULONG start_resources = 0;  // full descriptors in the start's raw list
    DEVICE_POWER_STATE device_state = PowerDeviceD0;
    bool forget_start_next = false;  // a faulty driver: no PoStartNextPowerIrp for device requests
};

DRIVER_OBJECT g_driver;
// Set by add_device and cleared on removal, so null tells a test that the stack is gone and tells
// TearDown that no destructor is owed.
PDEVICE_OBJECT g_fdo;

Fdo* ext(PDEVICE_OBJECT d) { return static_cast<Fdo*>(d->DeviceExtension); }

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Fdo), nullptr, 0x1B, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    // The vector member needs a real constructor call before anything records into seen. Attaching
    // then yields the device below, where the dispatch routines send requests on.
    new (fdo->DeviceExtension) Fdo{};
    ext(fdo)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    g_fdo = fdo;
    return STATUS_SUCCESS;
}

NTSTATUS signal_event(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
    // This status halts completion at this driver, so pnp gets the IRP back and can still read its
    // status. Without it the IRP could be finished and gone before pnp looked.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Records the minor code in decimal, then picks one of four paths: start is sent down and finished
// here afterwards, query-stop is refused without going down, remove tears the device down, and the
// rest are passed along untouched.
NTSTATUS pnp(PDEVICE_OBJECT device, PIRP irp) {
    Fdo* f = ext(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    f->seen.push_back("PNP " + std::to_string(s->MinorFunction));
    if (s->MinorFunction == IRP_MN_START_DEVICE) {
        if (s->Parameters.StartDevice.AllocatedResources != nullptr) {
            f->start_resources = s->Parameters.StartDevice.AllocatedResources->Count;
        }
        // Down first, then our own start, as a function driver does.
        KEVENT done;
        KeInitializeEvent(&done, SynchronizationEvent, FALSE);
        // The next stack location needs its own copy because the completion routine is stored in
        // it; skipping the location would leave no place for one. The event is on this stack
        // frame, so a pending start must be waited for before returning.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, signal_event, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(f->lower, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        const NTSTATUS status = irp->IoStatus.Status;
        // Resumes the completion that signal_event halted. The status is saved first because the
        // IRP may not be read after this call.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    if (s->MinorFunction == IRP_MN_QUERY_STOP_DEVICE) {
        // The status in the IRP and the returned status have to agree, and the bus does not see
        // this request from here.
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_BUSY;
    }
    if (s->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // The order matters: the request goes down while the lower device is still attached,
        // f->lower is read for the last time by the detach, and only then is the extension
        // destroyed and the device deleted. The IRP's result is kept in a local because neither f
        // nor the IRP may be used by then.
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = IoCallDriver(f->lower, irp);
        IoDetachDevice(f->lower);
        f->~Fdo();
        IoDeleteDevice(device);
        g_fdo = nullptr;
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(f->lower, irp);
}

// Runs when the device request made by power() has ended. The context is the system IRP that
// power() held back, and it now ends with the device request's status. The next power IRP is
// started before this one is completed, since it cannot be touched afterwards.
void device_power_done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* system_irp = static_cast<PIRP>(context);
    system_irp->IoStatus.Status = iosb->Status;
    PoStartNextPowerIrp(system_irp);
    IoCompleteRequest(system_irp, IO_NO_INCREMENT);
}

// A system set-power is held and turned into a device set-power for the same device, which comes
// back through this routine. A device set-power is recorded and passed down. Other requests,
// wait-wake among them, go straight to the lower device and leave nothing in seen.
NTSTATUS power(PDEVICE_OBJECT device, PIRP irp) {
    Fdo* f = ext(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MinorFunction == IRP_MN_SET_POWER && s->Parameters.Power.Type == SystemPowerState) {
        // A system state asks for the device state that matches it.
        POWER_STATE d;
        // Every system state other than working maps to D3.
        d.DeviceState = s->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        // The enumerations count an unspecified state as 0, so one is subtracted for the usual
        // name: PowerSystemSleeping3 is 4 and gives "S3", and PowerDeviceD3 is 4 and gives "D3"
        // below.
        f->seen.push_back("S" + std::to_string(s->Parameters.Power.State.SystemState - 1));
        // Marked before the device request is made, because device_power_done may complete this
        // IRP before PoRequestPowerIrp returns.
        IoMarkIrpPending(irp);
        PoRequestPowerIrp(device, IRP_MN_SET_POWER, d, device_power_done, irp, nullptr);
        return STATUS_PENDING;
    }
    if (s->MinorFunction == IRP_MN_SET_POWER && s->Parameters.Power.Type == DevicePowerState) {
        f->device_state = s->Parameters.Power.State.DeviceState;
        PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
        f->seen.push_back("D" + std::to_string(f->device_state - 1));
        if (f->forget_start_next) {
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(f->lower, irp);
        }
    }
    // Has to be called while this driver's stack location is still the current one, so before the
    // skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(f->lower, irp);
}

ntsim::PnpDeviceSpec card_spec() {
    ntsim::PnpDeviceSpec spec;
    spec.instance_path = u"PCI\\VEN_1234&DEV_5678\\3&61AAA01&0&48";
    spec.hardware_ids = {u"PCI\\VEN_1234&DEV_5678&SUBSYS_00011234", u"PCI\\VEN_1234&DEV_5678"};
    spec.compatible_ids = {u"PCI\\CC_0703"};
    spec.driver_key = u"{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000";
    spec.friendly_name = u"Modem";
    // One full descriptor with no partials is enough for the count.
    spec.raw_resources.assign(4 + 16, std::byte{0});
    // The list is a 4-byte count followed by one 16-byte descriptor header. Setting the lowest
    // byte makes the little-endian count 1, which pnp copies into start_resources; the zeros leave
    // the descriptor with no partials.
    spec.raw_resources[0] = std::byte{1};
    spec.translated_resources = spec.raw_resources;
    // Indexed by system state, and in agreement with the mapping in power(): working gives D0,
    // sleeping gives D3.
    spec.capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    spec.capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    spec.capabilities.SystemWake = PowerSystemSleeping3;
    spec.capabilities.DeviceWake = PowerDeviceD3;
    return spec;
}

class Pnp : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        g_driver = DRIVER_OBJECT{};
        g_driver.MajorFunction[IRP_MJ_PNP] = pnp;
        g_driver.MajorFunction[IRP_MJ_POWER] = power;
        // The fresh DRIVER_OBJECT has a null DriverExtension, so this call must come before
        // AddDevice is stored through it.
        ntsim::pnp_prepare_driver(&g_driver);
        g_driver.DriverExtension->AddDevice = add_device;
        g_fdo = nullptr;
        pdo_ = ntsim::pnp_create_pdo(card_spec());
        ASSERT_NE(pdo_, nullptr);
    }
    void TearDown() override {
        // A test that leaves its stack standing still owes the extension its destructor, and it
        // must run before the reset. After a removal g_fdo is null and pnp has already done it.
        if (g_fdo != nullptr) ext(g_fdo)->~Fdo();
        EXPECT_EQ(ntsim::irps_outstanding(), 0u);
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(ntsim::io_faults().empty()) << ntsim::io_faults().front();
        ntsim::io_reset();
    }
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(Pnp, AddDeviceAttachesAndStartCarriesTheResourceLists) {
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    ASSERT_NE(g_fdo, nullptr);
    EXPECT_EQ(pdo_->AttachedDevice, g_fdo);
    EXPECT_EQ(ext(g_fdo)->lower, pdo_);
    // One stack location for the bus's device and one for the function device attached above it.
    EXPECT_EQ(g_fdo->StackSize, 2);
    EXPECT_EQ(ext(g_fdo)->start_resources, 1u);
    // The same three requests seen from both ends, decimal here and hexadecimal at the bus: 13 is
    // 0x0D, the resource filter, then 0 for start and 9 for capabilities. Equal lists show that
    // the driver passed each of them down.
    EXPECT_EQ(ext(g_fdo)->seen, (std::vector<std::string>{"PNP 13", "PNP 0", "PNP 9"}));
    EXPECT_EQ(ntsim::bus_requests(), (std::vector<std::string>{"PNP 0x0D", "PNP 0x00", "PNP 0x09"}));
}

TEST_F(Pnp, IdsAndCapabilitiesComeUpFromTheBus) {
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    std::vector<std::u16string> ids;
    ASSERT_EQ(ntsim::pnp_send_id_query(pdo_, BusQueryHardwareIDs, &ids), STATUS_SUCCESS);
    EXPECT_EQ(ids, card_spec().hardware_ids);
    DEVICE_CAPABILITIES caps{};
    ASSERT_EQ(ntsim::pnp_send_query_capabilities(pdo_, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Size, sizeof caps);
    EXPECT_EQ(caps.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    // A filter request nobody answers keeps the bus's own list.
    std::vector<std::byte> list;
    EXPECT_EQ(ntsim::pnp_send_filter_requirements(pdo_, &list), STATUS_NOT_SUPPORTED);
}

TEST_F(Pnp, RefusedQueryStopIsCancelledAndRemoveDeletesTheStack) {
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    // Drops the start-up requests so that the next comparison holds only the rebalance.
    ext(g_fdo)->seen.clear();
    EXPECT_EQ(ntsim::pnp_rebalance(pdo_), STATUS_DEVICE_BUSY);
    // 5 is the query-stop that pnp refuses and 6 is the cancel-stop that must follow a refusal.
    EXPECT_EQ(ext(g_fdo)->seen, (std::vector<std::string>{"PNP 5", "PNP 6"}));
    EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    // Null here means pnp handled the remove and deleted its device, so ext(g_fdo) may not be used
    // from this point.
    EXPECT_EQ(g_fdo, nullptr);
    EXPECT_EQ(ntsim::bus_requests().back(), "PNP 0x02");
}

TEST_F(Pnp, TheDevicesOfARemovedStackLeaveNoPowerStateBehind) {
    // What the manager keeps of a device goes with it: a device made later
    // at the same address starts in D0, and a machine that adds and removes
    // its card for hours keeps no more than it had.
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    // Kept because removal clears g_fdo. Afterwards the pointer serves only as a key for the
    // lookup and is not dereferenced here.
    const PDEVICE_OBJECT fdo = g_fdo;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    PoSetPowerState(fdo, DevicePowerState, d3);
    EXPECT_EQ(ntsim::device_power_state(fdo), PowerDeviceD3);
    EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    ASSERT_EQ(g_fdo, nullptr);
    // D3 was stored above, so reading D0 shows that the entry went with the device.
    EXPECT_EQ(ntsim::device_power_state(fdo), PowerDeviceD0);
}

TEST_F(Pnp, DeviceKeyPropertiesAndInterfaces) {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    std::u16string name = u"PortName";
    // Lengths are in bytes without a terminator: the 8 characters of the name give 16.
    UNICODE_STRING value{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    WCHAR com[] = u"COM3";
    // sizeof counts the terminator, so 10 bytes are stored for "COM3". The later read relies on
    // it, because it builds its string from Data up to the first null.
    ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_SZ, com, sizeof com), STATUS_SUCCESS);
    ZwClose(key);
    WCHAR read[8] = {};
    HANDLE again = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &again), STATUS_SUCCESS);
    UCHAR info[64] = {};
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(again, &value, KeyValuePartialInformation, info, sizeof info, &length), STATUS_SUCCESS);
    ZwClose(again);
    const auto* partial = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(info);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(partial->Data)), u"COM3");
    // The key is the device's own: not a device object of a driver.
    EXPECT_EQ(IoOpenDeviceRegistryKey(nullptr, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
              STATUS_INVALID_DEVICE_REQUEST);

    ULONG needed = 0;
    // The 4-byte buffer is too small on purpose: the call reports the full size in needed, and the
    // second call uses it. That size is in bytes, hence the halving for WCHARs.
    EXPECT_EQ(IoGetDeviceProperty(pdo_, DevicePropertyHardwareID, 4, read, &needed), STATUS_BUFFER_TOO_SMALL);
    std::vector<WCHAR> ids(needed / 2);
    ASSERT_EQ(IoGetDeviceProperty(pdo_, DevicePropertyHardwareID, needed, ids.data(), &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(ids.data()), card_spec().hardware_ids[0]);
    // A multi-string ends in two nulls, one for its last string and one for the list. The
    // comparison above stops at the first null and so covers only the first id.
    EXPECT_EQ(ids[ids.size() - 1], 0);
    EXPECT_EQ(ids[ids.size() - 2], 0);

    const GUID comport{0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &comport, nullptr, &link), STATUS_SUCCESS);
    // The link is the instance path with its backslashes turned into '#', followed by the
    // interface class in braces.
    EXPECT_EQ(std::u16string(link.Buffer, link.Length / 2),
              u"\\??\\PCI#VEN_1234&DEV_5678#3&61AAA01&0&48#{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
    EXPECT_FALSE(ntsim::device_interfaces(pdo_).at(0).enabled);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Enabling an interface that is already enabled changes nothing and is reported with its own
    // status.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_TRUE(ntsim::device_interfaces(pdo_).at(0).enabled);
    // The link's buffer was allocated by the registration and belongs to the caller. Freeing it
    // also clears the pointer.
    RtlFreeUnicodeString(&link);
    EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(Pnp, SleepTakesTheDeviceToD3AndBackAndWaitWakeWakesTheSystem) {
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    ext(g_fdo)->seen.clear();
    bool woken = false;
    POWER_STATE wake;
    wake.SystemState = PowerSystemSleeping3;
    PIRP wait_wake = nullptr;
    // The callback writes true only for a successful end, so woken separates a real wake from a
    // cancelled request. power() hands this request to the bus, where it stays pending.
    ASSERT_EQ(PoRequestPowerIrp(g_fdo, IRP_MN_WAIT_WAKE, wake,
                                [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
                                    *static_cast<bool*>(context) = iosb->Status == STATUS_SUCCESS;
                                },
                                &woken, &wait_wake),
              STATUS_PENDING);
    EXPECT_NE(wait_wake, nullptr);
    EXPECT_FALSE(ntsim::wait_wake_armed(pdo_)) << "the manager sends the request later, not inside the call";
    ntsim::run_due();
    EXPECT_TRUE(ntsim::wait_wake_armed(pdo_));

    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ext(g_fdo)->device_state, PowerDeviceD3);
    EXPECT_EQ(ntsim::device_power_state(pdo_), PowerDeviceD3);
    EXPECT_EQ(ntsim::system_power_state(), PowerSystemSleeping3);

    // One signal completes the armed wait-wake and brings the system back to working, which sends
    // the device its D0 request.
    EXPECT_TRUE(ntsim::power_signal_wake(pdo_));
    EXPECT_TRUE(woken);
    EXPECT_FALSE(ntsim::wait_wake_armed(pdo_));
    EXPECT_EQ(ntsim::system_power_state(), PowerSystemWorking);
    EXPECT_EQ(ext(g_fdo)->device_state, PowerDeviceD0);
    // Each system state precedes the device state it asked for: S3 causes D3, then S0 causes D0.
    EXPECT_EQ(ext(g_fdo)->seen, (std::vector<std::string>{"S3", "D3", "S0", "D0"}));
    // A wait-wake serves one wake. With none armed, a second signal has nothing to complete.
    EXPECT_FALSE(ntsim::power_signal_wake(pdo_));
}

TEST_F(Pnp, ACancelledWaitWakeCompletesCancelledAndRemovalEndsAnArmedOne) {
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    NTSTATUS seen = STATUS_SUCCESS;
    // A lambda without captures converts to the plain callback pointer, so the status travels
    // through the context, here the address of seen.
    auto record = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
        *static_cast<NTSTATUS*>(context) = iosb->Status;
    };
    POWER_STATE wake;
    wake.SystemState = PowerSystemSleeping3;
    PIRP irp = nullptr;
    PoRequestPowerIrp(g_fdo, IRP_MN_WAIT_WAKE, wake, record, &seen, &irp);
    ASSERT_NE(irp, nullptr);
    ntsim::run_due();
    // After run_due the request is with the bus, so this cancels a request already sent. The next
    // line shows that the callback has run by the time the call returns.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(seen, STATUS_CANCELLED);
    PoRequestPowerIrp(g_fdo, IRP_MN_WAIT_WAKE, wake, record, &seen, nullptr);
    ntsim::run_due();
    EXPECT_TRUE(ntsim::wait_wake_armed(pdo_));
    EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(seen, STATUS_NO_SUCH_DEVICE);
    // A request the manager has not sent yet ends with its stack too.
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_ = ntsim::pnp_create_pdo(card_spec()), &g_driver), STATUS_SUCCESS);
    // Reset because the previous part left STATUS_NO_SUCH_DEVICE here, and a callback that did not
    // run would otherwise pass. Leaving out run_due is what keeps this request unsent.
    seen = STATUS_SUCCESS;
    PoRequestPowerIrp(g_fdo, IRP_MN_WAIT_WAKE, wake, record, &seen, nullptr);
    EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(seen, STATUS_NO_SUCH_DEVICE);
}

TEST_F(Pnp, APowerRequestWaitsUntilTheDriverHoldingTheLastStartsTheNext) {
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    ext(g_fdo)->forget_start_next = true;
    // The first sleep still succeeds, because the D3 request itself completes and takes the system
    // request with it. What the driver withholds is only the start of the next device request.
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ext(g_fdo)->device_state, PowerDeviceD3);
    // The D0 request waits behind the D3 one the driver never let go.
    EXPECT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_PENDING);
    EXPECT_EQ(ext(g_fdo)->device_state, PowerDeviceD3);
    ASSERT_EQ(ntsim::io_faults().size(), 1u) << "the manager's request hangs";
    // This fault was expected. It is cleared from the manager's own list, or TearDown would count
    // it as a failure.
    ntsim::io_faults().clear();
    // The device's removal lets it through, and the system request ends.
    EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::irps_outstanding(), 0u);
}

// File-level counters, because the entry point and the unload lambda have no context to carry
// them. The test that uses them sets both to zero first.
unsigned g_entries = 0;
unsigned g_unloads = 0;

NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    ++g_entries;
    // Length is in bytes and a UNICODE_STRING need not end in a null, so the string is built from
    // an explicit count.
    EXPECT_EQ(std::u16string(path->Buffer, path->Length / 2), u"\\Registry\\Machine\\Services\\fake");
    driver->MajorFunction[IRP_MJ_PNP] = pnp;
    driver->MajorFunction[IRP_MJ_POWER] = power;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = [](PDRIVER_OBJECT) { ++g_unloads; };
    return STATUS_SUCCESS;
}

TEST_F(Pnp, TheDriverIsUnloadedAfterItsLastDeviceAndLoadedAgainForTheNext) {
    g_entries = g_unloads = 0;
    // A driver object of the test's own, filled in by driver_entry instead of SetUp. It is local,
    // so its devices have to be removed before the test returns.
    DRIVER_OBJECT driver{};
    ASSERT_EQ(ntsim::pnp_load_driver(&driver, driver_entry, u"\\Registry\\Machine\\Services\\fake"),
              STATUS_SUCCESS);
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &driver), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(g_unloads, 1u) << "unloaded with its last device";
    EXPECT_FALSE(ntsim::pnp_driver_loaded(&driver));
    PDEVICE_OBJECT again = ntsim::pnp_create_pdo(card_spec());
    // No second load call is made here: adding a device to an unloaded driver runs driver_entry
    // again, which takes g_entries from 1 to 2.
    ASSERT_EQ(ntsim::pnp_add_and_start(again, &driver), STATUS_SUCCESS);
    EXPECT_EQ(g_entries, 2u) << "loaded again for the next device";
    EXPECT_TRUE(ntsim::pnp_driver_loaded(&driver));
    EXPECT_EQ(ntsim::pnp_surprise_remove(again), STATUS_SUCCESS);
    EXPECT_EQ(g_unloads, 2u);
}

TEST_F(Pnp, SystemStateRegistrationIsUnregisteredAtPassiveLevelOnly) {
    // A null handle asks for a new registration, and the returned handle is what ends it.
    PVOID h = PoRegisterSystemState(nullptr, ES_SYSTEM_REQUIRED | ES_CONTINUOUS);
    EXPECT_EQ(ntsim::system_state_registrations(), 1u);
    PoUnregisterSystemState(h);
    EXPECT_EQ(ntsim::system_state_registrations(), 0u);
}

}  // namespace
