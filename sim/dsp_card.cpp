/*
 * Models the DSP as the host sees it through an index port and a data port. Host writes land in
 * latch_, values from the DSP in presented_, and some registers act when touched. A command goes
 * from register 0x37 through take_command, which can refuse or hold it, to accept_command and
 * run_command; an answer returns through reply and post_reply as registers plus an event bit.
 * Received octets queue in rx_entries_ until present_receive shows them one transfer at a time.
 * Code that changes events, mask or transfers has to be followed by update_irq, or the interrupt
 * line goes stale.
 */
#include "sim/dsp_card.h"

#include <algorithm>
#include <cstdio>

#include "sim/clock.h"
#include "sim/dsp_v90.h"
#include "sim/irq.h"

namespace sim {

namespace {

// Registers the host reads through the second index port.
bool read_through_second_index(std::uint8_t reg) { return (reg >= 0x80 && reg <= 0x9F) || reg >= 0xD0; }

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFFu);
    return buf;
}

// The sources that events_ latches and that can interrupt. Bit 0x10, set when a command is
// accepted, is left out: the host can read it in 0xD8 but it raises no interrupt. Bit 0x04 is
// worked out in status() instead.
constexpr std::uint8_t kEventSources = 0x02 | 0x08 | 0x40;

}  // namespace

DspCard::DspCard(std::uint16_t base, unsigned irq_line, DspRom rom) : base_(base), irq_line_(irq_line), rom_(rom) {
    // A later chip of the newer family answers register 0xC0 with bits 0-1 = 1
    // and has a chip revision above 0 in bits 7-6 of register 0x0B.
    dsp_reg_[0xC0] = rom_.newer_family ? 0x01 : 0x00;
    dsp_reg_[0x0B] = rom_.newer_family ? 0x40 : 0x00;
    dsp_reg_[0xB5] = 0x11;
    // Base 0 means the card has no place in I/O space, so nothing is mapped until move() gives it
    // one.
    if (base_ != 0) io_map(base_, kPortSpan, this);
    device_timer_add(&DspCard::run_timers_of, this);
    update_irq();
}

// The old interrupt line is released before the new number is stored; otherwise it would stay
// asserted with nobody left to lower it. The closing update_irq raises the new line if something
// is still pending, so an interrupt survives the move.
void DspCard::move(std::uint16_t base, unsigned irq_line) {
    if (base != base_) {
        io_unmap(this);
        base_ = base;
        if (base_ != 0) io_map(base_, kPortSpan, this);
    }
    if (irq_line != irq_line_) {
        irq_set(irq_line_, false);
        irq_line_ = irq_line;
    }
    update_irq();
}

// The timer list and the port map hold plain pointers to this object, so both entries must go
// before it does. hardware_poll holds the timer lock while timers run, so a card must not be
// destroyed from inside one of them.
DspCard::~DspCard() {
    device_timer_remove(this);
    io_unmap(this);
    irq_set(irq_line_, false);
}

// The port-access paths test tracing_ before they build their text, so that
// an untraced access formats nothing.
void DspCard::note(std::string line) {
    if (tracing_) trace_.push_back(std::move(line));
}

// The text is kept in errors_ whether or not tracing is on; the trace gets its copy first because
// the string is moved afterwards.
void DspCard::error(std::string line) {
    note("error: " + line);
    errors_.push_back(std::move(line));
}

// Bit 0x04 is a level, not a latched event: it lasts as long as a transfer is presented or the
// transmitter wants data, so acknowledging it through 0xD8 has no effect. Bits set in mask_ hide
// their source here but leave it in events_.
std::uint8_t DspCard::status() const {
    std::uint8_t pending = events_ & kEventSources;
    // The answering-machine mode moves its samples by polling, without the
    // dual-port interrupt.
    if (!dp_reset_ && !voice_ && (rx_presented_ || tx_wants_data())) pending |= 0x04;
    return static_cast<std::uint8_t>(pending & ~mask_);
}

