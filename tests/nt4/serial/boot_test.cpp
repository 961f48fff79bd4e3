// tarnnt booting after the socket enabler on a simulated NT 4.0 machine:
// resource discovery finds the card the enabler powered, the modem's class
// key names the port, and the COM port appears under its name with its
// SERIALCOMM value and resource report.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "platform/nt/hal.h"
#include "platform/nt/ke_internal.h"
#include "platform/nt/registry_store.h"
#include "platform/nt/trace.h"
#include "port/nt4/com_port_entries.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/message_log.h"
#include "port/nt4/resources.h"
#include "port/serial/serial.h"
#include "port/serial/serial_private.h"
#include "port/serial/serial_trace.h"
#include "port/nt4/nt4_driver.h"
#include "sim/bus.h"
#include "sim/dsp_card.h"
#include "tests/enabler/machine.h"
#include "tests/rig/trace_lines.h"

namespace {

// The registry after installation, for a modem attached to COM3. The tests import more text on top
// of it when a case needs extra keys. VendorID is stored as the bytes 0f,00, and a test that finds
// 0x0F in modem::S[117] is checking that this value travelled from the class key into the
// controller.
constexpr const char* kModemInstalled =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
    "\"DriverDesc\"=\"RU Riv Oduza\"\r\n"
    "\"AttachedTo\"=\"COM3\"\r\n"
    "\"VendorID\"=hex:0f,00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt]\r\n"
    "\"Start\"=dword:00000001\r\n";

// Passed to DriverEntry through RtlInitUnicodeString, which counts characters up to the first
// zero. Handing over data() works because the view covers a whole literal, whose terminator
// follows it; a view of part of a string would give a path that is too long.
constexpr std::u16string_view kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnnt";
// Spelled with System while the imported texts say SYSTEM: the lookups rely on the registry
// matching key names without regard to case.
constexpr std::u16string_view kClassKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000";

// A simulated machine with the enabler on it, plus one load of tarnnt. A test imports its registry
// text first, because the driver reads it during its entry, then calls boot_both and looks at the
// devices, links, claims and keys that result. Tests of the paths without a PCI card leave
// boot_both out, build the DSP themselves and call DriverEntry directly.
class TarnntBoot : public enabler_test::Machine {
protected:
    // The driver keeps its port, resource and serial state in globals that outlive a test, so each
    // is put back to its start before the next load. Without this a test would depend on which one
    // ran before it. The DebugLevel test also calls this in the middle of its body, so it has to
    // work more than once on one fixture.
    void SetUp() override {
        Machine::SetUp();
        nt4::port_reset();
        DudadResourcesReset();
        SerialPrivateReset();
        modem::x_restore_task_table();
    }
    // The order matters: the driver is unloaded while the card and the machine still exist, then
    // the card goes, then the machine. A load that failed, or that set no unload routine, is
    // skipped through tarnnt_up.
    void TearDown() override {
        if (tarnnt_up && tarnnt.DriverUnload != nullptr) tarnnt.DriverUnload(&tarnnt);
        dsp.reset();
        Machine::TearDown();
    }
    // The enabler, then the card's DSP on the ports it programmed (set up
    // as the test asks), then tarnnt.
    NTSTATUS boot_both(const std::function<void(sim::DspCard&)>& set_up_dsp = {}) {
        // The card must be in its socket before the enabler boots, since the enabler is what gives
        // it the ports and the interrupt used below.
        add_bridge();
        insert_card();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function returns a status. A failed enabler start is therefore reported, and the tarnnt
        // load still runs.
        EXPECT_EQ(boot(), STATUS_SUCCESS);
        dsp = std::make_unique<sim::DspCard>(enabler_test::kIoBase, enabler_test::kInterrupt, sim::kRomOlder57);
        dsp->set_pci_board(true);  // its PCI subsystem vendor id is set
        // Runs before DriverEntry, so a fault set here is already in place when the driver first
        // speaks to the DSP.
        if (set_up_dsp) set_up_dsp(*dsp);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, kService.data());
        const NTSTATUS s = DriverEntry(&tarnnt, &path);
        // Success alone is not enough to call for an unload, as TearDown calls through the
        // DriverUnload pointer. This flag is set anew by each boot, so a refused load after a good
        // one leaves nothing to unload.
        tarnnt_up = NT_SUCCESS(s) && tarnnt.DriverUnload != nullptr;
        return s;
    }

    // Zeroed at the start, so a null DeviceObject or MajorFunction entry after a load shows that
    // the driver never set it.
    DRIVER_OBJECT tarnnt{};
    bool tarnnt_up = false;
    // Owned by the fixture rather than by the test body: the card has to stay on the bus from
    // before the driver's entry until after its unload.
    std::unique_ptr<sim::DspCard> dsp;
};

