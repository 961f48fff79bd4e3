// The enabler booting on the simulated machine: the card brought up, the
// firmware-tree entry and "AdapterID" written, and each failure logged.
#include <gtest/gtest.h>

#include <vector>

#include "enabler/kelmen.h"
#include "enabler/status.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"
#include "sim/pci.h"
#include "tests/enabler/machine.h"

namespace {

using namespace enabler_test;

// The serial controllers' keys below this path have numbers as names. The simulated machine starts
// with 0 and 1, so the driver's entry is normally "2".
constexpr std::u16string_view kEntries =
    u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\0\\SerialController";

// Addresses the card as bus 1, device 0, function 0, so it reads the card only once the bridge has
// bus number 1 and shows the card. It returns four bytes; callers shift and mask for narrower
// fields.
std::uint32_t card_reg(int offset) { return sim::pci_read(1, 0, 0, offset, 4); }

// The value is a whole line of a .reg file, name and data included. The import changes that one
// value and keeps the others, so a test departs from a working configuration in a single point.
// Call it before boot().
void set_value(Machine& m, const char* value) {
    m.import(std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters]\r\n") +
             value + "\r\n");
}

class Boot : public Machine {
protected:
    // Nothing of the driver is left behind.
    void expect_nothing_left() {
        EXPECT_EQ(ntsim::find_device(u"\\Device\\Cbm0"), nullptr);
        EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\CbmDev"), u"");
        // Claims of other drivers may remain: the resource conflict case leaves one that belongs
        // to another driver object.
        for (const auto& claim : ntsim::resource_claims()) EXPECT_NE(claim.owner, &driver);
        EXPECT_EQ(ntsim::mm_mappings(), 0u);
        EXPECT_EQ(ntsim::pool_outstanding(), 0u);
    }
    bool entry_exists(const std::u16string& k) {
        return ntsim::registry().find(std::u16string(kEntries) + u"\\" + k) != nullptr;
    }
};

TEST_F(Boot, GoodCardIsPoweredProgrammedAndPublished) {
    add_bridge();
    insert_card();
    ASSERT_EQ(boot(), STATUS_SUCCESS);

    EXPECT_EQ(bridge->socket_control(), 0x30u) << "Vcc 3.3 V";
    ASSERT_TRUE(bridge->card_visible());
    // Bit 0 set marks a base address register as I/O space, so an assigned port range reads back
    // as its base plus 1.
    EXPECT_EQ(card_reg(0x10), kIoBase | 1u) << "the modem's ports in the maker's card's first register";
    EXPECT_EQ(card_reg(0x14), 0u) << "no memory window for the maker's card";
    EXPECT_EQ(card_reg(0x3C) & 0xFF, kInterrupt);
    // Port +7 is the last of the modem's eight ports.
    EXPECT_TRUE(bridge->card_decodes_io(kIoBase + 7));
    EXPECT_FALSE(bridge->card_decodes_io(kDudadBase));
    EXPECT_EQ(bridge->card_interrupt(), static_cast<int>(kInterrupt)) << "routed as an ISA interrupt";
    EXPECT_EQ(card_reg(0x40), 0x40000000u);
    // The latency timer is the byte at 0x0D, the second byte of the dword read at 0x0C. The shift
    // binds tighter than the mask, so no brackets are needed.
    EXPECT_EQ(card_reg(0x0C) >> 8 & 0xFF, 250u) << "the card's latency timer: the CardBus latency";
    EXPECT_EQ(sim::pci_read(0, 0x0A, 0, 0x0D, 1) & 0xFF, 32u) << "the bridge's latency timer, 0 as found";

    // Comparing the whole export catches not only missing changes but also unexpected ones
    // anywhere in the registry.
    EXPECT_EQ(ntsim::registry().export_text(), expected_export({"machine.reg", "good_boot_changes.reg"}));
    EXPECT_TRUE(ntsim::error_log().empty());

    PDEVICE_OBJECT device = ntsim::find_device(u"\\Device\\Cbm0");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType, 40000u);
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\CbmDev"), u"\\Device\\Cbm0");
    const auto claims = ntsim::resource_claims();
    // The memory window is the only resource the driver claims; the ports and the interrupt do not
    // appear here.
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].start, kWindow);
    EXPECT_EQ(claims[0].length, 4096u);
    EXPECT_EQ(kelmen::CbmAdapter.cis.maker_type, 0x1082);
    EXPECT_STREQ(reinterpret_cast<const char*>(kelmen::CbmAdapter.cis.model), "RV56 CardBus");
}