bool DspCard::interrupt_routed() const {
    const std::uint8_t select = latch_[0xCC];
    const std::uint8_t config = latch_[0xD6];
    if (rom_.newer_family) {
        // The newer family has two ways that work at any chip revision; the register pairs tested
        // after this one depend on the revision in bits 6-7 of register 0x0B.
        if (interrupt_run_ || (select == 0x04 && config == 0x0D)) return true;
        if ((dsp_reg_[0x0B] >> 6) == 0) return select == 0x0D && config == 0x05;
        return select == 0x01 || select == 0x0C;
    }
    // Output n is chosen by bits 2-3 of 0xCC and switched on by clearing
    // bit n alone in 0xD6.
    const unsigned n = (select >> 2) & 3u;
    // Both registers must match exactly. Output 1 needs 0x04 in 0xCC and 0x0F & ~0x02 = 0x0D in
    // 0xD6; an ISA board then interrupts only if its line is 3, while a PCI board accepts output 1
    // whatever its line.
    if (select != (n << 2) || config != (0x0Fu & ~(1u << n))) return false;
    if (pci_board_) return n == 1;
    static constexpr unsigned kIsaLine[] = {4, 3, 10, 11};
    return kIsaLine[n] == irq_line_;
}

bool DspCard::interrupt_asserted() const {
    return interrupt_routed() && (edge_triggered() ? edge_ : status() != 0);
}

// An edge arises when status() goes from zero to nonzero. A second source that comes up while one
// is pending makes no new edge; the status must first fall to zero, by acknowledgement or by
// masking. Reading 0xD7 clears edge_ but not was_pending_, so a source left unserved does not fire
// again by itself.
void DspCard::update_irq() {
    const bool pending = status() != 0;
    if (pending && !was_pending_) edge_ = true;
    was_pending_ = pending;
    irq_set(irq_line_, interrupt_asserted());
}

void DspCard::run_timers() {
    // The clock is read only while a timer is armed: this runs at every port
    // access and every processor read of the clock.
    if (!timer_armed()) {
        update_irq();
        return;
    }
    const std::uint64_t now = clock_ticks();
    // The finished download is handled before the waiting command, because a command held during
    // the download may only be accepted once finishing_ is false. Both can then happen in one
    // pass.
    if (finishing_ && now >= finish_due_) {
        finishing_ = false;
        events_ |= 0x08;
    }
    if (command_waiting_ >= 0 && !finishing_ && now >= command_due_) {
        std::uint8_t code = static_cast<std::uint8_t>(command_waiting_);
        // The slot is freed before the command runs, so that a command written from the
        // after_command hook is not rejected as coming too early.
        command_waiting_ = -1;
        accept_command(code);
    }
    // The list is sorted by due time, so looking at the front is enough. Replies that fall due in
    // the same pass overwrite each other in the reply registers, and the last one stands.
    while (!late_replies_.empty() && now >= late_replies_.front().due) {
        LateReply r = late_replies_.front();
        late_replies_.erase(late_replies_.begin());
        post_reply(r.c, r.d, r.e, r.f);
    }
    update_irq();
}

// Without a line the DSP takes whatever the host transmits; on a line it
// asks for data while its FIFO has room for a whole transfer.
bool DspCard::tx_room() const { return line_ == nullptr || tx_fifo_.size() + 6 <= timing_.tx_fifo; }

bool DspCard::tx_wants_data() const { return tx_running_ && !dp_reset_ && tx_room(); }

// Lists commands in the order they were accepted, and only those accepted while recording was on;
// refused or still waiting ones are absent.
std::vector<std::uint8_t> DspCard::command_codes() const {
    std::vector<std::uint8_t> codes;
    for (const Command& c : commands_) codes.push_back(c.code);
    return codes;
}