// Follows one good boot through what other software can see of it: the device, its links, the
// SERIALCOMM value, the resource claims and the registry. It then lets a second driver ask for
// part of the same ports.
TEST_F(TarnntBoot, TheComPortAppearsUnderItsNameAndClaimsTheCardsRanges) {
    import(kModemInstalled);
    ASSERT_EQ(boot_both(), STATUS_SUCCESS);
    ASSERT_NE(ntsim::find_device(u"\\Device\\tarnnt"), nullptr);
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\COM3"), u"\\Device\\tarnnt");
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\BvDosDebug"), u"\\Device\\QvDebug0");
    const ntsim::RegValue* comm =
        ntsim::registry().find(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM")->find_value(u"tarnnt");
    ASSERT_NE(comm, nullptr);
    // The value is UTF-16, low byte first, with its terminator: four characters and a zero make 10
    // bytes.
    EXPECT_EQ(comm->data, (std::vector<std::uint8_t>{'C', 0, 'O', 0, 'M', 0, '3', 0, 0, 0}));
    // The card's PCI registers: one I/O base serves the DSP and the COM port.
    EXPECT_EQ(DudadAddress, enabler_test::kIoBase);
    EXPECT_EQ(OurPort.PortAddress, enabler_test::kIoBase);
    EXPECT_EQ(OurPort.InterfaceType, static_cast<ULONG>(PCIBus));
    EXPECT_EQ(modem::S[117], 0x0F) << "the class key's vendor";
    PDEVICE_OBJECT com = ntsim::find_device(u"\\Device\\tarnnt");
    bool port = false, interrupt = false;
    for (const auto& c : ntsim::resource_claims()) {
        // Claims are listed for the whole machine, the enabler's and the bus's included. Only
        // those made in the name of the COM port's device object count here.
        if (c.owner != com) continue;
        if (c.type == CmResourceTypePort && c.start == enabler_test::kIoBase) port = true;
        if (c.type == CmResourceTypeInterrupt && c.start == enabler_test::kInterrupt) interrupt = true;
    }
    EXPECT_TRUE(port);
    EXPECT_TRUE(interrupt);
    ntsim::RegKey* service = ntsim::registry().find(std::u16string(kService));
    ASSERT_NE(service->find_value(u"PCISubsystemID"), nullptr);
    EXPECT_EQ(service->find_value(u"ForceFifoEnable"), nullptr) << "the Serial service holds those";
    EXPECT_NE(ntsim::registry()
                  .find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial")
                  ->find_value(u"RxFIFO"),
              nullptr);

    // A second driver claiming the same ranges meets the conflict.
    DRIVER_OBJECT other{};
    // CM_RESOURCE_LIST already has room for one full descriptor with one partial descriptor, so
    // sizeof list is the right length for a report of a single range.
    CM_RESOURCE_LIST list{};
    list.Count = 1;
    list.List[0].InterfaceType = PCIBus;
    list.List[0].PartialResourceList.Version = 1;
    list.List[0].PartialResourceList.Revision = 1;
    list.List[0].PartialResourceList.Count = 1;
    auto& d = list.List[0].PartialResourceList.PartialDescriptors[0];
    d.Type = CmResourceTypePort;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    // Starts 4 bytes into the card's range and covers base+4 to base+7. The conflict must come
    // from an overlap check, as a comparison of start addresses alone would miss it.
    d.u.Port.Start.QuadPart = enabler_test::kIoBase + 4;
    d.u.Port.Length = 4;
    BOOLEAN conflict = FALSE;
    UNICODE_STRING cls;
    RtlInitUnicodeString(&cls, u"OTHER");
    // With the override argument FALSE a conflict still gives STATUS_SUCCESS. The answer is in the
    // conflict flag, so both have to be checked.
    EXPECT_EQ(IoReportResourceUsage(&cls, &other, &list, sizeof list, nullptr, nullptr, 0, FALSE, &conflict),
              STATUS_SUCCESS);
    EXPECT_TRUE(conflict);
}

// Compares two things the driver does separately, reporting the interrupt and connecting it. A
// line reported as shared but connected as exclusive would keep the other devices on it from
// connecting.
TEST_F(TarnntBoot, TheDspInterruptIsConnectedAsTheResourceReportClaimsIt) {
    import(kModemInstalled);
    ASSERT_EQ(boot_both(), STATUS_SUCCESS);
    PDEVICE_OBJECT com = ntsim::find_device(u"\\Device\\tarnnt");
    // Zero is CmResourceShareUndetermined, so if no interrupt claim is found the assertion below
    // fails instead of passing by chance.
    UCHAR share = 0;
    for (const auto& c : ntsim::resource_claims()) {
        if (c.owner == com && c.type == CmResourceTypeInterrupt) share = c.share;
    }
    ASSERT_EQ(share, CmResourceShareShared) << "this card's interrupt is reported shared";
    const auto connections = ntsim::interrupt_connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].line, enabler_test::kInterrupt);
    EXPECT_TRUE(connections[0].shared) << "connected as the report claims it";
    // The discovered port holds the mode as a number where 1 means edge-triggered; anything else
    // has to be connected as level-sensitive.
    EXPECT_EQ(connections[0].mode, OurPort.InterruptMode == 1 ? Latched : LevelSensitive);
    // An affinity is a mask with one bit for each processor, so 1 is the first processor alone.
    EXPECT_EQ(connections[0].affinity, 1u);
}

// The reverse of the conflict at the end of the first test: here the other driver reports first,
// and tarnnt is the one that has to give way.
TEST_F(TarnntBoot, ADriverThatClaimedTheRangesFirstKeepsTarnntFromCreatingThePort) {
    import(kModemInstalled);
    DRIVER_OBJECT other{};
    CM_RESOURCE_LIST list{};
    list.Count = 1;
    list.List[0].InterfaceType = PCIBus;
    list.List[0].PartialResourceList.Version = 1;
    list.List[0].PartialResourceList.Revision = 1;
    list.List[0].PartialResourceList.Count = 1;
    auto& d = list.List[0].PartialResourceList.PartialDescriptors[0];
    d.Type = CmResourceTypePort;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    // Eight bytes from the card's base, the size of a 16550 register block, are taken before the
    // enabler and tarnnt start.
    d.u.Port.Start.QuadPart = enabler_test::kIoBase;
    d.u.Port.Length = 8;
    BOOLEAN conflict = FALSE;
    UNICODE_STRING cls;
    RtlInitUnicodeString(&cls, u"OTHER");
    ASSERT_EQ(IoReportResourceUsage(&cls, &other, &list, sizeof list, nullptr, nullptr, 0, FALSE, &conflict),
              STATUS_SUCCESS);
    // A refused claim ends the load with an error, so boot_both leaves tarnnt_up false and
    // TearDown does not call the unload routine. Neither the device nor the COM3 link may be left
    // behind.
    EXPECT_EQ(boot_both(), STATUS_SERIAL_NO_DEVICE_INITED);
    EXPECT_EQ(ntsim::find_device(u"\\Device\\tarnnt"), nullptr);
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\COM3"), u"");
    EXPECT_EQ(tarnnt.MajorFunction[IRP_MJ_CREATE], nullptr) << "no dispatch table";
}

