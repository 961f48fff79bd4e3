// DSP start and identification, sleep, ROM restart and the PME enable,
// against the DSP card model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "sim/bus.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;
using Codes = std::vector<std::uint8_t>;

// The size test has to come first: with fewer codes than the tail holds, `codes.end() -
// tail.size()` would point before the start of the vector.
bool ends_with(const Codes& codes, const Codes& tail) {
    return codes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), codes.end() - tail.size());
}

// Whether the codes hold the wanted ones in this order (others may lie
// between).
bool in_order(const Codes& codes, const Codes& wanted) {
    auto it = codes.begin();
    for (std::uint8_t w : wanted) {
        it = std::find(it, codes.end(), w);
        if (it == codes.end()) return false;
        // Stepping past the match makes a repeated code need its own occurrence: the two 0x04
        // wanted after a start are not satisfied by a single 0x04.
        ++it;
    }
    return true;
}

class Power : public dsptest::DspTest {};

// A codec core that did not load is not started, and the DSP's start fails
// as it fails for its other faults. A DSP that only finishes its downloads
// later than the host waits for the finished bit is slower, not faulty: it
// starts, with its codec core.
TEST_F(Power, CodecCoreThatFailedToLoadIsNotStarted) {
    use_rom(sim::kRomNewerLater);
    x_dsp_vorn = 1;
    x_dsp_vorn3 = 3;
    card->fault_no_acknowledge(0xC6);  // the core's chunks of six bytes are not taken
    EXPECT_FALSE(dp_init_modem());
    EXPECT_TRUE(card->code_runs().empty());
    // Blocks without a code run place the failure inside the download; a start that gave up
    // earlier would leave both lists empty.
    EXPECT_FALSE(card->blocks().empty()) << "the core was being loaded";
    card->fault_clear();
    card->clear_protocol_errors();  // the block left open by the chunks not taken

    for (std::uint32_t finish_ms : {0u, 30u}) {
        SCOPED_TRACE(finish_ms);
        use_rom(sim::kRomNewerLater);
        card->set_download_finish_delay(finish_ms);
        x_dsp_vorn = 1;
        x_dsp_vorn3 = 3;
        EXPECT_TRUE(dp_init_modem());
        ASSERT_FALSE(card->code_runs().empty());
        EXPECT_EQ(card->code_runs().front(), 0x18A0);
        for (const auto& b : card->blocks()) EXPECT_TRUE(b.complete);
        // Checks the case itself: with 30 ms the model must have held the host up at least once,
        // with 0 never. Otherwise the slow start could pass without meeting the delay.
        EXPECT_EQ(card->held_for_download() != 0, finish_ms != 0);
    }
}

