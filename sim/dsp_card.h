// The card's DSP host port with a behavioural DSP behind it.
//
// Ports: base + 0 is the index port for writes and for reads of most
// registers, base + 1 the data port, base + 2 the second index port through
// which registers 0x80-0x9F and 0xD0-0xFF are read; the rest of the 0x40-port
// window takes the direct word and byte writes of the newer DSP family, which
// are recorded; of them only bit 0 of the run-control word at +0x3E acts (the
// interrupt output on or off, off at power-up). A data access works on the register last written
// to either index port. Reading 0x80-0x9F or 0xD0-0xFF after selecting it on
// base + 0 gives back the value the host last wrote there, not the DSP's.
//
// The host's latches and the values the DSP presents are kept apart: the
// host writes command parameters into 0x30-0x36 and transmit bytes into
// 0x80-0x8F; the DSP presents its replies in 0x32-0x35, the constellation
// point in 0x30/0x31/0x38/0x39 and received bytes in 0x90-0x9F.
//
// Register 0xD7 reads as the pending interrupt sources that are not masked
// (0x02 ring, 0x04 dual-port data, 0x08 reply, 0x40 line polarity) and is
// written as the mask; 0xD8 holds the command status (0x10 command taken,
// 0x08 reply posted or download finished) and the ring and polarity events,
// and a write clears the bits written as ones. The interrupt line is asserted
// while 0xD7 reads non-zero and the host has routed the interrupt onto the
// card's line; at power-up it is routed nowhere. The older family drives one
// of four outputs, chosen by bits 2-3 of 0xCC (0x00, 0x04, 0x08, 0x0C) and
// switched on by clearing that output's bit alone in 0xD6 (0x0E, 0x0D, 0x0B,
// 0x07; 0x0F is off): on a board wired to the ISA bus they are lines 4, 3, 10
// and 11, on a PCI board (one with a PCI subsystem vendor id) only the second
// is wired, to the card's interrupt pin. The newer family's later chips route
// by 0xCC alone (0x01 onto the line the modem's port shares, 0x0C onto a line
// of its own), its chip revision 0 by the pairs 0xCC/0xD6 = 0x04/0x0D and
// 0x0D/0x05; either takes 0x04/0x0D, the PCI boards' code, and the interrupt
// output of the run-control word (bit 0 of the word at +0x3E, off at power-up).
//
// The DSP takes a command when the host writes its code to 0x37 (parameters
// in 0x30-0x36 as latched) and answers the ones the modem uses: RAM write
// 0x01, register and/or 0x03, RAM read 0x04, register read 0x06, version
// 0x10, ROM checksum 0x14 (into RAM word 73), download header 0x1A and data
// chunks 0xC0 + n / 0xC8 + n with the XOR check, run code 0x1B and data mode
// 0x29; every other command is only taken and recorded. A block whose check
// word is 0 is taken unchecked: that is how the host sends the tables it
// designs itself (the 56K slicer tables), so only a nonzero check word that
// differs from the XOR of the words is a protocol error.
//
// Dual port: register 0xB0 written with a count hands the DSP that many bytes
// from 0x80 upwards (count 0 starts transmission); 0xB7 = 1 stops it. Received
// bytes are presented up to 16 at a time in 0x90-0x9F with the count and frame
// flags in 0xB0 (0x20 frame starts, 0x80 frame ends, 0x40 bad frame ends); the
// second read of 0xB0 takes them and presents the next ones. 0xB6 reads 0x10
// while received bytes wait and 0x01 while transmission runs; 0xB6 = 0xEF
// holds the dual port in reset, 0xEE releases it.
//
// Strict where the real DSP is: a register is written only through base + 0
// (a write after selecting it on base + 2 is a protocol error and changes
// nothing); register 0x35 is one register that the host writes as a
// parameter and the DSP as the reply status, so a status left from an earlier
// reply is gone once the next command's parameters are written. A test may
// make the DSP take each command some time after its code was written (a code
// written before the last one was taken is a protocol error and ignored), post
// the download-finished bit some time after a download's last chunk (a
// command other than the next block's header written before then waits in
// the mailbox and is taken once the download is finished), and answer with
// a wrong status, late or not at all (late replies come in turn, each
// after its own delay). The older
// family's interrupt reaches its ISA line as an edge: the line is raised when
// 0xD7 turns from zero to non-zero and dropped when the host reads 0xD7, so a
// source that comes while another is still pending raises no new interrupt
// unless the host masks every source and unmasks them again.
//
// Board lines: groups A (0xB9, direction 0xB8), B (0xBB/0xBA) and C
// (0xDC/0xDB); the direction registers are only latched. The lines wired to
// an outside source read that source, every other line reads back its latch.
// The serial EEPROM chip hangs on group A: bit 0 data in, bit 2 clock, bit 3
// chip select; its data out is group A bit 1 on the newer DSP family and
// group B bit 5 on the older. The digital-line detector drives group B bit 4
// on the newer family and bit 7 on the older.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus.h"
#include "sim/line.h"
#include "sim/serial_eeprom.h"

