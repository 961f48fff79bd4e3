// Test rig for the controller: recorders in place of tasks, an AT transcript
// driver and a register-file snapshot.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/executive.h"
#include "controller/core/regs.h"

namespace rig {

// Control bytes escaped (\r, \n, \xNN) so that failures are readable.
std::string escape(std::string_view bytes);

struct Mail {
    std::uint32_t task;
    std::uint32_t message;
    std::uintptr_t p1;
    std::uintptr_t p2;
};

// Takes a task's place in the mailbox: records every mail and answers with a
// scripted reply (0 when none is scripted). Text for the computer (io message
// 33) is collected as bytes.
class MailRecorder {
public:
    using Reply = std::function<std::uint32_t(const Mail&)>;

    explicit MailRecorder(std::uint32_t task);
    ~MailRecorder();
    MailRecorder(const MailRecorder&) = delete;
    MailRecorder& operator=(const MailRecorder&) = delete;

    void script(std::uint32_t message, Reply reply) { replies_[message] = std::move(reply); }
    // Reply by writing one byte at p1 (the tasks' result-byte convention).
    void script_result_byte(std::uint32_t message, std::uint8_t value);
    // Mail with no scripted reply goes on to this task (recording only).
    void forward_to(modem::task_fn task) { forward_ = task; }

    const std::vector<Mail>& mails() const { return mails_; }
    std::vector<std::uint32_t> messages() const;
    std::size_t count(std::uint32_t message) const;
    void clear() { mails_.clear(); }

    // Bytes received as IO_MSG_TEXT (only on the io task's recorder).
    std::string take_text();

private:
    static std::uint32_t trampoline_dp(std::uint32_t, std::uintptr_t, std::uintptr_t);
    static std::uint32_t trampoline_io(std::uint32_t, std::uintptr_t, std::uintptr_t);
    static std::uint32_t trampoline_at(std::uint32_t, std::uintptr_t, std::uintptr_t);
    std::uint32_t receive(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2);

    std::uint32_t task_;
    modem::task_fn previous_;
    MailRecorder* previous_recorder_;
    std::vector<Mail> mails_;
    std::map<std::uint32_t, Reply> replies_;
    modem::task_fn forward_ = nullptr;
    std::string text_;
};

// Every mail any recorder received, in order, as "task:message".
std::vector<std::string>& mail_log();

// Copy of the register file; diff() lists what changed since.
class SSnapshot {
public:
    SSnapshot();
    // "S7: 50 -> 60" lines, one per changed byte.
    std::vector<std::string> diff() const;

private:
    std::array<std::uint8_t, modem::S_SIZE> before_;
};

// A freshly started controller whose data-pump and io tasks are recorders,
// on a machine with a blank EEPROM image, an empty PCI bus and the board
// profile of a card with no profile of its own (type 0xE0, North America).
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Feeds the bytes to the at task one by one as command-mode characters.
    void type(std::string_view bytes);
    // Types the bytes and returns what the computer received.
    std::string transcript(std::string_view bytes);
    std::string output() { return io->take_text(); }

    std::unique_ptr<MailRecorder> dp;
    std::unique_ptr<MailRecorder> io;
};

}  // namespace rig
