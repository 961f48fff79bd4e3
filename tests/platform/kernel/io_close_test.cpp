// The I/O manager's file life, driven with a small driver that leaves reads
// pending: a program's CloseHandle sends cleanup and cancels nothing itself;
// IRP_MJ_CLOSE reaches the driver only when the file object's last reference
// goes (the handle's, each request's, any the driver took).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "platform/win32/comm.h"

namespace {

// State shared by the dispatch routines and the tests. Assigning a fresh Stub{} restores the
// defaults but only forgets the IRPs in reads, so a case must have its pending reads completed
// before the next assignment.
struct Stub {
    std::vector<std::string> seen;
    std::vector<PIRP> reads;             // reads left pending
    bool cleanup_ends_reads = true;      // a driver's cleanup ends the file's reads
    PFILE_OBJECT referenced = nullptr;   // a reference the driver took at create
    bool reference_at_create = false;
};

Stub g_stub;
DRIVER_OBJECT g_driver;
PDEVICE_OBJECT g_device;

// Information stays 0 even on success, so a completed read reports no bytes. The IRP must not be
// touched after IoCompleteRequest.
void complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// A cancel routine is entered with the cancel spin lock held and has to release it with the level
// saved in the IRP. The read leaves the list first, while the lock still keeps cleanup from
// finding it and completing it a second time.
void cancel_read(PDEVICE_OBJECT, PIRP irp) {
    std::erase(g_stub.reads, irp);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    complete(irp, STATUS_CANCELLED);
}

// Handles whichever major function arrives: a read is parked and returns STATUS_PENDING, while the
// others fall out of the switch and are completed at once with success.
NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
        case IRP_MJ_CREATE:
            g_stub.seen.push_back("create");
            if (g_stub.reference_at_create) {
                // This extra reference holds back IRP_MJ_CLOSE after the handle is gone, until the
                // test drops it through g_stub.referenced.
                ObReferenceObject(s->FileObject);
                g_stub.referenced = s->FileObject;
            }
            break;
        case IRP_MJ_CLEANUP:
            g_stub.seen.push_back("cleanup");
            if (g_stub.cleanup_ends_reads) {
                KIRQL irql;
                IoAcquireCancelSpinLock(&irql);
                std::vector<PIRP> reads;
                // Swapping under the lock makes this path the sole owner of the reads. Their
                // cancel routines are cleared before the lock is released, so a late cancel cannot
                // reach cancel_read for an IRP being completed here. Completion itself waits until
                // the lock is free.
                reads.swap(g_stub.reads);
                for (PIRP r : reads) IoSetCancelRoutine(r, nullptr);
                IoReleaseCancelSpinLock(irql);
                for (PIRP r : reads) complete(r, STATUS_CANCELLED);
            }
            break;
        case IRP_MJ_CLOSE: g_stub.seen.push_back("close"); break;
        case IRP_MJ_READ: {
            g_stub.seen.push_back("read");
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            // Marking, setting the cancel routine and listing happen under one hold of the lock,
            // so cancel_read cannot run before the read is in the list it erases from. An IRP
            // marked pending obliges the routine to return STATUS_PENDING.
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, cancel_read);
            g_stub.reads.push_back(irp);
            IoReleaseCancelSpinLock(irql);
            return STATUS_PENDING;
        }
        default: break;
    }
    complete(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// The driver completes its first pending read with data.
void driver_completes_read() {
    ASSERT_FALSE(g_stub.reads.empty());
    PIRP irp = g_stub.reads.front();
    g_stub.reads.erase(g_stub.reads.begin());
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The read stops being cancellable before it is completed, as in the cleanup path.
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    complete(irp, STATUS_SUCCESS);
}

class FileLife : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        g_stub = Stub{};
        g_driver = DRIVER_OBJECT{};
        for (auto& f : g_driver.MajorFunction) f = dispatch;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\Stub0");
        // TRUE makes the device exclusive, which lets the tests use a second open as a probe for
        // whether the first file has really closed.
        ASSERT_EQ(IoCreateDevice(&g_driver, 0, &name, 0x1B, 0, TRUE, &g_device), STATUS_SUCCESS);
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\STUB0");
        ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Faults noted by the I/O manager fail a test even when its own expectations passed. Both
        // checks must precede io_reset.
        for (const std::string& f : ntsim::io_faults()) ADD_FAILURE() << f;
        EXPECT_EQ(ntsim::irps_outstanding(), 0u);
        ntsim::io_reset();
    }
    // Joins the events with single spaces, so {"create", "cleanup"} reads "create cleanup".
    std::string seen() const {
        std::string out;
        for (const std::string& s : g_stub.seen) out += (out.empty() ? "" : " ") + s;
        return out;
    }
};

