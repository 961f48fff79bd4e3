// The "!" commands that differ in the Plug-and-Play build.
#include <string>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "port/serial/message_log.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

class MaintenanceWdm : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        // The register is set after the base set-up, and the applet log is emptied because the
        // digital line test compares the whole log and not just its last entry.
        S[87] = 0;
        nt4::msg_applet_log().clear();
    }
    std::string at(const std::string& line) { return transcript("AT" + line + "\r"); }
};

const std::string kOk = escape("\r\nOK\r\n");
const std::string kError = escape("\r\nERROR\r\n");

// Here the NT 4.0 flag is the one stored but refused.
TEST_F(MaintenanceWdm, PowerManagementFlagsSwapRoles) {
    const struct {
        const char* line;
        bool ok;
        std::uint8_t nt4, wdm;
    } cases[] = {
        {"!XPME=7", false, 1, 5}, {"!XPME=8", false, 0, 5}, {"!XPME=9", true, 5, 1}, {"!XPME=A", true, 5, 0},
    };
    // Both flags start each row at 5, which no command here stores, so a flag still at 5 was left
    // alone. "!XPME=7" answers ERROR and yet puts 1 in the NT4 flag; "!XPME=9" answers OK and puts
    // 1 in the WDM flag.
    for (const auto& c : cases) {
        brevon_use_pme_for_NT4 = 5;
        brevon_use_pme_for_WDM = 5;
        EXPECT_EQ(at(c.line), c.ok ? kOk : kError) << c.line;
        EXPECT_EQ(brevon_use_pme_for_NT4, c.nt4) << c.line;
        EXPECT_EQ(brevon_use_pme_for_WDM, c.wdm) << c.line;
    }
}

TEST_F(MaintenanceWdm, DigitalLineMessageWithoutTheBoardFlag) {
    brevon_show_message_for_digital_line = 0;
    EXPECT_EQ(at("!XDLP"), kOk);
    EXPECT_EQ(at("!XDLP=?"), kError);
    // Two entries: the query form logs the message too, although its answer is ERROR.
    EXPECT_EQ(nt4::msg_applet_log(), (std::vector<std::uint32_t>(2, MSG_DIGITAL_LINE)));
}

}  // namespace