// Together with the 0x1082 card of the good boot and the refusal of 0x1083 in the failure table,
// this marks which maker's types are accepted.
TEST_F(Boot, MakersCardType1081IsAccepted) {
    add_bridge();
    insert_card(0x115D, 0x0104, maker_cis(0x1081));
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_EQ(card_reg(0x10), kIoBase | 1u);
    EXPECT_TRUE(entry_exists(u"2"));
}

TEST_F(Boot, OtherMakersCardGetsWindowPortsAndDudadRange) {
    add_bridge(0x1180, 0x0476);  // a Ricoh bridge, with its long waits
    insert_card(0x11C1, 0x0441, join({manfid(0x0211, 1, 0xFF), {0xFF}}));
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    // Here the registers shift by one against the maker's card: memory window first, with bit 0
    // clear, then the modem's ports, then the Dudad range.
    EXPECT_EQ(card_reg(0x10), kWindow);
    EXPECT_EQ(card_reg(0x14), kIoBase | 1u);
    EXPECT_EQ(card_reg(0x18), kDudadBase | 1u);
    EXPECT_TRUE(bridge->card_decodes_io(kIoBase));
    // The Dudad range spans 256 ports, so +255 is its last. Checking the far end shows that the
    // bridge's window covers the whole range and not just its base.
    EXPECT_TRUE(bridge->card_decodes_io(kDudadBase + 255));
    EXPECT_EQ(kelmen::CbmAdapter.cis.manufacturer_id, 0x0211);
}

TEST_F(Boot, SocketsInterruptFromTheFirmwareIsTaken) {
    add_bridge().set_pci_interrupt(11);
    // The line register holds the same number as the socket's wired interrupt, as firmware would
    // leave it. The driver then prefers it to the configured InterruptNumber.
    bridge->config_for_setup()[0x3C] = 11;
    insert_card();
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_EQ(card_reg(0x3C) & 0xFF, 11u) << "the card's line follows the interrupt chosen";
    EXPECT_EQ(bridge->card_interrupt(), 11);
    const ntsim::RegValue* data =
        ntsim::registry().find(std::u16string(kEntries) + u"\\2")->find_value(u"Configuration Data");
    ASSERT_NE(data, nullptr);
    // A 16-byte header is followed by descriptors of 16 bytes each. The second, for the interrupt,
    // starts at 32, which puts its flags at 34, its level at 36 and its vector at 40.
    ASSERT_EQ(data->data.size(), 72u);
    EXPECT_EQ(data->data[34], 1) << "latched";
    EXPECT_EQ(data->data[36], 11) << "level";
    EXPECT_EQ(data->data[40], 11) << "vector";
}

// A bridge interrupt line above 15 (an input of an interrupt controller
// beyond the ISA pair) cannot be carried by the ISA routing, whose ExCA field
// holds 4 bits: the card gets the configured interrupt, and the firmware tree
// and the card's line say so.
TEST_F(Boot, BridgeLineAboveFifteenIsNotTaken) {
    // Cut to 4 bits, these lines would become 0, 3, 7 and 11, numbers that look usable but belong
    // to other interrupts. The 16 is the first value that does not fit.
    for (const int line : {16, 19, 23, 43}) {
        SCOPED_TRACE(line);
        // The framework sets the fixture up once per test, not once per pass. Rebuilding by hand
        // gives each line a fresh machine and an empty error log; the framework's own TearDown
        // then closes the last pass.
        TearDown();
        SetUp();
        add_bridge().set_pci_interrupt(line);
        bridge->config_for_setup()[0x3C] = static_cast<std::uint8_t>(line);
        insert_card();
        ASSERT_EQ(boot(), STATUS_SUCCESS);
        EXPECT_EQ(bridge->card_interrupt(), static_cast<int>(kInterrupt));
        EXPECT_EQ(card_reg(0x3C) & 0xFF, kInterrupt);
        const ntsim::RegValue* data =
            ntsim::registry().find(std::u16string(kEntries) + u"\\2")->find_value(u"Configuration Data");
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->data[36], kInterrupt) << "level";
        EXPECT_EQ(data->data[40], kInterrupt) << "vector";
        EXPECT_TRUE(ntsim::error_log().empty());
    }
}