namespace sim {

class V90Personality;

// A DSP ROM: what command 0x14 leaves in DSP RAM word 73, what command 0x10
// answers, and the chip family it belongs to.
struct DspRom {
    std::uint16_t checksum;
    std::uint16_t version;
    bool newer_family;
};

inline constexpr DspRom kRomOlder57{0xF15D, 57, false};
inline constexpr DspRom kRomOlder70{0xE49E, 70, false};
inline constexpr DspRom kRomNewerFirst{0xE851, 72, true};
inline constexpr DspRom kRomNewerLater{0xB3E5, 71, true};
inline constexpr DspRom kRomUnknown{0x5A3C, 73, true};

class DspCard : public IoDevice {
public:
    static constexpr std::uint16_t kPortSpan = 0x40;
    static constexpr int kEveryCommand = -1;

    DspCard(std::uint16_t base, unsigned irq_line, DspRom rom = kRomNewerLater);
    ~DspCard() override;
    DspCard(const DspCard&) = delete;
    DspCard& operator=(const DspCard&) = delete;

    std::uint32_t io_read(std::uint16_t port, int width) override;
    void io_write(std::uint16_t port, std::uint32_t value, int width) override;

    std::uint16_t base() const { return base_; }
    // Where the card's host port answers and which interrupt line it drives,
    // as the socket's windows and routing place it; base 0 takes the port
    // off the bus and kNoLine leaves the interrupt unconnected.
    static constexpr unsigned kNoLine = ~0u;
    void move(std::uint16_t base, unsigned irq_line);
    // The board is a PCI one: the older family's interrupt reaches the card's
    // line only through its second output (see the routing above).
    void set_pci_board(bool on) {
        pci_board_ = on;
        update_irq();
    }
    // The card loses its supply (pulled from the socket): the line relay
    // drops, so a call in progress ends for the far end.
    void lose_power() { go_on_hook(); }
    // The exchange rings the line and the card is on hook.
    bool ringing() const { return ringing_ && !hook_off_; }
    const DspRom& rom() const { return rom_; }

    // Registers.
    std::uint8_t host_latch(std::uint8_t reg) const { return latch_[reg]; }
    std::uint8_t presented(std::uint8_t reg) const { return presented_[reg]; }
    void present(std::uint8_t reg, std::uint8_t value) { presented_[reg] = value; }
    std::uint8_t dsp_register(std::uint8_t reg) const { return dsp_reg_[reg]; }
    void set_dsp_register(std::uint8_t reg, std::uint8_t value) { dsp_reg_[reg] = value; }
    std::uint8_t mask() const { return mask_; }
    std::uint8_t status() const;
    std::uint8_t command_status() const { return events_; }
    bool interrupt_asserted() const;
    bool in_reset() const { return (latch_[0xDE] & 0x01) != 0; }
    // Outside levels of the input lines of group 0 (A), 1 (B) or 2 (C).
    void set_line_inputs(int group, std::uint8_t value);
    std::uint8_t line_levels(int group) const;
    SerialEepromChip& eeprom_chip() { return eeprom_; }

    // DSP RAM.
    std::uint16_t ram(std::uint16_t address) const { return ram_[address]; }
    void set_ram(std::uint16_t address, std::uint16_t value) { ram_[address] = value; }

    // Commands taken, with the parameter latches 0x30-0x36 as they stood.
    struct Command {
        std::uint8_t code;
        std::array<std::uint8_t, 7> params;  // params[i] is register 0x30 + i
        std::uint8_t p(int n) const { return params[7 - n]; }  // p1 is 0x36, p2 0x35, ...
    };
    const std::vector<Command>& commands() const { return commands_; }
    std::vector<std::uint8_t> command_codes() const;
    void clear_commands() { commands_.clear(); }

