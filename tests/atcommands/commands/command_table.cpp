/*
 * Runs table rows against the controller: the state is rebuilt, the row's setup runs, the line is
 * typed, and then the reply, register changes and mail are compared. Text mails are left out of
 * the mail comparison because the reply already covers them.
 */
#include "tests/atcommands/commands/command_table.h"

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"

namespace cmdtest {

using namespace modem;

std::string to_dp(std::uint32_t message) { return std::to_string(TASK_DP) + ":" + std::to_string(message); }
std::string to_io(std::uint32_t message) { return std::to_string(TASK_IO) + ":" + std::to_string(message); }

void CommandTest::fresh() {
    SetUp();
    x_modem_state = MODEM_IDLE;
    x_modem_mode = MODE_DATA;
    x_modem_ec = 0;
    io_at_esc_detect = 0;
    S[137] = 25;
    for (int gate : {161, 168, 169, 170, 171, 172, 173, 195}) S[gate] = 0;
}

std::vector<std::string> CommandTest::mail_sent() {
    std::vector<std::string> out;
    for (const std::string& m : rig::mail_log()) {
        if (m != to_io(IO_MSG_TEXT)) out.push_back(m);
    }
    return out;
}

void CommandTest::run(const Case& c) {
    fresh();
    if (c.before) c.before();
    // Taken after the setup, so that the comparison shows only what the line itself changes.
    rig::SSnapshot snapshot;
    rig::mail_log().clear();
    output();

    const std::string typed = "AT" + c.line + "\r";
    // Read before typing, since the line may switch the echo itself: ATE0 is still echoed, and its
    // 5 characters with the CR are cut off before the reply is compared.
    const bool echo = S[87] != 0;
    type(typed);
    std::string received = output();
    if (echo) {
        EXPECT_EQ(rig::escape(received.substr(0, typed.size())), rig::escape(typed)) << c.line;
        received.erase(0, typed.size());
    }
    EXPECT_EQ(rig::escape(received), rig::escape(c.reply)) << c.line;
    if (!c.any_s) {
        EXPECT_EQ(snapshot.diff(), c.s) << c.line;
    }
    EXPECT_EQ(mail_sent(), c.mail) << c.line;
    EXPECT_EQ(at_state, 0u) << c.line;
    if (c.after) {
        SCOPED_TRACE(c.line);
        c.after();
    }
}

}  // namespace cmdtest
