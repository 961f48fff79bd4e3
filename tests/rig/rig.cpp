/*
 * Stands between the controller and its tasks: a recorder puts a static function in the
 * executive's task table, and mail for that task then lands in receive(), which logs it and
 * answers from a script, from a task it forwards to, or with 0. The test fixture replaces the
 * data-pump and io tasks this way, starts the controller against them and feeds characters to the
 * at task. Text sent to the io recorder collects there until it is taken.
 */
#include "tests/rig/rig.h"

#include <cstdio>
#include <cstring>

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/datalink/io_task.h"
#include "platform/nt/ntkern.h"
#include "port/serial/eeprom_image.h"
#include "sim/pci.h"

namespace rig {

// A backslash is doubled, so an escaped byte differs from the same characters sent as text.
std::string escape(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

namespace {
// The table's functions carry no object pointer, so each trampoline finds its recorder here by
// task number.
MailRecorder* g_recorders[4];
}

std::vector<std::string>& mail_log() {
    static std::vector<std::string> log;
    return log;
}

MailRecorder::MailRecorder(std::uint32_t task)
    : task_(task), previous_(modem::x_task_table[task]), previous_recorder_(g_recorders[task]) {
    g_recorders[task] = this;
    switch (task) {
        case modem::TASK_DP: modem::x_task_table[task] = trampoline_dp; break;
        case modem::TASK_AT: modem::x_task_table[task] = trampoline_at; break;
        default: modem::x_task_table[task] = trampoline_io; break;
    }
}

// Recorders on one task nest and must go newest first, each putting back what it found.
MailRecorder::~MailRecorder() {
    if (g_recorders[task_] != this) return;  // a newer recorder has the task
    g_recorders[task_] = previous_recorder_;
    modem::x_task_table[task_] = previous_;
}

std::uint32_t MailRecorder::trampoline_dp(std::uint32_t m, std::uintptr_t p1, std::uintptr_t p2) {
    return g_recorders[modem::TASK_DP]->receive(m, p1, p2);
}
std::uint32_t MailRecorder::trampoline_at(std::uint32_t m, std::uintptr_t p1, std::uintptr_t p2) {
    return g_recorders[modem::TASK_AT]->receive(m, p1, p2);
}
std::uint32_t MailRecorder::trampoline_io(std::uint32_t m, std::uintptr_t p1, std::uintptr_t p2) {
    return g_recorders[modem::TASK_IO]->receive(m, p1, p2);
}

std::uint32_t MailRecorder::receive(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2) {
    Mail mail{task_, message, p1, p2};
    mails_.push_back(mail);
    // Logged before any reply runs, so mail that a reply sends comes after the mail that caused
    // it.
    mail_log().push_back(std::to_string(task_) + ":" + std::to_string(message));
    if (task_ == modem::TASK_IO && message == modem::IO_MSG_TEXT && p1 != 0) {
        // The length is the low 16 bits of p2, so 0x10005 would append 5 bytes.
        text_.append(reinterpret_cast<const char*>(p1), static_cast<std::uint16_t>(p2));
    }
    auto it = replies_.find(message);
    if (it != replies_.end()) return it->second(mail);
    return forward_ != nullptr ? forward_(message, p1, p2) : 0;
}

void MailRecorder::script_result_byte(std::uint32_t message, std::uint8_t value) {
    script(message, [value](const Mail& m) {
        if (m.p1 != 0) *reinterpret_cast<std::uint8_t*>(m.p1) = value;
        return 0u;
    });
}

std::vector<std::uint32_t> MailRecorder::messages() const {
    std::vector<std::uint32_t> out;
    for (const Mail& m : mails_) out.push_back(m.message);
    return out;
}

std::size_t MailRecorder::count(std::uint32_t message) const {
    std::size_t n = 0;
    for (const Mail& m : mails_) n += m.message == message;
    return n;
}

std::string MailRecorder::take_text() {
    std::string out;
    out.swap(text_);
    return out;
}

SSnapshot::SSnapshot() { std::memcpy(before_.data(), modem::S, modem::S_SIZE); }

std::vector<std::string> SSnapshot::diff() const {
    std::vector<std::string> out;
    for (int i = 0; i < modem::S_SIZE; ++i) {
        if (before_[static_cast<std::size_t>(i)] != modem::S[i]) {
            out.push_back("S" + std::to_string(i) + ": " + std::to_string(before_[static_cast<std::size_t>(i)]) +
                          " -> " + std::to_string(modem::S[i]));
        }
    }
    return out;
}

void ControllerTest::SetUp() {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
    ntsim::clock_set_read_quantum(1);
    std::memset(modem::S, 0, modem::S_SIZE);
    nt4::eeprom_image_reset();
    sim::pci_reset();
    // A card whose subsystem has no profile of its own: board type 0xE0,
    // North America.
    modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    // The old recorders go first; new ones built over them would save, as what to restore,
    // recorders about to be destroyed.
    io.reset();
    dp.reset();
    dp = std::make_unique<MailRecorder>(modem::TASK_DP);
    io = std::make_unique<MailRecorder>(modem::TASK_IO);
    dp->script_result_byte(0, 1);  // the DSP starts
    modem::UART_init();
    // Scripted replies outlive clear(), so message 0 goes on answering 1 in the test.
    dp->clear();
    io->clear();
    mail_log().clear();
    io->take_text();
}

void ControllerTest::TearDown() {
    // A recorder's destructor writes to the task table, so both go before the table is restored.
    io.reset();
    dp.reset();
    modem::x_restore_task_table();
}

void ControllerTest::type(std::string_view bytes) {
    for (char c : bytes) {
        std::uint8_t byte = static_cast<std::uint8_t>(c);
        // The mail carries the address of a loop local, so the at task must read the byte before
        // this call returns.
        modem::x_send_mail(modem::AT_MSG_CHAR, modem::TASK_AT, reinterpret_cast<std::uintptr_t>(&byte), 0);
    }
}

std::string ControllerTest::transcript(std::string_view bytes) {
    type(bytes);
    return escape(output());
}

}  // namespace rig
