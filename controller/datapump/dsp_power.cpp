// DSP power-up and identification, reset, ROM restart, sleep and the card's
// PCI power-management event.
#include "controller/core/board.h"
#include "controller/core/reset.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_mailbox.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/pci_config.h"

namespace modem {

// Starts the DSP, identifies it by ROM checksum and version, and later resets it, restarts its ROM
// or puts it to sleep. A start-up try resets and programs the chip using the family in x_dsp_vorn,
// then replaces that family with the one its ROM proves, and the sleep and PCI paths branch on the
// result. dp_bamil_rd7 holds the value last meant for HPR_INT, so later steps can clear single
// bits without reading the register. Queries clear dp_byte_f before sending a command and then
// wait for a reply status.
std::uint16_t dp_version;

namespace {

// The DSP ROMs this driver knows, by ROM checksum and version.
struct KnownRom {
    std::uint16_t checksum;
    std::uint16_t version;
    std::uint8_t vorn;        // x_dsp_vorn: newer chip family
    bool keeps_board_vorn3;  // x_dsp_vorn3 stays as the board profile set it
};

// A row counts only when both values match: checksum 0xB3E5 with version 71 selects the newer
// family and keeps x_dsp_vorn3, while 0xB3E5 with any other version is an unknown ROM.
constexpr KnownRom kKnownRoms[] = {
    {0xF15D, 57, 0, false},
    {0xE49E, 70, 0, false},
    {0xE851, 72, 1, false},
    {0xB3E5, 71, 1, true},
};

// The answer can change during a start-up try: before identification it reflects the assumed
// family, afterwards the one found in kKnownRoms.
bool newer_family() { return x_dsp_vorn != 0; }

void mask_all() {
    dp_bamil_rd7 = 0xFF;
    dp_regwrite(HPR_CMD_STATUS, 0xFF);
    dp_regwrite(HPR_INT, 0xFF);
}

// The older family's sleep step for a suspend, then the common low-power
// commands.
void older_family_suspend() {
    // On the ring-wake path this masking overrides the ring bits just opened by
    // dp_enable_ring_int. It must run before enter_low_power, which clears D3Flag.
    if (D3Flag && s_get16(129) != 0) {
        if (brevon_pme_bios_actions) PciPME_enable(1);
        mask_all();
    }
}

void enter_low_power() {
    D3Flag = 0;
    dp_modem_command(0x2E, 0, 0);
    dp_modem_command(0x2C, 0, 0);
    dp_modem_command(0x13, 0, 0);
    dp_regwrite(HPR_HOST_CONTROL, 0x1D);
}

// Builds a configuration address on bus 0, rounded down to a dword. Device 3, function 1, offset
// 0xE0 gives 0x800019E0.
std::uint32_t pci_config_address(std::uint8_t device, std::uint8_t function, std::uint8_t offset) {
    return 0x80000000u | (static_cast<std::uint32_t>(device) << 11) | (static_cast<std::uint32_t>(function) << 8) |
           (offset & 0xFCu);
}

// Set by a try that identified the DSP's ROM, whether or not the start went
// on to succeed.
bool rom_identified;

}  // namespace

// The family is saved first because a failed try can leave x_dsp_vorn at 0. It is put back only if
// the ROM was not identified; a failure after identification keeps the detected family.
bool dp_init_modem() {
    const std::uint8_t family = x_dsp_vorn;
    if (dp_init_modem_try()) return true;
    dp_keep_dsp_family(family);
    return false;
}

void dp_keep_dsp_family(std::uint8_t family) {
    if (!rom_identified) x_dsp_vorn = family;
}

bool dp_init_modem_try() {
    rom_identified = false;
    // This exit reports success without touching the DSP, and rom_identified stays false.
    if (dp_polarity_int.load()) return true;

    dp_bamil_rd7 = 0xFF;
    dp_dsp_data_in_progress = 0;
    dp_sleep = 0;
    dp_board_enable();
    dp_regwrite(HPR_CMD_STATUS, 0xFF);
    dp_regwrite(HPR_INT, 0xFF);

    if (newer_family()) {
        dp_reset_dsp();
        dp_reset_dsp();
        dp_modem_command_long(0x03, 0xC0, 0x00, 0x08, 0);
    }
    if (brevon_pme_bios_actions) PciPME_enable(0);

    dp_regwrite(HPR_CONNECT_STATUS, 0);
    dp_bamil_rbc = 0xFF;
    dp_regwrite(HPR_WAKE_MASK, 0xFF);
    dp_regwrite(HPR_WAKE_STATUS, 0xFF);
    dp_regwrite(HPR_WAKE_STATUS, 0x00);
    dp_regwrite(HPR_WAKE_CONFIG, 0x00);
    dp_regwrite(HPR_DP_HANDSHAKE, 0xFF);
    dp_regwrite(HPR_CMD_STATUS, 0xFF);
    dp_regwrite(HPR_DP_STATUS, 0xEE);
    dp_bamil_rd7 = 0xF3;
    dp_regwrite(HPR_INT, 0xF3);

    dp_modem_command(0x2D, 0, 0);
    // x_dsp_vorn3 still has its value from before this try here; it is cleared only after the ROM
    // is identified.
    if (x_dsp_vorn3 != 0) {
        dp_modem_command_long(0x2E, 1, 0x24, 0xE5, 0);
    } else {
        dp_modem_command_long(0x2E, 1, 0x23, 0x07, 0);
    }

    // Clearing the status first keeps an old reply from passing the test below; only a RAM read
    // answered during this try can leave 1 here.
    dp_byte_f = 0;
    (void)dp_read_dsp_ram(dsp_ram::STATUS);
    (void)dp_read_dsp_ram(dsp_ram::STATUS);
    if (dp_byte_f.load() != 1) {
        // The DSP is not running, or it is of the older family on a board
        // whose profile names the newer one: its interrupt is reached only
        // through the routing the polled identification sets up, so the next
        // try of the round takes that path (a round that ends without a
        // start keeps the family known before it, dp_keep_dsp_family).
        x_dsp_vorn = 0;
        return false;
    }

    // This call also fills dp_version, so it must precede the table search. A timed-out query
    // yields 0 for its value, which matches no row.
    std::uint16_t checksum = dp_dsp_rom_checksum();
    x_dsp_vorn = 0;
    const KnownRom* rom = nullptr;
    for (const KnownRom& r : kKnownRoms) {
        if (r.checksum == checksum && r.version == dp_version) rom = &r;
    }
    if (rom == nullptr) return false;
    x_dsp_vorn = rom->vorn;
    rom_identified = true;
    // From here on a nonzero x_dsp_vorn3 is possible only with the ROM whose row keeps it, so the
    // codec load and the tests for 4 below depend on this line.
    if (!rom->keeps_board_vorn3) x_dsp_vorn3 = 0;

    if (newer_family()) {
        // The top two bits give a chip version from 0 to 3; a register value of 0x80 gives 2.
        x_chip_version = static_cast<std::uint8_t>(dp_dsp_regread(0x0B) >> 6);
        if (x_chip_version != 0) {
            dp_regwrite(HPR_SLEEP_A4, 0);
            // A codec core that did not load fails the start-up.
            if (x_dsp_vorn3 != 0 && !dp_load_codec_core()) return false;
        }
    }

    dp_modem_command(0x13, 0, 0);
    dp_modem_command(0x12, 0, 0);
    dp_modem_command_long(0x29, 0xFF, 1, 0x87, 0);
    x_output(OUT_INIT);

    std::uint16_t ring_on = S[150];
    std::uint16_t ring_off = S[151];
    // Halving drops the remainder, so a cadence value of 15 becomes 7.
    if (x_dsp_vorn3 != 4 && S[187] != 0) {
        ring_on = static_cast<std::uint16_t>(ring_on / 2);
        ring_off = static_cast<std::uint16_t>(ring_off / 2);
    }
    dp_write_dsp_ram(dsp_ram::RING_ON, ring_on);
    dp_write_dsp_ram(dsp_ram::RING_OFF, ring_off);
    dp_write_dsp_ram(dsp_ram::RING_CYCLES, 2);

    if (x_chip_version == 0 && x_dsp_vorn == 0) dp_regandor(HPR_DSP_RESET, 0xFF, 0x10);

    dp_tad_downloaded = 0;
    dp_fax_downloaded = 0;
    dp_init_local_phone_timer();
    dp_set_faldren_gain();

    if (x_dsp_vorn3 == 4) {
        dp_write_dsp_ram(dsp_ram::POWER_CONTROL, 0x03FF);
        if (!dp_dc_offset_flag) dp_write_dsp_ram(dsp_ram::ENTRY, 0xE6BD);
    }
    return true;
}

// Start-up runs first and its result is not checked, so the sleep step follows either way. The
// board is disabled last because sleeping still needs register access.
void dp_deinit_modem() {
    dp_init_modem();
    dp_sleep_mode(0);
    dp_board_disable();
}

// Drives the reset register through 0, 1, 0, with a wait on both sides of each write so that every
// level is held.
void dp_reset_dsp() {
    if (x_dsp_vorn3 != 0) dp_regandor(HPR_POWER_CONTROL, 0xFF, 0x80);
    for (std::uint8_t level : {0, 1, 0}) {
        x_sleep(2);
        dp_regwrite(HPR_DSP_RESET, level);
        x_sleep(2);
    }
}

void dp_run_rom() {
    dp_modem_idle_cmd();
    std::uint8_t r = dp_regread(HPR_DSP_RESET);
    dp_regwrite(HPR_DSP_RESET, static_cast<std::uint8_t>(r | 0x01));
    // Bit 5 is dropped while bit 0 is still held high, and bit 0 is released only after the wait.
    // With r = 0x21 the three writes are 0x21, 0x01 and 0x00.
    dp_regwrite(HPR_DSP_RESET, static_cast<std::uint8_t>((r & 0xDE) | 0x01));
    x_sleep(2);
    dp_regwrite(HPR_DSP_RESET, static_cast<std::uint8_t>(r & 0xDE));
    x_sleep(2);
    if (VlmFlag) {
        // The card learns its host-port base through the fixed ports
        // 0x260/0x261.
        std::uint16_t base = BaseAddress;
        std::uint16_t data = BaseAddressData;
        // The register writes must go through the fixed ports while the saved base is sent, low
        // byte first. The normal ports have to be restored before dp_init_modem uses them.
        BaseAddress = 0x260;
        BaseAddressData = 0x261;
        dp_regwrite(HPR_ID, static_cast<std::uint8_t>(base));
        dp_regwrite(HPR_ID + 1, static_cast<std::uint8_t>(base >> 8));
        BaseAddress = base;
        BaseAddressData = data;
        BaseAddressIndex = base;
    }
    dp_init_modem();
    dp_regandor(HPR_POWER_CONTROL, static_cast<std::uint8_t>(~0x08), 0);
}

void dp_enable_ring_int() {
    if (x_dsp_vorn3 == 4 && dp_dc_offset_flag) {
        dp_regwrite(0xAD, 1);
        dp_regwrite(HPR_LINE_MONITOR, 0x80);
    }
    dp_regwrite(HPR_CMD_STATUS, 0xFF);
    // Clears bits 1 to 3 of the shadow and leaves the others alone, so the 0xF3 set at start-up
    // becomes 0xF1.
    dp_bamil_rd7 &= static_cast<std::uint8_t>(~0x0E);
    dp_regwrite(HPR_INT, dp_bamil_rd7.load());
}

// Only ring_wake 1 leaves ring wake-up open; any other value masks everything. A newer chip that
// qualifies for dp_vorn_sleep returns from there, and the other paths end in enter_low_power,
// apart from one early return.
void dp_sleep_mode(std::uint8_t ring_wake) {
    dp_ring_int_count = 0;
    dp_sleep = 1;
    dp_first_call = 1;
    x_output(1);

    if (ring_wake == 1) {
        dp_enable_ring_int();
        dp_regwrite(HPR_WAKE_CONFIG, 0x00);
        dp_regwrite(HPR_WAKE_CONFIG + 1, 0x20);
        dp_regwrite(HPR_WAKE_MASK, 0xDF);
        dp_regwrite(HPR_WAKE_STATUS, 0xFF);
        dp_regwrite(HPR_WAKE_STATUS, 0x00);
        // Bits 1 to 3 are already clear, so this adds bit 6: 0xF1 becomes 0xB1.
        dp_bamil_rd7 &= static_cast<std::uint8_t>(~0x4E);
        dp_regwrite(HPR_INT, dp_bamil_rd7.load());
        if (newer_family()) {
            if (D3Flag && brevon_pme_use_d3cold && x_chip_version) {
                // Cleared here because this path returns before enter_low_power, which otherwise
                // does it.
                D3Flag = 0;
                dp_vorn_sleep(1);
                return;
            }
        } else {
            older_family_suspend();
        }
    } else {
        mask_all();
        // This case stops after masking, so no low-power commands are sent and D3Flag keeps its
        // value.
        if (s_get16(129) == 0x13E0 && x_dsp_vorn3 == 0) return;
        if (newer_family()) {
            if (brevon_pme_use_d3cold && x_chip_version != 0) {
                dp_vorn_sleep(0);
                return;
            }
        } else {
            older_family_suspend();
        }
    }
    enter_low_power();
}

// Resets the DSP, loads a small sleep routine and then points ENTRY at it. ENTRY is written last
// because the DSP runs from it when idle, so the code must already be in place.
void dp_vorn_sleep(std::uint8_t pme) {
    dp_reset_dsp();
    dp_regwrite(HPR_SLEEP_A1, 0xE6);
    dp_write_dsp_ram(dsp_ram::PME_CONTROL, 0xFF81);
    if (pme == 1) {
        Write_mdm_word(0x3E, 0);
        if (brevon_pme_bios_actions) PciPME_enable(1);
    }
    if (x_dsp_vorn3 != 0) {
        // The image carries its own header: word 0 is the load address, word 1 the count, and the
        // code starts at word 3. The count is cut to 8 bits, so it must not exceed 255.
        dp_write_dsp_array(wDspCore_pme[0], wDspCore_pme.data() + 3, static_cast<std::uint8_t>(wDspCore_pme[1]));
    } else {
        dp_write_dsp_array(dsp_ram::PCI_RESET_PATCH, pcireset.data(), static_cast<std::uint8_t>(pcireset.size()));
    }
    if (pme == 1) {
        dp_regwrite(HPR_CMD_STATUS, 0xFF);
        dp_regwrite(HPR_SLEEP_A4, 2);
        dp_regwrite(HPR_CMD_STATUS, 0xFF);
    }
    dp_write_dsp_ram(dsp_ram::ENTRY, x_dsp_vorn3 != 0 ? 0xCE60 : 0xCE50);
}

// Reads the version from RAM when S[107] is 1 and V34Mode is 0, otherwise asks by command. The
// reply has its high byte in dp_byte_e, so 0 and 72 give version 72; a timeout gives 0.
std::uint16_t dp_dsp_version() {
    if (S[107] == 1 && V34Mode == 0) return dp_read_dsp_ram(dsp_ram::DSP_VERSION);
    dp_byte_f = 0;
    dp_modem_command(0x10, 0, 0);
    if (!dsp_wait_reply(5, 100)) return 0;
    return static_cast<std::uint16_t>((dp_byte_e.load() << 8) + dp_byte_d.load());
}

std::uint16_t dp_dsp_rom_checksum() {
    dp_version = dp_dsp_version();
    dp_byte_f = 0;
    dp_modem_command(0x14, 0, 0);
    // The checksum word is read only after status 3 arrives, so an unanswered command cannot
    // return an old value.
    if (!dsp_wait_reply(3, 200)) return 0;
    return dp_read_dsp_ram(dsp_ram::ROM_CHECKSUM);
}

std::uint16_t dp_dsp_checksum() {
    // On line the stored word is read without sending the checksum command, and dp_version is not
    // refreshed.
    if (x_modem_state == MODEM_ON_LINE) return dp_read_dsp_ram(dsp_ram::ROM_CHECKSUM);
    return dp_dsp_rom_checksum();
}

// The PME enable bit (8) of the card's power-management control word; on
// function 1 also the PME status bit (15), which a 1 clears. The word is
// changed inside its configuration dword, which is written back whole.
void PciPME_enable(std::uint8_t on) {
    if (!brevon_use_pme_for_NT4) return;
    std::uint8_t function = newer_family() ? 0 : 1;
    std::uint8_t offset = newer_family() ? 0xFC : 0xE0;

    int card = -1;
    // The card is the first device whose four identification words all match; with no match
    // nothing is written.
    for (std::uint8_t device = 0; device < 32 && card < 0; ++device) {
        if (PciRead_word1(0, device, 0x00, function) == brevon_pci_vendor_id &&
            PciRead_word1(0, device, 0x02, function) == brevon_pci_device_id &&
            PciRead_word1(0, device, 0x2C, function) == brevon_pci_subvendor_id &&
            PciRead_word1(0, device, 0x2E, function) == brevon_pci_subdevice_id) {
            card = device;
        }
    }
    if (card < 0) return;

    std::uint32_t address = pci_config_address(static_cast<std::uint8_t>(card), function, offset);
    outp_d(0xCF8, address);
    std::uint32_t dword = inp_d(0xCFC);
    // Picks the half of the dword that holds the word. Both offsets used here are dword-aligned,
    // so the shift is 0; an offset ending in 2 would give 16.
    unsigned shift = (offset & 2u) * 8u;
    std::uint16_t word = static_cast<std::uint16_t>(dword >> shift);
    if (on) {
        word = static_cast<std::uint16_t>(word | 0x0100);
        if (function == 1) word = static_cast<std::uint16_t>(word | 0x8000);
    } else {
        word = static_cast<std::uint16_t>(word & ~0x0100);
    }
    // Replaces only the selected 16 bits and keeps the other half as read. Enabling on function 1
    // turns a word of 0x0003 into 0x8103.
    dword = (dword & ~(0xFFFFu << shift)) | (static_cast<std::uint32_t>(word) << shift);
    outp_d(0xCF8, address);
    outp_d(0xCFC, dword);
}

// Every global of this file back to its value at program start.
void dsp_power_reset_globals() {
    reset_value(dp_version);
    reset_value(rom_identified);
}

}  // namespace modem