// The acknowledge and finish delays are not reset here, and replies already queued in
// late_replies_ still arrive.
void DspCard::fault_clear() {
    no_ack_.clear();
    no_reply_.clear();
    rx_count_fault_ = -1;
    ram_test_fails_ = false;
    codec_not_ready_ = false;
    index_trigger_reg_ = -1;
    reply_faults_.clear();
}

// Arms a single event that fires when the host next selects the given register, which places it
// between the index write and the data access that follows. A second call replaces the first.
void DspCard::raise_after_index_write(std::uint8_t reg, std::uint8_t source) {
    index_trigger_reg_ = reg;
    index_trigger_source_ = source;
}

// ------------------------------------------------------------ port access

// The bus ran the card's timers and brought its interrupt up to date in the
// hardware poll just before the access: here only a timer armed runs again
// (an interrupt service in that poll took time).
std::uint32_t DspCard::io_read(std::uint16_t port, int width) {
    if (timer_armed()) run_timers();
    advance(false);
    publish();
    std::uint16_t offset = static_cast<std::uint16_t>(port - base_);
    std::uint32_t value;
    if (offset == 1 && width == 1) {
        std::uint8_t reg = index_;
        value = read_register(reg, second_index_);
        if (tracing_) note("r " + hex2(reg) + (second_index_ ? "/2" : "") + " = " + hex2(value));
        // The interrupt is brought up to date before the hook runs, so the hook sees the effect of
        // the read, and once more afterwards because the hook may change the state.
        update_irq();
        if (after_data_read) {
            after_data_read(reg);
            update_irq();
        }
        return value;
    }
    if (offset == 0 || offset == 2) return index_;
    return 0xFFFFFFFFu;
}

void DspCard::io_write(std::uint16_t port, std::uint32_t value, int width) {
    if (timer_armed()) run_timers();
    advance(false);
    std::uint16_t offset = static_cast<std::uint16_t>(port - base_);
    if ((offset == 0 || offset == 2) && width == 1) {
        index_ = static_cast<std::uint8_t>(value);
        // The port used for the index decides what the next data read returns, so the choice is
        // remembered along with the index.
        second_index_ = offset == 2;
        if (index_trigger_reg_ == index_) {
            index_trigger_reg_ = -1;
            // Bit 0x04 is not latched in events_, so that source is produced by a real one-octet
            // frame: 0xA0 marks its start (0x20) and its end (0x80).
            if (index_trigger_source_ == 0x04) {
                receive({0x5A}, 0xA0);
            } else {
                events_ |= index_trigger_source_;
            }
        }
    } else if (offset == 1 && width == 1) {
        if (second_index_) {
            // The second index port serves reads only.
            error("register " + hex2(index_) + " written through the second index port");
        } else {
            if (tracing_) note("w " + hex2(index_) + " = " + hex2(value));
            write_register(index_, static_cast<std::uint8_t>(value));
        }
    } else {
        if (tracing_) note("direct +" + hex2(offset) + " = " + hex4(value));
        if (recording_) direct_writes_.push_back(DirectWrite{offset, value, width});
        if (rom_.newer_family && offset == kRunControl) interrupt_run_ = (value & 0x01) != 0;
    }
    update_irq();
}

