// The DSP debug and factory test commands typed as AT commands, through the
// at task, the real data-pump task and the DSP card model.
#include <gtest/gtest.h>

#include <string>

#include "controller/datapump/dsp.h"
#include "tests/datapump/call_fixture.h"

namespace {

using namespace modem;

class DebugCommands : public calltest::CallTest {
protected:
    // The modem's answer to one command line, escaped.
    std::string answer(const std::string& line) {
        text();
        type(line + "\r");
        run_ms(300);
        return text();
    }
};

TEST_F(DebugCommands, HostPortRegistersAreReadAndWritten) {
    EXPECT_EQ(answer("AT&&CB8,5A"), "\\r\\nOK\\r\\n");
    EXPECT_EQ(card->host_latch(0xB8), 0x5A);
    EXPECT_EQ(answer("AT&&CB8"), "\\r\\n5A\\r\\n\\r\\nOK\\r\\n");
    // A register the DSP presents, and one read through the second index
    // port.
    card->present(0x33, 0xC3);
    EXPECT_EQ(answer("AT&&C33"), "\\r\\nC3\\r\\n\\r\\nOK\\r\\n");
    EXPECT_EQ(answer("AT&&CC6"), "\\r\\n01\\r\\n\\r\\nOK\\r\\n");
    EXPECT_EQ(answer("AT&&CD5"), "\\r\\n02\\r\\n\\r\\nOK\\r\\n");
    EXPECT_TRUE(card->protocol_errors().empty()) << card->protocol_errors().front();
}

TEST_F(DebugCommands, RamWordsAreReadAndWrittenAndASilentDspIsAnError) {
    card->set_ram(0x0400, 0xBEEF);
    EXPECT_EQ(answer("AT&&R0400"), "\\r\\nBEEF\\r\\n\\r\\nOK\\r\\n");
    EXPECT_EQ(answer("AT&&R0401,1234"), "\\r\\nOK\\r\\n");
    EXPECT_EQ(card->ram(0x0401), 0x1234);
    EXPECT_EQ(answer("AT&&R0401"), "\\r\\n1234\\r\\n\\r\\nOK\\r\\n");
    // No answer, an answer after the wait and a wrong status: no word to
    // show.
    card->fault_no_reply(0x04);
    EXPECT_EQ(answer("AT&&R0400"), "\\r\\nERROR\\r\\n");
    card->fault_clear();
    card->fault_reply(0x04, -1, 250);
    EXPECT_EQ(answer("AT&&R0400"), "\\r\\nERROR\\r\\n");
    card->fault_reply(0x04, 2);
    EXPECT_EQ(answer("AT&&R0400"), "\\r\\nERROR\\r\\n");
    card->fault_clear();
    EXPECT_EQ(answer("AT&&R0400"), "\\r\\nBEEF\\r\\n\\r\\nOK\\r\\n");
    // A DSP that takes no command stores nothing: the write is an error too,
    // and so is the whole line, whose rest is not carried out.
    card->fault_no_acknowledge(0x01);
    EXPECT_EQ(answer("AT&&R0402,5678&&CB8,11"), "\\r\\nERROR\\r\\n");
    EXPECT_EQ(card->ram(0x0402), 0);
    EXPECT_NE(card->host_latch(0xB8), 0x11);
    card->fault_clear();
    EXPECT_EQ(answer("AT&&R0402,5678"), "\\r\\nOK\\r\\n");
    EXPECT_EQ(card->ram(0x0402), 0x5678);
}

TEST_F(DebugCommands, FactoryTestsRunInTheDataPump) {
    // Tests 88 and 89 write and read the serial EEPROM chip through the
    // DSP's board lines.
    EXPECT_EQ(answer("AT%T88,10,A5"), "\\r\\nOK\\r\\n");
    EXPECT_EQ(card->eeprom_chip().byte(0x10), 0xA5);
    EXPECT_EQ(answer("AT%T89,10"), "\\r\\nA5\\r\\n\\r\\nOK\\r\\n");
    // A test without a reply answers nothing but OK.
    EXPECT_EQ(answer("AT%T5,1F,80"), "\\r\\nOK\\r\\n");
    EXPECT_EQ(answer("AT%T89,G0"), "\\r\\nERROR\\r\\n");
}

}  // namespace