// Each row sets the family flags the board claims, starts the DSP on a given ROM and names the
// flags that must stand afterwards. The ROM decides the family; among the rows that start,
// x_dsp_vorn3 stays 3 only if the board says 3 and the ROM is the later revision.
TEST_F(Power, InitIdentifiesEachRomAndCorrectsTheBoardFlags) {
    struct Case {
        const char* name;
        sim::DspRom rom;
        std::uint8_t board_vorn;
        std::uint8_t board_vorn3;
        bool starts;
        std::uint8_t vorn;
        std::uint8_t vorn3;
        bool codec_core;
        int tries = 1;  // starts of the data-pump task's start-up until it runs
    };
    const Case cases[] = {
        {"older, version 57", sim::kRomOlder57, 0, 3, true, 0, 0, false},
        // Only the routing of the polled identification reaches the older
        // family's interrupt: the first try gets no reply, the next one runs.
        {"older, version 70, on a board that expects the newer DSP", sim::kRomOlder70, 1, 0, true, 0, 0, false, 2},
        {"newer, first revision", sim::kRomNewerFirst, 1, 3, true, 1, 0, false},
        {"newer, later revision", sim::kRomNewerLater, 1, 3, true, 1, 3, true},
        {"newer, later revision, board without v3", sim::kRomNewerLater, 0, 0, true, 1, 0, false},
        // A start that fails keeps the family known before it.
        {"later checksum with another version", sim::DspRom{0xB3E5, 70, true}, 1, 3, false, 1, 3, false},
        {"unknown ROM", sim::kRomUnknown, 1, 0, false, 1, 0, false},
    };
    for (const Case& c : cases) {
        use_rom(c.rom, false);  // the start routes the interrupt itself
        x_dsp_vorn = c.board_vorn;
        x_dsp_vorn3 = c.board_vorn3;
        S[150] = 40;
        S[151] = 20;
        S[187] = 1;
        // The tries of the start-up's round.
        for (int i = 1; i < c.tries; ++i) EXPECT_FALSE(dp_init_modem_try()) << c.name;
        // A row with several tries must stay with dp_init_modem_try(): a failed try leaves
        // x_dsp_vorn at 0 for the next one, while a failed dp_init_modem() puts the old family
        // back. The version 70 row goes 1, failed try, 0, then starts.
        EXPECT_EQ(c.tries > 1 ? dp_init_modem_try() : dp_init_modem(), c.starts) << c.name;
        EXPECT_EQ(x_dsp_vorn, c.vorn) << c.name;
        EXPECT_EQ(x_dsp_vorn3, c.vorn3) << c.name;
        // Holds for the failing rows too, so the version has been read by the time a start is
        // refused.
        EXPECT_EQ(dp_version, c.rom.version) << c.name;
        EXPECT_EQ(!card->code_runs().empty(), c.codec_core) << c.name;
        if (!c.starts) continue;
        EXPECT_EQ(card->mask(), 0xF3) << c.name;
        // Only the order is fixed here; other commands may lie between these, but 0x04 must come
        // twice before 0x10.
        EXPECT_TRUE(in_order(card->command_codes(), Codes{0x2D, 0x2E, 0x04, 0x04, 0x10, 0x14, 0x13, 0x12, 0x29}))
            << c.name;
        EXPECT_EQ(card->ram(64), c.vorn3 != 4 ? 20 : 40) << c.name;
        EXPECT_EQ(card->ram(65), 10) << c.name;
        EXPECT_EQ(card->ram(67), 2) << c.name;
        bool earliest = !c.rom.newer_family;
        // Compared as a truth value so both directions are checked: bit 0x10 must be set for the
        // older family and clear for the newer one.
        EXPECT_EQ((card->host_latch(HPR_DSP_RESET) & 0x10) != 0, earliest) << c.name;
        if (c.rom.newer_family) {
            EXPECT_EQ(x_chip_version, 1) << c.name;
            EXPECT_EQ(card->host_latch(HPR_SLEEP_A4), 0) << c.name;
        }
    }
}

TEST_F(Power, InitFailsOnADeadOrSilentDsp) {
    x_dsp_vorn = 1;
    card->fault_no_acknowledge();
    EXPECT_FALSE(dp_init_modem());

    use_rom(sim::kRomNewerLater);
    // Unlike the fault above, commands are still acknowledged here; only the reply to 0x04 is
    // missing, which dp_readram_failed records.
    card->fault_no_reply(0x04);
    EXPECT_FALSE(dp_init_modem()) << "no answer to the RAM read";
    EXPECT_EQ(dp_readram_failed, 1);
}

// A silent DSP sends the next try of a round through the older family's
// polled path; a start that ends without one keeps the family known before
// it, so the digital-line input is read on the right line afterwards.
TEST_F(Power, AStartThatFindsTheDspSilentKeepsTheKnownFamily) {
    // Family 1 is the telling pass, since a failed try changes it to 0 and something must put it
    // back. Family 0 shows that the same steps do not turn an older DSP into a newer one.
    for (std::uint8_t family : {0, 1}) {
        SCOPED_TRACE(int(family));
        x_dsp_vorn = family;
        card->fault_no_reply(0x04);
        EXPECT_FALSE(dp_init_modem_try());
        EXPECT_EQ(x_dsp_vorn, 0) << "the round's next try takes the polled path";
        dp_keep_dsp_family(family);
        EXPECT_EQ(x_dsp_vorn, family) << "the round ended without a start";

        // The full start and the ROM restart restore the family themselves; only a caller of
        // single tries has to call dp_keep_dsp_family() when its round ends.
        EXPECT_FALSE(dp_init_modem());
        EXPECT_EQ(x_dsp_vorn, family);
        dp_run_rom();
        EXPECT_EQ(x_dsp_vorn, family);
        // The fault covers all three starts of the pass and is lifted only now; the start after
        // the loop needs a DSP that answers.
        card->fault_clear();
    }
    // A try that identified the ROM keeps what it found.
    x_dsp_vorn = 0;
    EXPECT_TRUE(dp_init_modem());
    EXPECT_EQ(x_dsp_vorn, 1);
    // After a successful try the call changes nothing, so the family found in the ROM wins over
    // the one remembered from before.
    dp_keep_dsp_family(0);
    EXPECT_EQ(x_dsp_vorn, 1);
}

