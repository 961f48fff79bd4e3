// The Windows 2000 driver's device start over the modem card the
// Plug-and-Play manager finds: resources and device-key settings into the
// port and the DSP's base, the event log of a refused start, the COM name,
// the EEPROM image in the device key, the modem timer's period, the first
// sleep, and the modem's identification from its hardware ids.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/eeprom.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/ke_internal.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/registry_store.h"
#include "port/serial/eeprom_image.h"
#include "port/w2k/serial_wdm.h"
#include "port/w2k/tarnwdm.h"
#include "sim/dsp_card.h"
#include "tests/rig/rig.h"
#include "tests/w2k/wdm_card.h"

namespace {

using wdm_test::CardOptions;

// The COM name the device map holds for the port, empty when none.
std::u16string serialcomm_name(const SerialPortExtension* x) {
    ntsim::RegKey* map = ntsim::registry().find(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM");
    // UNICODE_STRING lengths count bytes, so half of Length is the number of characters. The map's
    // value is named by the port's NT device name, and its data is the COM name.
    const std::u16string device(x->NtNameForPort.Buffer, x->NtNameForPort.Length / 2);
    const ntsim::RegValue* v = map == nullptr ? nullptr : map->find_value(device);
    std::u16string name;
    if (v == nullptr) return name;
    // The data is little-endian UTF-16: 43 00 4F 00 4D 00 33 00 00 00 gives "COM3" and stops at
    // the zero. The test i + 1 < size leaves out an odd last byte.
    for (std::size_t i = 0; i + 1 < v->data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
        if (c == 0) break;
        name.push_back(c);
    }
    return name;
}

// Each test gets a reset simulated kernel and registry with the driver loaded through DriverEntry,
// but no card; start() brings one. A non-null pdo_ means a device that TearDown must still remove,
// so a test that removes its device itself sets pdo_ back to null.
class WdmStart : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        // The registry is emptied before DriverEntry runs, so that no key left by an earlier test
        // reaches the driver.
        ntsim::registry().reset();
        driver_ = DRIVER_OBJECT{};
        ntsim::pnp_prepare_driver(&driver_);
        RtlInitUnicodeString(&path_, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm");
        ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The removal comes before the faults are read, so that a fault raised while the driver
        // takes its device down fails the test too.
        if (pdo_ != nullptr) {
            EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
        }
        for (const std::string& f : ntsim::io_faults()) ADD_FAILURE() << f;
        ntsim::io_reset();
    }

    // The card found and started; `keys` writes device-key values first.
    NTSTATUS start(const CardOptions& options = {}, std::uint16_t dsp_base = wdm_test::kDspBase,
                   const std::function<void(PDEVICE_OBJECT)>& keys = nullptr) {
        // The simulated DSP must answer at its addresses before the device is started, because a
        // DSP that takes no command makes the start fail.
        dsp_ = std::make_unique<sim::DspCard>(dsp_base, wdm_test::kLine);
        pdo_ = ntsim::pnp_create_pdo(wdm_test::card_spec(options));
        // Both kinds of device-key values are written before the start that reads them. `keys`
        // runs after PortName is set, so it can still replace that name.
        if (port_name_) wdm_test::set_device_string(pdo_, u"PortName", u"COM3");
        if (keys) keys(pdo_);
        const NTSTATUS status = ntsim::pnp_add_and_start(pdo_, &driver_);
        // Null after a failed start, since the manager then removes the driver's device.
        fdo_ = pdo_->AttachedDevice;
        return status;
    }

    // Follows fdo_ without a check, so it may be used only after a start that succeeded.
    SerialPortExtension* ext() { return static_cast<SerialPortExtension*>(fdo_->DeviceExtension); }

    DRIVER_OBJECT driver_{};
    UNICODE_STRING path_{};
    std::unique_ptr<sim::DspCard> dsp_;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    // Cleared by a test that wants a card without a COM name; start() then leaves PortName out of
    // the device key.
    bool port_name_ = true;
};

TEST_F(WdmStart, ResourcesAndDeviceKeyDecideTheStart) {
    struct Case {
        const char* what;
        bool dsp_range;
        ULONG affinity;
        std::vector<std::pair<const char16_t*, ULONG>> dwords;
        bool port_name;
        NTSTATUS status;
        ULONG logged;  // event-log code, 0 for none
        // The DSP base and the SMP flag are compared only after a successful start, so the failing
        // rows hold 0 in both.
        std::uint16_t base;
        USHORT smp;
    };
    // An affinity is a mask with one bit for each processor: 1 allows processor 0 alone, while 3
    // allows processors 0 and 1 and is what sets SMPFlag to 1.
    const Case cases[] = {
        {"two I/O ranges", true, 1, {}, true, STATUS_SUCCESS, 0, wdm_test::kDspBase, 0},
        {"one I/O range shared by the port and the DSP", false, 1, {}, true, STATUS_SUCCESS, 0, wdm_test::kComBase,
         0},
        {"an interrupt for two processors", true, 3, {}, true, STATUS_SUCCESS, 0, wdm_test::kDspBase, 1},
        {"no PortName and no Identifier", true, 1, {}, false, STATUS_SUCCESS, 0, wdm_test::kDspBase, 0},
        {"a baud clock of 115200", true, 1, {{u"ClockRate", 115200}}, true, STATUS_SERIAL_NO_DEVICE_INITED,
         0xC0060009, 0, 0},
        {"DisablePort", true, 1, {{u"DisablePort", 1}}, true, STATUS_NO_SUCH_DEVICE, 0x40060022, 0, 0},
        {"a multiport card without a port index", true, 1, {{u"MultiportDevice", 1}}, true, nt_status(0xC0060014),
         0xC0060014, 0, 0},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ntsim::error_log().clear();
        port_name_ = c.port_name;
        CardOptions options;
        options.number = number++;
        options.dsp_range = c.dsp_range;
        options.affinity = c.affinity;
        // With one shared range there is no separate DSP window, so the simulated DSP is placed at
        // the COM base, where the driver is then expected to look for it.
        const std::uint16_t dsp_base = c.dsp_range ? wdm_test::kDspBase : wdm_test::kComBase;
        // Taken before the card exists and compared after its removal, so it covers what the
        // start, the run and the removal leave behind together, in the refused cases as well.
        const std::size_t pool_before = ntsim::pool_outstanding();
        const NTSTATUS status = start(options, dsp_base, [&](PDEVICE_OBJECT pdo) {
            for (const auto& [name, value] : c.dwords) wdm_test::set_device_dword(pdo, name, value);
        });
        EXPECT_EQ(status, c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(modem::BaseAddress, c.base);
            EXPECT_EQ(SMPFlag, c.smp);
            // This holds for the row with affinity 3 as well: the interrupt may go to two
            // processors, yet the port keeps bit 0 alone.
            EXPECT_EQ(ext()->ProcessorAffinity, 1u) << "bound to processor 0";
            EXPECT_NE(ext()->Interrupt, nullptr);
            // Without a PortName the start still succeeds, but the port gets neither an entry in
            // the device map nor a device interface.
            EXPECT_EQ(serialcomm_name(ext()), c.port_name ? u"COM3" : u"");
            EXPECT_EQ(ntsim::device_interfaces(pdo_).size(), c.port_name ? 1u : 0u);
        } else {
            // The manager removed the device whose start failed.
            EXPECT_EQ(fdo_, nullptr);
            EXPECT_EQ(ntsim::detail::interrupts_connected(), 0u) << "nothing stays connected";
        }
        // The codes are gathered into a list and compared as a whole, so a second entry, or an
        // entry after a successful start, fails the case just as a missing one does.
        std::vector<ULONG> codes;
        for (const ntsim::ErrorLogEntry& e : ntsim::error_log()) {
            codes.push_back(static_cast<ULONG>(e.error_code));
            EXPECT_NE(SerialEventText(e.error_code), nullptr) << std::hex << e.error_code << " has no text";
        }
        EXPECT_EQ(codes, c.logged != 0 ? std::vector<ULONG>{c.logged} : std::vector<ULONG>{});
        ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::pool_outstanding(), pool_before) << "pool left allocated once the card has gone";
        pdo_ = nullptr;
        // Destroys this card before start() builds the next one. The assignment in start()
        // constructs the new card first, so both would otherwise exist for a moment.
        dsp_.reset();
    }
}

