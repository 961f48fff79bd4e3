/*
 * Turns a card's PCI identifiers into a board profile held in global variables and S registers.
 * ll_brevon_set_pci_id stores the raw identifiers, derives one effective subsystem id from them,
 * loads defaults, and then overlays the matching row of a constant table. A few rows also switch
 * on options or replace the identifiers reported in the S registers. Each such call ends by
 * clearing an audio mute bit in a laptop's CardBus controller, first through the configuration
 * ports on bus 0 and then, in builds that allow it, through the platform's bus data. Calling it
 * again rebuilds the profile, since the defaults are reloaded each time.
 */
#include "controller/core/board.h"
#include "controller/core/reset.h"

#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datapump/pci_config.h"

namespace modem {

std::uint16_t brevon_pci_vendor_id;
std::uint16_t brevon_pci_device_id;
std::uint16_t brevon_pci_subvendor_id;
std::uint16_t brevon_pci_subdevice_id;
// Starts as the effective id used for the table lookup, but an AS_12 row replaces it with 12
// afterwards, so it does not always name the row that supplied the profile.
std::uint16_t brevon_BrevonSubDeviceID;

std::uint8_t brevon_BrevonBoardType;
// Set by the Plug-and-Play driver from its hardware id; 0 elsewhere.
std::uint8_t VlmFlag;
// The profile code leaves this flag and VlmFlag alone, so both keep their values across calls to
// ll_brevon_set_pci_id.
std::uint8_t ArdeskFlag;
std::uint8_t x_dsp_vorn;
std::uint8_t x_dsp_vorn3;
std::uint8_t brevon_data_fax_only;
std::uint8_t brevon_data_fax_tam;
std::uint8_t brevon_disable_tel_answ_mach;
std::uint8_t x_hbsp;

std::uint8_t brevon_default_mirsol_country;
std::uint8_t brevon_default_t35_country;
std::uint8_t brevon_default_t35_country_if_not_supported;
std::uint8_t brevon_support_all_countries_by_default;
std::uint8_t brevon_read_enabled_countries_from_registry;
std::uint8_t brevon_use_dialing_properties;
std::uint8_t brevon_show_message_for_unsupported_country;
std::uint8_t brevon_show_unsupported_message_every_time;
std::uint8_t brevon_show_message_for_digital_line;

std::uint8_t brevon_use_pme;
std::uint8_t brevon_use_pme_for_NT4;
std::uint8_t brevon_use_pme_for_WDM;
std::uint8_t brevon_pme_bios_actions;
std::uint8_t brevon_pme_use_d3cold;
std::uint8_t brevon_kill_ring_osc;

// Not part of the profile: neither set_defaults nor the table lookup writes it.
std::uint32_t brevon_dspMseFac;

namespace {

// Both ends are inclusive. The default 1..0 is empty, so unfilled slots in a row cannot match;
// zero-filled slots would instead match id 0, which has to reach kOtherBoard.
struct IdRange {
    std::uint16_t first = 1;  // an unused range matches nothing
    std::uint16_t last = 0;
};

// S126: the low four bits of the PCI device identifier, or a fixed value.
constexpr std::uint8_t DEV = 0xFF;

// What a profile does beyond its columns.
enum Extra : std::uint8_t {
    NONE,
    // Registry country list, digital-line message, dialling location;
    // identifiers reported as 1014:0131.
    REGISTRY_OPTIONS,
    // Effective id 12; identifiers reported as 1014:0131.
    AS_12,
    // Identifiers reported as the effective ones.
    REPORT_EFFECTIVE,
};

struct Profile {
    std::uint8_t type;
    std::uint8_t vorn;
    // Nonzero only in rows where vorn is 1; the value 4 goes with type 0xE4.
    std::uint8_t vorn3;
    std::uint8_t data_fax_only;
    std::uint8_t hbsp;
    // DEV works as a marker here, so 0xFF itself cannot be given as a fixed value for the
    // register.
    std::uint8_t s126;
    std::uint8_t country;
    // Goes with the country column: 25 is paired with 0xB5, 16 with 0x00 and 17 with 0x26. Change
    // the two together.
    std::uint8_t t35;
    std::uint8_t all_countries;
    std::uint8_t pme_bios_actions;
    std::uint8_t pme_for_wdm;
    Extra extra;
};

struct BoardRow {
    // The 0xFFFC row fills all ten slots; another range there needs a larger array.
    IdRange ids[10];
    Profile profile;
};

// Effective subsystem identifiers and their profiles:
//   type, vorn, vorn3, data/fax only, hbsp, S126, country, T.35, all countries, PME BIOS actions, PME under WDM
constexpr BoardRow kBoards[] = {
    {{{1, 1}}, {0xE0, 1, 0, 1, 0, DEV, 16, 0x00, 0, 1, 1, NONE}},
    {{{2, 2}, {6, 6}, {8, 9}, {16, 16}, {31, 31}, {40, 40}, {70, 70}, {102, 106}},
     {0xE1, 1, 0, 1, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{0xFFFC, 0xFFFC}, {5, 5}, {7, 7}, {10, 10}, {28, 28}, {34, 34}, {41, 43}, {132, 141}, {194, 194}, {211, 226}},
     {0xE2, 0, 0, 1, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{0xFFFB, 0xFFFB}, {11, 11}}, {0xE3, 1, 0, 1, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{12, 12}}, {0xE2, 0, 0, 0, 0, 160, 25, 0xB5, 1, 0, 1, REGISTRY_OPTIONS}},
    {{{15, 15}}, {0xE2, 0, 0, 0, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{22, 22}}, {0xE2, 0, 0, 1, 0, DEV, 16, 0x00, 1, 1, 1, NONE}},
    {{{23, 23}}, {0xE0, 1, 3, 1, 0, DEV, 17, 0x26, 0, 0, 1, NONE}},
    {{{29, 29}}, {0xE0, 1, 3, 1, 0, DEV, 25, 0xB5, 1, 0, 1, NONE}},
    {{{39, 39}}, {0xE1, 1, 3, 1, 0, DEV, 25, 0xB5, 1, 0, 1, NONE}},
    {{{44, 44}, {46, 47}}, {0xE4, 1, 4, 0, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{0xFFFD, 0xFFFD}, {48, 50}, {117, 121}}, {0xE1, 1, 3, 1, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{0xFFFE, 0xFFFE}, {51, 51}, {87, 91}}, {0xE0, 1, 3, 1, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{52, 52}}, {0xE2, 0, 0, 1, 0, 160, 25, 0xB5, 1, 1, 0, AS_12}},
    {{{54, 56}, {162, 171}}, {0xE4, 1, 4, 1, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{59, 59}}, {0xE7, 0, 0, 1, 0, DEV, 25, 0xB5, 1, 0, 1, NONE}},
    {{{60, 60}}, {0xE5, 0, 0, 1, 0, DEV, 25, 0xB5, 1, 0, 1, NONE}},
    {{{61, 61}}, {0xE6, 0, 0, 1, 0, DEV, 25, 0xB5, 1, 0, 1, NONE}},
    {{{62, 62}, {112, 112}}, {0xE1, 1, 0, 0, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{63, 63}}, {0xE0, 1, 3, 1, 0, DEV, 16, 0x00, 1, 0, 1, NONE}},
    {{{64, 64}}, {0xE1, 1, 3, 1, 0, DEV, 16, 0x00, 1, 0, 1, NONE}},
    {{{65, 65}}, {0xE5, 0, 0, 1, 0, DEV, 16, 0x00, 1, 0, 1, NONE}},
    {{{66, 66}}, {0xE6, 0, 0, 1, 0, DEV, 16, 0x00, 1, 0, 1, NONE}},
    {{{67, 67}}, {0xE7, 0, 0, 1, 0, DEV, 16, 0x00, 1, 0, 1, NONE}},
    {{{71, 71}, {128, 128}}, {0xE1, 1, 3, 0, 0, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{77, 79}, {81, 81}}, {0xE0, 1, 0, 0, 1, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{80, 80}}, {0xE0, 1, 0, 0, 1, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{82, 86}}, {0xE0, 1, 0, 0, 0, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{92, 95}}, {0xE0, 1, 3, 0, 1, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{96, 96}}, {0xE0, 1, 3, 0, 1, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{97, 101}}, {0xE0, 1, 3, 0, 0, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{107, 111}}, {0xE1, 1, 0, 0, 1, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{113, 116}}, {0xE1, 1, 0, 0, 0, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{122, 126}}, {0xE1, 1, 3, 0, 1, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{127, 127}, {129, 131}}, {0xE1, 1, 3, 0, 0, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{142, 151}}, {0xE2, 0, 0, 0, 1, 160, 25, 0xB5, 1, 1, 1, NONE}},
    {{{152, 161}}, {0xE2, 0, 0, 0, 0, 160, 25, 0xB5, 1, 1, 1, NONE}},
    {{{172, 175}, {177, 181}}, {0xE4, 1, 4, 0, 1, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{176, 176}}, {0xE4, 1, 4, 0, 1, DEV, 25, 0xB5, 1, 1, 1, NONE}},
    {{{182, 191}}, {0xE4, 1, 4, 0, 0, 0, 25, 0xB5, 1, 1, 1, NONE}},
    {{{195, 210}}, {0xE4, 1, 4, 1, 0, 160, 25, 0xB5, 1, 1, 1, REPORT_EFFECTIVE}},
};

// Any other identifier.
constexpr Profile kOtherBoard = {0xE0, 1, 0, 1, 0, DEV, 25, 0xB5, 1, 1, 1, NONE};

const Profile& profile_for(std::uint16_t id) {
    for (const BoardRow& row : kBoards) {
        for (const IdRange& r : row.ids) {
            if (id >= r.first && id <= r.last) return row.profile;
        }
    }
    return kOtherBoard;
}

// The identifiers some boards report in place of their own.
constexpr std::uint16_t kReportedVendor = 0x1014;
constexpr std::uint16_t kReportedSubsystem = 0x0131;

// Covers the options that have no table column, such as brevon_use_pme and brevon_pme_use_d3cold,
// and clears the flags that REGISTRY_OPTIONS only ever sets to 1. Without this, a second call for
// a different board would inherit them.
void set_defaults() {
    x_hbsp = 0;
    x_dsp_vorn3 = 0;
    brevon_pme_bios_actions = 1;
    brevon_use_pme = 1;
    brevon_use_pme_for_NT4 = 0;
    brevon_use_pme_for_WDM = 1;
    brevon_pme_use_d3cold = 1;
    brevon_kill_ring_osc = 0;
    brevon_read_enabled_countries_from_registry = 0;
    brevon_use_dialing_properties = 0;
    brevon_show_message_for_unsupported_country = 0;
    brevon_show_unsupported_message_every_time = 0;
    brevon_show_message_for_digital_line = 0;
    brevon_data_fax_only = 1;
    brevon_data_fax_tam = 0;
    brevon_disable_tel_answ_mach = 1;
    brevon_support_all_countries_by_default = 1;
    brevon_default_mirsol_country = 25;
    brevon_default_t35_country = 0xB5;
    brevon_default_t35_country_if_not_supported = 0xB5;
    x_dsp_vorn = 1;
}

}  // namespace

// Each device or subsystem id comes before its vendor. All four parameters have the same type, so
// the compiler does not notice swapped arguments.
std::uint8_t ll_set_pci_id(std::uint16_t device, std::uint16_t vendor, std::uint16_t subsystem,
                           std::uint16_t subsystem_vendor) {
    ll_brevon_set_pci_id(device, vendor, subsystem, subsystem_vendor);
    return 0;
}

void ll_brevon_set_pci_id(std::uint16_t device, std::uint16_t vendor, std::uint16_t subsystem,
                          std::uint16_t subsystem_vendor) {
    brevon_pci_device_id = device;
    brevon_pci_vendor_id = vendor;
    brevon_pci_subdevice_id = subsystem;
    brevon_pci_subvendor_id = subsystem_vendor;
    // Provisional value: device 0x0446 gives 6. It stays only if the chosen row has DEV in its
    // S126 column.
    S[126] = static_cast<std::uint8_t>(device & 0x0F);
    s_set16(129, subsystem_vendor);
    s_set16(132, subsystem);
    S[117] = 0;

    // By default the card's own subsystem id selects the row; the cases below substitute another
    // one. The raw globals above keep the identifiers as passed in.
    std::uint16_t id = subsystem;
    std::uint16_t id_vendor = subsystem_vendor;
    if (vendor == 0x8086 && device == 0x0034) {
        id = 0xFFFC;
        id_vendor = 0x115D;
    } else if (vendor == 0x115D && device != 0x0104) {
        // Here the device id picks the row: device 0x000C selects the row for 12. Device 0x0104 is
        // excluded and keeps its subsystem id.
        id = device;
        id_vendor = 0x115D;
    } else if (vendor == 0x11C1 && device == 0x0446 && subsystem_vendor == 0x8086 &&
               (subsystem == 0x2406 || subsystem == 0x2408)) {
        // Subsystem 0x2406 becomes 15 and 0x2408 becomes 12. The latter reaches the
        // REGISTRY_OPTIONS row, so S126 changes from 6 to 160 and the reported pair becomes
        // 1014:0131.
        id = subsystem == 0x2406 ? 15 : 12;
        id_vendor = 0x115D;
    }
    brevon_BrevonSubDeviceID = id;

    // Must come before the profile is applied, because it writes many of the same globals and
    // would overwrite the row's values.
    set_defaults();

    const Profile& p = profile_for(id);
    brevon_BrevonBoardType = p.type;
    x_dsp_vorn = p.vorn;
    x_dsp_vorn3 = p.vorn3;
    brevon_data_fax_only = p.data_fax_only;
    x_hbsp = p.hbsp;
    if (p.s126 != DEV) S[126] = p.s126;
    brevon_default_mirsol_country = p.country;
    brevon_default_t35_country = p.t35;
    brevon_support_all_countries_by_default = p.all_countries;
    brevon_pme_bios_actions = p.pme_bios_actions;
    brevon_use_pme_for_WDM = p.pme_for_wdm;
    switch (p.extra) {
    case REGISTRY_OPTIONS:
        brevon_read_enabled_countries_from_registry = 1;
        brevon_show_message_for_digital_line = 1;
        brevon_use_dialing_properties = 1;
        s_set16(129, kReportedVendor);
        s_set16(132, kReportedSubsystem);
        break;
    case AS_12:
        // Changed after the lookup, so id 52 keeps its own row's values, including no PME under
        // WDM, and does not pick up the registry options of row 12.
        brevon_BrevonSubDeviceID = 12;
        s_set16(129, kReportedVendor);
        s_set16(132, kReportedSubsystem);
        break;
    case REPORT_EFFECTIVE:
        // Matters when the id was substituted: vendor 0x115D with device 200 reports 0x115D and
        // 200 in place of the card's subsystem pair. Otherwise it rewrites the same values.
        s_set16(129, id_vendor);
        s_set16(132, id);
        break;
    case NONE:
        break;
    }

    // Runs for every board, whatever its profile; the search itself decides whether there is a
    // controller to change.
    TavrelSound_Enable();
}

namespace {

// The laptop CardBus controllers that carry the modem's audio path; bit 1 of
// their configuration register 0xA4 mutes it.
bool is_audio_controller(std::uint16_t vendor, std::uint16_t device) {
    return vendor == 0x1179 && (device == 0x060A || device == 0x060F);
}
constexpr std::uint16_t kAudioRegister = 0xA4;
constexpr std::uint32_t kAudioMute = 0x0002;
constexpr int kDevices = 32;
constexpr int kBuses = 32;

// Configuration mechanism #1 on bus 0. Only the dword that holds the bit is
// read, changed and written back.
bool enable_on_bus0() {
    for (std::uint16_t dev = 0; dev < kDevices; ++dev) {
        // Offsets 0x00 and 0x02 hold the vendor and device ids in PCI configuration space.
        if (!is_audio_controller(PciRead_word1(0, dev, 0x00, 0), PciRead_word1(0, dev, 0x02, 0))) continue;
        for (std::uint16_t function = 0; function < 2; ++function) {
            std::uint32_t address = pci_config_address(0, dev, function, kAudioRegister);
            // The data port acts on the register last selected here, so one selection serves both
            // the read and the write-back. No other configuration access may come between them.
            outp_d(PCI_CONFIG_ADDRESS, address);
            std::uint32_t value = inp_d(PCI_CONFIG_DATA);
            outp_d(PCI_CONFIG_DATA, value & ~kAudioMute);
        }
        // The search ends at the first matching device, and true also keeps TavrelSound_Enable
        // from trying the bus data route.
        return true;
    }
    return false;
}

// The platform's PCI bus data on buses 0-31, up to the first bus that cannot
// be read.
void enable_through_bus_data() {
    for (std::uint32_t bus = 0; bus < kBuses; ++bus) {
        for (std::uint32_t dev = 0; dev < kDevices; ++dev) {
            std::uint8_t header[64];
            std::uint32_t got = os_get_pci_bus_data(bus, dev, 0, header, sizeof header);
            // A zero result for any device ends the whole search, not just the current bus.
            if (got == 0) return;
            // The length test comes first so that the id bytes are examined only when all four
            // were delivered. They are little-endian: 0x79, 0x11 gives 0x1179.
            if (got < 4 || !is_audio_controller(static_cast<std::uint16_t>(header[0] | header[1] << 8),
                                                static_cast<std::uint16_t>(header[2] | header[3] << 8))) {
                continue;
            }
            for (std::uint32_t function = 0; function < 2; ++function) {
                std::uint8_t reg[4];
                // Only a complete four-byte read is modified and written back; otherwise this
                // function is skipped and the next one is still tried.
                if (os_get_pci_bus_data_by_offset(bus, dev, function, reg, kAudioRegister, sizeof reg) != sizeof reg) {
                    continue;
                }
                // The lowest byte comes first, so mute bit 1 is in reg[0]: 0x03 becomes 0x01 and
                // the other three bytes go back as read.
                reg[0] = static_cast<std::uint8_t>(reg[0] & ~kAudioMute);
                os_set_pci_bus_data_by_offset(bus, dev, function, reg, kAudioRegister, sizeof reg);
            }
            return;
        }
    }
}

#if defined(MODEM_BUILD_WDM)
constexpr bool kSearchAllBuses = false;  // the Plug-and-Play build looks on bus 0 only
#else
constexpr bool kSearchAllBuses = true;
#endif

}  // namespace

void TavrelSound_Enable() {
    // The bus data search runs only when bus 0 had no matching controller and the build permits
    // it.
    if (enable_on_bus0() || !kSearchAllBuses) return;
    enable_through_bus_data();
}

// Every global of this file back to its value at program start.
void board_reset_globals() {
    // A global added to this file needs a line here too. None has an initialiser, so the start
    // values are zero and differ from set_defaults: the default country is 0 at start, not 25. The
    // S registers are not touched.
    reset_value(brevon_pci_vendor_id);
    reset_value(brevon_pci_device_id);
    reset_value(brevon_pci_subvendor_id);
    reset_value(brevon_pci_subdevice_id);
    reset_value(brevon_BrevonSubDeviceID);
    reset_value(brevon_BrevonBoardType);
    reset_value(VlmFlag);
    reset_value(ArdeskFlag);
    reset_value(x_dsp_vorn);
    reset_value(x_dsp_vorn3);
    reset_value(brevon_data_fax_only);
    reset_value(brevon_data_fax_tam);
    reset_value(brevon_disable_tel_answ_mach);
    reset_value(x_hbsp);
    reset_value(brevon_default_mirsol_country);
    reset_value(brevon_default_t35_country);
    reset_value(brevon_default_t35_country_if_not_supported);
    reset_value(brevon_support_all_countries_by_default);
    reset_value(brevon_read_enabled_countries_from_registry);
    reset_value(brevon_use_dialing_properties);
    reset_value(brevon_show_message_for_unsupported_country);
    reset_value(brevon_show_unsupported_message_every_time);
    reset_value(brevon_show_message_for_digital_line);
    reset_value(brevon_use_pme);
    reset_value(brevon_use_pme_for_NT4);
    reset_value(brevon_use_pme_for_WDM);
    reset_value(brevon_pme_bios_actions);
    reset_value(brevon_pme_use_d3cold);
    reset_value(brevon_kill_ring_osc);
    reset_value(brevon_dspMseFac);
}

}  // namespace modem