std::uint8_t DspCard::read_register(std::uint8_t reg, bool second_index) {
    // In these ranges the first index port gives back what the host wrote and the second gives the
    // DSP's side. Register 0x95 thus reads as latch_ or presented_, and a read of 0xD7 through the
    // first port returns the mask and leaves the edge alone.
    if (read_through_second_index(reg) && !second_index) return latch_[reg];
    switch (reg) {
    case 0x16:
        return static_cast<std::uint8_t>((presented_[0x16] & ~0x04) |
                                         (data_mode_ && (line_ == nullptr || mod_ != Modulation::none) ? 0x04 : 0));
    case 0xB0:
        if (!rx_presented_ || dp_reset_) return 0;
        // The first read shows the count and the second releases the transfer, so the host must
        // fetch the bytes from 0x90 onwards in between. The count is copied before
        // present_receive, which may already put the next transfer in its place.
        if (++rx_count_reads_ >= 2) {
            std::uint8_t count = rx_count_;
            rx_presented_ = false;
            present_receive();
            return count;
        }
        return rx_count_;
    case 0xB6:
    case 0xB7:
        if (voice_) return voice_handshake();
        return static_cast<std::uint8_t>((receive_waiting() ? 0x10 : 0) | (tx_wants_data() ? 0x01 : 0));
    case 0xB9:
        return line_levels(0);
    case 0xBB:
        return line_levels(1);
    case 0xDC:
        return line_levels(2);
    case 0xC5:
        return 0x30;
    case 0xC6:
        return 0x01;
    case 0xD5:
        return codec_not_ready_ ? 0x00 : 0x02;
    case 0xD7:
        edge_ = false;  // the interrupt is being served
        return status();
    case 0xD8:
        return events_;
    default:
        break;
    }
    if (reg == 0x19 || (reg >= 0x30 && reg <= 0x39) || (reg >= 0x90 && reg <= 0x9F)) return presented_[reg];
    return latch_[reg];
}

void DspCard::write_register(std::uint8_t reg, std::uint8_t value) {
    // The old value is needed to notice bit 0 of 0xDE falling. The new one is stored before the
    // switch because the handlers below read their operands from latch_.
    std::uint8_t before = latch_[reg];
    latch_[reg] = value;
    // One register for the host's parameter and the DSP's reply status.
    if (reg == 0x35) presented_[0x35] = value;
    switch (reg) {
    case 0x2A:
        if (recording_) codec_writes_.emplace_back(latch_[0x2B], value);
        break;
    case 0x37:
        take_command(value);
        break;
    case 0xB0:
        if (dp_reset_) break;
        if (voice_) {
            voice_take_portion(value & 0x1F);
            break;
        }
        if ((value & 0x1F) == 0) {
            tx_running_ = true;
        } else {
            // The low five bits count the octets waiting from register 0x80 on, and the upper bits
            // frame them. On a line, 0xE3 sends three raw octets, the first marked as start of
            // frame and the last as end.
            unsigned n = value & 0x1F;
            if (n > 16) {
                error("transmit count " + std::to_string(n) + " above 16");
                n = 16;
            }
            if (line_ != nullptr) {
                for (unsigned i = 0; i < n; ++i) {
                    // Outside the start-stop modes every octet goes as it
                    // stands, without start and stop bits.
                    bool raw = (value & 0x20) != 0 || !start_stop();
                    std::uint8_t f = raw ? octet_flag::raw : 0;
                    if (i == 0 && (value & 0x40)) f |= octet_flag::sof;
                    if (i + 1 == n && (value & 0x80)) f |= octet_flag::eof;
                    // An octet that finds the FIFO full is dropped together with its frame flags
                    // and counted, while the octets after it are still tried. The record in
                    // transmitted_ lists what the host wrote, dropped octets included.
                    if (tx_fifo_.size() >= timing_.tx_fifo) {
                        ++tx_overruns_;
                        continue;
                    }
                    tx_fifo_.emplace_back(latch_[0x80 + i], f);
                }
            }
            if (recording_) {
                Transfer t{value, {}};
                for (unsigned i = 0; i < n; ++i) t.bytes.push_back(latch_[0x80 + i]);
                transmitted_.push_back(std::move(t));
            }
            tx_running_ = true;
        }
        break;
    case 0xB6:
        if (value == 0xEF) {
            dp_reset_ = true;
            rx_presented_ = false;
            rx_entries_.clear();
            tx_running_ = false;
            tx_fifo_.clear();
        } else if (value == 0xEE) {
            dp_reset_ = false;
            // Octets that arrive during the reset are queued but not shown, so the first transfer
            // has to be presented when the reset ends.
            present_receive();
        }
        break;
    case 0xB7:
        if (value == 0x01) tx_running_ = false;
        break;
    case 0xB8:
    case 0xB9:
    case 0xBA:
    case 0xBB:
    case 0xDB:
    case 0xDC:
        update_lines();
        break;
    case 0xD7:
        mask_ = value;
        break;
    case 0xD8:
        // Writing a one clears that event: with 0x0A pending, a write of 0x08 leaves 0x02.
        events_ = static_cast<std::uint8_t>(events_ & ~value);
        break;
    case 0xDE:
        if ((before & 0x01) != 0 && (value & 0x01) == 0) restart();
        break;
    default:
        break;
    }
}