    // Download blocks received, in order.
    struct Block {
        std::uint16_t address;
        std::uint16_t words;
        std::uint16_t check;
        std::uint16_t received;
        bool complete;  // the last chunk came with exactly the announced words
        bool check_ok;  // complete and the XOR of the words equals the check
                        // (false for an unchecked block with a nonzero XOR)
    };
    const std::vector<Block>& blocks() const { return blocks_; }
    void clear_blocks() { blocks_.clear(); }
    // DSP word addresses started with command 0x1B.
    const std::vector<std::uint16_t>& code_runs() const { return code_runs_; }
    bool data_mode() const { return data_mode_; }

    // Events the DSP signals by interrupt.
    void ring();
    void polarity_reversal();

    // Dual port. frame_flags: 0x20 the first byte starts a frame, 0x80 the
    // last ends one, 0x40 the last ends a bad frame; bytes beyond 16 are
    // presented in further transfers.
    void receive(const std::vector<std::uint8_t>& bytes, std::uint8_t frame_flags);
    // In the 56K receive modes: one block of 16 symbol bytes, with 0xB0
    // reading as the robbed-bit phase of its first symbol.
    void receive_pcm_block(const std::array<std::uint8_t, 16>& symbols, std::uint8_t phase);
    struct Transfer {
        std::uint8_t count;  // the count byte as written to 0xB0
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Transfer>& transmitted() const { return transmitted_; }
    bool transmit_running() const { return tx_running_ && !dp_reset_; }
    bool receive_waiting() const { return rx_presented_ && !dp_reset_; }

    // Direct writes of the first revision (offset from the base).
    struct DirectWrite {
        std::uint16_t offset;
        std::uint32_t value;
        int width;
    };
    const std::vector<DirectWrite>& direct_writes() const { return direct_writes_; }

    // Codec interface writes (address, data).
    const std::vector<std::pair<std::uint8_t, std::uint8_t>>& codec_writes() const { return codec_writes_; }

    // Fault injection.
    void fault_no_acknowledge(int code = kEveryCommand) { no_ack_.insert(code); }
    void fault_no_reply(int code = kEveryCommand) { no_reply_.insert(code); }
    // The reply to code comes with status (-1: the right one) delay_ms after
    // the command was taken.
    void fault_reply(int code, int status, std::uint32_t delay_ms = 0) { reply_faults_[code] = ReplyFault{status, delay_ms}; }
    // The DSP takes each command (bit 0x10 of 0xD8) that long after the host
    // wrote its code, and runs it then.
    void set_acknowledge_delay(std::uint32_t ms) { ack_delay_ms_ = ms; }
    // The download-finished bit comes that long after a block's last chunk.
    // A command written before then (other than the next block's header)
    // is held and taken once the download is finished.
    void set_download_finish_delay(std::uint32_t ms) { finish_delay_ms_ = ms; }
    // Commands the DSP held so, since it was made.
    int held_for_download() const { return held_for_download_; }
    // The count bits of the next presented receive transfer.
    void fault_receive_count(std::uint8_t count) { rx_count_fault_ = count; }
    void fault_ram_test(bool fail) { ram_test_fails_ = fail; }
    void fault_codec_not_ready(bool on) { codec_not_ready_ = on; }
    void fault_clear();
    // Latches an interrupt source (0x02, 0x08, 0x40, or 0x04 with a byte
    // waiting) the next time the host writes reg to an index port.
    void raise_after_index_write(std::uint8_t reg, std::uint8_t source);
    // Called after every data-port read with the register read.
    std::function<void(std::uint8_t reg)> after_data_read;
    // Called after the DSP took and ran a command: a script's place to make
    // the DSP react (a digit in progress, a status byte restored).
    std::function<void(const Command& command)> after_command;