TEST_F(Power, InitLeavesTheDspAloneDuringACallerIdPolarityEvent) {
    dp_polarity_int = 1;
    clear_trace();
    // The skipped start still reports success, so a caller cannot tell from the result that the
    // card was left untouched.
    EXPECT_TRUE(dp_init_modem());
    EXPECT_TRUE(card->trace().empty());
}

TEST_F(Power, SleepVariantsGiveTheirMasksAndCommands) {
    struct Case {
        const char* name;
        std::uint8_t ring_wake;
        std::uint8_t vorn;
        std::uint8_t d3;
        std::uint8_t d3cold;
        std::uint8_t chip;
        std::uint16_t subvendor;
        std::uint8_t vorn3;
        std::uint8_t mask;
        bool low_power_commands;
        int vorn_sleep;  // -1 none, else its pme argument
    };
    // Mask 0xB1 goes with ring wake, 0xFF with none. The last column needs the newer family, D3
    // cold and a chip version other than 0, and with ring wake also D3Flag; a row gets either that
    // path or the low-power commands, and the 0x13E0 row gets neither.
    const Case cases[] = {
        {"ring wake, older", 1, 0, 0, 0, 0, 0, 0, 0xB1, true, -1},
        {"ring wake, newer", 1, 1, 0, 1, 1, 0, 3, 0xB1, true, -1},
        {"ring wake, newer, suspending to D3 cold", 1, 1, 1, 1, 1, 0, 3, 0xB1, false, 1},
        {"no ring wake, subsystem vendor 0x13E0", 0, 0, 0, 0, 0, 0x13E0, 0, 0xFF, false, -1},
        {"no ring wake, newer, D3 cold", 0, 1, 0, 1, 1, 0, 0, 0xFF, false, 0},
        {"no ring wake, newer, earliest chip", 0, 1, 0, 1, 0, 0, 3, 0xFF, true, -1},
        {"no ring wake, older, suspending", 0, 0, 1, 0, 0, 0x115D, 0, 0xFF, true, -1},
    };
    for (const Case& c : cases) {
        use_rom(sim::kRomNewerLater);
        unmask_normal();
        x_dsp_vorn = c.vorn;
        D3Flag = c.d3;
        brevon_pme_use_d3cold = c.d3cold;
        x_chip_version = c.chip;
        s_set16(129, c.subvendor);
        x_dsp_vorn3 = c.vorn3;
        // Starts above zero so that the reset done by dp_sleep_mode() can be seen.
        dp_ring_int_count = 2;
        dp_sleep_mode(c.ring_wake);

        EXPECT_EQ(dp_sleep.load(), 1) << c.name;
        EXPECT_EQ(dp_ring_int_count.load(), 0) << c.name;
        EXPECT_EQ(card->mask(), c.mask) << c.name;
        // The stored copy must agree with the mask on the card.
        EXPECT_EQ(dp_bamil_rd7.load(), c.mask) << c.name;
        // The three codes must be the last ones sent, so any command after them fails the row.
        EXPECT_EQ(ends_with(card->command_codes(), Codes{0x2E, 0x2C, 0x13}), c.low_power_commands) << c.name;
        EXPECT_EQ(card->host_latch(HPR_HOST_CONTROL) == 0x1D, c.low_power_commands) << c.name;
        EXPECT_EQ(card->host_latch(HPR_SLEEP_A1) == 0xE6, c.vorn_sleep >= 0) << c.name;
        EXPECT_EQ(card->host_latch(HPR_SLEEP_A4) == 2, c.vorn_sleep == 1) << c.name;
        if (c.vorn_sleep >= 0) {
            EXPECT_EQ(card->ram(0x1FF0), 0xFF81) << c.name;
            EXPECT_EQ(card->ram(0xF20), c.vorn3 != 0 ? 0xCE60 : 0xCE50) << c.name;
            if (c.vorn3 != 0) {
                // The first word of this image is its load address and its code starts at index 3,
                // so code word 153 is array entry 156 and lies at the load address plus 153.
                EXPECT_EQ(card->ram(wDspCore_pme[0] + 153), wDspCore_pme[3 + 153]) << c.name;
            } else {
                // This image is compared without any header offset: entry 125 lies at 0x0E50 + 125
                // = 0x0ECD.
                EXPECT_EQ(card->ram(0x0E50 + 125), pcireset[125]) << c.name;
            }
        }
        // The flag is used up by one sleep, also in the rows that set it to 1; a later sleep needs
        // it set again.
        EXPECT_EQ(D3Flag, 0) << c.name;
    }
}

