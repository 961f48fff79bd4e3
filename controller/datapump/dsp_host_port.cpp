// The DSP host port: register access through the index and data ports, the
// command mailbox, DSP RAM, the interrupt body and the host interface's
// interrupt routing.
#include <initializer_list>

#include "controller/core/board.h"
#include "controller/core/reset.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/core/trace.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_mailbox.h"
#include "controller/datapump/extension_handset.h"
#include "controller/pcm/pcm_intake.h"

namespace modem {

// Drives the DSP through an index port that selects a register and a data port that moves the
// byte. A command is a set of parameter registers followed by a code; the main line waits for the
// taken bit, then, where an answer is due, for the reply that the interrupt body copies into
// dp_byte_c to dp_byte_f. Both sides share the ports, so the main line records its selected
// register and dp_dsp_isr selects it again before returning. They also share the mask
// dp_bamil_rd7, which dp_dsp_isr writes to HPR_INT after its handlers. dp_board_enable has to
// derive the port addresses before register access can work.
std::uint16_t BaseAddress;
std::uint16_t BaseAddressData;
std::uint16_t BaseAddress2;
// The index port and register number last selected by the main line. The interrupt side reads them
// but leaves them unchanged.
std::atomic<std::uint16_t> BaseAddressIndex;
std::atomic<std::uint8_t> BaseValue;

std::atomic<std::uint8_t> dp_byte_c;
std::atomic<std::uint8_t> dp_byte_d;
std::atomic<std::uint8_t> dp_byte_e;
// Doubles as the arrival flag: a requester clears it before sending, and a nonzero value means
// that the reply is in.
std::atomic<std::uint8_t> dp_byte_f;
// Stamped when a command is handed over, so a reply limit counted from it also includes the time
// the DSP took to accept the command.
std::uint16_t dp_cmd_timer;
// A set bit masks its source: 0x02 ring, 0x04 dual port, 0x08 reply, 0x40 polarity.
std::atomic<std::uint8_t> dp_bamil_rd7{0xFF};
std::uint8_t dp_bamil_rbc;
std::atomic<std::uint8_t> dp_dsp_data_in_progress;
std::atomic<std::uint8_t> dp_activity_detect;
std::uint8_t dp_readram_failcnt;
// Tells a failed RAM read from a word that really is 0, since dp_read_dsp_ram returns 0 for both.
std::uint8_t dp_readram_failed;
std::uint8_t x_chip_version;
std::atomic<std::uint8_t> dp_ring_int_count;
std::atomic<std::uint8_t> dp_ring_int;
std::atomic<std::uint8_t> dp_polarity_int;
std::atomic<std::uint8_t> dp_sleep;

namespace {

// Registers 0x80-0x9F and 0xD0-0xFF are read through the second index port.
std::uint16_t read_index_port(std::uint8_t reg) {
    // Both index ports share one data port. For example, 0x9F goes through BaseAddress2 and 0xA0
    // through BaseAddress.
    return ((reg >= 0x80 && reg <= 0x9F) || reg >= 0xD0) ? BaseAddress2 : BaseAddress;
}

bool same_polarity_window() {
    return S[65] != 0 && (S[127] & 0x0F) == 1 && dsp_elapsed(dp_timer.load(), 50);
}

void isr_ring() {
    if (dp_sleep.load() == 1) {
        dp_int_regwrite(HPR_HOST_CONTROL, 0x1D);
        dp_bamil_rd7 = 0xFF;
    }
    // Counted up to 3: the first two ring interrupts wake the modem and stay
    // enabled, the third masks the ring source.
    std::uint8_t count = dp_ring_int_count.load();
    if (count < 3) ++count;
    dp_ring_int_count = count;
    if (count < 3) {
        // The stamp marks the first ring of the series; the second leaves it alone.
        if (count == 1) dp_timer1 = static_cast<std::uint16_t>(x_current_time());
        if (same_polarity_window()) dp_polarity_int = 1;
        // Only the ring's bit: a command's taken bit stays for its waiter.
        dp_int_regwrite(HPR_CMD_STATUS, 0x02);
        x_wakeup();
    } else {
        dp_polarity_int = 0;
        // Changing the shadow is enough: dp_dsp_isr writes it to HPR_INT once the handlers are
        // done.
        dp_bamil_rd7 |= 0x02;
        dp_ring_int = 1;
        dp_init_local_phone_timer();
    }
}

// Acts once: it masks its own source, so further polarity interrupts stay off until the main line
// opens the mask again.
void isr_polarity() {
    dp_int_regwrite(HPR_CMD_STATUS, 0x40);
    dp_bamil_rd7 |= 0x40;
    dp_init_local_phone_timer();
    if (same_polarity_window()) {
        dp_polarity_int = 1;
        dp_timer1 = static_cast<std::uint16_t>(x_current_time());
    }
    x_wakeup();
}

// Copies dp_byte_f last because the waiter polls it. Were it copied earlier, the order would no
// longer promise that dp_byte_d and dp_byte_e are fresh when it turns nonzero.
void isr_reply() {
    dp_int_regwrite(HPR_CMD_STATUS, 0x08);
    dp_byte_c = dp_int_regread(0x32);
    dp_byte_d = dp_int_regread(0x33);
    dp_byte_e = dp_int_regread(0x34);
    dp_byte_f = dp_int_regread(0x35);
}

void isr_dual_port() {
    if (dp_int_regread(HPR_DP_STATUS) & 0x10) {
        if (S[107] == 1 && V34Mode == 0) {
            io_dual_port_rx();
        } else {
            dual_port_rx();
        }
    }
    // The status is read afresh, so a transmit request that came up during the receive work is
    // served in the same interrupt.
    if (dp_int_regread(HPR_DP_STATUS) & 0x01) dual_port_tx();
}

// Before a test signal or a modulation starts, the dual port is reset.
void reset_dual_port() {
    // dp_dsp_regread returns 0 on a timeout, so a DSP that does not answer passes both tests and
    // gets the full reset.
    if ((dp_dsp_regread(0xB5) & 0x01) == 0) (void)dp_regread(HPR_DP_COUNT);
    if ((dp_dsp_regread(0xB5) & 0x10) == 0) {
        dp_regwrite(HPR_DP_STATUS, 0xEF);
        (void)dp_dsp_regread(0xB0);
        dp_regwrite(HPR_DP_COUNT, 0);
    }
    dp_regwrite(HPR_DP_HANDSHAKE, 0xFF);
    dp_regwrite(HPR_DP_STATUS, 0xEE);
    // The shadow is set before the register. In the opposite order an interrupt in between would
    // write the old mask back. 0xF3 leaves the dual port and reply sources open.
    dp_bamil_rd7 = 0xF3;
    dp_regwrite(HPR_INT, 0xF3);
    dp_dsp_data_in_progress = 0;
}

}  // namespace

// The 16-bit difference survives a wrap of the clock: stamp 0xFFF0 and a clock at 0x0005 give
// 0x15, 21 ms. Intervals of 65536 ms or more alias to short ones.
bool dsp_elapsed(std::uint16_t stamp, std::uint16_t ms) {
    return static_cast<std::uint16_t>(x_current_time() - stamp) >= ms;
}

// Relies on isr_reply to fill dp_byte_f, so the reply interrupt must be open. A reply with another
// code ends the wait at once with false.
bool dsp_wait_reply(std::uint8_t expected, std::uint16_t limit_ms) {
    while (dp_byte_f.load() == 0) {
        if (dsp_elapsed(dp_cmd_timer, limit_ms)) return false;
    }
    return dp_byte_f.load() == expected;
}

// Fills the parameter registers downwards from top and writes the code last, when its parameters
// are in place. With top 0x36, {p1, p2} puts p1 in 0x36 and p2 in 0x35.
bool dsp_mailbox(std::uint8_t code, std::uint8_t top, std::initializer_list<std::uint8_t> params) {
    // Clears the taken bit 0x10 and the reply bit 0x08 of the previous command; a stale 0x10 would
    // make wait_for_core_read succeed at once.
    dp_regwrite(HPR_CMD_STATUS, 0x18);
    std::uint8_t reg = top;
    for (std::uint8_t p : params) dp_regwrite(reg--, p);
    dp_regwrite(HPR_CMD, code);
    return wait_for_core_read();
}

// Writing 0xCECA to 0x0F20 puts 0x0F, 0x20, 0xCE and 0xCA into registers 0x35 down to 0x32.
bool dsp_ram_write(std::uint16_t address, std::uint16_t value) {
    return dsp_mailbox(0x01, 0x35, {high_byte(address), low_byte(address), high_byte(value), low_byte(value)});
}

// ------------------------------------------------------- register access

std::uint8_t dp_regread(std::uint8_t reg) {
    // The selection is recorded before the port is touched, so an interrupt after the index write
    // restores this register and not the previous one.
    BaseValue = reg;
    BaseAddressIndex = read_index_port(reg);
    dp_outp(BaseAddressIndex.load(), reg);
    return dp_inp(BaseAddressData);
}

void dp_regwrite(std::uint8_t reg, std::uint8_t value) {
    BaseValue = reg;
    BaseAddressIndex = BaseAddress;
    dp_outp(BaseAddress, reg);
    dp_outp(BaseAddressData, value);
}

// Repeats an access to the register that dp_regread or dp_regwrite selected last, without naming
// it again.
std::uint8_t dp_in_port() {
    dp_outp(BaseAddressIndex.load(), BaseValue.load());
    return dp_inp(BaseAddressData);
}

void dp_out_port(std::uint8_t value) {
    dp_outp(BaseAddressIndex.load(), BaseValue.load());
    dp_outp(BaseAddressData, value);
}

// For the interrupt side: it bypasses BaseValue and BaseAddressIndex, which must keep describing
// the interrupted main-line access.
std::uint8_t dp_int_regread(std::uint8_t reg) {
    dp_outp(read_index_port(reg), reg);
    return dp_inp(BaseAddressData);
}

void dp_int_regwrite(std::uint8_t reg, std::uint8_t value) {
    dp_outp(BaseAddress, reg);
    dp_outp(BaseAddressData, value);
}

void dp_regandor(std::uint8_t reg, std::uint8_t and_mask, std::uint8_t or_bits) {
    std::uint8_t v = dp_regread(reg);
    dp_regwrite(reg, static_cast<std::uint8_t>((v & and_mask) | or_bits));
}

void Write_mdm_byte(std::uint16_t offset, std::uint8_t value) {
    dp_outp(static_cast<std::uint16_t>(BaseAddress + offset), value);
}

std::uint8_t Read_mdm_byte(std::uint16_t offset) { return dp_inp(static_cast<std::uint16_t>(BaseAddress + offset)); }

void Write_mdm_word(std::uint16_t offset, std::uint16_t value) {
    dp_outpw(static_cast<std::uint16_t>(BaseAddress + offset), value);
}

void Init_Vorn() {
    Write_mdm_byte(0x37, 0x22);
    Write_mdm_word(0x30, 1);
    Write_mdm_word(0x3C, 0x00FF);
    Write_mdm_word(0x3E, 1);
}

// ------------------------------------------------------- command mailbox

bool wait_for_core_read() {
    dp_cmd_timer = static_cast<std::uint16_t>(x_current_time());
    while ((dp_regread(HPR_CMD_STATUS) & 0x10) == 0) {
        if (dsp_elapsed(dp_cmd_timer, 100)) return false;
    }
    return true;
}

void dp_modem_command(std::uint8_t code, std::uint8_t p1, std::uint8_t p2) {
    if (tracing()) trace_event(TraceKind::dsp_command, "0x%02X %02X %02X", code, p1, p2);
    // The reset sends DSP commands of its own, so it has to finish before this command's
    // parameters go into the same registers.
    if (code == 0x0C || code == 0x0E) reset_dual_port();
    dsp_mailbox(code, 0x36, {p1, p2});
}

void dp_modem_command_long(std::uint8_t code, std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4) {
    if (tracing()) trace_event(TraceKind::dsp_command, "0x%02X %02X %02X %02X %02X", code, p1, p2, p3, p4);
    dsp_mailbox(code, 0x36, {p1, p2, p3, p4});
}

void dp_ostrin_command(std::uint8_t code, std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, std::uint8_t p4,
                       std::uint8_t p5, std::uint8_t p6, std::uint8_t p7) {
    if (tracing())
        trace_event(TraceKind::dsp_command, "0x%02X %02X %02X %02X %02X %02X %02X %02X", code, p1, p2, p3, p4, p5, p6,
                    p7);
    dsp_mailbox(code, 0x36, {p1, p2, p3, p4, p5, p6, p7});
}

// Asks with command 0x06 and expects reply code 2, the value arriving in dp_byte_e. After 200 ms
// it clears the status bits and returns 0, which a caller cannot tell from a register holding 0.
std::uint8_t dp_dsp_regread(std::uint8_t reg) {
    dp_byte_f = 0;
    dsp_mailbox(0x06, 0x36, {reg});
    if (!dsp_wait_reply(2, 200)) {
        dp_regwrite(HPR_CMD_STATUS, 0xFF);
        return 0;
    }
    return dp_byte_e.load();
}

// Polls register 0x35 directly and so works before the interrupt is routed, as dp_board_enable
// needs. Returns the last value read; the caller compares it with the expected code and finds the
// answer in register 0x34.
std::uint8_t dp_dsp_regread_poll(std::uint8_t code, std::uint8_t p1, std::uint8_t expected) {
    dp_byte_f = 0;
    std::uint16_t start = static_cast<std::uint16_t>(x_current_time());
    dp_cmd_timer = start;
    dp_modem_command(code, p1, 0);
    std::uint8_t v;
    do {
        v = dp_regread(0x35);
    } while (v != expected && !dsp_elapsed(start, 200));
    return v;
}

std::uint16_t dp_read_dsp_ram(std::uint16_t address) {
    dp_byte_f = 0;
    dsp_mailbox(0x04, 0x35, {high_byte(address), low_byte(address)});
    if (!dsp_wait_reply(1, 200)) {
        dp_regwrite(HPR_CMD_STATUS, 0xFF);
        dp_byte_d = 0;
        dp_byte_e = 0;
        if (x_dsp_vorn == 1) Write_mdm_word(0x3C, 0x1FF);
        // Counts consecutive failures and stops at 255, so a long outage cannot wrap to 0 and look
        // like success.
        if (dp_readram_failcnt < 0xFF) ++dp_readram_failcnt;
        dp_readram_failed = 1;
        return 0;
    }
    dp_readram_failcnt = 0;
    dp_readram_failed = 0;
    return static_cast<std::uint16_t>((dp_byte_e.load() << 8) + dp_byte_d.load());
}

void dp_write_dsp_ram(std::uint16_t address, std::uint16_t value) { dsp_ram_write(address, value); }

void dp_write_dsp_block(const DspRamWord* pairs, std::uint16_t n) {
    for (std::uint16_t i = 0; i < n; ++i) dp_write_dsp_ram(pairs[i].address, pairs[i].value);
}

void dp_write_dsp_array(std::uint16_t address, const std::uint16_t* words, std::uint8_t n) {
    for (std::uint8_t i = 0; i < n; ++i) dp_write_dsp_ram(static_cast<std::uint16_t>(address + i), words[i]);
}

void dp_read_constellation(std::uint16_t* x, std::uint16_t* y) {
    static constexpr std::uint8_t regs[4] = {0x30, 0x31, 0x38, 0x39};
    std::uint8_t first[4];
    std::uint8_t second[4];
    // Two full passes detect an update by the DSP in the middle of reading; any difference
    // discards the point as 0, 0 instead of mixing old and new bytes.
    for (int i = 0; i < 4; ++i) first[i] = dp_regread(regs[i]);
    for (int i = 0; i < 4; ++i) second[i] = dp_regread(regs[i]);
    for (int i = 0; i < 4; ++i) {
        if (first[i] != second[i]) {
            *x = 0;
            *y = 0;
            return;
        }
    }
    *x = static_cast<std::uint16_t>((first[1] << 8) + first[0]);
    *y = static_cast<std::uint16_t>((first[3] << 8) + first[2]);
}

// ---------------------------------------------------------- interrupt body

bool dp_dsp_isr() {
    std::uint8_t status = dp_int_regread(HPR_INT);
    // 0x00 means nothing is pending, and 0xFF is also rejected as not this device's interrupt.
    bool mine = status != 0x00 && status != 0xFF;
    if (mine) {
        if (x_dsp_vorn == 1) Write_mdm_word(0x3C, 0x0101);
        // All sources are masked while the handlers run; the final write reopens what the handlers
        // left open in dp_bamil_rd7.
        dp_int_regwrite(HPR_INT, 0xFF);
        if (status & 0x02) isr_ring();
        if (status & 0x40) isr_polarity();
        if (status & 0x08) isr_reply();
        if (status & 0x04) isr_dual_port();
        dp_int_regwrite(HPR_INT, dp_bamil_rd7.load());
    }
    // A main-line access interrupted between its index write and its data
    // access finds its register selected again.
    dp_outp(BaseAddressIndex.load(), BaseValue.load());
    return mine;
}

// ------------------------------------------------------- host interface

void dp_board_enable() {
    if (VlmFlag == 1) {
        if (BaseAddress == ComAddress) {
            std::uint16_t digits = s_get16(119);
            BaseAddress = (digits == 0xCCB0 || digits == 0xCDB0) ? 0xBC : 0xEC;
        }
        // Aligns other bases down to 8 ports, 0x3FA to 0x3F8. The two fixed bases are exempt
        // because the mask would turn 0xEC into 0xE8.
        if (BaseAddress != 0xEC && BaseAddress != 0xBC) BaseAddress = static_cast<std::uint16_t>(BaseAddress & ~7u);
    }
    x_chip_version = 0;
    BaseAddressIndex = BaseAddress;
    BaseAddressData = static_cast<std::uint16_t>(BaseAddress + 1);
    BaseAddress2 = static_cast<std::uint16_t>(BaseAddress + 2);

    dp_regandor(HPR_HOST_CONTROL, static_cast<std::uint8_t>(~0x20), 0);
    x_sleep(5);
    dp_regwrite(HPR_HOST_CONTROL, 0x08);
    x_sleep(1);

    if (x_dsp_vorn == 1) {
        Init_Vorn();
        return;
    }
    // A DSP that does not answer leaves the function here, with no interrupt line selected and
    // x_chip_version at 0.
    if (dp_dsp_regread_poll(0x06, 0xC0, 2) != 2) return;
    if ((dp_regread(0x34) & 0x03) == 1) {
        if (dp_dsp_regread_poll(0x10, 0, 5) != 5) return;
        if (dp_dsp_regread_poll(0x06, 0x0B, 2) != 2) return;
        // The version is the top two bits, 0 to 3: an answer of 0x80 gives 2.
        x_chip_version = static_cast<std::uint8_t>(dp_regread(0x34) >> 6);
        if (s_get16(129) == 0) dp_regwrite(0x18, 0);
        bool same_line = V16550_IRQ_Number == Irq;
        if (x_chip_version != 0) {
            dp_regwrite(HPR_IRQ_SELECT, same_line ? 0x01 : 0x0C);
        } else {
            dp_regwrite(HPR_IRQ_SELECT, same_line ? 0x04 : 0x0D);
            dp_regwrite(HPR_IRQ_CONFIG, same_line ? 0x0D : 0x05);
        }
    } else {
        std::uint8_t select;
        std::uint8_t config;
        switch (Irq) {
        case 3:
            select = 0x04;
            config = 0x0D;
            break;
        case 4:
            select = 0x00;
            config = 0x0E;
            break;
        case 10:
            select = 0x08;
            config = 0x0B;
            break;
        case 11:
            select = 0x0C;
            config = 0x07;
            break;
        default:
            return;
        }
        dp_regwrite(HPR_IRQ_SELECT, select);
        dp_regwrite(HPR_IRQ_CONFIG, config);
    }
    // Overrides the routing chosen above with the pair that Irq 3 gets. The early returns skip
    // this step.
    if (s_get16(129) != 0) {
        dp_regwrite(HPR_IRQ_SELECT, 0x04);
        dp_regwrite(HPR_IRQ_CONFIG, 0x0D);
    }
}

void dp_board_disable() {
    dp_regwrite(HPR_IRQ_CONFIG, 0x0F);
    dp_regandor(HPR_HOST_ENABLE, 0xFF, 0x30);
    if (x_dsp_vorn == 1) {
        Write_mdm_word(0x3C, 0x1FF);
        Write_mdm_word(0x3E, 0);
    }
}

// Every global of this file back to its value at program start.
void dsp_host_port_reset_globals() {
    reset_value(BaseAddress);
    reset_value(BaseAddressData);
    reset_value(BaseAddress2);
    reset_value(BaseAddressIndex);
    reset_value(BaseValue);
    reset_value(dp_byte_c);
    reset_value(dp_byte_d);
    reset_value(dp_byte_e);
    reset_value(dp_byte_f);
    reset_value(dp_cmd_timer);
    // Starts with all sources masked, unlike the plain globals around it, so the value is stored
    // explicitly.
    dp_bamil_rd7.store(0xFF);
    reset_value(dp_bamil_rbc);
    reset_value(dp_dsp_data_in_progress);
    reset_value(dp_activity_detect);
    reset_value(dp_readram_failcnt);
    reset_value(dp_readram_failed);
    reset_value(x_chip_version);
    reset_value(dp_ring_int_count);
    reset_value(dp_ring_int);
    reset_value(dp_polarity_int);
    reset_value(dp_sleep);
}

}  // namespace modem