// --------------------------------------------------------------- commands

void DspCard::take_command(std::uint8_t code) {
    if (in_reset()) {
        note("command " + hex2(code) + " not taken: DSP held in reset");
        return;
    }
    if (command_waiting_ >= 0) {
        error("command " + hex2(code) + " written before command " + hex2(static_cast<unsigned>(command_waiting_)) +
              " was taken");
        return;
    }
    if (finishing_) {
        if (code != 0x1A) {
            // The DSP comes back to its mailbox once the download is
            // finished, and takes the command then.
            note("command " + hex2(code) + " held until the download is finished");
            ++held_for_download_;
            command_waiting_ = code;
            command_due_ = finish_due_ + ack_delay_ms_ * kTicksPerMs;
            return;
        }
        // Dropping finishing_ also drops the 0x08 event of the previous block, so blocks sent in
        // quick succession end in one event, after the last.
        finishing_ = false;  // the download goes on with another block
    }
    if (no_ack_.count(code) || no_ack_.count(kEveryCommand)) {
        note("command " + hex2(code) + " not taken (fault)");
        return;
    }
    if (ack_delay_ms_ != 0) {
        command_waiting_ = code;
        command_due_ = clock_ticks() + ack_delay_ms_ * kTicksPerMs;
        return;
    }
    accept_command(code);
}

// Parameters are read from 0x30 to 0x36 at this moment, not when the command was written, so a
// host that changes them while the command waits changes what runs. The hook gets the copy taken
// before the command had its effects.
void DspCard::accept_command(std::uint8_t code) {
    publish();
    Command c{code, {}};
    for (int i = 0; i < 7; ++i) c.params[static_cast<std::size_t>(i)] = latch_[0x30 + i];
    if (recording_) commands_.push_back(c);
    if (tracing_) note("command " + hex2(code));
    events_ |= 0x10;
    run_command(code);
    if (after_command) after_command(c);
}

void DspCard::reply(std::uint8_t code, std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f) {
    if (no_reply_.count(code) || no_reply_.count(kEveryCommand)) {
        note("reply to " + hex2(code) + " withheld (fault)");
        return;
    }
    if (line_ != nullptr) c = status_byte();  // on a line 0x32 always carries the status
    // A fault set for this very code takes precedence over one set for every command.
    auto fault = reply_faults_.find(code);
    if (fault == reply_faults_.end()) fault = reply_faults_.find(kEveryCommand);
    if (fault != reply_faults_.end()) {
        if (fault->second.status >= 0) f = static_cast<std::uint8_t>(fault->second.status);
        if (fault->second.delay_ms != 0) {
            LateReply late{clock_ticks() + fault->second.delay_ms * kTicksPerMs, c, d, e, f};
            // upper_bound puts a reply behind those with the same due time, which keeps them in
            // the order they were given. The values are fixed now, so a late reply carries the
            // line status of this moment, not of its delivery.
            auto at = std::upper_bound(late_replies_.begin(), late_replies_.end(), late,
                                       [](const LateReply& a, const LateReply& b) { return a.due < b.due; });
            late_replies_.insert(at, late);
            return;
        }
    }
    post_reply(c, d, e, f);
}