// Only one modem runs: a second card's device is refused, and its removal
// leaves the running one alone (its started flag, its diagnostics device),
// so a third is refused too.
TEST_F(WdmStart, TheRemovalOfARefusedSecondCardLeavesTheRunningOneAlone) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // Makes only the device object; no further DspCard is built, and dsp_ remains the running
    // card's.
    auto card = [](int number) {
        CardOptions options;
        options.number = number;
        return ntsim::pnp_create_pdo(wdm_test::card_spec(options));
    };
    // Kept in a local variable, because pdo_ and fdo_ must go on naming the running card: ext()
    // reads its flags below, and TearDown removes it.
    PDEVICE_OBJECT second = card(1);
    EXPECT_EQ(ntsim::pnp_add_and_start(second, &driver_), STATUS_UNSUCCESSFUL);
    // The manager may already have removed the refused device; AttachedDevice is then null and the
    // surprise removal is left out.
    if (second->AttachedDevice != nullptr) ntsim::pnp_surprise_remove(second);
    // ModemPortStarted belongs to the driver and not to one device, so a removal that cleared it
    // for the refused card would let another modem start beside the running one. The third card
    // below tests that by its effect, not just by the flag.
    EXPECT_EQ(ModemPortStarted, 1);
    EXPECT_NE(ntsim::find_device(u"\\Device\\QvDebug0"), nullptr) << "the diagnostics device stays";
    EXPECT_NE(ext()->Flags & SERIAL_FLAGS_STARTED, 0u);

    PDEVICE_OBJECT third = card(2);
    EXPECT_EQ(ntsim::pnp_add_and_start(third, &driver_), STATUS_UNSUCCESSFUL) << "the first still runs";
    if (third->AttachedDevice != nullptr) ntsim::pnp_surprise_remove(third);
}

// A card put in again whose controller does not start fails its start, and
// the start gives back what it took.
TEST_F(WdmStart, ACardWhoseControllerFailsAfterAReinsertionIsNotStarted) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    pdo_ = nullptr;
    // Measured after the first card has gone, so whatever the driver keeps from its first run is
    // in the baseline and only the failed start is judged.
    const std::size_t pool_before = ntsim::pool_outstanding();
    CardOptions options;
    options.number = 1;
    pdo_ = ntsim::pnp_create_pdo(wdm_test::card_spec(options));
    dsp_->fault_no_acknowledge();  // the DSP takes no command
    ntsim::error_log().clear();
    // Calls the manager directly and not start(), which would build a fresh DspCard without the
    // fault set above. The same simulated card thus serves both devices, working for the first and
    // dead for the second.
    EXPECT_EQ(ntsim::pnp_add_and_start(pdo_, &driver_), STATUS_DEVICE_CONFIGURATION_ERROR);
    ASSERT_EQ(ntsim::error_log().size(), 1u);
    EXPECT_EQ(ntsim::error_log()[0].error_code, nt_status(0xC0060023)) << "the failure is reported";
    EXPECT_EQ(ModemPortStarted, 0);
    EXPECT_EQ(pdo_->AttachedDevice, nullptr) << "the manager removed the device whose start failed";
    ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    pdo_ = nullptr;
    EXPECT_EQ(ntsim::pool_outstanding(), pool_before) << "the failed start left pool allocated";
}