// Tells two kinds of absence apart. A modem key whose AttachedTo names no port is a valid setup,
// and the driver loads without a device. No modem key at all is a configuration error, and the
// load fails.
TEST_F(TarnntBoot, AModemKeyNotAttachedLoadsTheDriverWithoutDevices) {
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}"
           "\\0000]\r\n\"DriverDesc\"=\"RU Riv Oduza\"\r\n\"AttachedTo\"=\"None\"\r\n");
    EXPECT_EQ(boot_both(), STATUS_SUCCESS);
    // The load itself reports success, so this flag is what shows that discovery stopped at the
    // AttachedTo value.
    EXPECT_EQ(AttachedToError, 1);
    EXPECT_EQ(tarnnt.DeviceObject, nullptr);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}]"
           "\r\n");
    // What the first load discovered would otherwise still be in the globals when the second load
    // looks for the modem.
    DudadResourcesReset();
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, kService.data());
    // A fresh object for the second load, so the first one and its tarnnt_up flag stay as they are
    // for TearDown.
    DRIVER_OBJECT again{};
    EXPECT_EQ(DriverEntry(&again, &path), STATUS_DEVICE_CONFIGURATION_ERROR) << "no modem key at all";
}

// The Serial service's values are read before resource discovery: their
// defaults are written back whatever discovery finds, a value present is
// kept, and BreakOnEntry breaks into the debugger.
struct ServiceValuesCase {
    // Also used as the last part of the test's name, where GoogleTest accepts letters, digits and
    // underscores but no spaces.
    const char* name;
    const char* registry;
    NTSTATUS status;
};

// GoogleTest finds this by its name and prints the case with it; without it a failure would show
// the struct as raw bytes.
void PrintTo(const ServiceValuesCase& c, std::ostream* os) { *os << c.name; }

// Adds GetParam to the existing fixture through the interface class, so the machine and boot_both
// can be used unchanged in parameterised tests.
class SerialServiceValues : public TarnntBoot, public ::testing::WithParamInterface<ServiceValuesCase> {};

// The registry given by the case decides how far discovery gets and which status DriverEntry
// answers. The checks on the Serial key are the same in all cases, which shows that these values
// do not depend on the outcome.
TEST_P(SerialServiceValues, GetTheirDefaultsWhetherOrNotTheModemIsFound) {
    import(GetParam().registry);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial]\r\n"
           "\"RxFIFO\"=dword:0000000e\r\n\"BreakOnEntry\"=dword:00000001\r\n");
    EXPECT_EQ(boot_both(), GetParam().status);
    EXPECT_EQ(ntsim::debug_breaks(), 1u) << "asked to break into the debugger at entry";
    ntsim::RegKey* key =
        ntsim::registry().find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial");
    ASSERT_NE(key, nullptr);
    // RxFIFO is 14 because the import set it to 0x0e, and it must survive the load. The other four
    // are absent from the import, so their numbers are the driver's own defaults.
    const std::pair<const char16_t*, std::uint8_t> expected[] = {
        {u"ForceFifoEnable", 1}, {u"RxFIFO", 14}, {u"TxFIFO", 1}, {u"PermitShare", 0}, {u"LogFifo", 0}};
    for (const auto& [name, value] : expected) {
        const ntsim::RegValue* v = key->find_value(name);
        ASSERT_NE(v, nullptr) << "no default written for a value";
        // A REG_DWORD is stored low byte first: 14 is 0e 00 00 00. All four bytes are compared,
        // which catches a value written with another length as well.
        EXPECT_EQ(v->data, (std::vector<std::uint8_t>{value, 0, 0, 0}));
    }
}

// One case for each way discovery can end here: port found, modem attached to no port, and no
// modem key. The second still answers success, the third an error.
INSTANTIATE_TEST_SUITE_P(
    Boot, SerialServiceValues,
    ::testing::Values(
        ServiceValuesCase{"Found", kModemInstalled, STATUS_SUCCESS},
        ServiceValuesCase{"AttachedToNoPort",
                          "Windows Registry Editor Version 5.00\r\n\r\n"
                          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                          "{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
                          "\"DriverDesc\"=\"RU Riv Oduza\"\r\n\"AttachedTo\"=\"None\"\r\n",
                          STATUS_SUCCESS},
        ServiceValuesCase{"NoModemKey", "Windows Registry Editor Version 5.00\r\n\r\n",
                          STATUS_DEVICE_CONFIGURATION_ERROR}),
    [](const ::testing::TestParamInfo<ServiceValuesCase>& i) { return std::string(i.param.name); });

// A debugger that stops the driver at its entry finds the Serial service's
// values as the user left them: the absent ones are written back with their
// defaults only once it lets the driver go on.
TEST_F(TarnntBoot, BreakOnEntryStopsBeforeTheDefaultsAreWrittenBack) {
    import(kModemInstalled);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial]\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial]\r\n"
           "\"BreakOnEntry\"=dword:00000001\r\n");
    const std::u16string serial = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial";
    // Filled by the debugger callback at the moment of the break. After boot_both returns the
    // defaults are already written, so looking at the key then could not show the order.
    std::vector<std::u16string> at_break;
    ntsim::attach_debugger([&] {
        for (const ntsim::RegValue& v : ntsim::registry().find(serial)->values) at_break.push_back(v.name);
    });
    EXPECT_EQ(boot_both(), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::debug_breaks(), 1u);
    // The import deletes the Serial key and makes it again with this single value, so any other
    // name in the list would have been written by the driver before it stopped.
    EXPECT_EQ(at_break, std::vector<std::u16string>{u"BreakOnEntry"}) << "nothing written before the break";
    EXPECT_NE(ntsim::registry().find(serial)->find_value(u"ForceFifoEnable"), nullptr) << "written after it";
}