// There is one set of reply registers, so a reply the host has not read yet is overwritten. The
// event bit is the same one a finished download raises.
void DspCard::post_reply(std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f) {
    presented_[0x32] = c;
    presented_[0x33] = d;
    presented_[0x34] = e;
    presented_[0x35] = f;
    events_ |= 0x08;
    if (tracing_) note("reply " + hex2(f));
}

void DspCard::run_command(std::uint8_t code) {
    auto word = [this](int low) {
        return static_cast<std::uint16_t>(latch_[static_cast<std::size_t>(low)] |
                                          (latch_[static_cast<std::size_t>(low + 1)] << 8));
    };
    // On a line the command goes to line_command first and then through the switch as well, so one
    // code can have effects in both.
    if (line_ != nullptr) line_command(code);
    switch (code) {
    case 0x01:
        ram_[word(0x34)] = word(0x32);
        return;
    case 0x03: {
        std::uint8_t reg = latch_[0x36];
        // Register 0x35 holds the bits to keep and 0x34 the bits to set: 0x40 with keep 0x3F and
        // set 0x80 becomes 0x80.
        dsp_reg_[reg] = static_cast<std::uint8_t>((dsp_reg_[reg] & latch_[0x35]) | latch_[0x34]);
        return;
    }
    case 0x04: {
        std::uint16_t v = ram_[word(0x34)];
        reply(code, 0, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 1);
        return;
    }
    case 0x06:
        reply(code, 0, 0, dsp_reg_[latch_[0x36]], 2);
        return;
    case 0x10:
        reply(code, 0, static_cast<std::uint8_t>(rom_.version), static_cast<std::uint8_t>(rom_.version >> 8), 5);
        return;
    case 0x14:
        // The checksum does not fit the reply; the host fetches it from this RAM word with command
        // 0x04.
        ram_[73] = rom_.checksum;
        reply(code, 0, 0, 0, 3);
        return;
    case 0x1A:
        download_header();
        return;
    case 0x1B: {
        // The address has 14 bits, so the top two bits of 0x36 are ignored: 0x05 in 0x36 and 0x35
        // in 0x35 give 0x0535.
        std::uint16_t address = static_cast<std::uint16_t>(((latch_[0x36] & 0x3F) << 8) | latch_[0x35]);
        code_runs_.push_back(address);
        if (address == 0x0535) ram_[0] = ram_test_fails_ ? 1 : 0;  // the DSP RAM check
        if (address == 0x1000) v90_start();                         // the V.90 start-up
        if (address == 0x0EC0) v90_fall_back();                     // a retrain, in V.90 or V.34
        return;
    }
    case 0x29:
        data_mode_ = (latch_[0x36] | latch_[0x35] | latch_[0x34] | latch_[0x33]) != 0;
        return;
    default:
        break;
    }
    if (code >= 0xC0 && code <= 0xCF) download_chunk(code);
}

// Address, length and check word each come low byte first. A wrong header is recorded as an error
// but still opens its block, and an unfinished block before it is left incomplete. A header of
// zero words is complete at once and must carry check 0 to count as correct.
void DspCard::download_header() {
    if (block_open_) error("download header before the previous block ended");
    if (latch_[0x30] != 1) error("download header without 1 in register 0x30");
    Block b{};
    b.address = static_cast<std::uint16_t>(latch_[0x31] | (latch_[0x32] << 8));
    b.words = static_cast<std::uint16_t>(latch_[0x33] | (latch_[0x34] << 8));
    b.check = static_cast<std::uint16_t>(latch_[0x35] | (latch_[0x36] << 8));
    block_xor_ = 0;
    blocks_.push_back(b);
    note("block " + hex4(b.address) + " words " + std::to_string(b.words));
    if (b.words == 0) {
        blocks_.back().complete = true;
        blocks_.back().check_ok = b.check == 0;
        block_open_ = false;
        finish_download();
    } else {
        block_open_ = true;
    }
}