// The socket routes through the bridge's PCI interrupt, which has no line
// yet, and the machine cannot route it (no PCI BIOS routing with
// configuration mechanism #1): the configured interrupt goes to the card as
// an ISA interrupt instead, and is published latched.
TEST_F(Boot, PciInterruptRoutingFailsOverToAnIsaInterrupt) {
    add_bridge();
    // 0xFF in the interrupt line register means that no line has been assigned.
    bridge->config_for_setup()[0x3C] = 0xFF;
    insert_card();
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_EQ(card_reg(0x3C) & 0xFF, kInterrupt);
    EXPECT_EQ(bridge->card_interrupt(), static_cast<int>(kInterrupt));
    EXPECT_NE(sim::pci_read(0, 0x0A, 0, 0x3E, 2) & 0x80, 0u) << "card interrupts routed as ISA interrupts";
    // The fallback is also written to the bridge's own line register, replacing the 0xFF, so the
    // bridge and the card name the same interrupt.
    EXPECT_EQ(sim::pci_read(0, 0x0A, 0, 0x3C, 1) & 0xFF, kInterrupt);
    const ntsim::RegValue* data =
        ntsim::registry().find(std::u16string(kEntries) + u"\\2")->find_value(u"Configuration Data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data[34], 1) << "latched";
    EXPECT_EQ(data->data[36], kInterrupt) << "level";
    EXPECT_TRUE(ntsim::error_log().empty());
}

TEST_F(Boot, CardFoundAlreadyEnabled) {
    add_bridge();
    bridge->config_for_setup()[0x3E] |= 0x80;  // card interrupts routed as ISA interrupts
    // Class 0x070002 is a serial controller. Together with the I/O base written below, it lets the
    // driver recognise the card as one already set up.
    sim::CardFunction& f = card.add_function(0x8086, 0x1234, 0x070002);
    f.set_bar(0x10, true, 8);
    f.set_subsystem(0x8086, 0x0777);
    bridge->insert(&card);
    // The socket must be powered and have bus number 1 before the two configuration writes that
    // follow, since they address the card on bus 1.
    bridge->preset_powered(1);
    sim::pci_write(1, 0, 0, 0x10, kIoBase, 4);
    // Command value 7 turns on I/O space, memory space and bus mastering, which makes this card
    // count as already enabled.
    sim::pci_write(1, 0, 0, 0x04, 0x0007, 2);
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_EQ(bridge->socket_control(), 0x30u);
    EXPECT_EQ(card_reg(0x10), kIoBase | 1u) << "left as found";
    EXPECT_EQ(sim::pci_read(0, 0x0A, 0, 0x1C, 4), kWindow) << "a bridge window opened for the memory window";
    EXPECT_EQ(sim::pci_read(0, 0x0A, 0, 0x1B, 1) & 0xFF, 250u);
    // AdapterID comes from the card's subsystem ID 0x0777; its first stored byte is the low one,
    // 0x77.
    EXPECT_EQ(ntsim::registry()
                  .find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen\\Parameters")
                  ->find_value(u"AdapterID")
                  ->data[0],
              0x77);
    EXPECT_TRUE(entry_exists(u"2"));
}

// A PCI serial controller on bus 0 at the configured I/O base is the card,
// found already enabled. It sits behind no CardBus bridge: the bridge beside
// it, with an empty socket and no CardBus bus number, is not written.
TEST_F(Boot, CardEnabledOnBusZeroHasNoBridge) {
    add_bridge();
    // The reference gives direct access to the function's configuration bytes, so the lines below
    // set registers one byte at a time, low byte first.
    sim::PciConfig& f = sim::pci_add_function(0, 0x0B, 0, 0x8086, 0x1234);
    f[0x0B] = 0x07;  // serial controller
    // The low byte of the base carries the I/O marker in bit 0. The upper two bytes need no
    // setting because a port address fits in 16 bits.
    f[0x10] = (kIoBase | 1) & 0xFF;
    f[0x11] = kIoBase >> 8;
    f[0x2E] = 0x77;
    // Writes made while building the machine are dropped, so the log holds only those of the
    // driver's boot.
    sim::pci_write_log().clear();
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    // Offsets are collected instead of a count, so a failure prints which bridge registers were
    // written.
    std::vector<int> bridge_writes;  // register offsets
    for (const sim::PciWrite& w : sim::pci_write_log()) {
        if (w.bus == 0 && w.device == 0x0A) bridge_writes.push_back(w.offset);
    }
    EXPECT_EQ(bridge_writes, std::vector<int>{});
    EXPECT_EQ(kelmen::CbmAdapter.subsystem_id, 0x77);
    EXPECT_TRUE(entry_exists(u"2"));
}

// A socket left powered and out of reset but without a CardBus bus number:
// the card behind it is reached once the bus is assigned, and device 0 of
// bus 0 (the host bridge) is never taken for it.
TEST_F(Boot, PoweredSocketWithoutABusNumberGetsOne) {
    add_bridge();
    insert_card();
    // Powered with bus number 0. A driver that trusted that number would address the card as bus
    // 0, device 0 and program the host bridge instead.
    bridge->preset_powered(0);
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    // 0x40000000 is what this register holds in a card the driver has set up, as the good boot
    // shows, so finding it here would mean that the host bridge had been programmed.
    EXPECT_NE(sim::pci_read(0, 0, 0, 0x40, 4), 0x40000000u) << "the host bridge is left alone";
    EXPECT_EQ(sim::pci_read(0, 0, 0, 0x10, 4), 0u);
    // Offset 0x19 is the CardBus bus number, which the driver had to assign before the card could
    // be reached.
    EXPECT_EQ(sim::pci_read(0, 0x0A, 0, 0x19, 1) & 0xFF, 1u);
    ASSERT_TRUE(bridge->card_visible());
    EXPECT_EQ(card_reg(0x10), kIoBase | 1u);
    EXPECT_TRUE(bridge->card_decodes_io(kIoBase));
    EXPECT_EQ(kelmen::CbmAdapter.vendor_id, 0x115D);
}

// The key alone decides, as it is imported without any values. The driver still loads, creates its
// device and claims the window, but leaves the socket, the card and the firmware tree as they are.
TEST_F(Boot, CardWizardOwnsTheSocket) {
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\PSerial\\CardWizard for Windows NT]\r\n");
    add_bridge();
    insert_card();
    // Cleared after the setup, so an empty log afterwards proves that the boot wrote no PCI
    // register at all.
    sim::pci_write_log().clear();
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_NE(ntsim::find_device(u"\\Device\\Cbm0"), nullptr);
    EXPECT_EQ(ntsim::resource_claims().size(), 1u);
    EXPECT_TRUE(sim::pci_write_log().empty()) << "the bridge is not touched";
    EXPECT_EQ(bridge->socket_control(), 0u);
    EXPECT_FALSE(entry_exists(u"2"));
}

