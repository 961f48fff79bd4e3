// The Windows 2000 driver's Plug-and-Play device through the kernel
// stand-in's Plug-and-Play manager: the request gating (pending count, held
// list, accept flags) over sequences of Plug-and-Play requests, and the
// requests the driver changes on their way (ids, requirements,
// capabilities), over the modem card's real start and release.
#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <deque>
#include <memory>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "platform/nt/ntkern.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/registry_store.h"
#include "platform/nt/trace.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "port/serial/serial_trace.h"
#include "port/w2k/tarnwdm.h"
#include "sim/dsp_card.h"
#include "tests/w2k/wdm_card.h"


namespace {

// Shared by the devices a test creates and filled in anew by each SetUp.
DRIVER_OBJECT g_driver;

// Valid for the driver's own device, such as fdo_, but not for pdo_, whose extension belongs to
// the bus.
SerialPortExtension* ext(PDEVICE_OBJECT d) { return static_cast<SerialPortExtension*>(d->DeviceExtension); }

// Reads as the serial layer keeps them: counted from the gate until they
// complete, queued until then, cancellable.
void cancel_read(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held. The read is unlinked
    // under that lock, which is then released at the level saved in the request, before the
    // completion. The epilogue comes last and gives back the count taken in read_dispatch, so the
    // pending count falls from 2 to 1.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    SerialIrpEpilogue(ext(device));
}

// Passes the read through the driver's gate, which has three answers. Success means the read is
// counted and goes into the read queue; STATUS_PENDING means the gate holds it for a later replay;
// another status is a refusal, and the read is completed here with it.
NTSTATUS read_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = ext(device);
    const NTSTATUS status = SerialIrpPrologue(irp, x);
    if (status != STATUS_SUCCESS) {
        // A held read belongs to the gate, which may replay or cancel it, so the request must not
        // be touched here after STATUS_PENDING.
        if (status != STATUS_PENDING) {
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // Held and refused reads give their count back at once, which is why expect_gate sees a
        // count of 1 with a read in the held list. A replayed read comes through this routine
        // again and is counted then.
        SerialIrpEpilogue(x);
        return status;
    }
    KIRQL irql;
    // The lock covers the insertion and the setting of the cancel routine together. A cancel can
    // therefore not run cancel_read on a request that is not yet in the list, where unlinking it
    // would corrupt memory.
    IoAcquireCancelSpinLock(&irql);
    IoMarkIrpPending(irp);
    InsertTailList(&x->ReadQueue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, cancel_read);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// A program's read: a request of its own, watched until it completes.
struct Read {
    PIRP irp = nullptr;
    // Counted rather than flagged, so that a request completed twice shows up in TearDown.
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
};

// Records the outcome and returns STATUS_MORE_PROCESSING_REQUIRED, which stops the completion
// there. The request stays the test's property, and TearDown frees it.
NTSTATUS read_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Read*>(context);
    ++r->completions;
    r->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The fixture's device has number 0; tests that create a further device pass 1 or 2, so that it is
// distinct from the first.
ntsim::PnpDeviceSpec card(int number) {
    wdm_test::CardOptions options;
    options.number = number;
    return wdm_test::card_spec(options);
}

// Runs the driver's real add, start, power and removal code against a simulated card, with
// read_dispatch standing in for the serial layer's read. Tests send single requests or whole
// sequences to pdo_ and check the gate through fdo_. A test that replaces the device must update
// pdo_, fdo_ and removed_ together, because TearDown relies on them.
class WdmPnp : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        ntsim::registry().reset();
        // The simulated card has to exist before the device is started, because the start works on
        // the hardware.
        dsp_ = std::make_unique<sim::DspCard>(wdm_test::kDspBase, wdm_test::kLine);
        g_driver = DRIVER_OBJECT{};
        g_driver.MajorFunction[IRP_MJ_PNP] = SerialPnpDispatch;
        g_driver.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = SerialSystemControlDispatch;
        g_driver.MajorFunction[IRP_MJ_POWER] = SerialPowerDispatch;
        g_driver.MajorFunction[IRP_MJ_READ] = read_dispatch;
        ntsim::pnp_prepare_driver(&g_driver);
        g_driver.DriverExtension->AddDevice = SerialAddDevice;
        pdo_ = ntsim::pnp_create_pdo(card(0));
        // The port name must be in the device's key before the driver is added, as the port's COM3
        // link is made from it.
        wdm_test::set_device_string(pdo_, u"PortName", u"COM3");
        ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
        // The driver's device is the one attached on top of the bus's device. It has to be fetched
        // again after a new device is added.
        fdo_ = pdo_->AttachedDevice;
        ASSERT_NE(fdo_, nullptr);
    }
    void TearDown() override {
        // The card leaves: the driver's timer, threads and interrupt go.
        if (!removed_) surprise_remove();
        // Checked after the removal, which completes the reads still waiting. A read that did not
        // complete exactly once is not freed, since something may still hold it.
        for (Read& r : reads_) {
            EXPECT_EQ(r.completions, 1) << "a read completed " << r.completions << " times";
            if (r.completions == 1) IoFreeIrp(r.irp);
        }
        // Counted after the frees above, so a request left over here is a leak. The recorded
        // faults are reported before io_reset starts afresh.
        EXPECT_EQ(ntsim::irps_outstanding(), 0u);
        for (const std::string& f : ntsim::io_faults()) ADD_FAILURE() << f;
        ntsim::io_reset();
    }