void DspCard::download_chunk(std::uint8_t code) {
    // Bits 0-2 give the byte count and bit 3 marks the last chunk: 0xCE carries six bytes, three
    // words, and closes the block. A refused chunk stores nothing and leaves the block open even
    // with bit 3 set.
    unsigned bytes = code & 0x07;
    bool last = (code & 0x08) != 0;
    if (!block_open_) {
        error("download data without a header");
        return;
    }
    if (bytes == 0 || bytes % 2 != 0) {
        error("download chunk of " + std::to_string(bytes) + " bytes");
        return;
    }
    Block& b = blocks_.back();
    for (unsigned i = 0; i < bytes; i += 2) {
        std::uint16_t w = static_cast<std::uint16_t>(latch_[0x30 + i] | (latch_[0x31 + i] << 8));
        if (b.received >= b.words) {
            error("download block longer than its header");
            break;
        }
        // Words go into RAM as they arrive, so a block that later fails its check has already
        // replaced what was there. The address wraps at 16 bits.
        ram_[static_cast<std::uint16_t>(b.address + b.received)] = w;
        // The check is the XOR of the words: 0x1234 and 0x00FF give 0x12CB.
        block_xor_ ^= w;
        ++b.received;
    }
    if (last) {
        b.complete = b.received == b.words;
        b.check_ok = b.complete && block_xor_ == b.check;
        if (!b.complete) error("download block ended after " + std::to_string(b.received) + " words");
        // Check word 0: a table the host designed, taken unchecked.
        if (!b.check_ok && b.complete && b.check != 0)
            error("download block at " + hex4(b.address) + " fails its check");
        block_open_ = false;
        finish_download();
    }
}

// Without a delay the event is raised at once. With one, finishing_ holds back other commands
// until run_timers finds the time reached.
void DspCard::finish_download() {
    if (finish_delay_ms_ == 0) {
        events_ |= 0x08;
        return;
    }
    finishing_ = true;
    finish_due_ = clock_ticks() + finish_delay_ms_ * kTicksPerMs;
}

// RAM and the presented registers are cleared, but latch_, dsp_reg_ and mask_ are not cleared
// here, because they hold what the host set up, the interrupt routing among it.
void DspCard::restart() {
    note("DSP restarts");
    std::fill(ram_.begin(), ram_.end(), 0);
    presented_.fill(0);
    // The ring and polarity events are latched where the line raised them,
    // outside the DSP: they stay pending until the host acknowledges them.
    // What the DSP's mailbox had taken or posted is gone.
    events_ &= static_cast<std::uint8_t>(0x02 | 0x40);
    block_open_ = false;
    command_waiting_ = -1;
    finishing_ = false;
    late_replies_.clear();
    data_mode_ = false;
    rx_presented_ = false;
    rx_entries_.clear();
    tx_running_ = false;
    if (line_ != nullptr) {
        go_on_hook();
        digit_until_ = 0;
        publish();
    }
}

// ----------------------------------------------------------------- events

void DspCard::ring() {
    events_ |= 0x02;
    note("ring");
    update_irq();
}

void DspCard::polarity_reversal() {
    events_ |= 0x40;
    note("polarity reversal");
    update_irq();
}

// -------------------------------------------------------------- dual port

void DspCard::receive(const std::vector<std::uint8_t>& bytes, std::uint8_t frame_flags) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bool last = i + 1 == bytes.size();
        rx_entries_.push_back(RxEntry{bytes[i], i == 0 && (frame_flags & 0x20) != 0,
                                      static_cast<std::uint8_t>(last ? frame_flags & 0xC0 : 0), last || i % 16 == 15});
    }
    present_receive();
    update_irq();
}