// The same while a program still holds the old card's port (its remove
// waits for the close): the surprise removal alone lets the next card's
// controller start afresh, and its failure fails the start.
TEST_F(WdmStart, ACardPutBackWhileTheOldPortIsHeldStartsItsControllerAfresh) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // The open file keeps the old device alive after the surprise removal, so two driver devices
    // exist while the next card is started.
    PFILE_OBJECT held = nullptr;
    ASSERT_EQ(ntsim::user_open(u"\\Device\\zolk44080", &held), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    ASSERT_TRUE(ntsim::pnp_removal_pending(pdo_));
    CardOptions options;
    options.number = 1;
    // Held in a local variable until the old device has gone, since pdo_ still names the one whose
    // removal is pending.
    PDEVICE_OBJECT again = ntsim::pnp_create_pdo(wdm_test::card_spec(options));
    dsp_->fault_no_acknowledge();  // the DSP takes no command
    EXPECT_EQ(ntsim::pnp_add_and_start(again, &driver_), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(ModemPortStarted, 0);
    // The last close lets the pending remove run to its end, so the old device needs no further
    // removal.
    ntsim::user_close(held);
    EXPECT_EQ(ntsim::find_device(u"\\Device\\zolk44080"), nullptr) << "the remove followed the close";
    // TearDown removes what pdo_ names, which from here on is the second card's device.
    pdo_ = again;
}

// The release takes the port off the card's table and the interrupt's
// sharing record, and frees both once nothing is left on them.
TEST_F(WdmStart, TheReleaseFreesTheSharingRecordAndTheTableItsPortLeftEmpty) {
    const std::size_t pool_before = ntsim::pool_outstanding();
    ASSERT_EQ(start(), STATUS_SUCCESS);
    SerialPortExtension* x = ext();
    ASSERT_NE(x->CIsrSw, nullptr);
    // A port that is alone on its interrupt has its own routine in the sharing record; the
    // dispatch set up below changes the record's context to the card's table.
    EXPECT_EQ(x->CIsrSw->IsrFunc, x->OurIsr);
    // The card was started as a single port, so the index is set by hand before a table is asked
    // for. Indices count from 1, and index 1 takes the first slot.
    x->PortIndex = 1;
    SerialMultiportTable* table = SerialStartMultiportDispatch(x);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(x->CIsrSw->Context, table);
    ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    pdo_ = nullptr;
    // After the removal x and table point to freed memory and cannot be looked at, so the pool
    // count is what shows that both the record and the table were released.
    EXPECT_EQ(ntsim::pool_outstanding(), pool_before) << "pool left allocated once the card has gone";
}

// A rebalance stops and restarts the same device object, so what belongs to the device and not to
// its resources must survive: its COM name, its map entry and its one interface.
TEST_F(WdmStart, AStopAndRestartKeepsTheNamesAndMakesNoSecondLink) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(ext()->DosName.Buffer, ext()->DosName.Length / 2), u"COM3");
    const std::size_t pool_started = ntsim::pool_outstanding();
    ASSERT_EQ(ntsim::pnp_rebalance(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::pool_outstanding(), pool_started) << "the stop released what the restart took again";
    EXPECT_EQ(serialcomm_name(ext()), u"COM3");
    ASSERT_EQ(ntsim::device_interfaces(pdo_).size(), 1u);
    EXPECT_TRUE(ntsim::device_interfaces(pdo_)[0].enabled);
    // The log is not cleared between the two starts, so this covers the first start as well as the
    // restart.
    EXPECT_TRUE(ntsim::error_log().empty()) << "no link made twice";
    EXPECT_EQ(ext()->PNPState, SERIAL_PNP_STARTED);
}

TEST_F(WdmStart, AFirstStartCreatesTheImageInTheDeviceKeyFromTheCurrentCountry) {
    // Before the controller starts: no image yet in the device key.
    dsp_ = std::make_unique<sim::DspCard>(wdm_test::kDspBase, wdm_test::kLine);
    pdo_ = ntsim::pnp_create_pdo(wdm_test::card_spec());
    // The country register is set before the call because the new image takes its first byte from
    // it: 0x22 here, with every other byte expected to be zero.
    modem::S[137] = 0x22;
    GetEEPROMFromRegistry(pdo_);
    std::vector<UCHAR> expected(nt4::kEepromSize, 0);
    expected[0] = 0x22;
    EXPECT_EQ(wdm_test::device_value(pdo_, u"ModemEEPROM"), expected);
    // The value is already in the key when the call returns, without the clock being advanced, and
    // no update is left pending.
    EXPECT_EQ(EEPromUpdateFlag.load(), 0);
    nt4::eeprom_image_reset();  // the copy the start would have released
    ntsim::pnp_surprise_remove(pdo_);
    pdo_ = nullptr;
}

TEST_F(WdmStart, TheImageIsWrittenToTheDeviceKeyAfterTheStartAndAfterEveryUpdate) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // The write does not happen inside the start: advancing the virtual clock gives the work the
    // start has queued its time to run.
    ntsim::clock_advance_ms(20);
    // A DWORD of 1 as the registry stores it, lowest byte first.
    EXPECT_EQ(wdm_test::device_value(pdo_, u"Serenumerable"), (std::vector<UCHAR>{1, 0, 0, 0}));
    std::vector<UCHAR> image(eeprom_buff.begin(), eeprom_buff.end());
    EXPECT_EQ(wdm_test::device_value(pdo_, u"ModemEEPROM"), image) << "written soon after the start";

    // What a stored profile does: a byte of the image changed, the update
    // asked for from the controller's tick.
    modem::write_eeprom(100, static_cast<std::uint8_t>(eeprom_buff[100] ^ 0x5A));
    // The controller's tick is a DPC, so the request is made at DISPATCH_LEVEL. Registry calls
    // need PASSIVE_LEVEL, so the request can only be noted here; the write follows once the level
    // is lowered and the clock moves on.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    modem::UpdateEEPROM();
    KeLowerIrql(old);
    ntsim::clock_advance_ms(20);
    // The buffer is copied again because byte 100 has changed. An XOR with the non-zero 0x5A
    // alters whatever value was there, so a registry value that had not been rewritten would fail
    // the comparison.
    image.assign(eeprom_buff.begin(), eeprom_buff.end());
    EXPECT_EQ(wdm_test::device_value(pdo_, u"ModemEEPROM"), image);
}