    // Sends one read and returns its record; the dispatch status is dropped, since the outcome is
    // seen in the record. The record's address is the completion context, so it must not move
    // while the read is out.
    Read& read() {
        reads_.emplace_back();
        Read& r = reads_.back();
        // One stack location more than the driver's stack needs: the test steps into it as the
        // sender, and the next location is the one the driver's device gets.
        r.irp = IoAllocateIrp(static_cast<CCHAR>(fdo_->StackSize + 1), FALSE);
        IoSetNextIrpStackLocation(r.irp);
        // The three TRUE values ask for the call on success, on error and on cancel, so no outcome
        // goes unrecorded.
        IoSetCompletionRoutine(r.irp, read_done, &r, TRUE, TRUE, TRUE);
        IoGetNextIrpStackLocation(r.irp)->MajorFunction = IRP_MJ_READ;
        IoCallDriver(fdo_, r.irp);
        return r;
    }

    // The gate's state after a step: pending count, held requests, accept
    // flags, Plug-and-Play state.
    void expect_gate(LONG count, std::size_t held, ULONG accept, ULONG state, const char* step) {
        // A started device at rest has a count of 1, so 2 means one request inside. Held requests
        // are not in the count and are found by walking the list, which is circular and ends when
        // the walk is back at its head.
        SerialPortExtension* x = ext(fdo_);
        std::size_t n = 0;
        for (PLIST_ENTRY e = x->StalledIrpQueue.Flink; e != &x->StalledIrpQueue; e = e->Flink) ++n;
        EXPECT_EQ(x->PendingIRPCnt, count) << step;
        EXPECT_EQ(n, held) << step;
        EXPECT_EQ(x->DevicePNPAccept, accept) << step;
        EXPECT_EQ(x->PNPState, state) << step;
    }

    // Sets the flag so that TearDown does not remove the device again. A test that goes on with a
    // new device must set removed_ back to false.
    NTSTATUS surprise_remove() {
        removed_ = true;
        return ntsim::pnp_surprise_remove(pdo_);
    }

    std::unique_ptr<sim::DspCard> dsp_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    bool removed_ = false;
    // A deque keeps its elements in place when it grows at the end, so the references from read()
    // and the completion contexts stay valid. A vector could move them while reads are pending.
    std::deque<Read> reads_;
};

// Follows one read through a full rebalance: held after the query, still held through the stop,
// replayed by the start, and finally cancelled from the read queue.
TEST_F(WdmPnp, StartThenRebalanceReplaysTheReadHeldBetweenQueryStopAndStop) {
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "start");
    EXPECT_EQ(ModemPortStarted, 1);
    EXPECT_EQ(fdo_->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE), DO_BUFFERED_IO | DO_POWER_PAGABLE);

    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    // From here new requests are held instead of run; the accept flags say why, and the count
    // stays at its resting value.
    expect_gate(1, 0, SERIAL_PNPACCEPT_STOPPING, SERIAL_PNP_QSTOP, "query stop");
    Read& r = read();
    EXPECT_EQ(r.completions, 0);
    expect_gate(1, 1, SERIAL_PNPACCEPT_STOPPING, SERIAL_PNP_QSTOP, "read held");

    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    // The stop replaces the stopping flag with the stopped one and leaves the held read where it
    // is.
    expect_gate(1, 1, SERIAL_PNPACCEPT_STOPPED, SERIAL_PNP_STOPPING, "stop");
    EXPECT_EQ(ModemPortStarted, 0);
    // The resources went: interrupt, modem timer and threads.
    SerialPortExtension* x = ext(fdo_);
    EXPECT_EQ(x->Flags & SERIAL_FLAGS_STARTED, 0u);
    EXPECT_EQ(x->Interrupt, nullptr);
    EXPECT_EQ(x->Dudad.WriterThread, nullptr);
    EXPECT_EQ(x->Dudad.WakeupThread, nullptr);

    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // The read ran again through the gate and waits in the read queue.
    expect_gate(2, 0, 0, SERIAL_PNP_STARTED, "restart");
    EXPECT_EQ(r.completions, 0);
    EXPECT_EQ(ModemPortStarted, 1);

    // The replayed read is in the read queue, so this runs cancel_read and the count goes from 2
    // back to 1.
    IoCancelIrp(r.irp);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "read cancelled");
}