    // Data-call personality.
    struct CallTiming {
        std::uint32_t training_ms = 2000;  // from the answerer's training reply to the connection
        std::uint32_t retrain_ms = 1500;
        std::uint32_t ring_pulse_ms = 50;  // one ring interrupt per ringing-voltage period
        std::size_t tx_fifo = 64;          // octets the DSP holds for the line
    };
    enum class Modulation { none, answer_tone, calling, training, connected, retrain };
    // Puts the card on a telephone line (not owned; null takes it off).
    void attach_line(LineLink* link, CallTiming timing);
    void attach_line(LineLink* link) { attach_line(link, CallTiming{}); }
    // Takes what the line brought and runs the DSP's timers; port accesses
    // do the same.
    void poll();
    // Nothing on the card runs on time: on hook and not rung, no modulation,
    // tone, fax, voice or caller-ID signal under way, nothing held for the
    // line. Polls change nothing then until a line message comes or the host
    // gives a command.
    bool at_rest() const;
    bool off_hook() const { return hook_off_; }
    Modulation modulation() const { return mod_; }
    // The agreed rate code while connected or retraining, else 0.
    std::uint8_t line_rate() const { return rate_; }
    bool v34() const { return v34_set_ != 0; }
    // In analog loopback (command 0x0C): the transmitted octets come back.
    bool analog_loop() const { return loop_; }
    // The digital-line detector's input (an analog line when attached).
    void set_digital_line(bool digital);
    std::uint64_t tx_overruns() const { return tx_overruns_; }
    // DTMF digits given while the last one still ran, and so never heard
    // as digits of their own.
    int dtmf_lost() const { return dtmf_lost_; }
    std::uint64_t rx_dropped() const { return rx_dropped_; }

    // The records of commands, transfers, direct writes and codec writes
    // (on by default). A machine that runs for long turns them off: they
    // grow with every command and every transfer.
    void set_recording(bool on) { recording_ = on; }

    // Trace of host accesses and DSP actions, one line each, while enabled.
    void trace_enable(bool on) { tracing_ = on; }
    const std::vector<std::string>& trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    // Protocol errors the DSP saw (never cleared by the DSP itself).
    const std::vector<std::string>& protocol_errors() const { return errors_; }
    void clear_protocol_errors() { errors_.clear(); }

private:
    std::uint8_t read_register(std::uint8_t reg, bool second_index);
    void write_register(std::uint8_t reg, std::uint8_t value);
    void take_command(std::uint8_t code);
    void accept_command(std::uint8_t code);
    void post_reply(std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f);
    void finish_download();
    void run_command(std::uint8_t code);
    void reply(std::uint8_t code, std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f);
    void download_header();
    void download_chunk(std::uint8_t code);
    void restart();
    void present_receive();
    void update_lines();
    void update_irq();
    bool tx_room() const;
    bool tx_wants_data() const;

    // Data-call personality.
    struct Caps {
        std::uint16_t v34 = 0;   // V.34 rate mask, bit n for code n + 5
        std::uint8_t other = 0;  // best rate code of the other modulations
    };
    void advance(bool take_all);
    void take_line(const LineMessage& m);
    void line_command(std::uint8_t code);
    void publish();
    std::uint8_t status_byte() const;
    Caps own_caps() const;
    void start_modulation(bool originate);
    void start_analog_loop();
    void reply_training();
    void begin_retrain(std::uint32_t ms);
    void finish_training();
    void connect(std::uint8_t rate, std::uint16_t v34_set);
    void stop_modulation(bool tell_peer);
    void go_on_hook();
    void transmit_to_line(bool now_anyway);
    bool start_stop() const { return (mode_bits_ & 0x80) != 0; }
    bool hdlc() const { return (mode_bits_ & 0xC0) == 0x40; }
    void queue_received(const std::vector<std::uint8_t>& octets);
    void receive_bit(int bit);
    void send_line(LineKind kind, std::uint8_t a = 0, std::uint16_t b = 0, std::uint16_t c = 0);
    // Tones: the generator (command 0x07) and what the line brings.
    void tone_command(std::uint8_t tones);
    void tone_off();
    // Fax personality.
    bool fax_command(std::uint8_t code);
    bool fax_take_line(const LineMessage& m);
    void fax_off(bool tell_peer);
    void run_fax();
    void publish_fax();
    void dtmf_tone(std::uint8_t code);
    void dtmf_digit(std::uint8_t code);
    // Voice personality: samples between the host's dual port and the line.
    void voice_start();
    void voice_off();
    void voice_take_portion(unsigned n);
    std::uint8_t voice_handshake() const;
    void voice_take_line(const LineMessage& m);
    void run_voice(bool now_anyway);
    void publish_voice();
    std::uint8_t voice_detectors() const;
    // V.90 personality: the host's V.90 start-up against a digital server
    // that offered V.90 on the line.
    void v90_start();
    void v90_fall_back();
    void v90_take_line(const LineMessage& m);
    void run_v90();
    void v90_off();
    // Caller-ID personality: the on-hook FSK receiver.
    void caller_id_receiver_on();
    void take_caller_id(const LineMessage& m);
    void run_caller_id();
    void note(std::string line);
    void error(std::string line);
    // Timed events: a command not yet taken, a download being finished, a
    // late reply; run at every hardware poll and port access.
    static void run_timers_of(void* card) { static_cast<DspCard*>(card)->run_timers(); }
    bool timer_armed() const { return command_waiting_ >= 0 || finishing_ || !late_replies_.empty(); }
    void run_timers();
    bool edge_triggered() const { return !rom_.newer_family; }
    bool interrupt_routed() const;