int g_passes = 0;
// Takes the place of the serial interrupt logic that the modem's timer calls, so each call counts
// as one pass of the timer.
BOOLEAN count_pass(PVOID) {
    ++g_passes;
    return TRUE;
}

TEST_F(WdmStart, TheModemTimerTicksEvery5MsOnlyWithAHardwareIdValueAndStopsAfterThreeFailedReads) {
    struct Case {
        bool hardware_id;
        std::uint8_t failed_reads;
        int passes;  // in 100 ms
    };
    int number = 0;
    // In 100 ms a period of 10 ms gives 10 passes and one of 5 ms gives 20. Two failed DSP reads
    // still leave the 10 passes, while the third stops them altogether.
    for (const Case& c : {Case{false, 0, 10}, Case{true, 0, 20}, Case{false, 2, 10}, Case{false, 3, 0}}) {
        SCOPED_TRACE(testing::Message() << c.hardware_id << " " << int(c.failed_reads));
        CardOptions options;
        options.number = number++;
        ASSERT_EQ(start(options, wdm_test::kDspBase,
                        [&](PDEVICE_OBJECT pdo) {
                            if (c.hardware_id) wdm_test::set_device_string(pdo, u"HardwareID", u"PCI\\VEN_115D");
                        }),
                  STATUS_SUCCESS);
        EXPECT_EQ(DeviceKeyHasHardwareId, c.hardware_id ? 1 : 0);
        ntsim::clock_advance_ms(20);
        // The counter goes in after the start and its first 20 ms, and g_passes is cleared just
        // before the measured 100 ms, so passes made while the port was starting are not counted.
        nt4::set_serial_isr(count_pass);
        modem::dp_readram_failcnt = c.failed_reads;
        g_passes = 0;
        ntsim::clock_advance_ms(100);
        EXPECT_EQ(g_passes, c.passes);
        // The count is a global of the controller, so it is put back before the removal and the
        // next row's start.
        modem::dp_readram_failcnt = 0;
        ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
        pdo_ = nullptr;
        dsp_.reset();
    }
}

TEST_F(WdmStart, TheFirstSleepSetsTheDataPumpWaitingForRingsAndTheSystemMayThenSleep) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    ntsim::clock_advance_ms(20);
    SetSystemRequired(TRUE);
    EXPECT_EQ(ntsim::system_state_registrations(), 1u);
    // Put in place after the start, so the messages sent to the data pump while starting are not
    // in the list.
    rig::MailRecorder dp(modem::TASK_DP);
    // Two sleeps follow each other, yet the list below holds each message once, so a repeated
    // sleep does not send the pair again.
    for (int sleep = 0; sleep < 2; ++sleep) {
        // The sleep is entered at DISPATCH_LEVEL, as it is from the modem's tick. That is why the
        // power registration is still counted right after it and goes only when run_due() lets the
        // passive-level work run.
        KIRQL old = KeRaiseIrqlToDpcLevel();
        modem::x_sleep_mode();
        KeLowerIrql(old);
    }
    EXPECT_EQ(dp.messages(), (std::vector<std::uint32_t>{modem::DP_MSG_WAKE, modem::DP_MSG_RING_WAIT}));
    // Dropped at passive level by the registry writer, not in the tick.
    EXPECT_EQ(ntsim::system_state_registrations(), 1u);
    ntsim::run_due();
    EXPECT_EQ(ntsim::system_state_registrations(), 0u);
    // The handle is cleared together with the registration it stood for, so no stale handle
    // remains for a later call.
    EXPECT_EQ(SystemStateHandle, nullptr);
}

// ---------------------------------------------------------- identification

TEST(WdmIdentify, CompressedEisaIdsAndTheirProductByte) {
    // The letters P, N, P are 16, 14, 16; at five bits each they make 0x41D0, which goes
    // byte-swapped into the low word as 0xD041. The digits 0501 go byte-swapped into the high word
    // as 0x0105.
    EXPECT_EQ(CompressEisaId("PNP0501"), 0x0105D041u);
    EXPECT_EQ(CompressEisaId("pnp0501"), 0x0105D041u) << "letters made upper case";
    const ULONG kew = CompressEisaId("KEW1234");
    // The second argument is the compressed id that the starred one must match. The next calls
    // show both sides of this: another id gives 0, while an argument of 0 asks for no match and
    // still gives 0x24.
    EXPECT_EQ(GetVendorByteFromId("*KEW1234", kew), 0x24);
    EXPECT_EQ(GetVendorByteFromId("*KEW1234", CompressEisaId("KEW1235")), 0) << "another id";
    // The byte comes from the id behind the star: the string begins with KEW0104, yet the result
    // is the one KEW1234 gave above.
    EXPECT_EQ(GetVendorByteFromId("ISAPNP\\KEW0104 *KEW1234 ", 0), 0x24);
    EXPECT_EQ(GetVendorByteFromId("ISAPNP\\KEW0104 *KE", 0), 0) << "too short";
    EXPECT_EQ(GetVendorByteFromId("*KEWX234", 0), 0) << "not hexadecimal";
    EXPECT_EQ(GetVendorByteFromId("", 0), 0);
}