// Two reads are held and one of them is cancelled while it waits. The other must survive that and
// run once the stop is called off.
TEST_F(WdmPnp, CancelStopRunsTheHeldReadAndAHeldReadCancelledEndsCancelled) {
    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Read& cancelled = read();
    Read& kept = read();
    expect_gate(1, 2, SERIAL_PNPACCEPT_STOPPING, SERIAL_PNP_QSTOP, "two reads held");
    // This read has not reached the read queue, so cancel_read plays no part. The gate takes it
    // out of its own list: held goes from 2 to 1 and the count stays at 1.
    IoCancelIrp(cancelled.irp);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    expect_gate(1, 1, SERIAL_PNPACCEPT_STOPPING, SERIAL_PNP_QSTOP, "one cancelled");

    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    // The kept read was replayed into the read queue, so it moves from the held list to the count.
    expect_gate(2, 0, 0, SERIAL_PNP_STARTED, "cancel stop");
    EXPECT_EQ(kept.completions, 0);
    IoCancelIrp(kept.irp);
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "kept read cancelled");
}

TEST_F(WdmPnp, QueryRemoveOnAnOpenPortIsRefusedAndCancelRemoveReopensTheGate) {
    // The open count is set by hand, without a create request, because it is what makes the driver
    // answer that the port is busy.
    ext(fdo_)->OpenCount = 1;
    EXPECT_EQ(ntsim::pnp_query_and_remove(pdo_), STATUS_DEVICE_BUSY);
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "refused");
    EXPECT_EQ(ntsim::pnp_rebalance(pdo_), STATUS_DEVICE_BUSY);
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "query stop refused");
    // The port counts as closed again; otherwise the query below would be refused as well.
    ext(fdo_)->OpenCount = 0;

    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    expect_gate(1, 0, SERIAL_PNPACCEPT_REMOVING, SERIAL_PNP_QREMOVE, "query remove");
    Read& refused = read();
    // After a query-remove a new read fails at once, unlike after a query-stop, where it is held.
    // It takes the refusal branch of read_dispatch and completes before read() returns.
    EXPECT_EQ(refused.status, STATUS_DELETE_PENDING);
    expect_gate(1, 0, SERIAL_PNPACCEPT_REMOVING, SERIAL_PNP_QREMOVE, "read refused");

    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "cancel remove");
}

// Checks what an orderly removal has to undo: the device and its name, the COM3 link, the entry in
// the serial port map and the device interface.
TEST_F(WdmPnp, QueryRemoveAndRemoveDeleteTheDeviceAndItsNames) {
    ASSERT_EQ(ntsim::device_interfaces(pdo_).size(), 1u);
    EXPECT_TRUE(ntsim::device_interfaces(pdo_)[0].enabled);
    ASSERT_EQ(ntsim::pnp_query_and_remove(pdo_), STATUS_SUCCESS);
    // The manager has already removed the device, so TearDown must not do it again, and fdo_ must
    // not be used from here on.
    removed_ = true;
    EXPECT_EQ(pdo_->AttachedDevice, nullptr);
    EXPECT_EQ(ModemPortStarted, 0);
    EXPECT_EQ(ntsim::find_device(u"\\Device\\zolk44080"), nullptr);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\COM3");
    // Deleting the link is the probe: it can report a missing name only if the driver has already
    // removed it.
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND) << "the link is gone";
    ntsim::RegKey* map = ntsim::registry().find(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM");
    // Either outcome will do: the whole map key is gone, or it is there without this device's
    // value.
    EXPECT_TRUE(map == nullptr || map->find_value(u"\\Device\\zolk44080") == nullptr);
    // The interface is still listed for the bus's device, but it is no longer enabled.
    EXPECT_FALSE(ntsim::device_interfaces(pdo_)[0].enabled);
}