TEST_F(Boot, DeviceRequestsAndUnload) {
    add_bridge();
    insert_card();
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = ntsim::find_device(u"\\Device\\Cbm0");
    IRP irp{};
    EXPECT_EQ(ntsim::send_request(device, IRP_MJ_CREATE, 0, &irp), STATUS_SUCCESS);
    EXPECT_TRUE(irp.Completed);
    // An unsupported request must still be completed, with the same status in the IRP as in the
    // return value, and with Information 0 since no data goes back to the caller.
    EXPECT_EQ(ntsim::send_request(device, IRP_MJ_DEVICE_CONTROL, 0x2A0000, &irp), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(irp.IoStatus.Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(irp.IoStatus.Information, 0u);
    EXPECT_EQ(ntsim::send_request(device, IRP_MJ_CLOSE, 0, &irp), STATUS_SUCCESS);

    // Unload removes the driver's software objects but not its work on the hardware: the modem
    // must go on answering at its ports. A failed boot is different, as it switches the socket off
    // again.
    unload();
    expect_nothing_left();
    EXPECT_EQ(bridge->socket_control(), 0x30u) << "the socket stays powered";
    EXPECT_TRUE(bridge->card_decodes_io(kIoBase));
}

// The window's claim is given back at unload even when the pool is short.
TEST_F(Boot, UnloadWithThePoolShortGivesTheWindowBack) {
    add_bridge();
    insert_card();
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    // Set only after the boot, so the claim itself was made normally. Unload must then release it
    // without depending on an allocation with this tag.
    ntsim::pool_fail_tag(kelmen::CBM_TAG_RESOURCES);
    unload();
    ntsim::pool_fail_tag(0);
    expect_nothing_left();
}

// Every failure: its status, one event-log entry with the hardware layer's
// 16-bit status, and nothing of the driver left.
TEST_F(Boot, FailuresAreLoggedAndUndone) {
    // Arrange is a plain function pointer, so its lambdas cannot capture anything and reach the
    // machine through the Boot reference. Unique is 0 for failures that come before the hardware
    // is touched.
    struct Case {
        const char* what;
        void (*arrange)(Boot&);
        NTSTATUS status;
        NTSTATUS event;
        ULONG unique;
        bool socket_off;  // the enabler powered the socket and switched it off again
    };
    // In the CIS cases 0x100 bytes of padding put the tuples at offset 0x100. The pointer 0x2007
    // keeps its address space selector in the low three bits, which leaves offset 0x2000, beyond
    // the 4096-byte window.
    const Case cases[] = {
        {"no Dudad range", [](Boot& b) { set_value(b, "\"DudadBaseAddress\"=dword:00000000"); },
         STATUS_DEVICE_NOT_CONNECTED, kelmen::CBM_EVENT_REGISTRY_CONFIG, 0, false},
        {"a value of the wrong type", [](Boot& b) { set_value(b, "\"InterruptNumber\"=\"10\""); },
         STATUS_UNSUCCESSFUL, kelmen::CBM_EVENT_REGISTRY_CONFIG, 0, false},
        {"no Parameters key",
         [](Boot& b) {
             // The leading minus deletes the key, so the driver finds no configuration at all, not
             // merely a missing value.
             b.import("Windows Registry Editor Version 5.00\r\n\r\n"
                      "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters]\r\n");
         },
         STATUS_UNSUCCESSFUL, kelmen::CBM_EVENT_REGISTRY_CONFIG, 0, false},
        {"the memory window claimed by another driver",
         [](Boot&) {
             // Static, because the claim goes on naming this object as its owner after the lambda
             // has returned, and expect_nothing_left later compares the owners.
             static DRIVER_OBJECT other{};
             UCHAR list[36] = {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                               3, 1, 0, 0, 0, 0x48, 0xB8, 0x55, 0, 0, 0, 0, 0, 0x10, 0, 0};
             BOOLEAN conflict;
             IoReportResourceUsage(nullptr, &other, reinterpret_cast<PCM_RESOURCE_LIST>(list), sizeof list, nullptr,
                                   nullptr, 0, FALSE, &conflict);
         },
         STATUS_CONFLICTING_ADDRESSES, kelmen::CBM_EVENT_RESOURCE_CONFLICT, 0, false},
        {"the window cannot be mapped", [](Boot&) { ntsim::mm_fail_maps(true); }, STATUS_UNSUCCESSFUL,
         kelmen::CBM_EVENT_MEMORY_WINDOW, 0, false},

        {"no CardBus bridge", [](Boot& b) { b.bridge.reset(); }, STATUS_DEVICE_NOT_CONNECTED,
         kelmen::CBM_EVENT_HARDWARE, kelmen::PCI_CLASS_NOT_FOUND, false},
        {"empty socket", [](Boot& b) { b.bridge->remove(); }, STATUS_DEVICE_NOT_CONNECTED, kelmen::CBM_EVENT_HARDWARE,
         kelmen::CB_NO_CARD, false},
        {"power never good", [](Boot& b) { b.bridge->fail_power(true); }, STATUS_DEVICE_NOT_CONNECTED,
         kelmen::CBM_EVENT_HARDWARE, kelmen::CB_NO_POWER, true},
        {"maker's type 0x1083 refused",
         [](Boot& b) { b.card.function(0).set_cis(kCisPointer, join({std::vector<std::uint8_t>(0x100), maker_cis(0x1083)})); },
         STATUS_DEVICE_NOT_CONNECTED, kelmen::CBM_EVENT_HARDWARE, kelmen::CB_CARD_REFUSED, true},
        {"no manufacturer identification in the CIS",
         [](Boot& b) {
             b.card.function(0).set_cis(kCisPointer, join({std::vector<std::uint8_t>(0x100), vers1({"a", "b", "c"}), {0xFF}}));
         },
         STATUS_DEVICE_NOT_CONNECTED, kelmen::CBM_EVENT_HARDWARE, kelmen::CB_NO_CIS, true},
        {"CIS pointer beyond the window",
         [](Boot& b) { b.card.function(0).set_cis(0x2007, join({std::vector<std::uint8_t>(0x100), maker_cis()})); },
         STATUS_DEVICE_NOT_CONNECTED, kelmen::CBM_EVENT_HARDWARE, kelmen::CB_NO_CIS, true},
        {"AdapterID cannot be written", [](Boot&) { ntsim::pool_fail_tag(kelmen::CBM_TAG_ADAPTER_ID); },
         STATUS_DEVICE_NOT_CONNECTED, kelmen::CBM_EVENT_ADAPTER_ID, 136, true},
        {"pool short once the window is reported",
         [](Boot& b) {
             b.card.function(0).set_cis(kCisPointer, join({std::vector<std::uint8_t>(0x100), maker_cis(0x1083)}));
             // The failure is armed by the bridge's first change of state, which comes after the
             // window has been reported. The refused card then forces the driver to give the claim
             // back while the pool is short.
             b.bridge->set_on_change([] { ntsim::pool_fail_tag(kelmen::CBM_TAG_RESOURCES); });
         },
         STATUS_DEVICE_NOT_CONNECTED, kelmen::CBM_EVENT_HARDWARE, kelmen::CB_CARD_REFUSED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        add_bridge();
        insert_card();
        // Runs after the machine is complete, since several cases alter or remove the bridge or
        // the card.
        c.arrange(*this);
        // Taken after arrange, so the registry edits that belong to the case are not mistaken for
        // changes by the driver.
        const std::string registry_before = ntsim::registry().export_text();
        EXPECT_EQ(boot(), c.status);
        // An ASSERT, because the next line indexes the entry.
        ASSERT_EQ(ntsim::error_log().size(), 1u);
        const ntsim::ErrorLogEntry& e = ntsim::error_log()[0];
        EXPECT_EQ(e.error_code, c.event);
        EXPECT_EQ(e.unique_error_value, c.unique);
        EXPECT_EQ(e.final_status, c.status);
        EXPECT_EQ(e.entry_size, 60);
        EXPECT_EQ(e.io_object, &driver);
        // When the registry configuration could not be read there are no dependable values to
        // dump, so that event is left out. The others give interrupt, I/O base and memory window,
        // in that order.
        if (c.event != kelmen::CBM_EVENT_REGISTRY_CONFIG) {
            EXPECT_EQ(e.dump_data, (std::vector<ULONG>{kInterrupt, kIoBase, kWindow}));
        }
        // Ends the injected allocation failure, so it cannot reach the next case.
        ntsim::pool_fail_tag(0);
        expect_nothing_left();
        EXPECT_EQ(ntsim::registry().export_text(), registry_before) << "no entry, no AdapterID";
        // The case without a CardBus bridge has reset this pointer.
        if (bridge) {
            EXPECT_EQ(bridge->socket_control(), 0u);
            EXPECT_FALSE(bridge->card_visible());
            if (c.socket_off) {
                // The second byte of the dword at 0x18 is the bridge's CardBus bus number,
                // assigned while the socket was being brought up.
                EXPECT_EQ(sim::pci_read(0, 0x0A, 0, 0x18, 4) >> 8 & 0xFF, 0u) << "bus number given back";
            }
        }
    }
}

// A configured value the card cannot use stops the driver entry before
// anything is reported, mapped or touched: "Invalid resource parameter".
TEST_F(Boot, ValuesOutOfRangeAreRefused) {
    // 0x10B has a valid low byte, 11, so testing only that byte would let it through. 0xF504 is
    // not a multiple of 8, eight ports from 0xFFFE would pass 0xFFFF, 0xF680 is not a multiple of
    // 256, and 0x55B84100 lies 0x100 past a 4096-byte boundary. The Dudad rows expect the usual
    // dump, as it has no field for that range.
    const struct {
        const char* value;
        ULONG interrupt, io, window;  // the dump: the configuration as read
    } cases[] = {
        {"\"InterruptNumber\"=dword:0000010b", 0x10B, kIoBase, kWindow},
        {"\"InterruptNumber\"=dword:00000010", 16, kIoBase, kWindow},
        {"\"IoBaseAddress\"=dword:00010000", kInterrupt, 0x10000, kWindow},
        {"\"IoBaseAddress\"=dword:0000fffe", kInterrupt, 0xFFFE, kWindow},
        {"\"IoBaseAddress\"=dword:0000f504", kInterrupt, 0xF504, kWindow},
        {"\"IoBaseAddress\"=dword:00000080", kInterrupt, 0x80, kWindow},
        {"\"DudadBaseAddress\"=dword:0000f680", kInterrupt, kIoBase, kWindow},
        {"\"DudadBaseAddress\"=dword:00010000", kInterrupt, kIoBase, kWindow},
        {"\"MemoryBaseAddress\"=dword:ffffffff", kInterrupt, kIoBase, 0xFFFFFFFF},
        {"\"MemoryBaseAddress\"=dword:55b84100", kInterrupt, kIoBase, 0x55B84100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TearDown();
        SetUp();
        add_bridge();
        insert_card();
        set_value(*this, c.value);
        const std::string registry_before = ntsim::registry().export_text();
        sim::pci_write_log().clear();
        // This status is shared with the hardware failures, so it is the event code below that
        // identifies a refused parameter.
        EXPECT_EQ(boot(), STATUS_DEVICE_NOT_CONNECTED);
        ASSERT_EQ(ntsim::error_log().size(), 1u);
        const ntsim::ErrorLogEntry& e = ntsim::error_log()[0];
        EXPECT_EQ(e.error_code, kelmen::CBM_EVENT_INVALID_PARAMETER);
        EXPECT_EQ(e.final_status, STATUS_DEVICE_NOT_CONNECTED);
        // The refused value is dumped exactly as read, not cut down or corrected, so the log shows
        // what the registry held.
        EXPECT_EQ(e.dump_data, (std::vector<ULONG>{c.interrupt, c.io, c.window}));
        expect_nothing_left();
        EXPECT_TRUE(sim::pci_write_log().empty()) << "the bridge is not touched";
        EXPECT_EQ(ntsim::registry().export_text(), registry_before);
    }
}

// An I/O base of 0xFFFF asks for the first free range: the card gets 0x100,
// and the firmware tree says 0x100.
TEST_F(Boot, IoBaseFfffTakesTheFirstRangeAndPublishesIt) {
    add_bridge();
    insert_card();
    // Only 0xFFFF has this meaning; 0xFFFE is refused in the range test above.
    set_value(*this, "\"IoBaseAddress\"=dword:0000ffff");
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    // Base 0x100 plus the I/O marker in bit 0.
    EXPECT_EQ(card_reg(0x10), 0x101u);
    EXPECT_TRUE(bridge->card_decodes_io(0x100));
    EXPECT_TRUE(bridge->card_decodes_io(0x107));
    const ntsim::RegValue* data =
        ntsim::registry().find(std::u16string(kEntries) + u"\\2")->find_value(u"Configuration Data");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->data.size(), 72u);
    // The port descriptor starts at 16 and its address at 20, low byte first, so the bytes 00 01
    // 00 00 give 0x100. The published value is the range chosen and not the 0xFFFF from the
    // registry.
    EXPECT_EQ(data->data[20] | data->data[21] << 8 | data->data[22] << 16 | data->data[23] << 24, 0x100);
}

// A key of the next number that another device holds (without
// configuration data, so the survey does not count it) is left alone.
TEST_F(Boot, AnEntryNumberInUseIsPassedOver) {
    add_bridge();
    insert_card();
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0\\SerialController\\2]\r\n"
           "\"Identifier\"=\"another device\"\r\n");
    // The survey counts two controllers and so proposes 2. That key exists already, and the driver
    // moves on to 3 instead of opening it and adding its own values.
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    const ntsim::RegKey* other = ntsim::registry().find(std::u16string(kEntries) + u"\\2");
    ASSERT_NE(other, nullptr);
    // Still a single value, so nothing was added to the other device's key.
    ASSERT_EQ(other->values.size(), 1u);
    EXPECT_EQ(other->values[0].name, u"Identifier");
    ntsim::RegKey* ours = ntsim::registry().find(std::u16string(kEntries) + u"\\3");
    ASSERT_NE(ours, nullptr);
    EXPECT_NE(ours->find_value(u"Configuration Data"), nullptr);
    // A volatile key lasts only until the next restart, so an old entry cannot pile up beside the
    // one written at the following boot.
    EXPECT_TRUE(ours->is_volatile);
}

TEST_F(Boot, FirmwareTreeEntryNumber) {
    add_bridge();
    insert_card();
    // Ten serial controllers already there: no entry.
    std::string ten = "Windows Registry Editor Version 5.00\r\n\r\n";
    // Eight keys join the existing 0 and 1 to make ten. Each has configuration data, without which
    // the survey would not count it.
    for (int k = 2; k < 10; ++k) {
        ten += "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0\\SerialController\\" +
               std::to_string(k) +
               "]\r\n\"Configuration Data\"=hex(9):01,00,00,00,00,00,00,00,01,00,01,00,00,00,00,00\r\n\r\n";
    }
    import(ten);
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_FALSE(entry_exists(u"10"));
    // The count also rules out an entry under some other number, which looking for "10" alone
    // would miss.
    EXPECT_EQ(ntsim::registry().find(std::u16string(kEntries))->subkeys.size(), 10u);
}

// Serial controllers of another bus (here the PCI bus's) do not count: the
// entry follows COM1 and COM2 of the ISA bus.
TEST_F(Boot, EntryNumberCountsTheSurveyedBusOnly) {
    // If the controller below adapter 1 were counted, the total would be three and the entry would
    // be "3".
    add_bridge();
    insert_card();
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\1\\SerialController\\0]\r\n"
           "\"Configuration Data\"=hex(9):05,00,00,00,00,00,00,00,01,00,01,00,00,00,00,00\r\n");
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_TRUE(entry_exists(u"2"));
    EXPECT_FALSE(entry_exists(u"3"));
}

