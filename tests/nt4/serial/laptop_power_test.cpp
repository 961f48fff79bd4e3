// Laptop power: registration with the stand-in \Device\Laptop, and its
// suspend and resume requests putting the modem to sleep and waking it.
#include <gtest/gtest.h>

#include <vector>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "platform/nt/pm_port.h"
#include "port/nt4/laptop_power.h"
#include "port/nt4/resources.h"
#include "port/serial/dudad.h"
#include "tests/rig/rig.h"
#include "tests/nt4/serial/com_port.h"

namespace {

// The generic laptop power driver: records the registrations it gets.
struct Registration {
    UCHAR minor;
    PDEVICE_OBJECT device;
    std::u16string name;
    PFILE_OBJECT file;
};
std::vector<Registration> g_registrations;

NTSTATUS laptop_dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    auto* name = static_cast<PUNICODE_STRING>(s->Parameters.Others.Argument2);
    g_registrations.push_back({s->MinorFunction, static_cast<PDEVICE_OBJECT>(s->Parameters.Others.Argument1),
                               std::u16string(name->Buffer, name->Length / 2), s->FileObject});
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

class LaptopPower : public serial_test::ComPort {
protected:
    void SetUp() override {
        ComPort::SetUp();
        g_registrations.clear();
        laptop_driver.MajorFunction[IRP_MJ_PNP_POWER] = laptop_dispatch;
        laptop = ntsim::add_foreign_device(u"\\Device\\Laptop", &laptop_driver);
    }
    NTSTATUS notify(UCHAR minor) {
        IRP irp{};
        IO_STACK_LOCATION stack{};
        irp.Stack = &stack;
        irp.StackCount = 1;
        irp.CurrentLocation = 1;
        irp.Tail.Overlay.CurrentStackLocation = &stack;
        stack.MajorFunction = IRP_MJ_PNP_POWER;
        stack.MinorFunction = minor;
        PDEVICE_OBJECT com = ntsim::find_device(u"\\Device\\tarnnt");
        stack.DeviceObject = com;
        return com->DriverObject->MajorFunction[IRP_MJ_PNP_POWER](com, &irp);
    }