// Needs no machine or card, because SerialReadServiceValues works on the registry alone. RxFIFO is
// the one well-formed value, which shows that the others are turned down one by one and not the
// key as a whole.
TEST(SerialServiceValueTypes, AValueOfAnotherTypeOrLengthCountsAsAbsent) {
    // Each value is a REG_DWORD of four bytes; anything else in its place
    // is never copied over the driver's own variables.
    ntsim::registry().reset();
    std::string error;
    ASSERT_TRUE(ntsim::registry().import_text(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial]\r\n"
        "\"RxFIFO\"=dword:0000000e\r\n\"TxFIFO\"=hex:11,11,11,11,22,22,22,22\r\n"
        "\"PermitShare\"=hex(4):05,00\r\n\"LogFifo\"=hex(0):01,02,03,04,05,06,07,08\r\n"
        "\"ForceFifoEnable\"=hex:0a,00,00,00\r\n\"BreakOnEntry\"=hex:01,00,00,00,00,00,00,00\r\n"
        "\"DebugLevel\"=hex(4):0f,00\r\n",
        &error))
        << error;
    // Each bad value would be visible if it were taken. ForceFifoEnable has the right length but
    // is binary and would read as 10; PermitShare has the right type but two bytes and would read
    // as 5; DebugLevel would read as 15. The binary BreakOnEntry of eight bytes would stop in the
    // debugger.
    SerialValues v;
    SerialReadServiceValues(&v);
    EXPECT_EQ(v.break_on_entry, 0u);
    EXPECT_EQ(v.debug_level, 0u);
    EXPECT_EQ(v.force_fifo, 1u);
    EXPECT_EQ(v.rx_fifo, 14u);
    EXPECT_EQ(v.tx_fifo, 1u);
    EXPECT_EQ(v.permit_share, 0u);
    // An absent LogFifo is used as 1, although the default written to the registry is 0.
    EXPECT_EQ(v.log_fifo, 1u);
    EXPECT_EQ(ntsim::debug_breaks(), 0u);
}

// "LogFifo": an absent one is written back as 0 and used as 1 for this
// start; one the user set is used as set, 0 included.
TEST_F(TarnntBoot, ALogFifoTheUserSetIsUsedAsSet) {
    struct Case {
        const char* name;
        const char* registry;  // the Serial service's LogFifo line, or none
        // What the driver works with in this start. It differs from the stored value in the first
        // case alone, which is why the two are kept apart.
        ULONG used;
        std::uint8_t stored;
    } cases[] = {
        {"absent", "", 1, 0},
        {"set to 0", "\"LogFifo\"=dword:00000000\r\n", 0, 0},
        {"set to 1", "\"LogFifo\"=dword:00000001\r\n", 1, 1},
    };
    // Each round deletes the Serial key before it writes its own line, so a default stored by one
    // case cannot pass for a user's setting in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        import(std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                           "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial]\r\n\r\n"
                           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial]\r\n") +
               c.registry);
        SerialValues values;
        SerialReadServiceValues(&values);
        // Once the default 0 is in the registry it looks the same as a 0 set by the user, so the
        // value 1 for an absent entry lasts for one start. The second case shows what the
        // following start would use.
        EXPECT_EQ(values.log_fifo, c.used);
        const ntsim::RegValue* v =
            ntsim::registry().find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial")
                ->find_value(u"LogFifo");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->data, (std::vector<std::uint8_t>{c.stored, 0, 0, 0}));
    }
}