TEST_F(WdmPnp, SurpriseRemovalDuringAPendingReadCompletesItOnce) {
    Read& r = read();
    expect_gate(2, 0, 0, SERIAL_PNP_STARTED, "read pending");
    ASSERT_EQ(surprise_remove(), STATUS_SUCCESS);
    // The count matters as much as the status, because a second completion would act on a request
    // already handed back.
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(ModemPortStarted, 0);
}

// The read is in the held list here, not in the read queue. Removal must empty that list too, or
// the read would wait for a start that does not come.
TEST_F(WdmPnp, RemoveBetweenQueryStopAndStopCompletesTheHeldRead) {
    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Read& r = read();
    ASSERT_EQ(surprise_remove(), STATUS_SUCCESS);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
}

TEST_F(WdmPnp, ASecondModemIsRefusedWhileTheFirstIsStarted) {
    PDEVICE_OBJECT second = ntsim::pnp_create_pdo(card(1));
    // Clears what the first device's start left in the log, so the list compared below holds the
    // second device's requests.
    ntsim::bus_requests().clear();
    EXPECT_EQ(ntsim::pnp_add_and_start(second, &g_driver), STATUS_UNSUCCESSFUL);
    // The manager removes a device whose start failed; the bus keeps its own.
    EXPECT_EQ(ntsim::find_device(u"\\Device\\zolk44081"), nullptr);
    EXPECT_EQ(second->AttachedDevice, nullptr);
    // These are the requirements filter (0x0D) and the remove (0x02). No start (0x00) is among
    // them, so the driver refused the second modem before passing the start down.
    EXPECT_EQ(ntsim::bus_requests(), (std::vector<std::string>{"PNP 0x0D", "PNP 0x02"}));
    EXPECT_EQ(ModemPortStarted, 1) << "the first still runs";
    // Once the first is removed, the second one is added and starts.
    ASSERT_EQ(surprise_remove(), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::pnp_add_and_start(second, &g_driver), STATUS_SUCCESS);
    EXPECT_EQ(ModemPortStarted, 1);
    // TearDown looks after pdo_ alone, so the second device has to be removed here.
    ntsim::pnp_surprise_remove(second);
}

TEST_F(WdmPnp, AFailedRestartFailsTheHeldRequestsWithOrWithoutAHardwareIdValue) {
    // The first pass uses the device from SetUp; the second creates its own, with a HardwareID
    // value in its key.
    for (bool hardware_id : {false, true}) {
        if (hardware_id) {
            removed_ = false;
            pdo_ = ntsim::pnp_create_pdo(card(1));
            wdm_test::set_device_string(pdo_, u"HardwareID", u"PCI\\VEN_115D&DEV_0104");
            ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
            fdo_ = pdo_->AttachedDevice;
            EXPECT_EQ(DeviceKeyHasHardwareId, 1);
        }
        ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        Read& r = read();
        ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        // Set between the stop and the start, so that the first start succeeds and just the
        // restart fails.
        wdm_test::set_device_dword(pdo_, u"DisablePort", 1);
        EXPECT_EQ(ntsim::pnp_send(pdo_, IRP_MN_START_DEVICE), STATUS_NO_SUCH_DEVICE) << hardware_id;
        // The held read cannot be replayed on a device that did not restart, so it must be
        // completed, once, instead of staying in the list.
        EXPECT_EQ(r.completions, 1) << hardware_id;
        EXPECT_EQ(r.status, STATUS_CANCELLED) << hardware_id;
        // The gate now turns requests away as it does for a device being removed, so new ones are
        // not held with nothing to release them.
        EXPECT_EQ(ext(fdo_)->DevicePNPAccept & SERIAL_PNPACCEPT_REMOVING, SERIAL_PNPACCEPT_REMOVING);
        EXPECT_EQ(ModemPortStarted, 0);
        // Ends this pass's device before the next pass adds another, and sets removed_ for
        // TearDown after the last one.
        ASSERT_EQ(surprise_remove(), STATUS_SUCCESS);
    }
}