// The identification is called directly on a device that no driver was attached to, so neither a
// simulated DSP nor a start is needed and the results are read from the controller's globals.
TEST_F(WdmStart, TheModemIsIdentifiedFromItsHardwareIdAndTheDriverKey) {
    struct Case {
        const char* what;
        INTERFACE_TYPE bus;
        std::u16string id;
        std::optional<UCHAR> vendor_id;  // the driver key's "VendorID"
        UCHAR s117;
        std::optional<UCHAR> s126;  // not looked at where the board profile sets it
        UCHAR s119, s120;
        UCHAR vlm, ardesk;
        std::uint16_t pci_vendor, pci_device, pci_subdevice, pci_subvendor;
    };
    // In SUBSYS_0450115D the first four digits are the subdevice, 0x0450, and the last four the
    // subvendor, 0x115D. An id with one bad or missing field leaves all four PCI numbers at 0,
    // even where its vendor field could be read. For VLM1234 the digits are split into 0x12 for
    // S[119] and 0x34 for S[120].
    const Case cases[] = {
        {"the PCI id", PCIBus, u"PCI\\VEN_115D&DEV_0104&SUBSYS_0450115D&REV_01", {}, 0, {}, 0, 0, 0, 0,
         0x115D, 0x0104, 0x0450, 0x115D},
        {"a PCI id cut short", PCIBus, u"PCI\\VEN_115D&DEV_01", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"a PCI id with a non-hexadecimal field", PCIBus, u"PCI\\VEN_115D&DEV_01G4&SUBSYS_0450115D", {}, 0, 0,
         0, 0, 0, 0, 0, 0, 0, 0},
        {"the driver key's VendorID", PCIBus, u"PCI\\VEN_115D&DEV_0104&SUBSYS_0450115D", UCHAR{0x20}, 0x20, {}, 0,
         0, 0, 0, 0x115D, 0x0104, 0x0450, 0x115D},
        {"a CardBus card seen as PCMCIA with its PCI id", PCMCIABus, u"PCI\\VEN_115D&DEV_0104&SUBSYS_0450115D", {},
         0, {}, 0, 0, 0, 0, 0x115D, 0x0104, 0x0450, 0x115D},
        {"a 16-bit PC card", PCMCIABus, u"PCMCIA\\MIRSOL-MODEM-1234", {}, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"KEW D1 after a star", PNPISABus, u"*KEWD100", {}, 0xA1, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"PLO D2 after a root prefix", Internal, u"ROOT\\PLOD200", {}, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"PLO DB under ACPI", Isa, u"ACPI\\PLODB00", {}, 0xDB, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"KEW D4: no change", PNPISABus, u"*KEWD400", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"VLM", PNPISABus, u"*VLM1234", {}, 0, 0, 0x12, 0x34, 1, 0, 0, 0, 0, 0},
        {"DUV", PNPISABus, u"*DUV0001", {}, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        {"a vendor prefix cut short", PNPISABus, u"*KEW", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"ISA Plug and Play", Isa, u"ISAPNP\\KEW0104", {}, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The PCI numbers and these two registers are cleared so that a row expecting 0 does not
        // see the row before. S[117] and the flags are not cleared: VlmFlag must be 0 in the row
        // after the one that set it, so the call itself has to reset it.
        modem::brevon_pci_vendor_id = 0;
        modem::brevon_pci_device_id = 0;
        modem::brevon_pci_subdevice_id = 0;
        modem::brevon_pci_subvendor_id = 0;
        modem::S[119] = 0;
        modem::S[120] = 0;
        CardOptions options;
        options.hardware_id = c.id;
        options.bus = c.bus;
        options.number = number++;
        ntsim::PnpDeviceSpec spec = wdm_test::card_spec(options);
        // The row's id is made the device's only hardware id, so no other id can decide the
        // result.
        spec.hardware_ids = {c.id};
        PDEVICE_OBJECT pdo = ntsim::pnp_create_pdo(spec);
        // Written to the driver's key, which is separate from the device key where PortName and
        // the EEPROM image are kept. Rows without a value leave it absent, which is not the same
        // as a value of 0.
        if (c.vendor_id) wdm_test::set_device_value(pdo, u"VendorID", REG_BINARY, &*c.vendor_id, 1, PLUGPLAY_REGKEY_DRIVER);
        IdentifyModemFromPnpIds(pdo);
        EXPECT_EQ(modem::S[117], c.s117);
        if (c.s126) {
            EXPECT_EQ(modem::S[126], *c.s126);
        }
        EXPECT_EQ(modem::S[119], c.s119);
        EXPECT_EQ(modem::S[120], c.s120);
        EXPECT_EQ(modem::VlmFlag, c.vlm);
        EXPECT_EQ(modem::ArdeskFlag, c.ardesk);
        EXPECT_EQ(modem::ArdeskDialFlag, c.ardesk);
        EXPECT_EQ(modem::brevon_pci_vendor_id, c.pci_vendor);
        EXPECT_EQ(modem::brevon_pci_device_id, c.pci_device);
        EXPECT_EQ(modem::brevon_pci_subdevice_id, c.pci_subdevice);
        EXPECT_EQ(modem::brevon_pci_subvendor_id, c.pci_subvendor);
        ntsim::pnp_surprise_remove(pdo);
    }
}

TEST_F(WdmStart, TheStoredCountryComesFromTheDriverKeyOrTheHandOverKey) {
    dsp_ = std::make_unique<sim::DspCard>(wdm_test::kDspBase, wdm_test::kLine);
    pdo_ = ntsim::pnp_create_pdo(wdm_test::card_spec());
    // A stored image whose country byte is 0: the driver key's country goes in.
    std::vector<UCHAR> image(nt4::kEepromSize, 0);
    wdm_test::set_device_value(pdo_, u"ModemEEPROM", REG_BINARY, image.data(), nt4::kEepromSize);
    UCHAR country = 0x3C;
    wdm_test::set_device_value(pdo_, u"CountryID", REG_BINARY, &country, 1, PLUGPLAY_REGKEY_DRIVER);
    IdentifyModemFromPnpIds(pdo_);
    EXPECT_EQ(eeprom_buff[0], 0x3C);
    // A stored country stays when the driver key names another.
    country = 0x10;
    wdm_test::set_device_value(pdo_, u"CountryID", REG_BINARY, &country, 1, PLUGPLAY_REGKEY_DRIVER);
    // The stored country and the driver key's now differ, 0x3C against 0x10, so the byte read back
    // tells which of them the identification took.
    image[0] = 0x3C;
    wdm_test::set_device_value(pdo_, u"ModemEEPROM", REG_BINARY, image.data(), nt4::kEepromSize);
    IdentifyModemFromPnpIds(pdo_);
    EXPECT_EQ(eeprom_buff[0], 0x3C);
    ntsim::pnp_surprise_remove(pdo_);
    pdo_ = nullptr;
}

// The controller's start takes its country from the image's T.35 byte with
// the country marks: a country the driver key names for a new image, or the
// hand-over key requests, must go there to be the country the modem runs.
TEST_F(WdmStart, TheCountryTheKeysNameIsTheCountryTheModemStartsWith) {
    struct Case {
        const char* what;
        bool stored_marks;  // the stored image carries the marks for country 25
        bool driver_key;    // "CountryID" in the driver key, else the hand-over key
    };
    const Case cases[] = {
        {"the driver key's country for a new image", false, true},
        {"a requested hand-over over a stored country", true, false},
        {"a requested hand-over into a new image", false, false},
    };
    constexpr UCHAR kCountry = 16;  // T.35 code 0x00
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row's device is removed at the top of the loop and not at the end, which
        // leaves the last row's device to TearDown.
        if (pdo_ != nullptr) {
            EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
        }
        pdo_ = nullptr;
        std::string error;
        // hex:10 is 16, the same as kCountry, so both sources name one country and the rows share
        // their expected values. UpdateCountry set to 1 is the request for the hand-over; the key
        // is written afresh for each row, the driver key's row included.
        ASSERT_TRUE(ntsim::registry().import_text(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\CountryID]\r\n"
            "\"CountryID\"=hex:10\r\n\"UpdateCountry\"=hex:01\r\n\r\n",
            &error))
            << error;
        CardOptions options;
        options.number = number++;
        ASSERT_EQ(start(options, wdm_test::kDspBase, [&](PDEVICE_OBJECT pdo) {
                      std::vector<UCHAR> image(nt4::kEepromSize, 0);
                      // Without the marks the image counts as new. With them it names country 25
                      // and its T.35 code 0xB5, which the requested hand-over must replace.
                      if (c.stored_marks) {
                          image[modem::EE_COUNTRY] = 25;
                          image[modem::EE_T35] = 0xB5;
                          image[modem::EE_COUNTRY_SET] = 1;
                          image[modem::EE_COUNTRY_MAGIC] = modem::EE_COUNTRY_MAGIC_VALUE;
                      }
                      wdm_test::set_device_value(pdo, u"ModemEEPROM", REG_BINARY, image.data(), nt4::kEepromSize);
                      UCHAR country = kCountry;
                      if (c.driver_key) {
                          wdm_test::set_device_value(pdo, u"CountryID", REG_BINARY, &country, 1,
                                                     PLUGPLAY_REGKEY_DRIVER);
                      }
                  }),
                  STATUS_SUCCESS);
        EXPECT_EQ(modem::S[137], kCountry);
        EXPECT_EQ(eeprom_buff[modem::EE_COUNTRY], kCountry);
        // A new image has 0 in this byte from the beginning, so it is the row with a stored
        // country that shows it being rewritten, from 0xB5 to 0x00.
        EXPECT_EQ(eeprom_buff[modem::EE_T35], 0x00);
    }
}