    std::uint16_t base_;
    unsigned irq_line_;
    DspRom rom_;

    std::array<std::uint8_t, 256> latch_{};
    std::array<std::uint8_t, 256> presented_{};
    std::array<std::uint8_t, 256> dsp_reg_{};
    std::uint8_t index_ = 0;
    bool second_index_ = false;
    std::uint8_t mask_ = 0xFF;
    std::uint8_t events_ = 0;
    std::vector<std::uint16_t> ram_ = std::vector<std::uint16_t>(0x10000, 0);

    std::vector<Command> commands_;
    std::vector<Block> blocks_;
    bool block_open_ = false;
    std::uint16_t block_xor_ = 0;
    std::vector<std::uint16_t> code_runs_;
    bool data_mode_ = false;

    // Received bytes waiting to be presented. end_bits: the frame flags of a
    // last byte (0x80 ends a frame, 0x40 a bad one); cut: a transfer ends here.
    struct RxEntry {
        std::uint8_t value;
        bool sof;
        std::uint8_t end_bits;
        bool cut;
        int count = -1;  // what 0xB0 reads for the transfer this entry starts, when set
    };
    std::deque<RxEntry> rx_entries_;
    bool rx_presented_ = false;
    std::uint8_t rx_count_ = 0;
    int rx_count_reads_ = 0;
    int rx_count_fault_ = -1;
    bool tx_running_ = false;
    bool dp_reset_ = false;
    std::vector<Transfer> transmitted_;

    std::array<std::uint8_t, 3> line_inputs_{};
    SerialEepromChip eeprom_;

    std::vector<DirectWrite> direct_writes_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> codec_writes_;

    std::set<int> no_ack_;
    std::set<int> no_reply_;
    struct ReplyFault {
        int status;
        std::uint32_t delay_ms;
    };
    std::map<int, ReplyFault> reply_faults_;
    struct LateReply {
        std::uint64_t due;
        std::uint8_t c, d, e, f;
    };
    std::vector<LateReply> late_replies_;  // in the order they come
    std::uint32_t ack_delay_ms_ = 0;
    int command_waiting_ = -1;  // a code written, not yet taken
    std::uint64_t command_due_ = 0;
    std::uint32_t finish_delay_ms_ = 0;
    bool finishing_ = false;
    int held_for_download_ = 0;
    std::uint64_t finish_due_ = 0;
    // The older family's interrupt edge, latched until the host reads 0xD7.
    bool edge_ = false;
    bool was_pending_ = false;
    bool ram_test_fails_ = false;
    bool codec_not_ready_ = false;
    int index_trigger_reg_ = -1;
    std::uint8_t index_trigger_source_ = 0;