void DspCard::receive_pcm_block(const std::array<std::uint8_t, 16>& symbols, std::uint8_t phase) {
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // The phase travels as the count of the first symbol, so register 0xB0 shows it in place
        // of 16. Only the last symbol is cut, which keeps the block in one transfer.
        rx_entries_.push_back(RxEntry{symbols[i], false, 0, i + 1 == symbols.size(), i == 0 ? phase : -1});
    }
    present_receive();
    update_irq();
}

// A transfer takes up to 16 bytes, ends with the end of a frame and never
// reaches into the next one.
void DspCard::present_receive() {
    // A transfer the host has not released is left alone, since loading another would overwrite
    // the bytes it is reading. The release in read_register calls this again, so the queue keeps
    // moving.
    if (rx_presented_ || dp_reset_ || rx_entries_.empty()) return;
    std::uint8_t flags = rx_entries_.front().sof ? 0x20 : 0;
    int count_override = rx_entries_.front().count;
    std::size_t n = 0;
    for (;;) {
        RxEntry e = rx_entries_.front();
        rx_entries_.pop_front();
        presented_[0x90 + n++] = e.value;
        if (e.end_bits != 0 || e.cut) {
            flags |= e.end_bits;
            break;
        }
        if (n == 16 || rx_entries_.empty() || rx_entries_.front().sof) break;
    }
    std::uint8_t count = static_cast<std::uint8_t>(count_override >= 0 ? count_override : n | flags);
    if (rx_count_fault_ >= 0) {
        // The fault falsifies the length but keeps the frame bits, and it is used up by one
        // transfer: 0xA1 with a fault of 0 reads 0xA0.
        count = static_cast<std::uint8_t>((count & 0xE0) | (rx_count_fault_ & 0x1F));
        rx_count_fault_ = -1;
    }
    rx_count_ = count;
    rx_presented_ = true;
    rx_count_reads_ = 0;
    if (tracing_) note("receive presented, count " + hex2(count));
}

// ------------------------------------------------------------ board lines

void DspCard::set_line_inputs(int group, std::uint8_t value) {
    line_inputs_[static_cast<std::size_t>(group)] = value;
    update_lines();
}

// Output lines read back what the host latched and input lines what is outside. On the newer
// family, group 0 with 0xFF latched and the EEPROM's data out low reads 0xFD. The group must be 0,
// 1 or 2.
std::uint8_t DspCard::line_levels(int group) const {
    static constexpr std::uint8_t data_reg[3] = {0xB9, 0xBB, 0xDC};
    // Lines wired to outside sources: the chip's data out and the
    // digital-line detector.
    static constexpr std::uint8_t newer_inputs[3] = {0x02, 0x10, 0x00};
    static constexpr std::uint8_t older_inputs[3] = {0x00, 0xA0, 0x00};
    std::uint8_t inputs = (rom_.newer_family ? newer_inputs : older_inputs)[group];
    std::uint8_t outside = line_inputs_[static_cast<std::size_t>(group)];
    int do_group = rom_.newer_family ? 0 : 1;
    std::uint8_t do_bit = rom_.newer_family ? 0x02 : 0x20;
    // The EEPROM drives this line, so its level replaces whatever set_line_inputs gave for that
    // bit.
    if (group == do_group) outside = static_cast<std::uint8_t>((outside & ~do_bit) | (eeprom_.data_out() ? do_bit : 0));
    return static_cast<std::uint8_t>((latch_[data_reg[group]] & ~inputs) | (outside & inputs));
}

// The EEPROM pins follow the 0xB9 latch alone, so writes to the other line registers hand it
// unchanged levels. Each write to 0xB9 passes on at once, which lets the host clock the EEPROM by
// successive writes.
void DspCard::update_lines() {
    std::uint8_t a = latch_[0xB9];
    eeprom_.set_pins((a & 0x08) != 0, (a & 0x04) != 0, (a & 0x01) != 0);
}

}  // namespace sim