// Another port already started, as the conflict checks see it: its whole
// record (control registers, status register, interrupt) on the card's bus.
struct StartedPort {
    // Bus addresses as the resource list gives them. A status of 0 stands for a port without a
    // status register, and by default the port uses the card's own interrupt line, so a row gives
    // only what makes its conflict.
    std::uint64_t controller;
    std::uint64_t status = 0;
    ULONG vector = wdm_test::kLine;
    ULONG index = 0;
};

// The other port's interrupt: its routine as the lists leave it, and the
// DSP's when the other port's interrupt also carries the modem card's.
bool g_other_carries_dsp = false;
// The routine is read from the port's record at each interrupt, because the driver may replace it
// while the interrupt stays connected. Both the DSP's routine and the port's are called, and the
// interrupt counts as served when either one served it.
BOOLEAN other_port_isr(PKINTERRUPT interrupt, PVOID context) {
    auto* o = static_cast<SerialPortExtension*>(context);
    BOOLEAN served = g_other_carries_dsp ? DudadInterruptServiceRoutine(interrupt, nullptr) : FALSE;
    if (o->OurIsr != nullptr && o->OurIsr(interrupt, o->OurIsrContext)) served = TRUE;
    return served;
}
// Returning FALSE says that the interrupt was not this port's, so the walk over the sharers goes
// on to the next one.
BOOLEAN nothing_to_serve(PKINTERRUPT, PVOID) { return FALSE; }