    LineLink* line_ = nullptr;
    CallTiming timing_;
    std::uint64_t now_ = 0;  // device clock ticks (0.1 ms)
    std::uint64_t link_polled_ = ~0ULL;
    std::uint64_t line_looked_ = 0;  // when a port access last looked at the line
    bool hook_off_ = false;
    bool tone_ = false;
    bool ringing_ = false;
    std::uint64_t next_ring_pulse_ = 0;
    bool heard_answer_tone_ = false;
    std::uint64_t digit_until_ = 0;
    std::uint8_t pending_pulses_ = 0;
    // The DTMF digit whose tone sounds, heard by the far end at
    // dtmf_heard_at_ (-1: none), the last digit given, and the digits lost
    // by being cut short or joined to the last one.
    int dtmf_pending_ = -1;
    std::uint64_t dtmf_heard_at_ = 0;
    char dtmf_last_ = 0;
    int dtmf_lost_ = 0;
    Modulation mod_ = Modulation::none;
    bool master_ = false;          // this end times the training and names the rate
    bool loop_ = false;            // analog loopback: the transmitter feeds the receiver
    bool originated_ = false;      // this end started the call's modulation as the caller
    bool caller_waiting_ = false;  // the caller's training came before the answer command
    std::uint64_t phase_end_ = 0;
    std::uint64_t next_step_ = 0;
    std::uint16_t step_ = 0;
    Caps peer_caps_;
    bool third_revision_ = false;
    std::uint8_t cap_ = 18;
    std::uint8_t rate_ = 0;
    std::uint16_t v34_set_ = 0;
    std::uint8_t mode_bits_ = 0x87;
    // The start-stop receiver: data bits of the character being received
    // (-1 while it hunts for a start bit), their value, and whether it waits
    // for a mark after a character whose stop bit was a space.
    int rx_bits_ = -1;
    std::uint8_t rx_char_ = 0;
    bool rx_need_mark_ = false;
    // The HDLC receiver is inside a frame.
    bool rx_in_frame_ = false;
    std::deque<std::pair<std::uint8_t, std::uint8_t>> tx_fifo_;
    std::uint64_t tx_budget_ = 0;
    std::uint64_t tx_last_ = 0;
    std::uint64_t tx_overruns_ = 0;
    std::uint64_t rx_dropped_ = 0;
    // The tone the generator plays (until tone_until_) and the one heard.
    std::uint64_t tone_until_ = 0;
    bool tone_on_ = false;
    std::uint16_t heard_f1_ = 0;
    std::uint16_t heard_f2_ = 0;
    // Fax: this end's modulation (off, sending, receiving) with its rate
    // code and V.17 flag; when its carrier (or reception) comes up; the far
    // end's carrier.
    enum class Fax { off, sending, receiving };
    Fax fax_ = Fax::off;
    std::uint8_t fax_code_ = 0;
    bool fax_v17_ = false;
    std::uint64_t fax_up_at_ = 0;
    bool far_fax_on_ = false;
    std::uint8_t far_fax_code_ = 0;
    bool far_fax_v17_ = false;
    std::uint64_t far_fax_since_ = 0;
    // Voice: the answering-machine mode runs (command 0x20 off hook) with
    // the host's sample format and rate; the samples the host gave and not
    // yet played, and the line samples sent and received since the start.
    enum class VoiceFormat { linear16, linear8, alaw, ulaw };
    bool voice_ = false;
    VoiceFormat voice_format_ = VoiceFormat::linear16;
    std::uint32_t voice_rate_ = 8000;
    std::deque<std::int16_t> voice_tx_;
    std::uint64_t voice_start_ = 0;
    std::uint64_t voice_line_sent_ = 0;
    std::uint64_t voice_host_played_ = 0;
    std::uint64_t voice_line_heard_ = 0;
    std::uint64_t voice_host_heard_ = 0;
    std::uint64_t voice_last_send_ = 0;
    std::vector<std::uint8_t> voice_rx_pending_;
    std::uint64_t voice_dropped_ = 0;
    std::uint64_t voice_loud_until_ = 0;  // the far end's sound was above the energy threshold
    // The caller-ID receiver listens (command 0x0E on hook), and the
    // caller-ID signal on the line: its bits, the next one due and when the
    // first was.
    bool cid_rx_on_ = false;
    std::vector<std::uint8_t> cid_bits_;
    std::size_t cid_next_bit_ = 0;
    std::uint64_t cid_start_ = 0;
    // The digital server's V.90 offer heard on the line (kept until on
    // hook), and the V.90 personality once the host started V.90.
    std::optional<LineMessage> v90_offer_;
    std::unique_ptr<V90Personality> v90_;
    bool v90_originate_ = false;

    // The newer family's interrupt output (bit 0 of the word at +0x3E).
    static constexpr std::uint16_t kRunControl = 0x3E;
    bool interrupt_run_ = false;
    bool pci_board_ = false;

    bool recording_ = true;
    bool tracing_ = false;
    std::vector<std::string> trace_;
    std::vector<std::string> errors_;
};

}  // namespace sim