TEST_F(WdmPnp, ARestartWithAHardwareIdValueReplaysTheHeldRead) {
    // The fixture's device has to leave first, since a second modem is refused while one is
    // started.
    ASSERT_EQ(surprise_remove(), STATUS_SUCCESS);
    removed_ = false;
    pdo_ = ntsim::pnp_create_pdo(card(1));
    // Written before the device is added, so that the driver finds it during its start.
    wdm_test::set_device_string(pdo_, u"HardwareID", u"PCI\\VEN_115D&DEV_0104");
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    fdo_ = pdo_->AttachedDevice;
    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Read& r = read();
    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // The same gate state as in the restart without a HardwareID value: the count of 2 is the
    // resting 1 plus the replayed read.
    expect_gate(2, 0, 0, SERIAL_PNP_STARTED, "restart with HardwareID");
    IoCancelIrp(r.irp);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
}

// Each pass changes MultiportDevice on the running device, and the next id query must follow it
// without a restart: 0 gives *PNP0501 and 1 gives *PNP0502.
TEST_F(WdmPnp, HardwareIdsGetTheSerialPortIdAppendedByTheDeviceKey) {
    struct Case {
        ULONG multiport;
        const char16_t* id;
    };
    for (const Case& c : {Case{0, u"*PNP0501"}, Case{1, u"*PNP0502"}}) {
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        ULONG value = c.multiport;
        ASSERT_EQ(SerialPutRegistryKeyValue(key, u"MultiportDevice", 30, REG_DWORD, &value, sizeof value),
                  STATUS_SUCCESS);
        ZwClose(key);
        // These stand for the ids the bus has already supplied. They must come back in the same
        // order, with the driver's id after the last.
        const std::vector<std::u16string> carried = {u"PCI\\VEN_1234&DEV_5678&REV_01", u"PCI\\VEN_1234&DEV_5678"};
        std::vector<std::u16string> ids;
        ASSERT_EQ(ntsim::pnp_send_id_query(pdo_, BusQueryHardwareIDs, &ids, &carried), STATUS_SUCCESS);
        std::vector<std::u16string> expected = carried;
        expected.push_back(c.id);
        EXPECT_EQ(ids, expected);
        ids.clear();
        // With no list carried in, the answer must be a valid list made of the driver's id alone.
        ASSERT_EQ(ntsim::pnp_send_id_query(pdo_, BusQueryHardwareIDs, &ids), STATUS_SUCCESS);
        EXPECT_EQ(ids, std::vector<std::u16string>{c.id});
    }
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "ids");
}

TEST_F(WdmPnp, CapabilitiesKeepTheStateMapAndAWakeWithoutSystemStateMeansS1) {
    // The start copied the capabilities into the extension. The sleep tests depend on this map, in
    // which S3 leads to D3 and an unspecified system state to no device state.
    SerialPortExtension* x = ext(fdo_);
    EXPECT_EQ(x->DeviceStateMap[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(x->DeviceStateMap[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_EQ(x->DeviceStateMap[PowerSystemUnspecified], PowerDeviceUnspecified);
    EXPECT_EQ(x->DeviceWake, PowerDeviceD3);
    EXPECT_EQ(x->SystemWake, PowerSystemSleeping1);
}

// The i-th descriptor of a requirement list's first alternative.
template <typename Byte>
auto* descriptor(Byte* list, std::size_t i) {
    // The offset is worked out in bytes because both structures end in arrays declared with one
    // element and continued in the buffer. The result is const when the list is, so one helper
    // serves the input and the returned copy.
    constexpr std::size_t first = offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) + offsetof(IO_RESOURCE_LIST, Descriptors);
    using Desc = std::conditional_t<std::is_const_v<Byte>, const IO_RESOURCE_DESCRIPTOR, IO_RESOURCE_DESCRIPTOR>;
    return reinterpret_cast<Desc*>(list + first + i * sizeof(IO_RESOURCE_DESCRIPTOR));
}

TEST_F(WdmPnp, RequirementsGetTheirFirstInterruptShared) {
    // One alternative: a port of 8, an interrupt, a second interrupt.
    std::vector<std::byte> bytes(sizeof(IO_RESOURCE_REQUIREMENTS_LIST) + 2 * sizeof(IO_RESOURCE_DESCRIPTOR));
    // The structure already has room for one descriptor, so the two added to the buffer size make
    // the three announced in Count.
    auto* list = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(bytes.data());
    list->ListSize = static_cast<ULONG>(bytes.size());
    list->AlternativeLists = 1;
    list->List[0].Count = 3;
    descriptor(bytes.data(), 0)->Type = CmResourceTypePort;
    descriptor(bytes.data(), 0)->u.Port.Length = 8;
    // Both interrupts start as exclusive, so changing just the first shows in the result.
    for (std::size_t i : {1, 2}) {
        descriptor(bytes.data(), i)->Type = CmResourceTypeInterrupt;
        descriptor(bytes.data(), i)->ShareDisposition = CmResourceShareDeviceExclusive;
    }
    ntsim::PnpDeviceSpec spec = card(2);
    spec.requirements = bytes;
    // The requirements belong to a device's description, so the fixture's device makes way for a
    // new one created with them.
    ASSERT_EQ(surprise_remove(), STATUS_SUCCESS);
    removed_ = false;
    pdo_ = ntsim::pnp_create_pdo(spec);
    ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &g_driver), STATUS_SUCCESS);
    fdo_ = pdo_->AttachedDevice;
    std::vector<std::byte> out;
    ASSERT_EQ(ntsim::pnp_send_filter_requirements(pdo_, &out), STATUS_SUCCESS);
    // The list comes back at its old size: the driver changes a field in it and adds no
    // descriptors.
    ASSERT_EQ(out.size(), bytes.size());
    const std::byte* back = out.data();
    // The port's share field was left at zero, which is CmResourceShareUndetermined, and must come
    // back that way.
    EXPECT_EQ(descriptor(back, 0)->ShareDisposition, CmResourceShareUndetermined);
    EXPECT_EQ(descriptor(back, 1)->ShareDisposition, CmResourceShareShared);
    EXPECT_EQ(descriptor(back, 2)->ShareDisposition, CmResourceShareDeviceExclusive);
    EXPECT_FALSE(ext(fdo_)->InterruptShareable);
}

TEST_F(WdmPnp, SystemControlGoesDownAndLeavesTheCountWhereItWas) {
    PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    // A status set beforehand shows whether the driver passes the request on without answering it:
    // the same value must come back. The gate check afterwards shows that the request was counted
    // out again.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(IoCallDriver(fdo_, irp), STATUS_NOT_SUPPORTED);
    IoFreeIrp(irp);
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "system control");
}