// Adds a second port that exists only as a record in the driver's device list. It has no device
// object and was never started by the driver, so the fixture must undo by hand what a release
// would do.
class WdmStartBesideAnotherPort : public WdmStart {
protected:
    // Connects the other port's interrupt on the card's line, shared.
    void connect_other(bool carries_dsp) {
        g_other_carries_dsp = carries_dsp;
        KIRQL irql = 0;
        KAFFINITY affinity = 0;
        const ULONG vector = HalGetInterruptVector(PCIBus, 0, wdm_test::kLine, wdm_test::kLine, &irql, &affinity);
        PKINTERRUPT interrupt = nullptr;
        // Connected as shared and level-triggered, with processor mask 1, which is the processor
        // the driver binds its own port to.
        ASSERT_EQ(IoConnectInterrupt(&interrupt, other_port_isr, other_.get(), nullptr, vector, irql, irql,
                                     LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
        other_->Interrupt = interrupt;
        // Kept apart from the port's Interrupt field, which may hold just the marker. TearDown
        // disconnects only what was really connected.
        connected_ = interrupt;
    }
    void place(const StartedPort& p) {
        other_ = std::make_unique<SerialPortExtension>();
        // Clears the whole record, so fields a row does not set are zero, OurIsr among them. The
        // list heads must be initialised after this, since a zeroed head points nowhere and cannot
        // be walked or inserted into.
        std::memset(static_cast<void*>(other_.get()), 0, sizeof *other_);
        SerialPortExtension* o = other_.get();
        InitializeListHead(&o->TopLevelSharers);
        InitializeListHead(&o->CommonInterruptObject);
        o->InterfaceType = PCIBus;
        o->AddressSpace = CM_RESOURCE_PORT_IO;
        o->OriginalController.QuadPart = static_cast<LONGLONG>(p.controller);
        o->Controller = port_address<UCHAR>(static_cast<std::uint32_t>(p.controller));
        o->SpanOfController = 7;
        o->OriginalInterruptStatus.QuadPart = static_cast<LONGLONG>(p.status);
        o->SpanOfInterruptStatus = 1;
        o->OriginalVector = p.vector;
        o->OriginalIrql = p.vector;
        o->PortIndex = p.index;
        // A non-null pointer that makes the port look connected without a connection in the
        // simulated kernel; connect_other() replaces it with a real interrupt.
        o->Interrupt = &interrupt_marker_;  // connected
        RtlInitUnicodeString(&o->DeviceName, u"\\Device\\Other");
        InsertTailList(&SerialDeviceList, &o->AllDevObjs);
    }
    void TearDown() override {
        // The interrupt goes first, because its routine uses the port's record as its context and
        // must not run once that record is being taken apart.
        if (connected_ != nullptr) IoDisconnectInterrupt(connected_);
        if (other_ != nullptr) {
            // When a table is handed back, the caller has to free it.
            SerialMultiportTable* table = SerialRemoveFromIsrLists(other_.get());
            if (table != nullptr) ExFreePool(table);
            RemoveEntryList(&other_->AllDevObjs);
        }
        // Comes last because it resets the simulated I/O system, which the steps above still work
        // with.
        WdmStart::TearDown();
    }
    std::unique_ptr<SerialPortExtension> other_;
    int interrupt_marker_ = 0;
    PKINTERRUPT connected_ = nullptr;
};

TEST_F(WdmStartBesideAnotherPort, AConflictWithAStartedPortRefusesTheStartWithItsEntry) {
    struct Case {
        const char* what;
        StartedPort other;
        std::uint16_t status_port;  // ours, on a multiport card
        ULONG index;
        NTSTATUS status;
        ULONG logged;
    };
    // Two ports count as one card when they name the same status register. With 0xF800 in common,
    // interrupt 7 against the card's own line is refused, and so is the same line with index 1 on
    // both. In the row with 0xF7FE, the register at 0xF800 lies two past the other port's base,
    // within its span of 7.
    const Case cases[] = {
        {"control registers over the other's", {0xF504}, 0, 0, STATUS_NO_SUCH_DEVICE, 0xC006001D},
        {"control registers over the other's status register", {0xF400, 0xF503, 7, 1}, 0, 0, STATUS_NO_SUCH_DEVICE,
         0xC0060020},
        {"status register inside the other's control registers", {0xF7FE}, 0xF800, 1, STATUS_NO_SUCH_DEVICE,
         0xC006001E},
        {"status register inside its own control registers", {0xF400}, 0xF502, 1, STATUS_NO_SUCH_DEVICE,
         0xC006001C},
        {"a card's two ports on two interrupts", {0xF400, 0xF800, 7, 2}, 0xF800, 1, STATUS_NO_SUCH_DEVICE,
         0xC0060021},
        {"a card's slot taken twice", {0xF400, 0xF800, wdm_test::kLine, 1}, 0xF800, 1, STATUS_NO_SUCH_DEVICE,
         0xC0060017},
        {"a port index past a bit-mapped card", {0xF400}, 0xF800, 9, nt_status(0xC0060015), 0xC0060015},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The other port must be in the device list before the start, which compares the new
        // card's resources with the ports it finds there.
        place(c.other);
        ntsim::error_log().clear();
        CardOptions options;
        options.number = number++;
        options.status_port = c.status_port;
        const std::size_t pool_before = ntsim::pool_outstanding();
        const NTSTATUS status = start(options, wdm_test::kDspBase, [&](PDEVICE_OBJECT pdo) {
            // Only rows with a status register describe a multiport card; for the others both
            // values stay absent and the port starts as a single one.
            if (c.status_port != 0) {
                wdm_test::set_device_dword(pdo, u"MultiportDevice", 1);
                wdm_test::set_device_dword(pdo, u"PortIndex", c.index);
            }
        });
        EXPECT_EQ(status, c.status);
        std::vector<ULONG> codes;
        for (const ntsim::ErrorLogEntry& e : ntsim::error_log()) {
            codes.push_back(static_cast<ULONG>(e.error_code));
            EXPECT_NE(SerialEventText(e.error_code), nullptr) << std::hex << e.error_code << " has no text";
        }
        EXPECT_EQ(codes, std::vector<ULONG>{c.logged});
        // The other port's marker is not a connection in the simulated kernel, so the count is 0
        // unless the refused start left one of its own.
        EXPECT_EQ(ntsim::detail::interrupts_connected(), 0u) << "nothing stays connected";
        // The field was null from place(), so a start that had begun to chain the two ports before
        // finding the conflict would show here.
        EXPECT_EQ(other_->OurIsr, nullptr) << "the other port is left as it was";
        EXPECT_EQ(ModemPortStarted, 0);
        ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
        pdo_ = nullptr;
        dsp_.reset();
        EXPECT_EQ(ntsim::pool_outstanding(), pool_before) << "the refused start left pool allocated";
        // Unlinked before the record is freed, so the driver's list does not keep a pointer into
        // it when the next row is placed.
        RemoveEntryList(&other_->AllDevObjs);
        other_.reset();
    }
}

TEST_F(WdmStartBesideAnotherPort, ASecondPortOfAStartedCardJoinsItsTableAndInterrupt) {
    place({0xF400, 0xF800, wdm_test::kLine, 1});
    // The new port makes no connection of its own, so the other port's interrupt must also call
    // the DSP's routine on behalf of the modem card.
    connect_other(true);
    CardOptions options;
    // The same status register as the other port's makes this the same card; index 2 is the slot
    // beside the other's index 1.
    options.status_port = 0xF800;
    ASSERT_EQ(start(options, wdm_test::kDspBase,
                    [](PDEVICE_OBJECT pdo) {
                        wdm_test::set_device_dword(pdo, u"MultiportDevice", 1);
                        wdm_test::set_device_dword(pdo, u"PortIndex", 2);
                    }),
              STATUS_SUCCESS);
    SerialMultiportTable* table = SerialMultiportTableOf(other_.get());
    ASSERT_NE(table, nullptr);
    // Indices count from 1 and slots from 0: index 1 is slot 0 with mask bit 0x01, index 2 is slot
    // 1 with bit 0x02, and together they make 0x03.
    EXPECT_EQ(table->Extensions[0], other_.get());
    EXPECT_EQ(table->Extensions[1], ext());
    EXPECT_EQ(table->UsablePortMask, 0x03);
    EXPECT_EQ(ext()->Interrupt, other_->Interrupt) << "the card's interrupt";
    EXPECT_EQ(ntsim::detail::interrupts_connected(), 1u) << "no second connection";
    EXPECT_EQ(static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(ext()->InterruptStatus)), 0xF800u);
    ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    pdo_ = nullptr;
    // The table can still be read after the removal because the other port remains on it. Taking
    // bit 0x02 out of 0x03 leaves 0x01, and TearDown removes the last port.
    EXPECT_EQ(table->Extensions[1], nullptr) << "the release takes the port off the card";
    EXPECT_EQ(table->UsablePortMask, 0x01);
}

TEST_F(WdmStartBesideAnotherPort, APortOnAStartedPortsInterruptSharesItsRoutine) {
    // Other registers and no status register, but the card's own line, so the two are separate
    // devices that share an interrupt and not two ports of one card.
    place({0xF400});
    // The other port never went through a start, so its sharing record is made here. The port and
    // the record are given the same routine, as the driver leaves them for a port alone on its
    // interrupt.
    ASSERT_TRUE(SerialAllocateSharingRecord(other_.get()));
    other_->OurIsr = nothing_to_serve;
    other_->CIsrSw->IsrFunc = nothing_to_serve;
    connect_other(false);
    ASSERT_EQ(start(), STATUS_SUCCESS) << "the DSP is served through the other port's interrupt";
    // The start puts the routine that walks the sharers in place of the other port's own.
    // other_port_isr reads this field at each interrupt, so the connection made earlier reaches
    // the new port, and through it the DSP, without being made again.
    EXPECT_EQ(other_->OurIsr, SerialSharerIsr);
    EXPECT_EQ(ext()->Interrupt, other_->Interrupt);
    EXPECT_EQ(ntsim::detail::interrupts_connected(), 1u) << "no second connection";
    // The Blink of a list head is its last entry.
    EXPECT_EQ(other_->TopLevelSharers.Blink, &ext()->CIsrSw->SharerList) << "the new port walked last";
    ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    pdo_ = nullptr;
    EXPECT_EQ(other_->TopLevelSharers.Blink, &other_->CIsrSw->SharerList) << "the release takes it off the list";
    // This test made the record itself, so it gives it back here, and before TearDown takes the
    // other port off the lists.
    ExFreePool(other_->CIsrSw);
    other_->CIsrSw = nullptr;
}

TEST_F(WdmStart, TheKernelDebuggersPortIsNotTaken) {
    // The start compares the port's registers with the address the kernel debugger uses, so this
    // must be set before the card is started.
    KdComPortInUse = port_address<UCHAR>(wdm_test::kComBase);
    ntsim::error_log().clear();
    EXPECT_EQ(start(), STATUS_INSUFFICIENT_RESOURCES);
    // Cleared before the first assertion that can end the test, because this is a kernel-wide
    // variable and would have later starts refused too.
    KdComPortInUse = nullptr;
    ASSERT_EQ(ntsim::error_log().size(), 1u);
    EXPECT_EQ(ntsim::error_log()[0].error_code, nt_status(0x40060001));
    // The text is the raw message: %2 is a placeholder that is filled in when the log is shown.
    EXPECT_STREQ(SerialEventText(ntsim::error_log()[0].error_code), "The kernel debugger is already using %2.");
    EXPECT_EQ(ModemPortStarted, 0);
    ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    pdo_ = nullptr;
    dsp_.reset();
    // The same card at the same base starts once the debugger's address is cleared, so the refusal
    // left nothing behind that blocks a later start.
    EXPECT_EQ(start(), STATUS_SUCCESS) << "another port is started";
}

}  // namespace