// "ISAX" begins with "ISA", so the adapter's identifier must match as a whole and not just by its
// start.
TEST_F(Boot, NoIsaAdapterMeansNoEntry) {
    add_bridge();
    insert_card();
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0]\r\n\"Identifier\"=\"ISAX\"\r\n");
    // The entry is optional: the card is brought up and the driver stays loaded without it.
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_FALSE(entry_exists(u"2"));
    EXPECT_TRUE(ntsim::error_log().empty()) << "a missing entry is silent";
}

// With the MultifunctionAdapter branch deleted, the driver falls back to EisaAdapter. No serial
// controller exists there yet, so numbering starts at 0 and the SerialController key has to be
// created as well.
TEST_F(Boot, EisaMachineGetsTheEntryUnderTheEisaAdapter) {
    add_bridge();
    insert_card();
    import("Windows Registry Editor Version 5.00\r\n\r\n"
           "[-HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter]\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\EisaAdapter\\0]\r\n"
           "\"Identifier\"=\"EISA\"\r\n"
           "\"Configuration Data\"=hex(9):02,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00\r\n");
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    const ntsim::RegKey* entry = ntsim::registry().find(
        u"\\Registry\\Machine\\Hardware\\Description\\System\\EisaAdapter\\0\\SerialController\\0");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_volatile);
    // The configuration data must be the first value written to the entry for this index to find
    // it. Its first byte is the low byte of the interface type.
    EXPECT_EQ(entry->values[0].data[0], 2) << "interface type Eisa";
}

}  // namespace