// ------------------------------------------------------------------ power

bool has_device_request(const std::vector<std::string>& bus) {
    for (const std::string& line : bus) {
        // Looks for a space followed by D, as in "POWER 0x02 D3". "PNP 0x0D" does not match,
        // because a digit stands before its D.
        if (line.find(" D") != std::string::npos) return true;
    }
    return false;
}

TEST_F(WdmPnp, SleepWithAClosedPortGoesD3AndBackAndInitialisesTheModemAgain) {
    ntsim::bus_requests().clear();
    // Forgets the commands of the first start, so a code found after the wake must have been sent
    // since.
    dsp_->clear_commands();
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ext(fdo_)->PowerState, PowerDeviceD3);
    EXPECT_EQ(ntsim::device_power_state(fdo_), PowerDeviceD3);
    // In order: the query for S3, the device's own set to D3, then the set to S3. The driver
    // passes the system request down after the device has powered down.
    EXPECT_EQ(ntsim::bus_requests(), (std::vector<std::string>{"POWER 0x03 S3", "POWER 0x02 D3", "POWER 0x02 S3"}))
        << "the system asks before it sets";
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "S3");
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(ext(fdo_)->PowerState, PowerDeviceD0);
    // Nothing reached the DSP at D3; at D0 the controller started it again.
    const std::vector<std::uint8_t> codes = dsp_->command_codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x10), codes.end()) << "the DSP's version asked again";
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "S0");
}