    DRIVER_OBJECT laptop_driver{};
    PDEVICE_OBJECT laptop = nullptr;
};

TEST_F(LaptopPower, RegistersAtStartAndUnregistersAtUnload) {
    ASSERT_TRUE(start());
    ASSERT_EQ(g_registrations.size(), 1u);
    EXPECT_EQ(g_registrations[0].minor, IRP_MN_LAPTOP_REGISTER);
    EXPECT_EQ(g_registrations[0].device, ntsim::find_device(u"\\Device\\tarnnt"));
    EXPECT_EQ(g_registrations[0].name, u"\\Device\\Dudad");
    EXPECT_EQ(ntsim::file_object_references(g_registrations[0].file), 0) << "the file object is released";
    unload();
    ASSERT_EQ(g_registrations.size(), 2u);
    EXPECT_EQ(g_registrations[1].minor, IRP_MN_LAPTOP_UNREGISTER);
    IoDeleteDevice(laptop);
}

TEST_F(LaptopPower, SuspendPutsTheModemToSleepAndResumeWakesIt) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(open());
    run(100);
    EXPECT_EQ(notify(IRP_MN_LAPTOP_SUSPEND), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(VMODEM_Timer_Active, 0) << "the modem sleeps";
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS) << "a write wakes it";
    EXPECT_EQ(notify(IRP_MN_LAPTOP_SUSPEND), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(VMODEM_Timer_Active, 0);
    EXPECT_EQ(notify(IRP_MN_LAPTOP_RESUME), STATUS_NOT_IMPLEMENTED);
    run(20);  // the wake-up thread sets the timer again
    EXPECT_EQ(VMODEM_Timer_Active, 1) << "awake again";
    run(100);
    read_for(20);
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    EXPECT_NE(read_for(200).find("OK\r\n"), std::string::npos) << "the modem answers after the resume";
    EXPECT_EQ(notify(0x42), STATUS_NOT_IMPLEMENTED) << "any other request";
    close();
    unload();
    IoDeleteDevice(laptop);
}

// Suspend and resume mail the data-pump and io tasks in their order (the
// suspend flag set before the DSP goes to low power), with the
// modem tick kept out while they do: over pre-emption seeds, no tick (message
// 2) reaches a task between the first and the last of those mails.
TEST_F(LaptopPower, SuspendAndResumeMailTheTasksInOrderWithTheTickKeptOut) {
    struct Case {
        const char* name;
        bool asleep;  // the modem sleeps when the request comes
        UCHAR minor;
        const char* mails;
        int d3;  // D3Flag as the data pump's sleep (102) finds it; -1: no sleep
    };
    const Case cases[] = {
        {"suspend", false, IRP_MN_LAPTOP_SUSPEND, "1:102 3:100", 1},
        {"suspend while asleep", true, IRP_MN_LAPTOP_SUSPEND, "1:103 1:102 3:100", 1},
        {"resume", true, IRP_MN_LAPTOP_RESUME, "1:103", -1},
    };
    ASSERT_TRUE(start());
    ASSERT_TRUE(open());
    run(100);
    const modem::task_fn dp = modem::x_task_table[modem::TASK_DP];
    const modem::task_fn io = modem::x_task_table[modem::TASK_IO];
    for (const Case& c : cases) {
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            if (c.asleep) {
                KIRQL old = KeRaiseIrqlToDpcLevel();
                modem::x_sleep_mode();
                KeLowerIrql(old);
            }
            modem::D3Flag = 0;
            rig::MailRecorder dp_mail(modem::TASK_DP), io_mail(modem::TASK_IO);
            dp_mail.forward_to(dp);
            io_mail.forward_to(io);
            int d3 = -1;
            dp_mail.script(102, [&d3, dp](const rig::Mail& m) {
                d3 = modem::D3Flag;  // the DSP's low-power path reads and clears it
                return dp(m.message, m.p1, m.p2);
            });
            rig::mail_log().clear();
            ntsim::set_preemption(true, seed);
            EXPECT_EQ(notify(c.minor), STATUS_NOT_IMPLEMENTED);
            ntsim::set_preemption(false, 0);
            std::string power, inside;
            for (const std::string& m : rig::mail_log()) {
                const bool tick = m.ends_with(":2");
                if (!tick) power += (power.empty() ? "" : " ") + m;
                else if (!power.empty() && power != c.mails) inside += m + " ";
            }
            EXPECT_EQ(power, c.mails);
            EXPECT_EQ(inside, "") << "the tick ran between the power mails";
            EXPECT_EQ(d3, c.d3);
            if (c.minor == IRP_MN_LAPTOP_SUSPEND) notify(IRP_MN_LAPTOP_RESUME);
            run(30);
            ASSERT_EQ(VMODEM_Timer_Active, 1) << "awake again";
        }
    }
    close();
    unload();
    IoDeleteDevice(laptop);
}

// A suspend that finds the pass guard held never spins without end: on one
// processor its holder is the code the notification came from, and the
// controller is entered at once; on a multiprocessor the pass on the other
// processor is waited for at most the longest a pass can take (5 s).
TEST_F(LaptopPower, ASuspendMeetingAHeldPassGuardEntersTheControllerWithinABound) {
    ASSERT_TRUE(start());
    run(50);
    const struct {
        USHORT smp;
        std::uint64_t min_ms, max_ms;
    } cases[] = {{0, 0, 1}, {1, 5000, 5100}};
    for (const auto& c : cases) {
        SMPFlag = c.smp;
        InBackground = 1;
        const std::uint64_t t0 = now_ms();
        EXPECT_EQ(notify(IRP_MN_LAPTOP_SUSPEND), STATUS_NOT_IMPLEMENTED);
        const std::uint64_t took = now_ms() - t0;
        EXPECT_GE(took, c.min_ms) << c.smp;
        EXPECT_LE(took, c.max_ms) << c.smp;
        EXPECT_EQ(InBackground.load(), 1u) << c.smp << ": the guard stays its holder's";
        EXPECT_EQ(VMODEM_Timer_Active.load(), 0u) << c.smp << ": the modem sleeps";
        InBackground = 0;
        notify(IRP_MN_LAPTOP_RESUME);
        run(30);
        EXPECT_EQ(VMODEM_Timer_Active.load(), 1u) << c.smp;
    }
    SMPFlag = 0;
    unload();
    IoDeleteDevice(laptop);
}

