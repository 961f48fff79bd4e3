/*
 * Feeds PCI identifiers to ll_set_pci_id and checks the board profile it leaves in global
 * variables and S registers. A table covers the ordinary profiles in one loop, and a second test
 * takes cards whose reported identifiers differ from those read. The globals carry over from one
 * call to the next, so a profile must write its defaults as well as its exceptions.
 */
#include <gtest/gtest.h>

#include "controller/core/board.h"
#include "controller/core/regs.h"
#include "sim/pci.h"

using namespace modem;

namespace {

// In the argument order of ll_set_pci_id. Rows fill the fields by position and all four have one
// type, so a swap would still compile.
struct Ids {
    std::uint16_t device, vendor, subsystem, subvendor;
};

// Filled by position. The id is the effective one, which may come from the device or be a
// replacement: device 0x0033 gives 51, and subsystem 0x2406 from 0x8086 gives 15.
struct Expect {
    std::uint16_t id;
    std::uint8_t type, vorn, vorn3, data_fax_only, hbsp, s126, country, t35, all, pme_bios, pme_wdm;
};

struct Case {
    const char* what;
    Ids ids;
    Expect e;
};

// A card whose subsystem identifier selects the profile: S126 is then the
// device's low four bits, 4.
constexpr Ids sub(std::uint16_t id) { return Ids{0x0104, 0x115D, id, 0x115D}; }

// The board type ties some columns together: x_dsp_vorn is 0 for 0xE2, 0xE5, 0xE6 and 0xE7 and 1
// for the other types, and x_dsp_vorn3 is 4 exactly for 0xE4. S126 is the device's low four bits,
// so 0x0446 gives 6, unless the profile puts 0 or 160 there. Neighbouring ids pin the edge of a
// group: between 47 and 48 the type goes from 0xE4 to 0xE1.
const Case kCases[] = {
    // Remapping of the identifiers.
    {"115D device 0033", {0x0033, 0x115D, 0x0450, 0x115D}, {51, 0xE0, 1, 3, 1, 0, 3, 25, 0xB5, 1, 1, 1}},
    {"115D device 0104 subsystem 0033", sub(0x0033), {51, 0xE0, 1, 3, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"8086 device 0034", {0x0034, 0x8086, 0x1111, 0x2222}, {0xFFFC, 0xE2, 0, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"11C1 0446 2406 from 8086", {0x0446, 0x11C1, 0x2406, 0x8086}, {15, 0xE2, 0, 0, 0, 0, 6, 25, 0xB5, 1, 1, 1}},
    {"11C1 0446 2407 from 8086", {0x0446, 0x11C1, 0x2407, 0x8086}, {0x2407, 0xE0, 1, 0, 1, 0, 6, 25, 0xB5, 1, 1, 1}},
    {"11C1 0446 2408 not from 8086", {0x0446, 0x11C1, 0x2408, 0x1234}, {0x2408, 0xE0, 1, 0, 1, 0, 6, 25, 0xB5, 1, 1, 1}},
    {"other vendor: subsystem as read", {0x0001, 0x1234, 1, 0x5678}, {1, 0xE0, 1, 0, 1, 0, 1, 16, 0x00, 0, 1, 1}},
    // Default countries other than North America.
    {"1", sub(1), {1, 0xE0, 1, 0, 1, 0, 4, 16, 0x00, 0, 1, 1}},
    {"22", sub(22), {22, 0xE2, 0, 0, 1, 0, 4, 16, 0x00, 1, 1, 1}},
    {"23", sub(23), {23, 0xE0, 1, 3, 1, 0, 4, 17, 0x26, 0, 0, 1}},
    {"63", sub(63), {63, 0xE0, 1, 3, 1, 0, 4, 16, 0x00, 1, 0, 1}},
    {"64", sub(64), {64, 0xE1, 1, 3, 1, 0, 4, 16, 0x00, 1, 0, 1}},
    {"65", sub(65), {65, 0xE5, 0, 0, 1, 0, 4, 16, 0x00, 1, 0, 1}},
    {"66", sub(66), {66, 0xE6, 0, 0, 1, 0, 4, 16, 0x00, 1, 0, 1}},
    {"67", sub(67), {67, 0xE7, 0, 0, 1, 0, 4, 16, 0x00, 1, 0, 1}},
    // Group boundaries and their neighbours.
    {"2", sub(2), {2, 0xE1, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"3", sub(3), {3, 0xE0, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"9", sub(9), {9, 0xE1, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"11", sub(11), {11, 0xE3, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"0xFFFB", sub(0xFFFB), {0xFFFB, 0xE3, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"29", sub(29), {29, 0xE0, 1, 3, 1, 0, 4, 25, 0xB5, 1, 0, 1}},
    {"39", sub(39), {39, 0xE1, 1, 3, 1, 0, 4, 25, 0xB5, 1, 0, 1}},
    {"41", sub(41), {41, 0xE2, 0, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"43", sub(43), {43, 0xE2, 0, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"44", sub(44), {44, 0xE4, 1, 4, 0, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"45", sub(45), {45, 0xE0, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"47", sub(47), {47, 0xE4, 1, 4, 0, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"48", sub(48), {48, 0xE1, 1, 3, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"0xFFFD", sub(0xFFFD), {0xFFFD, 0xE1, 1, 3, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"0xFFFE", sub(0xFFFE), {0xFFFE, 0xE0, 1, 3, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"0xFFFF", sub(0xFFFF), {0xFFFF, 0xE0, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"56", sub(56), {56, 0xE4, 1, 4, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"57", sub(57), {57, 0xE0, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"59", sub(59), {59, 0xE7, 0, 0, 1, 0, 4, 25, 0xB5, 1, 0, 1}},
    {"60", sub(60), {60, 0xE5, 0, 0, 1, 0, 4, 25, 0xB5, 1, 0, 1}},
    {"61", sub(61), {61, 0xE6, 0, 0, 1, 0, 4, 25, 0xB5, 1, 0, 1}},
    {"62", sub(62), {62, 0xE1, 1, 0, 0, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"70", sub(70), {70, 0xE1, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"71", sub(71), {71, 0xE1, 1, 3, 0, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"77", sub(77), {77, 0xE0, 1, 0, 0, 1, 0, 25, 0xB5, 1, 1, 1}},
    {"80", sub(80), {80, 0xE0, 1, 0, 0, 1, 4, 25, 0xB5, 1, 1, 1}},
    {"81", sub(81), {81, 0xE0, 1, 0, 0, 1, 0, 25, 0xB5, 1, 1, 1}},
    {"86", sub(86), {86, 0xE0, 1, 0, 0, 0, 0, 25, 0xB5, 1, 1, 1}},
    {"87", sub(87), {87, 0xE0, 1, 3, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"91", sub(91), {91, 0xE0, 1, 3, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"92", sub(92), {92, 0xE0, 1, 3, 0, 1, 0, 25, 0xB5, 1, 1, 1}},
    {"96", sub(96), {96, 0xE0, 1, 3, 0, 1, 4, 25, 0xB5, 1, 1, 1}},
    {"101", sub(101), {101, 0xE0, 1, 3, 0, 0, 0, 25, 0xB5, 1, 1, 1}},
    {"106", sub(106), {106, 0xE1, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"107", sub(107), {107, 0xE1, 1, 0, 0, 1, 0, 25, 0xB5, 1, 1, 1}},
    {"112", sub(112), {112, 0xE1, 1, 0, 0, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"116", sub(116), {116, 0xE1, 1, 0, 0, 0, 0, 25, 0xB5, 1, 1, 1}},
    {"121", sub(121), {121, 0xE1, 1, 3, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"126", sub(126), {126, 0xE1, 1, 3, 0, 1, 0, 25, 0xB5, 1, 1, 1}},
    {"127", sub(127), {127, 0xE1, 1, 3, 0, 0, 0, 25, 0xB5, 1, 1, 1}},
    {"128", sub(128), {128, 0xE1, 1, 3, 0, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"131", sub(131), {131, 0xE1, 1, 3, 0, 0, 0, 25, 0xB5, 1, 1, 1}},
    {"132", sub(132), {132, 0xE2, 0, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"141", sub(141), {141, 0xE2, 0, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"142", sub(142), {142, 0xE2, 0, 0, 0, 1, 160, 25, 0xB5, 1, 1, 1}},
    {"152", sub(152), {152, 0xE2, 0, 0, 0, 0, 160, 25, 0xB5, 1, 1, 1}},
    {"161", sub(161), {161, 0xE2, 0, 0, 0, 0, 160, 25, 0xB5, 1, 1, 1}},
    {"162", sub(162), {162, 0xE4, 1, 4, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"171", sub(171), {171, 0xE4, 1, 4, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"172", sub(172), {172, 0xE4, 1, 4, 0, 1, 0, 25, 0xB5, 1, 1, 1}},
    {"176", sub(176), {176, 0xE4, 1, 4, 0, 1, 4, 25, 0xB5, 1, 1, 1}},
    {"181", sub(181), {181, 0xE4, 1, 4, 0, 1, 0, 25, 0xB5, 1, 1, 1}},
    {"182", sub(182), {182, 0xE4, 1, 4, 0, 0, 0, 25, 0xB5, 1, 1, 1}},
    {"191", sub(191), {191, 0xE4, 1, 4, 0, 0, 0, 25, 0xB5, 1, 1, 1}},
    {"192", sub(192), {192, 0xE0, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"194", sub(194), {194, 0xE2, 0, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"210", sub(210), {210, 0xE4, 1, 4, 1, 0, 160, 25, 0xB5, 1, 1, 1}},
    {"211", sub(211), {211, 0xE2, 0, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"226", sub(226), {226, 0xE2, 0, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
    {"227", sub(227), {227, 0xE0, 1, 0, 1, 0, 4, 25, 0xB5, 1, 1, 1}},
};

class Board : public ::testing::Test {
protected:
    // ll_set_pci_id also looks for the audio controller on the bus and writes to it, so devices of
    // an earlier test must be gone.
    void SetUp() override { sim::pci_reset(); }
};

// The globals are not reset between rows, so a leftover shows: id 23 leaves T.35 code 0x26 and the
// all-countries option at 0, and id 63 right after it has to bring back 0x00 and 1.
TEST_F(Board, ProfileFromThePciIdentifiers) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A non-zero start makes the zero expected below prove that the call clears S117.
        S[117] = 9;
        EXPECT_EQ(ll_set_pci_id(c.ids.device, c.ids.vendor, c.ids.subsystem, c.ids.subvendor), 0);
        EXPECT_EQ(brevon_BrevonSubDeviceID, c.e.id);
        EXPECT_EQ(brevon_BrevonBoardType, c.e.type);
        EXPECT_EQ(x_dsp_vorn, c.e.vorn);
        EXPECT_EQ(x_dsp_vorn3, c.e.vorn3);
        EXPECT_EQ(brevon_data_fax_only, c.e.data_fax_only);
        EXPECT_EQ(x_hbsp, c.e.hbsp);
        EXPECT_EQ(S[126], c.e.s126);
        EXPECT_EQ(brevon_default_mirsol_country, c.e.country);
        EXPECT_EQ(brevon_default_t35_country, c.e.t35);
        EXPECT_EQ(brevon_support_all_countries_by_default, c.e.all);
        EXPECT_EQ(brevon_pme_bios_actions, c.e.pme_bios);
        EXPECT_EQ(brevon_use_pme_for_WDM, c.e.pme_wdm);

        // Every profile: the identifiers as read, and the fixed options.
        EXPECT_EQ(brevon_pci_device_id, c.ids.device);
        EXPECT_EQ(brevon_pci_vendor_id, c.ids.vendor);
        EXPECT_EQ(brevon_pci_subdevice_id, c.ids.subsystem);
        EXPECT_EQ(brevon_pci_subvendor_id, c.ids.subvendor);
        // In this table the S registers report what was read, not the effective id: device 0x0033
        // runs as 51, but 132 still gives 0x0450. A profile that reports something else belongs in
        // the next test.
        EXPECT_EQ(s_get16(129), c.ids.subvendor);
        EXPECT_EQ(s_get16(132), c.ids.subsystem);
        EXPECT_EQ(S[117], 0);
        EXPECT_EQ(brevon_use_pme, 1);
        EXPECT_EQ(brevon_use_pme_for_NT4, 0);
        EXPECT_EQ(brevon_pme_use_d3cold, 1);
        EXPECT_EQ(brevon_kill_ring_osc, 0);
        EXPECT_EQ(brevon_data_fax_tam, 0);
        EXPECT_EQ(brevon_disable_tel_answ_mach, 1);
        EXPECT_EQ(brevon_default_t35_country_if_not_supported, 0xB5);
        EXPECT_EQ(brevon_read_enabled_countries_from_registry, 0);
        EXPECT_EQ(brevon_use_dialing_properties, 0);
        EXPECT_EQ(brevon_show_message_for_digital_line, 0);
        EXPECT_EQ(brevon_show_message_for_unsupported_country, 0);
        EXPECT_EQ(brevon_show_unsupported_message_every_time, 0);
    }
}

// These cards break the table's rule that the S registers hold the identifiers as read. The order
// of the calls matters: the first turns on options that the second has to turn off again.
TEST_F(Board, ProfilesThatReportOtherIdentifiers) {
    // The remapped card with the country list and dialling-location options.
    ll_set_pci_id(0x0446, 0x11C1, 0x2408, 0x8086);
    // Subvendor 0x8086 makes the difference: the table has the same device and subsystem with
    // 0x1234, and there the id stays 0x2408.
    EXPECT_EQ(brevon_BrevonSubDeviceID, 12);
    EXPECT_EQ(brevon_BrevonBoardType, 0xE2);
    EXPECT_EQ(brevon_data_fax_only, 0);
    EXPECT_EQ(brevon_pme_bios_actions, 0);
    EXPECT_EQ(brevon_use_dialing_properties, 1);
    EXPECT_EQ(brevon_read_enabled_countries_from_registry, 1);
    EXPECT_EQ(brevon_show_message_for_digital_line, 1);
    // A fixed pair replaces 0x8086 and 0x2408, and S126 below is 160 instead of the device's low
    // bits, 6.
    EXPECT_EQ(s_get16(129), 0x1014);
    EXPECT_EQ(s_get16(132), 0x0131);
    EXPECT_EQ(S[126], 160);
    EXPECT_EQ(brevon_pci_subdevice_id, 0x2408) << "the identifiers as read stay";

    // 52 is reported as 12 but keeps the default options.
    ll_set_pci_id(0x0104, 0x115D, 52, 0x115D);
    // The effective id is the same as above but the options differ, so brevon_BrevonSubDeviceID
    // alone does not tell the two profiles apart.
    EXPECT_EQ(brevon_BrevonSubDeviceID, 12);
    EXPECT_EQ(brevon_BrevonBoardType, 0xE2);
    EXPECT_EQ(s_get16(129), 0x1014);
    EXPECT_EQ(s_get16(132), 0x0131);
    EXPECT_EQ(S[126], 160);
    EXPECT_EQ(brevon_use_pme_for_WDM, 0);
    EXPECT_EQ(brevon_pme_bios_actions, 1);
    EXPECT_EQ(brevon_data_fax_only, 1);
    // The call before left these three at 1, so the zeros prove that the defaults are written.
    EXPECT_EQ(brevon_use_dialing_properties, 0);
    EXPECT_EQ(brevon_read_enabled_countries_from_registry, 0);
    EXPECT_EQ(brevon_show_message_for_digital_line, 0);

    // 195-210 report the effective identifiers.
    ll_set_pci_id(0x00C8, 0x115D, 0x1111, 0x2222);
    // The id is taken from the device, 0x00C8 = 200, and subsystem 0x1111 is passed over.
    EXPECT_EQ(brevon_BrevonSubDeviceID, 200);
    EXPECT_EQ(brevon_BrevonBoardType, 0xE4);
    // Vendor and effective id are reported here, not 0x2222 and 0x1111. Table row 210 still passes
    // its comparison with the identifiers as read, because its subvendor is 0x115D and its
    // subsystem is already 210.
    EXPECT_EQ(s_get16(129), 0x115D);
    EXPECT_EQ(s_get16(132), 200);
    EXPECT_EQ(brevon_pci_subvendor_id, 0x2222);
}

}  // namespace