TEST_F(WdmPnp, SleepWithAnOpenPortSuspendsTheModemAndRestoresTheUart) {
    SerialPortExtension* x = ext(fdo_);
    // Marks the port open by hand, which sends the power-down through the path that saves the
    // port's state.
    x->DeviceIsOpened = TRUE;
    // Recognisable register values: LCR has to appear in the saved state and again in the UART
    // after the wake.
    WRITE_UART_REG(uart::LCR, uart::LCR_DATA_8);
    WRITE_UART_REG(uart::MCR, uart::MCR_DTR | uart::MCR_RTS);
    Read& r = read();  // a read stays inside through the power-down
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(x->PowerState, PowerDeviceD3);
    // The open flag is dropped for the sleep and remembered in DeviceWasOpen; the wake turns the
    // two round again.
    EXPECT_FALSE(x->DeviceIsOpened);
    EXPECT_EQ(x->DeviceState.DeviceWasOpen, 1);
    EXPECT_EQ(x->DeviceState.LCR, uart::LCR_DATA_8);
    EXPECT_EQ(VMODEM_Timer_Active.load(), 0) << "the io task stopped the modem's timer";
    EXPECT_EQ(OpenAtSuspend, 0) << "the suspend is handled";
    // Sleep does not cancel the read: the count of 2 is the resting 1 plus this read, and the held
    // list stays empty.
    expect_gate(2, 0, 0, SERIAL_PNP_STARTED, "S3 with a read inside");

    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    // Runs the work that is due after the power-up before the restored state is checked.
    ntsim::run_due();
    EXPECT_EQ(VMODEM_Timer_Active.load(), 1) << "the modem's timer runs again";
    EXPECT_TRUE(x->DeviceIsOpened);
    EXPECT_EQ(x->DeviceState.DeviceWasOpen, 0);
    // The test did not write IER or OUT2, so these come from the driver's own restore, while LCR
    // is the value written before the sleep.
    EXPECT_EQ(READ_UART_REG(uart::IER), uart::IER_ALL);
    EXPECT_EQ(READ_UART_REG(uart::MCR) & uart::MCR_OUT2, uart::MCR_OUT2);
    EXPECT_EQ(READ_UART_REG(uart::LCR), uart::LCR_DATA_8);
    EXPECT_EQ(OpenAtSuspend, 0);
    IoCancelIrp(r.irp);
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "read cancelled");
}

// The state map has no device state for an unspecified system state, so the driver must not turn
// it into a device request, and the device stays in D0.
TEST_F(WdmPnp, AnUnspecifiedSystemStateAsksForNoDeviceState) {
    ntsim::bus_requests().clear();
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemUnspecified), STATUS_SUCCESS);
    EXPECT_FALSE(has_device_request(ntsim::bus_requests()));
    EXPECT_EQ(ext(fdo_)->PowerState, PowerDeviceD0);
    ntsim::power_set_system_state(PowerSystemWorking);
}

TEST_F(WdmPnp, WakeEnabledArmsWaitWakeAtD3AndARingWakesTheSystem) {
    SerialPortExtension* x = ext(fdo_);
    // Turns wake on directly in the extension; the request is then armed as part of going to
    // sleep.
    x->SendWaitWake = 1;
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_TRUE(ntsim::wait_wake_armed(pdo_));
    EXPECT_NE(x->PendingWakeIrp, nullptr);
    // The armed wait-wake request stays inside the driver, so the count is 2 for as long as it is
    // pending.
    expect_gate(2, 0, 0, SERIAL_PNP_STARTED, "wait-wake counted");
    // A device query deeper than the wake state is refused while armed; one
    // for the wake state itself is accepted.
    x->DeviceWake = PowerDeviceD2;
    for (auto [state, expected] : {std::pair{PowerDeviceD3, STATUS_INVALID_DEVICE_STATE},
                                   std::pair{PowerDeviceD2, STATUS_SUCCESS}}) {
        POWER_STATE query;
        query.DeviceState = state;
        NTSTATUS answer = STATUS_PENDING;
        // The callback writes into answer, a local of this pass, so run_due must deliver it before
        // the pass ends.
        PoRequestPowerIrp(fdo_, IRP_MN_QUERY_POWER, query,
                          [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID c, PIO_STATUS_BLOCK iosb) {
                              *static_cast<NTSTATUS*>(c) = iosb->Status;
                          },
                          &answer, nullptr);
        EXPECT_EQ(answer, STATUS_PENDING) << "the request is sent later, not inside the call";
        ntsim::run_due();
        // PowerDeviceD0 has the value 1, so one is taken off for the message: PowerDeviceD3 is 4
        // and prints as D3.
        EXPECT_EQ(answer, expected) << "D" << state - 1;
    }
    // Puts the real wake state back before the wake is signalled.
    x->DeviceWake = PowerDeviceD3;

    // The signal completes the armed request. The driver drops its pointer to it, the count
    // returns to 1, and system and device are both working again.
    ASSERT_TRUE(ntsim::power_signal_wake(pdo_));
    EXPECT_EQ(ntsim::system_power_state(), PowerSystemWorking);
    EXPECT_EQ(x->PowerState, PowerDeviceD0);
    EXPECT_EQ(x->PendingWakeIrp, nullptr);
    expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "woken");
}