// The driver's trace: "DebugLevel" of the Serial service (REG_DWORD, 0 when
// absent, never written back) joins the flags a debugger set before the
// load. With the Plug-and-Play flag the start shows the modem's port
// created, its interrupt connected and DudadInit's answer, a DSP that does
// not answer included; with no flag on the driver prints nothing.
TEST_F(TarnntBoot, DebugLevelJoinsTheDebuggersFlagsAndTheStartIsTraced) {
    // Marks a case in which no DebugLevel line is imported. A real setting of all ones can
    // therefore not be written as a case in this table.
    constexpr ULONG kAbsent = 0xFFFFFFFF;
    struct Case {
        const char* name;
        ULONG debugger;     // SerialDebugLevel before the load
        ULONG debug_level;  // the Serial service's value
        bool dsp_answers;
        // The debugger's flags joined with DebugLevel. In the third case the queue flag must still
        // be there beside the Plug-and-Play flag, so an assignment in place of an OR would fail.
        ULONG flags;  // SerialDebugLevel after
        NTSTATUS status;
    } cases[] = {
        {"nothing set", 0, kAbsent, true, 0, STATUS_SUCCESS},
        {"DebugLevel Plug and Play", 0, SERIAL_TRACE_PNP, true, SERIAL_TRACE_PNP, STATUS_SUCCESS},
        {"a debugger's queue flag and DebugLevel Plug and Play", SERIAL_TRACE_QUEUE, SERIAL_TRACE_PNP, true,
         SERIAL_TRACE_QUEUE | SERIAL_TRACE_PNP, STATUS_SUCCESS},
        {"a debugger's Plug-and-Play flag, a DSP that does not answer", SERIAL_TRACE_PNP, kAbsent, false,
         SERIAL_TRACE_PNP, STATUS_SERIAL_NO_DEVICE_INITED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own machine and a fresh load. GoogleTest has already run SetUp once,
        // so the first round begins by taking that down, and the last round's machine is left for
        // the final TearDown.
        TearDown();
        SetUp();
        import(kModemInstalled);
        if (c.debug_level != kAbsent) {
            // The text comes to 132 characters and a terminator, which fits; a longer key path or
            // another value needs a new count.
            char line[160];
            std::snprintf(line, sizeof line,
                          "Windows Registry Editor Version 5.00\r\n\r\n"
                          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial]\r\n"
                          "\"DebugLevel\"=dword:%08lx\r\n",
                          static_cast<unsigned long>(c.debug_level));
            import(line);
        }
        // Set after SetUp and before the load, in the place of a debugger that wrote the variable
        // while the driver was not yet running.
        SerialDebugLevel = c.debugger;
        rig::TraceLines trace;
        // Limited to the debug output, so that the simulation's other trace kinds do not break the
        // check that a driver without flags prints nothing.
        ntsim::set_trace_sink(&trace, ntsim::trace_bit(ntsim::TraceKind::Debug));
        const NTSTATUS status = boot_both([&](sim::DspCard& d) {
            if (!c.dsp_answers) d.fault_no_acknowledge();
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(SerialDebugLevel, c.flags);
        ntsim::RegKey* key =
            ntsim::registry().find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial");
        ASSERT_NE(key, nullptr);
        // Both sides must agree: the value is present if the case imported it and still absent if
        // it did not. This is unlike the FIFO values, whose defaults are written back.
        EXPECT_EQ(key->find_value(u"DebugLevel") != nullptr, c.debug_level != kAbsent) << "not written back";
        if (!(c.flags & SERIAL_TRACE_PNP)) {
            // The message is built when the check fails, so front() is not called on an empty
            // list.
            EXPECT_TRUE(trace.lines.empty()) << trace.lines.front();
            continue;
        }
        char port[80], interrupt[48];
        // The text stops before the vector number, which is the HAL's choice and no part of what
        // is tested.
        std::snprintf(port, sizeof port, "dbg tarnnt: port created: the modem's at 0x%X, level %u, vector ",
                      enabler_test::kIoBase, enabler_test::kInterrupt);
        std::snprintf(interrupt, sizeof interrupt, "dbg tarnnt: interrupt level %u, vector ", enabler_test::kInterrupt);
        // Each search starts on the line after the previous hit, so the four lines must come in
        // this order. A line that is not found gives a negative index, and the comparison at the
        // end fails for it.
        const int created = trace.find(port);
        const int connected = trace.find(interrupt, ": connect status 0x00000000", created + 1);
        const int init = trace.find(std::string("dbg tarnnt: modem start: DudadInit answered ") +
                                        (c.dsp_answers ? "TRUE" : "FALSE"),
                                    "", connected + 1);
        // With a silent DSP the modem's own start ends in 0xC0000182,
        // STATUS_DEVICE_CONFIGURATION_ERROR. DriverEntry then answers
        // STATUS_SERIAL_NO_DEVICE_INITED, because no port is left; the two codes are meant to
        // differ.
        const int started = trace.find(c.dsp_answers ? "dbg tarnnt: modem start: status 0x00000000"
                                                     : "dbg tarnnt: modem start: status 0xC0000182, its port and the "
                                                       "port's sharers deleted",
                                       "", init + 1);
        EXPECT_GE(created, 0) << ::testing::PrintToString(trace.lines);
        EXPECT_GT(connected, created);
        EXPECT_GT(init, connected);
        EXPECT_GT(started, init);
    }
}

// A path that does not fit costs the stored image but not the modem: the load succeeds, and the
// error log is where the user can learn of it.
TEST_F(TarnntBoot, AClassKeyPathTooLongForTheImageIsLoggedByDriverEntry) {
    std::string text = kModemInstalled;
    // Six characters are replaced: the backslash, the four zeros and the closing bracket. The
    // first match is in the class key's line, so the instance name becomes 140 letters and the
    // rest of the text stays as it was.
    text.replace(text.find("\\0000]"), 6, "\\" + std::string(140, 'K') + "]");
    import(text);
    ntsim::error_log().clear();
    ASSERT_EQ(boot_both(), STATUS_SUCCESS);
    // The path is left empty instead of cut short, since a shortened path would name some other
    // key.
    EXPECT_EQ(DudadRegistryPath[0], 0) << "no room for the path";
    ASSERT_EQ(ntsim::error_log().size(), 1u) << "every AT&W would be lost without a word";
    // Logged in the name of the driver object rather than of a device.
    EXPECT_EQ(ntsim::error_log()[0].io_object, &tarnnt);
    ntsim::error_log().clear();
}

TEST_F(TarnntBoot, ASystemOtherThanNt4IsRefusedBeforeAnythingIsTouched) {
    import(kModemInstalled);
    ntsim::set_os_version(5, 0);
    EXPECT_EQ(boot_both(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(tarnnt.DeviceObject, nullptr);
    // The system check must come before the driver locks its pageable code; a count above 0 would
    // mean that a refused load had already taken something.
    EXPECT_EQ(ntsim::pageable_locks(), 0);
}

// A one-time order from another program: CountryID holds the country and UpdateCountry says that
// it is new.
TEST_F(TarnntBoot, TheCountryHandedOverByTheConfigurationProgramIsAppliedThenCleared) {
    import(kModemInstalled);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\CountryID]\r\n"
           "\"CountryID\"=hex:10\r\n\"UpdateCountry\"=hex:01\r\n");
    ASSERT_EQ(boot_both(), STATUS_SUCCESS);
    EXPECT_EQ(modem::S[137], 0x10) << "the controller's start keeps the country";
    const ntsim::RegValue* update =
        ntsim::registry().find(u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\CountryID")->find_value(u"UpdateCountry");
    ASSERT_NE(update, nullptr);
    // The value stays in the key and its single byte becomes 0. If it were left at 1, each later
    // boot would apply the same country again over one chosen since.
    EXPECT_EQ(update->data, std::vector<std::uint8_t>{0}) << "cleared once applied";
}

TEST_F(TarnntBoot, ThePortOfTheKernelDebuggerIsNotTaken) {
    import(kModemInstalled);
    // The kernel exports the debugger's port as a pointer holding the port's address, so the
    // card's base is cast to make the two meet.
    KdComPortInUse = reinterpret_cast<PUCHAR>(static_cast<std::uintptr_t>(enabler_test::kIoBase));
    EXPECT_EQ(boot_both(), STATUS_SERIAL_NO_DEVICE_INITED);
    EXPECT_EQ(ntsim::find_device(u"\\Device\\tarnnt"), nullptr);
    // A global of the simulated kernel, put back here by the test itself. The checks above are not
    // fatal, so this line is reached even when one of them fails.
    KdComPortInUse = nullptr;
}

// The class key says COM3 and the service key COM12. The service's name must win for the link, and
// it must be written back to the class key so that both agree.
TEST_F(TarnntBoot, PortNameOfTheServiceRenamesThePortAndAttachedToWithItsTerminator) {
    import(kModemInstalled);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt]\r\n\"PortName\"=\"COM12\"\r\n");
    ASSERT_EQ(boot_both(), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\COM12"), u"\\Device\\tarnnt");
    const ntsim::RegValue* attached = ntsim::registry().find(std::u16string(kClassKey))->find_value(u"AttachedTo");
    ASSERT_NE(attached, nullptr);
    // COM12 has five characters; with the terminator that is 6 x 2 = 12 bytes. A size of 10 would
    // mean that the terminator was left out.
    EXPECT_EQ(attached->data.size(), 12u) << "(5 + 1) x 2 bytes";
}

// The entry's DosDevices is in small letters and the class key's name in capitals, so the match
// must not depend on case.
TEST_F(TarnntBoot, AMatchingSerialEntryIsCopiedToTheServiceKeyAndRemoved) {
    import(kModemInstalled);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\Serial10000]\r\n"
           "\"DosDevices\"=\"com3\"\r\n\"PortAddress\"=dword:000003e8\r\n\"Interrupt\"=dword:00000005\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\Root\\QVPORT\\0000\\LogConf]\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\Root\\QVPORT\\0000\\Device Parameters]\r\n");
    ASSERT_EQ(boot_both(), STATUS_SUCCESS);
    ntsim::RegKey* service = ntsim::registry().find(std::u16string(kService));
    // The low byte of 0x3E8 comes first in the stored value, hence 0xE8.
    EXPECT_EQ(service->find_value(u"ComIo")->data[0], 0xE8);
    EXPECT_EQ(service->find_value(u"ComIrq")->data[0], 5);
    EXPECT_EQ(ntsim::registry().find(
                  u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial\\Parameters\\Serial10000"),
              nullptr);
    // The key has subkeys, LogConf and Device Parameters among them. A registry key with subkeys
    // cannot be deleted directly, so the driver has to work from the innermost ones outwards.
    EXPECT_EQ(ntsim::registry().find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\QVPORT"), nullptr);
    EXPECT_EQ(OurPort.PortAddress, enabler_test::kIoBase) << "the card's own register wins";
}

}  // namespace

namespace {

// The legacy path: no card on the PCI bus; the card's entry in the firmware
// tree, which the enabler writes as SerialController\k with k in decimal,
// the first free number from 0 to 9.
TEST_F(TarnntBoot, FirmwareTreeEntriesAreScannedPastGapsUpToNine) {
    import(kModemInstalled);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt]\r\n"
           "\"ComIo\"=dword:000003e8\r\n\"ComIrq\"=dword:00000005\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0\\SerialController\\7]\r\n"
           "\"Identifier\"=\"COM3\"\r\n"
           "\"Configuration Data\"=hex(9):01,00,00,00,00,00,00,00,01,00,02,00,"
           "09,00,00,00,01,01,01,00,00,03,00,00,00,00,00,00,07,00,00,00,02,01,01,00,0a,00,00,00,0a,00,00,00,"
           "ff,ff,ff,ff\r\n");
    // No bridge, card or enabler here, so the PCI search finds nothing. The DSP is put by hand at
    // the resources that the entry in the firmware tree describes.
    dsp = std::make_unique<sim::DspCard>(0x300, 10, sim::kRomOlder57);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, kService.data());
    const NTSTATUS s = DriverEntry(&tarnnt, &path);
    // The same rule as in boot_both, repeated because this load goes round it: TearDown unloads
    // the driver only if this is set.
    tarnnt_up = NT_SUCCESS(s) && tarnnt.DriverUnload != nullptr;
    ASSERT_EQ(s, STATUS_SUCCESS) << "the count of 9 descriptors is bounded by the value's size";
    // The service key holds 0x3E8 and interrupt 5, the firmware entry other values; the entry's
    // must be the ones used.
    EXPECT_EQ(OurPort.PortAddress, 0x300u);
    EXPECT_EQ(OurPort.Level, 10u);
    EXPECT_EQ(modem::S[117], 0x0F);
    EXPECT_EQ(ntsim::registry().find(
                  u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\0\\SerialController\\7"),
              nullptr)
        << "the entry is deleted";
    // The scan passes over the numbers that do not lead to this card on its way to 7, and it must
    // delete nothing but the entry it took.
    EXPECT_NE(ntsim::registry().find(
                  u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\0\\SerialController\\1"),
              nullptr)
        << "the system's own entries stay";
}

}  // namespace