TEST_F(Power, RingInterruptEnableAndLineCurrentMonitor) {
    unmask_normal();
    dp_enable_ring_int();
    // This is the 0xF3 of a started DSP with bit 1 cleared as well.
    EXPECT_EQ(card->mask(), 0xF1);
    EXPECT_EQ(card->host_latch(0xAD), 0);

    x_dsp_vorn3 = 4;
    dp_dc_offset_flag = 1;
    dp_enable_ring_int();
    EXPECT_EQ(card->host_latch(0xAD), 1);
    EXPECT_EQ(card->host_latch(HPR_LINE_MONITOR), 0x80);
}

TEST_F(Power, RomRestartTellsAVlmCardItsBaseThroughTheFixedPorts) {
    VlmFlag = 1;
    x_dsp_vorn = 1;
    // Sets the bit that the restart must clear, so the check of HPR_POWER_CONTROL below cannot
    // pass on an untouched latch.
    dp_regwrite(HPR_POWER_CONTROL, 0x08);
    sim::io_log().clear();
    sim::io_log_enable(true);
    EXPECT_EQ(std::count(card->trace().begin(), card->trace().end(), "DSP restarts"), 0);
    dp_run_rom();
    std::vector<std::pair<std::uint16_t, std::uint32_t>> fixed;
    for (const auto& a : sim::io_log()) {
        if (a.write && (a.port == 0x260 || a.port == 0x261)) fixed.emplace_back(a.port, a.value);
    }
    using P = std::pair<std::uint16_t, std::uint32_t>;
    // Order matters: 0x260 selects a register and 0x261 then gives its value, so 0xC5 takes 0x00
    // and 0xC6 takes 0x03.
    EXPECT_EQ(fixed, (std::vector<P>{{0x260, 0xC5}, {0x261, 0x00}, {0x260, 0xC6}, {0x261, 0x03}}));
    EXPECT_EQ(BaseAddress, dsptest::kBase);
    EXPECT_GE(std::count(card->trace().begin(), card->trace().end(), "DSP restarts"), 1);
    EXPECT_EQ(card->host_latch(HPR_POWER_CONTROL) & 0x08, 0);
    EXPECT_EQ(card->mask(), 0xF3) << "started again";
}

TEST_F(Power, VersionAndChecksumFollowTheMode) {
    unmask_normal();
    // Both RAM words are given values unlike the ROM's, so each result shows its source: S[107]
    // switches the version, the on-line state switches the checksum.
    card->set_ram(239, 0x4711);
    card->set_ram(73, 0x1234);
    EXPECT_EQ(dp_dsp_version(), sim::kRomNewerLater.version);
    S[107] = 1;
    EXPECT_EQ(dp_dsp_version(), 0x4711) << "a 56K mode keeps its version in RAM";
    S[107] = 0;
    x_modem_state = MODEM_ON_LINE;
    EXPECT_EQ(dp_dsp_checksum(), 0x1234);
    x_modem_state = MODEM_IDLE;
    EXPECT_EQ(dp_dsp_checksum(), sim::kRomNewerLater.checksum);
    card->fault_no_reply(0x14);
    // Without a reply the result is 0, not the checksum read just before.
    EXPECT_EQ(dp_dsp_rom_checksum(), 0);
}

// PCI configuration mechanism 1 with one card function.
class PciConfig : public sim::IoDevice {
public:
    PciConfig(std::uint8_t device, std::uint8_t function) : device_(device), function_(function) {
        // Claims 0xCF8 to 0xCFF: four address ports and four data ports. The destructor gives them
        // back, so the next pass can map its own card.
        sim::io_map(0xCF8, 8, this);
    }
    ~PciConfig() override { sim::io_unmap(this); }
    std::array<std::uint8_t, 256> space{};
    int data_writes = 0;