TEST_F(FileLife, CloseWaitsForTheLastReferenceOfTheFile) {
    struct Case {
        const char* name;
        bool pending_read;         // a read the program has not taken back yet
        bool driver_reference;     // the driver referenced the file at create
        const char* after_handle;  // what the driver saw once the handle closed
    };
    const Case cases[] = {
        {"nothing else holds the file", false, false, "create cleanup close"},
        {"a completed read not yet taken back", true, false, "create read cleanup"},
        {"a reference the driver took", false, true, "create cleanup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_stub = Stub{};
        g_stub.reference_at_create = c.driver_reference;
        PFILE_OBJECT file = nullptr;
        ASSERT_EQ(ntsim::user_open(u"\\\\.\\STUB0", &file), STATUS_SUCCESS);
        char buffer[4];
        ntsim::UserRequest* read = nullptr;
        if (c.pending_read) {
            read = ntsim::user_request(file, IRP_MJ_READ, 0, nullptr, 0, buffer, sizeof buffer);
            // The driver is finished with the read here, yet the request still holds the file
            // until user_request_end takes it back.
            driver_completes_read();
            ASSERT_TRUE(ntsim::user_request_done(read));
        }
        EXPECT_EQ(ntsim::user_close(file), STATUS_SUCCESS);
        EXPECT_EQ(seen(), c.after_handle);
        EXPECT_EQ(ntsim::user_close(file), STATUS_INVALID_HANDLE) << "the handle is closed once";
        const bool closed = ntsim::user_file_closed(file);
        PFILE_OBJECT other = nullptr;
        // Compares two truths: the open is denied exactly when the file has not closed. In the
        // first case it succeeds and other is set; in the other two it is refused and other stays
        // null.
        EXPECT_EQ(ntsim::user_open(u"\\\\.\\STUB0", &other) == STATUS_ACCESS_DENIED, !closed)
            << "an exclusive device stays open until the close";
        if (other != nullptr) ntsim::user_close(other);
        // Whichever of these two applies drops the last reference, so the close must have arrived
        // by the next check.
        if (read != nullptr) ntsim::user_request_end(read);
        if (g_stub.referenced != nullptr) ObDereferenceObject(g_stub.referenced);
        EXPECT_TRUE(ntsim::user_file_closed(file));
        // When the probe opened a second file, that file was closed too, which gives two closes in
        // the first case and one in the others.
        EXPECT_EQ(std::count(g_stub.seen.begin(), g_stub.seen.end(), std::string("close")), other ? 2 : 1);
    }
}

TEST_F(FileLife, AFileOpenedForADriverGoesWithItsLastReference) {
    // A driver that gets a device's pointer at every load and lets go of it
    // at unload leaves nothing behind, however often it is loaded.
    const std::size_t before = ntsim::file_objects();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Stub0");
    for (int load = 0; load < 3; ++load) {
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0x0001, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, g_device);
        EXPECT_EQ(ntsim::file_objects(), before + 1);
        // A matched pair must leave the count where it was; the file goes only with the reference
        // IoGetDeviceObjectPointer handed out.
        ObReferenceObject(file);
        ObDereferenceObject(file);
        EXPECT_EQ(ntsim::file_objects(), before + 1) << "a reference is left";
        ObDereferenceObject(file);
        EXPECT_EQ(ntsim::file_objects(), before);
    }
}

TEST_F(FileLife, CloseHandleLeavesOverlappedRequestsToTheDriversCleanup) {
    struct Case {
        const char* name;
        bool cleanup_ends_reads;
        const char* after_close_handle;
    };
    const Case cases[] = {
        {"the driver's cleanup ends the read", true, "create read cleanup close"},
        {"a driver that keeps the read", false, "create read cleanup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_stub = Stub{};
        g_stub.cleanup_ends_reads = c.cleanup_ends_reads;
        HANDLE h = CreateFileA("\\\\.\\STUB0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char buffer[4];
        OVERLAPPED ov{};
        // No byte count pointer is needed with an OVERLAPPED. The dispatch routine's
        // STATUS_PENDING surfaces as FALSE with ERROR_IO_PENDING. Both buffer and ov must stay in
        // scope until the read ends, which in the second case is after CloseHandle.
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(seen(), c.after_close_handle);
        if (!c.cleanup_ends_reads) {
            // The read is still the driver's; the file closes when it ends.
            ASSERT_EQ(g_stub.reads.size(), 1u) << "CloseHandle cancelled the read itself";
            driver_completes_read();
            PFILE_OBJECT other = nullptr;
            ASSERT_EQ(ntsim::user_open(u"\\\\.\\STUB0", &other), STATUS_SUCCESS) << "the close came first";
            // The close stands before the second create: completing the read released the last
            // reference, and only then could the exclusive device be opened again.
            EXPECT_EQ(seen(), "create read cleanup close create");
            ntsim::user_close(other);
        }
    }
}

}  // namespace