namespace {

// The Plug-and-Play ISA path: no card on PCI; the serial service's entry
// carries the card's own resources and a device id, here one too short to
// hold the vendor and country characters (read as nothing, not past its end).
TEST_F(TarnntBoot, APlugAndPlayEntryWithAShortDeviceIdIsTakenAndSaved) {
    import(kModemInstalled);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\Serial0]\r\n"
           "\"DosDevices\"=\"COM3\"\r\n\"PortAddress\"=dword:000003e8\r\n\"Interrupt\"=dword:0000000a\r\n"
           "\"PnPDeviceId\"=\"ABC\"\r\n"
           "\"AdditionalResources\"=hex(8):01,00,00,00,01,00,00,00,00,00,00,00,01,00,01,00,05,00,00,00,"
           "01,01,01,00,00,03,00,00,00,00,00,00,08,00,00,00,02,01,01,00,0a,00,00,00,0a,00,00,00,ff,ff,ff,ff\r\n");
    dsp = std::make_unique<sim::DspCard>(0x300, 10, sim::kRomOlder57);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, kService.data());
    const NTSTATUS s = DriverEntry(&tarnnt, &path);
    tarnnt_up = NT_SUCCESS(s) && tarnnt.DriverUnload != nullptr;
    ASSERT_EQ(s, STATUS_SUCCESS) << "five descriptors claimed, two held: the count is bounded";
    // On this path the DSP and the COM port have separate bases, 0x300 and 0x3E8, whereas the PCI
    // card serves both from one.
    EXPECT_EQ(DudadAddress, 0x300);
    EXPECT_EQ(OurPort.PortAddress, 0x3E8u);
    EXPECT_EQ(OurPort.InterfaceType, static_cast<ULONG>(Isa));
    ntsim::RegKey* service = ntsim::registry().find(std::u16string(kService));
    ASSERT_NE(service->find_value(u"ModemIo"), nullptr);
    // 0x300 is stored low byte first, as 00 03. The card's base must be saved under the service
    // key because the Serial0 entry it came from is deleted, and the next start has nowhere else
    // to find it.
    EXPECT_EQ(service->find_value(u"ModemIo")->data[0], 0x00);
    EXPECT_EQ(service->find_value(u"ModemIo")->data[1], 0x03);
    EXPECT_NE(service->find_value(u"PnPDeviceId"), nullptr);
    EXPECT_EQ(ntsim::registry().find(
                  u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial\\Parameters\\Serial0"),
              nullptr);
}