    std::uint32_t dword(std::uint8_t offset) const {
        // The top byte is widened before its shift, as a set bit 7 would otherwise reach the sign
        // bit of an int. The offset may be at most 0xFC, or the last byte lies outside the array.
        return space[offset] | space[offset + 1] << 8 | space[offset + 2] << 16 |
               static_cast<std::uint32_t>(space[offset + 3]) << 24;
    }
    void set_dword(std::uint8_t offset, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) space[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::uint32_t io_read(std::uint16_t port, int width) override {
        // An absent function reads as all ones, as on a real bus; reading back the address port
        // gives the same.
        if (port < 0xCFC || !selected()) return 0xFFFFFFFFu;
        // The port adds the byte within the dword: address 0x2C read through 0xCFE gives offset
        // 0x2E.
        std::uint8_t offset = static_cast<std::uint8_t>((address_ & 0xFC) + (port - 0xCFC));
        std::uint32_t v = 0;
        for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(space[offset + i]) << (8 * i);
        return v;
    }
    void io_write(std::uint16_t port, std::uint32_t value, int width) override {
        if (port == 0xCF8 && width == 4) {
            address_ = value;
        } else if (port == 0xCFC && width == 4 && selected()) {
            EXPECT_EQ(address_ & 3, 0u) << "configuration addresses are dword aligned";
            set_dword(static_cast<std::uint8_t>(address_ & 0xFC), value);
            ++data_writes;
        }
    }

private:
    bool selected() const {
        // Enable bit 31, bus 0, device in bits 11 to 15, function in bits 8 to 10. Device 7,
        // function 1, offset 0xE0 is addressed as 0x800039E0.
        return (address_ & 0x80000000u) && ((address_ >> 16) & 0xFF) == 0 && ((address_ >> 11) & 0x1F) == device_ &&
               ((address_ >> 8) & 7) == function_;
    }
    std::uint8_t device_;
    std::uint8_t function_;
    std::uint32_t address_ = 0;
};

TEST_F(Power, PmeEnableChangesOnlyItsWordOfTheDword) {
    struct Case {
        const char* name;
        std::uint8_t vorn;
        std::uint8_t function;
        std::uint8_t offset;
        std::uint32_t before;
        std::uint32_t enabled;
        std::uint32_t disabled;
    };
    // The upper word must survive the dword write. Enabling sets bit 8, 0x0003 to 0x0103; the
    // older family also writes bit 15, giving 0x8103. PCI clears that status bit when a one is
    // written, but this model just stores it, so the write stays visible.
    const Case cases[] = {
        {"newer family", 1, 0, 0xFC, 0xABCD0003, 0xABCD0103, 0xABCD0003},
        {"older family clears the PME status too", 0, 1, 0xE0, 0x5AA50003, 0x5AA58103, 0x5AA58003},
    };
    brevon_use_pme_for_NT4 = 1;
    brevon_pci_vendor_id = 0x115D;
    brevon_pci_device_id = 0x0003;
    brevon_pci_subvendor_id = 0x115D;
    brevon_pci_subdevice_id = 0x0033;
    for (const Case& c : cases) {
        PciConfig pci(7, c.function);
        pci.set_dword(0x00, 0x0003115D);
        pci.set_dword(0x2C, 0x0033115D);
        pci.set_dword(c.offset, c.before);
        x_dsp_vorn = c.vorn;
        PciPME_enable(1);
        EXPECT_EQ(pci.dword(c.offset), c.enabled) << c.name;
        PciPME_enable(0);
        EXPECT_EQ(pci.dword(c.offset), c.disabled) << c.name;

        pci.data_writes = 0;
        // One differing ID is enough to rule the card out, though the other three still match.
        brevon_pci_subdevice_id = 0x0034;
        PciPME_enable(1);
        EXPECT_EQ(pci.data_writes, 0) << c.name << ": another card";
        // The matching ID comes back first, so that the cleared NT4 flag alone explains the
        // missing write.
        brevon_pci_subdevice_id = 0x0033;
        brevon_use_pme_for_NT4 = 0;
        PciPME_enable(1);
        EXPECT_EQ(pci.data_writes, 0) << c.name << ": not used on this system";
        brevon_use_pme_for_NT4 = 1;
    }
}

}  // namespace