TEST_F(WdmPnp, SystemSleepIsRefusedDuringACallOnlyWithAHardwareIdValue) {
    struct Case {
        UCHAR hardware_id;
        std::uint32_t modem_state;
        NTSTATUS answer;
    };
    // State 6 is refused just when the device key has a HardwareID value. The second row takes
    // away the value and the third the state, and either change alone lets the query through.
    for (const Case& c : {Case{1, 6, STATUS_INVALID_DEVICE_STATE}, Case{0, 6, STATUS_SUCCESS},
                          Case{1, 1, STATUS_SUCCESS}}) {
        DeviceKeyHasHardwareId = c.hardware_id;
        modem::x_modem_state = c.modem_state;
        EXPECT_EQ(ntsim::power_query_system_state(pdo_, PowerSystemSleeping3), c.answer)
            << int(c.hardware_id) << " " << c.modem_state;
        expect_gate(1, 0, 0, SERIAL_PNP_STARTED, "query");
        if (c.answer != STATUS_SUCCESS) {
            // The power manager's own query: the refusal keeps the system working.
            ntsim::bus_requests().clear();
            // The set asks the driver first. With the refusal it stops there, so no device request
            // may reach the bus and the device stays in D0.
            EXPECT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), c.answer);
            EXPECT_EQ(ntsim::system_power_state(), PowerSystemWorking);
            EXPECT_EQ(ext(fdo_)->PowerState, PowerDeviceD0);
            EXPECT_FALSE(has_device_request(ntsim::bus_requests()));
        }
    }
    // The modem state is a global, so it is set back before other tests run.
    modem::x_modem_state = 1;
}

// The driver's own trace of Plug and Play and power, those flags on: each
// request with the device's state as the driver sees it, the modem's stop
// and start with the start's status, a sleep and a wake.
TEST_F(WdmPnp, TheDriversTraceShowsAStopARestartASleepAndAWake) {
    struct Recorder : ntsim::TraceSink {
        // The text is a view owned by the sender, so it is copied into a string to be compared
        // later.
        void event(ntsim::TraceKind, std::string_view text) override { lines.emplace_back(text); }
        std::vector<std::string> lines;
    } trace;
    // Takes the sink away on whatever path the test ends, including an early return from a failed
    // ASSERT. It is declared after trace and so destroyed first, which means the sink is gone
    // before the recorder it points to.
    struct Off {
        ~Off() { ntsim::set_trace_sink(nullptr); }
    } off;
    ntsim::set_trace_sink(&trace, ntsim::trace_bit(ntsim::TraceKind::Debug));
    SerialDebugLevel = SERIAL_TRACE_PNP | SERIAL_TRACE_POWER;
    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::pnp_send(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    SerialDebugLevel = 0;
    // Sent with the flags cleared but the sink still in place, so a line for it would be recorded;
    // the count at the end expects none.
    read();  // no line without the flags
    IoCancelIrp(reads_.back().irp);

    // Each expected line starts with the first text and holds the second,
    // in this order; other lines may come between.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"tarnwdm: PNP 0x05 irp ", " in state 1, accepting 0x0"},
        {"tarnwdm: PNP 0x04 irp ", " in state 2, accepting 0x2"},
        {"tarnwdm: modem stopped", ""},
        {"tarnwdm: PNP 0x00 irp ", " in state 3, accepting 0x4"},
        {"tarnwdm: modem started: its timer every 10 ms", ""},
        {"tarnwdm: start: status 0x00000000", ""},
        {"tarnwdm: POWER 0x03 irp ", " to S3, the device in D0"},
        {"tarnwdm: POWER 0x02 irp ", " to D3, the device in D0"},
        {"tarnwdm: POWER 0x02 irp ", " to S0, the device in D3"},
        {"tarnwdm: POWER 0x02 irp ", " to D0, the device in D3"},
    };
    // Index of the next expected line. A recorded line that matches moves it on by one and other
    // lines are passed over, so the expected lines must appear in this order but need not be
    // adjacent.
    std::size_t next = 0;
    for (const std::string& line : trace.lines) {
        if (next < expected.size() && line.rfind(expected[next].first, 0) == 0 &&
            line.find(expected[next].second) != std::string::npos)
            ++next;
    }
    // On failure the message names the first line not found. The size check keeps the index inside
    // the list when nothing is missing.
    EXPECT_EQ(next, expected.size()) << "missing: " << (next < expected.size() ? expected[next].first : "")
                                     << testing::PrintToString(trace.lines);
    EXPECT_EQ(std::count_if(trace.lines.begin(), trace.lines.end(),
                            [](const std::string& l) { return l.find(" READ ") != std::string::npos; }),
              0);
}

}  // namespace