// The vendor and country bytes come from characters 10-13 of the device id;
// an id too short to hold them gives 0 for both, read from nothing past its
// end. The class key holds no vendor or country of its own and no image.
TEST_F(TarnntBoot, ThePlugAndPlayIdGivesTheVendorAndCountryBytesOrNothingWhenShort) {
    // Counting from 0, the registry's ISAPNP\QVM0F19 has 0F at characters 10 and 11 and 19 at 12
    // and 13, giving 0x0F and 0x19. ISAPNP\QVM0a2 has a full vendor, in small letters, but one
    // character of the country, so the country is 0. The doubled backslashes are for C++ and then
    // for the registry text.
    const struct {
        const char* id;
        std::uint8_t vendor;
        std::uint8_t country;
    } cases[] = {{"ABC", 0x00, 0x00}, {"ISAPNP\\\\QVM0F19", 0x0F, 0x19}, {"ISAPNP\\\\QVM0a2", 0x0A, 0x00}};
    for (const auto& c : cases) {
        // A clean registry for each id: discovery saves values of its own, and those of one case
        // must not feed the next.
        ntsim::registry().reset();
        import("Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-"
               "08002BE10318}\\0000]\r\n"
               "\"DriverDesc\"=\"RU Riv Oduza\"\r\n\"AttachedTo\"=\"COM3\"\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt]\r\n"
               "\"ComIo\"=dword:000003e8\r\n\"ComIrq\"=dword:0000000a\r\n\"ModemIo\"=dword:00000300\r\n"
               "\"ModemIsr\"=dword:0000000a\r\n\"PnPDeviceId\"=\"" + std::string(c.id) + "\"\r\n");
        DudadResourcesReset();
        // Neither a result of any case nor 0, so a 0 found afterwards shows that discovery stored
        // it and did not merely leave the old value.
        modem::S[117] = 0xEE;
        modem::S[137] = 0xEE;
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, kService.data());
        // Discovery is called directly, without DriverEntry. Nothing is loaded, so the test needs
        // neither a DSP nor an unload.
        ASSERT_TRUE(DudadGetResources(&path, 1)) << c.id;
        EXPECT_EQ(DudadAddress, 0x300) << c.id;
        EXPECT_EQ(modem::S[117], c.vendor) << c.id;
        EXPECT_EQ(modem::S[137], c.country) << c.id;
    }
}

// A Plug-and-Play start that leaves no card base: no "ModemIo" saved (the
// usual state once the serial entry is gone), or a resource list without a
// port. Refused before any port access: port 0 is the DMA controller's.
TEST_F(TarnntBoot, APlugAndPlayStartWithoutACardBaseIsRefusedBeforeAnyPortAccess) {
    // The first case takes the path of a later start, with the saved service values but no base.
    // The second takes the path of a first start, where the serial entry is there but its list
    // gives an interrupt and no port.
    const struct {
        const char* name;
        const char* keys;
    } cases[] = {
        {"no ModemIo saved",
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt]\r\n"
         "\"ComIo\"=dword:000003e8\r\n\"ComIrq\"=dword:0000000a\r\n\"PnPDeviceId\"=\"ISAPNP\\\\QVM0F19\"\r\n"},
        {"a resource list without a port",
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters\\Serial0]\r\n"
         "\"DosDevices\"=\"COM3\"\r\n\"PortAddress\"=dword:000003e8\r\n\"Interrupt\"=dword:0000000a\r\n"
         "\"PnPDeviceId\"=\"ISAPNP\\\\QVM0F19\"\r\n"
         "\"AdditionalResources\"=hex(8):01,00,00,00,01,00,00,00,00,00,00,00,01,00,01,00,01,00,00,00,"
         "02,01,01,00,0a,00,00,00,0a,00,00,00,ff,ff,ff,ff\r\n"},
    };
    for (const auto& c : cases) {
        ntsim::registry().reset();
        import(kModemInstalled);
        import(std::string("Windows Registry Editor Version 5.00\r\n\r\n") + c.keys);
        DudadResourcesReset();
        sim::io_log().clear();
        // Logging is on for the driver's entry alone, so accesses made by the set-up do not count.
        sim::io_log_enable(true);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, kService.data());
        // A local object, as this load is expected to fail and leave nothing for TearDown to
        // unload.
        DRIVER_OBJECT refused{};
        EXPECT_EQ(DriverEntry(&refused, &path), STATUS_DEVICE_CONFIGURATION_ERROR) << c.name;
        sim::io_log_enable(false);
        std::size_t dma = 0;
        // Adds 1 for each access below 0x10, the ports of the first DMA controller on a PC. A
        // driver that took the absent base as 0 and wrote to the card's registers would land there
        // and disturb running transfers.
        for (const sim::IoAccess& a : sim::io_log()) dma += a.port < 0x10;
        EXPECT_EQ(dma, 0u) << c.name << ": accesses to the DMA controller's ports";
        EXPECT_EQ(ntsim::find_device(u"\\Device\\tarnnt"), nullptr) << c.name;
        sim::io_log().clear();
    }
}

}  // namespace