TEST_F(LaptopPower, NoRequestForTheRegistrationIsAFailure) {
    ntsim::io_fail_irp_allocations(true);
    DRIVER_OBJECT driver_without{};
    EXPECT_EQ(APM_Register(&driver_without, 1), STATUS_INSUFFICIENT_RESOURCES);
    ntsim::io_fail_irp_allocations(false);
    IoDeleteDevice(laptop);
    EXPECT_EQ(APM_Register(&driver_without, 1), STATUS_OBJECT_NAME_NOT_FOUND) << "no power driver at all";
}

}  // namespace

// ------------------------------------------- the maker's power-management port

namespace {

// A machine without the generic laptop driver, with the maker's port.
class MakersPowerPort : public serial_test::ComPort {
protected:
    void SetUp() override {
        ComPort::SetUp();
        port = ntsim::power_port_create();
    }
    void TearDown() override {
        ComPort::TearDown();
        ntsim::power_port_remove();
    }
    PDEVICE_OBJECT port = nullptr;
};

TEST_F(MakersPowerPort, TheModemConnectsAtStartAndDisconnectsAtUnload) {
    ASSERT_TRUE(start());
    EXPECT_EQ(ntsim::power_port_connections(), 1u);
    unload();
    EXPECT_EQ(ntsim::power_port_connections(), 0u);
    EXPECT_EQ(APM_Register(&driver, 2), STATUS_OBJECT_NAME_NOT_FOUND) << "nothing left to disconnect";
}

TEST_F(MakersPowerPort, SuspendAndResumeThroughTheCallback) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(open());
    run(100);
    modem::x_modem_state = 6;  // on line
    EXPECT_FALSE(ntsim::power_port_query()) << "no suspend during a call";
    modem::x_modem_state = 1;
    EXPECT_TRUE(ntsim::power_port_query());
    ntsim::power_port_notify(5);
    EXPECT_EQ(VMODEM_Timer_Active, 1) << "event 5 is none of the modem's";
    ntsim::power_port_notify(2);
    EXPECT_EQ(VMODEM_Timer_Active, 0) << "the modem sleeps";
    ntsim::power_port_notify(17);
    run(20);  // the wake-up thread sets the timer again
    EXPECT_EQ(VMODEM_Timer_Active, 1) << "awake again";
    run(100);
    read_for(20);
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    EXPECT_NE(read_for(200).find("OK\r\n"), std::string::npos) << "the modem answers after the resume";
    close();
    unload();
}

// What the power-management port is told when it asks whether the machine
// may suspend: yes while the modem is idle, no from the moment a program's
// dial command takes the line until the modem is back on hook.
TEST_F(MakersPowerPort, TheMachineMayNotSuspendWhileTheModemHasTheLine) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(open());
    settle();
    EXPECT_TRUE(ntsim::power_port_query()) << "idle";
    auto* w = request(IRP_MJ_WRITE, 0, "ATDT5551234\r", 12, nullptr, 0);
    for (int ms = 0; ms < 2000 && modem::x_modem_state == modem::MODEM_IDLE; ++ms) run(1);
    ASSERT_NE(modem::x_modem_state, modem::MODEM_IDLE) << "the modem took the line";
    EXPECT_FALSE(ntsim::power_port_query()) << "refused while dialling";
    run_until_done(w, 100);
    end(w);
    close();  // DTR drops: the modem hangs up
    for (int ms = 0; ms < 2000 && modem::x_modem_state != modem::MODEM_IDLE; ++ms) run(1);
    EXPECT_TRUE(ntsim::power_port_query()) << "on hook again";
    unload();
}

