/*
 * Plays the telephone line and the computer around the real controller tasks, all in virtual time.
 * Each tick moves the clock, writes the line's current state into the card's RAM, runs the
 * controller and then drains what it sent to the computer. Between ticks, a hook on the card
 * reacts to the DSP commands as they are taken, logging them and starting or stopping the dial
 * tone. The test's calls mostly just change the cadences and flags that the next presentation of
 * the line reads.
 */
#include "tests/datapump/call_fixture.h"

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/ntkern.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "sim/clock.h"
#include "sim/pci.h"

namespace calltest {

namespace {

// Bits of RAM word 58 that the scripted line owns. present_line rewrites these three and keeps the
// rest, such as the 0x08 set by connect.
constexpr std::uint16_t kToneBit = 0x1000;
constexpr std::uint16_t kRingBit = 0x20;
constexpr std::uint16_t kDigitBit = 0x10;

// Milliseconds as the card sees them: no clock read, so no poll.
std::uint32_t device_ms() {
    // The product is in units of 100 ns, so 10000 of them make a millisecond.
    return static_cast<std::uint32_t>(sim::clock_ticks() * ntsim::kTimeIncrement / 10000u);
}

}  // namespace

bool Cadence::on_at(std::uint32_t now) const {
    // A start still in the future counts as off, which also keeps the unsigned subtraction below
    // from wrapping.
    if (!active || now < start) return false;
    std::uint32_t t = now - start;
    // Without an off time there is no period to divide by. A burst count of 0 then means steady,
    // and any other count gives a single burst of on_ms.
    if (off_ms == 0) return bursts == 0 || t < on_ms;
    std::uint32_t period = on_ms + off_ms;
    // With 1000 ms on, 3000 ms off and 2 bursts, the signal is on from 0 to 999 and from 4000 to
    // 4999, and off for good from 8000.
    if (bursts != 0 && t / period >= bursts) return false;
    return t % period < on_ms;
}

void CallTest::SetUp() {
    dsptest::DspTest::SetUp();
    nt4::eeprom_image_reset();
    sim::pci_reset();
    // The rig's card: board type 0xE0, North America.
    modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    modem::x_restore_task_table();
    // The recorders stand in the task table in place of the io and at tasks, and forward the mail
    // so that the real tasks still run.
    io = std::make_unique<rig::MailRecorder>(modem::TASK_IO);
    io->forward_to(modem::io_task);
    at = std::make_unique<rig::MailRecorder>(modem::TASK_AT);
    at->forward_to(modem::at_task);
    VMODEM_Timer_Active = 1;
    // No digital line: the detector's line reads high.
    card->set_line_inputs(1, 0xFF);
    card->after_command = [this](const sim::DspCard::Command& c) {
        std::uint32_t now = device_ms();
        taken.push_back(Taken{now, c.code, c.p(1)});
        bool digit = c.code == 0x0A || c.code == 0x0B;
        if (digit && digit_ms != 0) digit_until_ = now + digit_ms;
        // Command 0x11 is off hook. An on time of 1 with no off time and no burst count makes a
        // steady tone, which lasts until a digit clears active.
        if (exchange_ && c.code == 0x11) tone_ = Cadence{true, now, 1, 0, 0};
        if (exchange_ && digit && tone_.on_at(now)) {
            tone_.active = false;
            if (second_after_ != 0) second_at_ = now + second_after_;
            // Used up by the digit that ends the first tone, so the digit that ends the second one
            // does not schedule a third.
            second_after_ = 0;
        }
        std::uint16_t r58 = card->ram(58);
        // Word 58 is updated here as well as on each tick, so the controller sees the digit bit as
        // soon as its command is taken.
        r58 = static_cast<std::uint16_t>(now < digit_until_ ? r58 | kDigitBit : r58 & ~kDigitBit);
        card->set_ram(58, r58);
        // Replies use register 0x32 too; the DSP's status comes back after.
        if (status32_ >= 0) card->present(0x32, static_cast<std::uint8_t>(status32_));
    };
    ASSERT_EQ(modem::UART_init(), 1);
    modem::S[87] = 0;  // no echo
    modem::S[89] = 0;  // no sleep
    // Plain asynchronous data after connect: these calls test the data pump,
    // not error-control negotiation, which has no peer here.
    modem::S[56] = 0;
    // The ordinary originate: the V.90 start-up has its own tests.
    modem::S[131] = 0;
    // Start-up sends text and DSP commands of its own; both logs are emptied afterwards so that a
    // test sees only what it caused.
    tick(2);  // into idle
    io->take_text();
    taken.clear();
}

void CallTest::TearDown() {
    // The hook captures this fixture, so it is removed before anything it uses is torn down.
    card->after_command = nullptr;
    line_script = nullptr;
    at.reset();
    io.reset();
    modem::x_restore_task_table();
    dsptest::DspTest::TearDown();
}

void CallTest::present_line() {
    std::uint32_t now = device_ms();
    if (second_at_ != 0 && now >= second_at_) {
        tone_ = Cadence{true, second_at_, 1, 0, 0};
        second_at_ = 0;
    }
    std::uint16_t r58 = static_cast<std::uint16_t>(card->ram(58) & ~(kToneBit | kRingBit | kDigitBit));
    if (now < digit_until_) r58 |= kDigitBit;
    bool tone = tone_.on_at(now);
    if (tone) r58 |= kToneBit;
    card->set_ram(0x794, tone ? 2000 : 0);
    card->set_ram(0x354, tone ? 2400 : 0);
    bool ringing = ring_.on_at(now);
    if (ringing) r58 |= kRingBit;
    card->set_ram(58, r58);
    card->set_ram(40, answer_ ? 0x10 : 0);
    // Interrupts are raised only when the ring goes from off to on, so a burst spanning many ticks
    // still gives just three, with a poll after each.
    if (ringing && !ring_was_on_) {
        // The DSP counts the ring signal's cycles: three interrupts start a
        // burst.
        for (int i = 0; i < 3; ++i) {
            card->ring();
            sim::hardware_poll();
        }
    }
    ring_was_on_ = ringing;
    // A negative value means that no status has been scripted, and the register is then left to
    // the card model.
    if (status32_ >= 0) card->present(0x32, static_cast<std::uint8_t>(status32_));
    if (line_script) line_script(now);
}

void CallTest::tick(int n) {
    for (int i = 0; i < n; ++i) {
        ntsim::clock_advance_ms(10);
        present_line();
        // While the timer is inactive the modem sleeps: time and the line go on, but the
        // controller does not run.
        if (VMODEM_Timer_Active) modem::UART_background();
        // The computer reads everything sent to it.
        auto ring = modem::io_dte_tx_ring();
        for (; ring.r != ring.w; ring.r = ring.next(ring.r)) read_.push_back(static_cast<char>(*ring.r));
        modem::io_dte_tx_rptr = modem::io_dte_tx_wptr;
    }
}

bool CallTest::run_until(const std::function<bool()>& pred, std::uint32_t limit_ms) {
    std::uint32_t start = modem::x_current_time();
    while (!pred()) {
        // The condition is tested before the first tick, so one that already holds takes no time.
        // The limit is checked in steps of 10 ms.
        if (modem::x_current_time() - start >= limit_ms) return false;
        tick();
    }
    return true;
}

void CallTest::type(std::string_view line) {
    if (VMODEM_Timer_Active == 0) {
        // The modem sleeps (S89): the computer's write goes through the
        // UART and wakes the tick, as the port's write does; the io task
        // then wakes the DSP and hands the characters on.
        modem::UART_CommWriteString(reinterpret_cast<const std::uint8_t*>(line.data()),
                                    static_cast<std::uint16_t>(line.size()));
        VMODEM_Timer_Active = 1;
        return;
    }
    // No line end is added, so the caller supplies it. The address passed is that of a local that
    // ends with each pass, so the character has to be taken before x_send_mail returns.
    for (char c : line) {
        std::uint8_t byte = static_cast<std::uint8_t>(c);
        modem::x_send_mail(modem::AT_MSG_CHAR, modem::TASK_AT, reinterpret_cast<std::uintptr_t>(&byte), 0);
    }
}

std::string CallTest::text() { return rig::escape(io->take_text()); }

std::string CallTest::computer_reads() {
    std::string out = rig::escape(read_);
    read_.clear();
    return out;
}

void CallTest::call_progress_tone(std::uint32_t on_ms, std::uint32_t off_ms, std::uint32_t bursts) {
    tone_ = Cadence{true, device_ms(), on_ms, off_ms, bursts};
}

void CallTest::exchange_dial_tone(std::uint32_t second_after_ms) {
    exchange_ = true;
    second_after_ = second_after_ms;
    second_at_ = 0;
}

void CallTest::ring(std::uint32_t on_ms, std::uint32_t off_ms, std::uint32_t bursts) {
    ring_ = Cadence{true, device_ms(), on_ms, off_ms, bursts};
    // Forgetting the old state makes the new cadence start with a burst edge even if another ring
    // was sounding.
    ring_was_on_ = false;
}

void CallTest::answer_tone(bool on) { answer_ = on; }

void CallTest::connect(std::uint32_t code, bool v34) {
    card->set_ram(0x8E, static_cast<std::uint16_t>(card->ram(0x8E) | 0x02));
    card->set_ram(58, static_cast<std::uint16_t>(card->ram(58) | 0x08));
    // The rate is carried as the code less 2: code 12 gives 0x4A here and, for V.34, 0x0A0A in
    // word 54.
    status32_ = static_cast<int>(0x40 | ((code - 2) & 0x0F));
    if (v34) {
        card->set_ram(0x817, 0x9FFF);
        card->set_ram(54, static_cast<std::uint16_t>(((code - 2) << 8) | (code - 2)));
        bool third = modem::x_dsp_vorn3 != 0;
        card->set_ram(0x80, third ? 0x70E8 : 0x70EA);
        card->set_ram(0xCF, third ? 0x6B25 : 0x6B69);
    } else {
        card->set_ram(0x817, 0);
    }
    // Presents the connection at once instead of at the next tick; the bits set above survive
    // because present_line leaves them alone.
    present_line();
}

void CallTest::carrier(bool on) {
    std::uint16_t v = card->ram(0x8E);
    card->set_ram(0x8E, static_cast<std::uint16_t>(on ? v | 0x02 : v & ~0x02));
}

std::vector<CallTest::Taken> CallTest::taken_codes(std::uint8_t code) const {
    std::vector<Taken> out;
    for (const Taken& t : taken) {
        if (t.code == code) out.push_back(t);
    }
    return out;
}

}  // namespace calltest