namespace {

// The enabler writes its entry under the EISA adapter on an EISA machine:
// the driver looks there too.
TEST_F(TarnntBoot, AnEntryUnderTheEisaAdapterIsFound) {
    import(kModemInstalled);
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt]\r\n"
           "\"ComIo\"=dword:000003e8\r\n\"ComIrq\"=dword:00000005\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\EisaAdapter\\0\\SerialController\\3]\r\n"
           "\"Configuration Data\"=hex(9):02,00,00,00,00,00,00,00,01,00,02,00,"
           "02,00,00,00,01,01,01,00,00,03,00,00,00,00,00,00,07,00,00,00,02,01,01,00,0b,00,00,00,0b,00,00,00,"
           "ff,ff,ff,ff\r\n");
    // Built at the base and interrupt that the EISA entry describes. The interrupt is 11, unlike
    // the 10 of the other tests, so a result left over from one of them could not pass.
    dsp = std::make_unique<sim::DspCard>(0x300, 11, sim::kRomOlder57);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, kService.data());
    const NTSTATUS s = DriverEntry(&tarnnt, &path);
    tarnnt_up = NT_SUCCESS(s) && tarnnt.DriverUnload != nullptr;
    ASSERT_EQ(s, STATUS_SUCCESS);
    EXPECT_EQ(OurPort.PortAddress, 0x300u);
    // The service key's ComIrq is 5, so 11 shows that the EISA entry was read and preferred.
    EXPECT_EQ(OurPort.Level, 11u);
    EXPECT_EQ(ntsim::registry().find(
                  u"\\Registry\\Machine\\Hardware\\Description\\System\\EisaAdapter\\0\\SerialController\\3"),
              nullptr);
}

}  // namespace

// Without the diagnostics device (its DOS name taken by another driver) the
// message program announces itself on the COM port, which serves the
// private controls too: unload lets go of its event all the same.
TEST_F(TarnntBoot, TheMessageEventIsLetGoAtUnloadAlsoWithoutTheDiagnosticsDevice) {
    import(kModemInstalled);
    UNICODE_STRING link, elsewhere;
    RtlInitUnicodeString(&link, u"\\DosDevices\\BvDosDebug");
    RtlInitUnicodeString(&elsewhere, u"\\Device\\Elsewhere");
    // Takes the diagnostics device's DOS name before the driver loads, so that the driver's own
    // attempt to create the link fails.
    ASSERT_EQ(IoCreateSymbolicLink(&link, &elsewhere), STATUS_SUCCESS);
    // The diagnostics device is optional: losing it must not fail the load or the COM port.
    ASSERT_EQ(boot_both(), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::find_device(u"\\Device\\QvDebug0"), nullptr) << "no diagnostics device";
    // The event has to exist before the request below, because the driver takes its reference
    // while it handles that request.
    const HANDLE mine = ntsim::program_open_event(u"\\BaseNamedObjects\\MDMMSG_NOTIFICATION_EVENT",
                                                  NotificationEvent, FALSE, true, nullptr);
    PKEVENT event = ntsim::program_event(mine);
    ASSERT_NE(event, nullptr);
    PFILE_OBJECT com = nullptr;
    ASSERT_EQ(ntsim::user_open(u"\\\\.\\COM3", &com), STATUS_SUCCESS);
    const ULONG one = 1;
    // The announcement goes through the COM port here; the input is one ULONG, 4 bytes, and no
    // output is expected.
    auto* r = ntsim::user_request(com, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_MESSAGE, &one, 4, nullptr, 0);
    EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_SUCCESS);
    ntsim::user_close(com);
    ASSERT_EQ(QvMsgEvent, event);
    // The count is taken while the driver is loaded to show that it holds a reference of its own.
    // Without this check the count of 1 after the unload would prove nothing.
    EXPECT_EQ(ntsim::detail::object_references(event), 2) << "the program's handle and the driver's reference";
    tarnnt.DriverUnload(&tarnnt);
    // The unload was called by hand to look at the event afterwards. Without clearing this flag
    // TearDown would unload the driver a second time.
    tarnnt_up = false;
    EXPECT_EQ(ntsim::detail::object_references(event), 1) << "only the program's handle is left";
    EXPECT_EQ(QvMsgEvent, nullptr);
    // Ends the simulated program, which closes its handle and with it the last reference to the
    // event.
    ntsim::process_end(ntsim::kProgramProcess);
    // The link belongs to the test and not to the driver, so the unload does not remove it.
    IoDeleteSymbolicLink(&link);
}
