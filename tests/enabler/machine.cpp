/*
 * Builds the simulated machine the enabler tests run on and starts the driver against it. The free
 * functions assemble CIS bytes from nested tuples, and the Machine fixture places them in the ROM
 * of a simulated card. SetUp clears the global simulator and kernel state and loads the base
 * registry. A test then adds a bridge, inserts a card and calls boot, in that order. TearDown
 * unloads the driver before the objects it may use are taken away.
 */
#include "tests/enabler/machine.h"

#include <fstream>
#include <sstream>

#include "enabler/pci_access.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"
#include "sim/bus.h"
#include "sim/memory.h"
#include "sim/pci.h"

namespace enabler_test {

// The length is stored in one byte, so a body may hold at most 255 bytes; a longer one would get a
// length that no longer matches its contents.
std::vector<std::uint8_t> tuple(std::uint8_t code, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> t{code, static_cast<std::uint8_t>(body.size())};
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

std::vector<std::uint8_t> vers1(const std::vector<std::string>& strings) {
    std::vector<std::uint8_t> body{0x05, 0x00};
    for (const std::string& s : strings) {
        body.insert(body.end(), s.begin(), s.end());
        body.push_back(0);
    }
    body.push_back(0xFF);
    return tuple(0x15, body);
}

// The two words have opposite byte orders: the manufacturer goes low byte first, the maker type
// high byte first. For example, manfid(0x0105, 0x81, 0x1082) gives 20 05 05 01 81 10 82.
std::vector<std::uint8_t> manfid(std::uint16_t manufacturer, std::uint8_t card, std::uint16_t maker_type) {
    return tuple(0x20, {static_cast<std::uint8_t>(manufacturer), static_cast<std::uint8_t>(manufacturer >> 8), card,
                        static_cast<std::uint8_t>(maker_type >> 8), static_cast<std::uint8_t>(maker_type)});
}

std::vector<std::uint8_t> join(const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint8_t> maker_cis(std::uint16_t maker_type) {
    // The closing 0xFF is joined as a bare byte without a length, so it does not go through
    // tuple().
    return join({vers1({"Mirsol", "CardBus Modem", "RV56 CardBus"}), manfid(0x0105, 0x81, maker_type), {0xFF}});
}

std::string fixture(const std::string& name) {
    std::ifstream f(std::string(ENABLER_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void Machine::SetUp() {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
    sim::pci_reset();
    sim::mem_detach_all();
    sim::mem_log().clear();
    ntsim::io_reset();
    ntsim::pool_reset();
    ntsim::mm_reset();
    ntsim::registry().reset();
    card = sim::CardBusCard{};
    kelmen::PCIAccessMethod = 1;
    import(fixture("machine.reg"));
    sim::pci_add_function(0, 0, 0, 0x8086, 0x7190);  // host bridge
}

void Machine::TearDown() {
    unload();
    bridge.reset();
    sim::mem_log_enable(false);
    ntsim::io_reset();
    ntsim::pool_reset();
    ntsim::mm_reset();
    ntsim::clock_use_virtual(false);
}

void Machine::import(const std::string& reg_text) {
    std::string error;
    // A failed ASSERT leaves only this function; the caller carries on with the test already
    // marked as failed.
    ASSERT_TRUE(ntsim::registry().import_text(reg_text, &error)) << error;
}

sim::CardBusBridge& Machine::add_bridge(std::uint16_t vendor, std::uint16_t device) {
    bridge = std::make_unique<sim::CardBusBridge>(0, 0x0A, 0, vendor, device);
    return *bridge;
}

sim::CardFunction& Machine::insert_card(std::uint16_t vendor, std::uint16_t device,
                                        const std::vector<std::uint8_t>& cis) {
    sim::CardFunction& f = card.add_function(vendor, device, 0x078000);
    f.set_subsystem(0x115D, 0x0450);
    f.set_revision(0x21);
    // The maker's card decodes its modem ports at 0x10; others their memory.
    const bool maker = vendor == 0x115D;
    // The two windows swap places: the maker's card has 8 ports at 0x10 and 4096 bytes of memory
    // at 0x14, other vendors the reverse.
    f.set_bar(0x10, maker, maker ? 8 : 4096);
    f.set_bar(0x14, !maker, maker ? 4096 : 8);
    f.set_bar(0x18, true, 256);
    // The 0x100 bytes of padding put the CIS where kCisPointer says it starts; changing one means
    // changing the other.
    std::vector<std::uint8_t> rom(0x100, 0x00);
    rom.insert(rom.end(), cis.begin(), cis.end());
    f.set_cis(kCisPointer, rom);
    // Insertion comes last so that the bridge receives a fully described function. Without a
    // bridge the card is only prepared, so add_bridge has to come first.
    if (bridge) bridge->insert(&card);
    return f;
}

NTSTATUS Machine::boot() {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen");
    const NTSTATUS s = kelmen::DriverEntry(&driver, &path);
    booted = NT_SUCCESS(s);
    return s;
}

void Machine::unload() {
    // The flag limits unloading to a driver whose DriverEntry succeeded, and clearing it lets
    // TearDown call this again after a test has unloaded by itself.
    if (booted && driver.DriverUnload != nullptr) driver.DriverUnload(&driver);
    booted = false;
}

std::string Machine::expected_export(const std::vector<std::string>& fixtures) {
    // The fixtures go into one separate store in the order given, so the machine's own registry
    // stays untouched and can be compared with the result.
    ntsim::RegistryStore expected;
    for (const std::string& name : fixtures) {
        std::string error;
        EXPECT_TRUE(expected.import_text(fixture(name), &error)) << error;
    }
    return expected.export_text();
}

}  // namespace enabler_test