// On a multiprocessor the DSP interrupt is bound to processor 0: it is
// disconnected and connected again for processor 0 only, even when it may
// not be shared, and the modem registers with the power port.
TEST_F(MakersPowerPort, OnAMultiprocessorAnUnsharedDspInterruptIsBoundToProcessorZero) {
    ntsim::set_processors(3);
    modem::x_dsp_vorn = 0;  // not shareable: neither this family nor a card found by the port scan
    PCI_Ostrin = 0;
    ASSERT_TRUE(start());
    EXPECT_EQ(SMPFlag, 1u);
    const auto connections = ntsim::interrupt_connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_FALSE(connections[0].shared);
    EXPECT_EQ(connections[0].affinity, 1u) << "processor 0 only";
    EXPECT_EQ(ComPort::port()->ProcessorAffinity, 1u);
    EXPECT_EQ(ntsim::power_port_connections(), 1u) << "the start went on to the power registration";
    ASSERT_TRUE(open());
    settle();
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    EXPECT_NE(read_for(200).find("OK\r\n"), std::string::npos) << "the DSP is served on processor 0";
    close();
    unload();
    EXPECT_TRUE(ntsim::interrupt_connections().empty());
}

TEST_F(MakersPowerPort, AConnectThatPendsIsWaitedFor) {
    ntsim::power_port_pend_connect(true);
    ASSERT_TRUE(start());
    EXPECT_EQ(ntsim::power_port_connections(), 1u);
    unload();
    EXPECT_EQ(ntsim::power_port_connections(), 0u);
}

TEST_F(MakersPowerPort, ARefusedConnectIsAnsweredAndNotRetried) {
    ASSERT_TRUE(start());
    unload();
    ntsim::power_port_fail_connect(STATUS_INSUFFICIENT_RESOURCES);
    DRIVER_OBJECT other{};
    EXPECT_EQ(APM_Register(&other, 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ntsim::power_port_connections(), 0u);
    EXPECT_EQ(APM_Register(&other, 2), STATUS_OBJECT_NAME_NOT_FOUND) << "not connected: nothing to undo";
}

TEST_F(MakersPowerPort, TheGenericLaptopDriverIsPreferred) {
    DRIVER_OBJECT laptop_driver{};
    laptop_driver.MajorFunction[IRP_MJ_PNP_POWER] = laptop_dispatch;
    g_registrations.clear();
    PDEVICE_OBJECT laptop = ntsim::add_foreign_device(u"\\Device\\Laptop", &laptop_driver);
    ASSERT_TRUE(start());
    EXPECT_EQ(g_registrations.size(), 1u);
    EXPECT_EQ(ntsim::power_port_connections(), 0u);
    unload();
    IoDeleteDevice(laptop);
}

}  // namespace

namespace {

// Unload undoes the registration that start made: a modem connected to the
// maker's port disconnects from it (its callback would otherwise outlive the
// driver), also when the generic laptop driver came up meanwhile, which then
// gets no unregistration of a registration it never had.
TEST_F(MakersPowerPort, UnloadDisconnectsFromThePortAlsoWhenTheLaptopDriverCameUpLater) {
    ASSERT_TRUE(start());
    ASSERT_EQ(ntsim::power_port_connections(), 1u);
    DRIVER_OBJECT laptop_driver{};
    laptop_driver.MajorFunction[IRP_MJ_PNP_POWER] = laptop_dispatch;
    g_registrations.clear();
    PDEVICE_OBJECT laptop = ntsim::add_foreign_device(u"\\Device\\Laptop", &laptop_driver);
    unload();
    EXPECT_EQ(ntsim::power_port_connections(), 0u) << "no callback left into the unloaded driver";
    EXPECT_TRUE(g_registrations.empty());
    IoDeleteDevice(laptop);
}

}  // namespace
