// The factory tests through %T, against the DSP card model.
#include <gtest/gtest.h>

#include "controller/core/board.h"
#include "controller/core/eeprom.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/factory_tests.h"
#include "port/serial/eeprom_image.h"
#include "tests/datapump/call_fixture.h"

namespace {

using namespace modem;
using calltest::CallTest;

// Sends factory tests as AT commands and checks the answer text, the commands the DSP took, its
// RAM and the registers. Country overrides and the card's command list are cleared so that each
// test counts from nothing.
class FactoryTest : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        nt4::country_parms_reset();
        dp_reg2b = 0;
        card->clear_commands();
    }

    // Types AT%T<args> and returns the answer.
    std::string test(const std::string& args) {
        type("AT%T" + args + "\r");
        return text();
    }

    // Commands taken other than register and RAM accesses.
    std::vector<Taken> actions() const {
        std::vector<Taken> out;
        for (const Taken& t : taken) {
            // Leaves commands such as 0x11 (off hook), 0x07 (single tone), 0x0A (DTMF digit) and
            // 0x0C, so a test can check their order without the accesses around them.
            if (t.code != 0x01 && t.code != 0x03 && t.code != 0x04 && t.code != 0x06) out.push_back(t);
        }
        return out;
    }

    // Makes the DSP raise its data-mode bit (RAM 58 bit 3) once it takes
    // command 0x0C, or never.
    void signal_starts(bool starts) {
        signal_ = starts;
        // The hook is installed once. A second call only changes signal_, which the hook reads at
        // each command; installing again would wrap the hook in itself.
        if (hooked_) return;
        hooked_ = true;
        auto script = card->after_command;
        card->after_command = [this, script](const sim::DspCard::Command& c) {
            // The hook that was there before still runs first, so whatever the call fixture does
            // on each command goes on working.
            script(c);
            if (c.code == 0x0C && signal_) card->set_ram(58, static_cast<std::uint16_t>(card->ram(58) | 0x08));
        };
    }

private:
    bool signal_ = false;
    bool hooked_ = false;
};

// Control characters are spelled out as backslash escapes in the text the fixture returns, hence
// the doubled backslashes. A test that returns a value answers it on its own line before OK.
std::string reply(const std::string& hex) { return "\\r\\n" + hex + "\\r\\n\\r\\nOK\\r\\n"; }
const std::string kOk = "\\r\\nOK\\r\\n";

TEST_F(FactoryTest, NumbersWithoutATestAnswerOnlyOk) {
    // 65537 would be test 1 if the number wrapped at 16 bits.
    for (const char* n : {"0", "15", "16", "43", "75", "83", "97", "120", "125", "126", "999", "65537"}) {
        taken.clear();
        EXPECT_EQ(test(n), kOk) << n;
        // Not even a register or RAM access may reach the DSP, so the unfiltered list is checked.
        EXPECT_TRUE(taken.empty()) << n;
    }
}

TEST_F(FactoryTest, EepromImageWriteReadAndTheStoredCountry) {
    std::uint32_t updates = nt4::eeprom_update_count();
    // Arguments after the test number are hexadecimal: this stores 0x5A at offset 0x12, in a
    // single update of the image.
    EXPECT_EQ(test("19,12,5A"), kOk);
    EXPECT_EQ(nt4::eeprom_image()[0x12], 0x5A);
    EXPECT_EQ(nt4::eeprom_update_count(), updates + 1);
    EXPECT_EQ(test("20,12"), reply("5A"));
    // 0x2EE is 750 and is still answered, with 00; 0x2EF is 751 and gets only OK.
    EXPECT_EQ(test("20,2EE"), reply("00")) << "750 lies past the image";
    EXPECT_EQ(test("20,2EF"), kOk);

    // A country byte the modem does not know is refused like a bad
    // argument: nothing stored, nothing applied.
    for (const char* bad : {"19,0,0", "19,0,4A", "19,0,FF"}) {
        // Set as a marker: applying a country clears it, so a 1 left afterwards shows that the
        // refused byte was not applied. 0x4A is 74, one more than the last country.
        x_test_mode_on = 1;
        std::uint8_t stored = nt4::eeprom_image()[0];
        std::uint8_t country = S[137];
        updates = nt4::eeprom_update_count();
        EXPECT_EQ(test(bad), kOk) << bad;
        EXPECT_EQ(nt4::eeprom_image()[0], stored) << bad;
        EXPECT_EQ(nt4::eeprom_update_count(), updates) << bad;
        EXPECT_EQ(S[137], country) << bad;
        EXPECT_EQ(x_test_mode_on, 1) << bad << ": no country selection";
    }
    x_test_mode_on = 1;
    updates = nt4::eeprom_update_count();
    EXPECT_EQ(test("19,0,49"), kOk) << "73, the last country";
    EXPECT_GT(nt4::eeprom_update_count(), updates);
    EXPECT_EQ(x_test_mode_on, 0) << "73 was taken and applied";

    // A new stored country is applied at once.
    x_test_mode_on = 1;
    EXPECT_EQ(test("19,0,1"), kOk);
    EXPECT_EQ(x_test_mode_on, 0) << "the country was applied";
    EXPECT_EQ(dp_state, DP_IDLE_ENTRY);
}

// The defaults choose the country by the image's T.35 code: a stored index
// must take effect through it, not be written back over by the old country.
TEST_F(FactoryTest, AStoredCountryIndexSelectsThatCountryToStay) {
    // The country numbers below depend on these two starting values, so the test stops here if the
    // fixture's board or default country changes.
    ASSERT_EQ(brevon_BrevonBoardType, 0xE0) << "a board that allows Japan but not Germany";
    ASSERT_EQ(S[137], 25);
    // Hexadecimal again: 10 selects country 16. The country must show in the live registers and,
    // together with its T.35 code, in the stored image.
    EXPECT_EQ(test("19,0,10"), kOk);
    EXPECT_EQ(S[137], 16);
    EXPECT_STREQ(reinterpret_cast<const char*>(&S[221]), "Japan");
    EXPECT_EQ(S[184], 9) << "the transformer board's Japanese transmit level";
    const auto& stored = nt4::eeprom_written();
    EXPECT_EQ(stored[EE_COUNTRY], 16);
    EXPECT_EQ(stored[EE_T35], 0x00);
    EXPECT_EQ(stored[EE_COUNTRY_SET], 1);
    EXPECT_EQ(stored[EE_COUNTRY_MAGIC], EE_COUNTRY_MAGIC_VALUE);
    // Reloading the defaults is what would bring the old country back if the stored T.35 code did
    // not match the new index. E0 turns echo off so that the answer is OK alone.
    type("AT&FE0\r");
    EXPECT_EQ(text(), kOk);
    EXPECT_EQ(S[137], 16) << "the factory defaults keep the stored country";

    // A country this board refuses leaves the current one, stored as it was.
    EXPECT_EQ(test("19,0,6"), kOk);
    EXPECT_EQ(S[137], 16);
    EXPECT_EQ(nt4::eeprom_written()[EE_COUNTRY], 16);
    EXPECT_EQ(nt4::eeprom_written()[EE_T35], 0x00);
}

TEST_F(FactoryTest, CountryParametersForATrialForGoodAndWithinTheRegisterFile) {
    S[147] = 0x11;
    dp_state = DP_OFF_HOOK;
    // Parameter n lives in S[137 + n]: A is 10, hence S[147]. Test 21 changes only the live
    // register and turns test mode on, 22 reads the parameter back, and 121 also queues an
    // override to be kept.
    EXPECT_EQ(test("21,A,33"), kOk);
    EXPECT_EQ(S[147], 0x33);
    EXPECT_EQ(x_test_mode_on, 1);
    EXPECT_EQ(dp_state, DP_IDLE_ENTRY) << "the trial hangs up";
    EXPECT_EQ(test("22,A"), reply("33"));
    EXPECT_EQ(test("22,0"), kOk);

    EXPECT_EQ(test("121,A,44"), kOk);
    EXPECT_EQ(S[147], 0x44);
    EXPECT_EQ(x_test_mode_on, 0);
    // The trial with test 21 queued nothing, so the one entry here comes from test 121.
    ASSERT_EQ(nt4::country_parms_queued().size(), 1u);
    EXPECT_EQ(nt4::country_parms_queued()[0].index, 0x0A);
    EXPECT_EQ(nt4::country_parms_queued()[0].value, 0x44);
    EXPECT_TRUE(nt4::country_parms_write_requested());

    // Parameter numbers past the register file touch nothing.
    std::uint8_t before[S_SIZE];
    // Taken after the valid changes above, so the comparison at the end sees only what the
    // out-of-range numbers did.
    std::copy(S, S + S_SIZE, before);
    EXPECT_EQ(test("22,FFFF"), kOk);
    EXPECT_EQ(test("22,A3"), kOk);
    EXPECT_EQ(test("21,A3,77"), kOk);
    x_test_mode_on = 0;
    EXPECT_EQ(test("121,FFFF,77"), kOk);
    EXPECT_EQ(test("121,A3,77"), kOk);
    EXPECT_EQ(nt4::country_parms_queued().size(), 1u) << "no override for a parameter past the register file";
    // 0xA2 is 162 and lands in S[137 + 162] = S[299]; 0xA3 would be S[300].
    EXPECT_EQ(test("121,A2,77"), kOk) << "162, the last one inside";
    EXPECT_EQ(nt4::country_parms_queued().size(), 2u);
    EXPECT_EQ(S[299], 0x77);
    // Puts back the one register that was meant to change. Registers 1, 68 and 89 are left out of
    // the comparison that follows.
    S[299] = before[299];
    for (int i = 0; i < S_SIZE; ++i) {
        if (i != 89 && i != 1 && i != 68) {
            EXPECT_EQ(S[i], before[i]) << i;
        }
    }
}

TEST_F(FactoryTest, SingleTonesAndDtmfDigitsGoOffHook) {
    struct Case {
        const char* n;
        std::uint16_t ram5, ram6;
    };
    S[184] = 12;
    // RAM 5 and 6 hold the pair of words that sets the tone. Test 39 uses the pair of the fax
    // answer tone: 0x3DD1 is 15825, followed by the same 0xEF70.
    for (Case c : {Case{"39", 0x3DD1, 0xEF70}, Case{"40", 0x3A00, 0x1B0C}, Case{"41", 0x346C, 0x24B5},
                   Case{"42", 0x4000, 0}}) {
        taken.clear();
        EXPECT_EQ(test(c.n), kOk);
        EXPECT_EQ(card->ram(5), c.ram5) << c.n;
        EXPECT_EQ(card->ram(6), c.ram6) << c.n;
        EXPECT_EQ(card->ram(23), 0) << c.n;
        // The transmit level is taken from S184.
        EXPECT_EQ(card->ram(17), 12) << c.n;
        auto acts = actions();
        ASSERT_EQ(acts.size(), 2u) << c.n;
        EXPECT_EQ(acts[0].code, 0x11) << "off hook first";
        EXPECT_EQ(acts[1].code, 0x07);
        // Parameter 1 of command 0x07 asks for a single tone.
        EXPECT_EQ(acts[1].p1, 1);
        EXPECT_EQ(dp_state, DP_OFF_HOOK);
    }

    S[141] = 10;
    S[193] = 3;
    taken.clear();
    EXPECT_EQ(test("34"), kOk);  // code 11, '#'
    EXPECT_EQ(card->ram(23), 0);
    EXPECT_EQ(card->ram(24), 70);
    EXPECT_EQ(card->ram(17), 12);
    // RAM 17 has the level 12 still standing in S184; RAM 18 has 15, which is that 12 plus the 3
    // in S193.
    EXPECT_EQ(card->ram(18), 15);
    EXPECT_EQ(actions().back().code, 0x0A);
    EXPECT_EQ(actions().back().p1, 11);
}

TEST_F(FactoryTest, FaxModulationsWriteTheirRateWordsAndWaitAtMost5sForTheSignal) {
    struct Case {
        const char* n;
        std::uint16_t ram2, ram12;
    };
    // Each test sets one of the two words and leaves the other 0. These are the same words that
    // dp_fax_startup writes: 0x800 is its 2048 for rate code 5, and 8 in RAM 12 is its V.17 word
    // for rate code 10.
    const Case cases[] = {{"76", 0x800, 0}, {"77", 0x400, 0}, {"78", 0x200, 0},
                          {"79", 0x100, 0}, {"80", 0, 4},     {"81", 0, 8}};
    S[184] = 9;
    signal_starts(true);
    for (const Case& c : cases) {
        taken.clear();
        mark_time();
        EXPECT_EQ(test(c.n), kOk);
        // Far below the 5 s limit, which shows that the wait ends when the signal bit appears and
        // not when the time runs out.
        EXPECT_LT(elapsed_ms(), 1000u) << c.n;
        EXPECT_EQ(card->ram(2), c.ram2) << c.n;
        EXPECT_EQ(card->ram(12), c.ram12) << c.n;
        EXPECT_EQ(card->ram(3), 9);
        EXPECT_EQ(card->ram(57), 0x800);
        EXPECT_EQ(card->ram(61), 0x100);
        EXPECT_EQ(card->host_latch(0x2B), 0x80);
        auto acts = actions();
        ASSERT_GE(acts.size(), 2u);
        // Counted from the end of the list, since other commands may come before. The signal has
        // to be started before the line is taken.
        EXPECT_EQ(acts[acts.size() - 2].code, 0x0C) << "off hook once the signal runs";
        EXPECT_EQ(acts[acts.size() - 2].p1, 1);
        EXPECT_EQ(acts.back().code, 0x11);
        // Clears the signal bit; otherwise the next case would find it already set and pass
        // without waiting.
        card->set_ram(58, 0);
    }

    // No signal: the test gives up after 5 s, still going off hook.
    signal_starts(false);
    taken.clear();
    mark_time();
    EXPECT_EQ(test("76"), kOk);
    EXPECT_GE(elapsed_ms(), 5000u);
    EXPECT_LT(elapsed_ms(), 5500u);
    ASSERT_FALSE(actions().empty());
    EXPECT_EQ(actions().back().code, 0x11);
}

TEST_F(FactoryTest, DataTestSignalsUseV34WhenTheOptionsAllowIt) {
    struct Case {
        const char* name;
        const char* n;
        std::uint8_t s28;  // V.34 allowed
        std::uint8_t country;
        std::uint8_t command_p1;
        std::uint16_t ram61;
        bool off_hook;
        std::uint16_t taps;  // RAM 158
    };
    // With V.34 allowed, the test goes off hook and sends parameter 0. Without it, the parameter
    // depends on the test number and the modem stays on hook. Country 16 is Japan, the one case
    // that expects a nonzero word in RAM 158.
    const Case cases[] = {
        {"V.34", "90", 1, 25, 0, 0x187, true, 0},
        {"V.34 in Japan", "92", 1, 16, 0, 0x100, true, 0xFDBF},
        {"no V.34, signal 1", "90", 0, 25, 1, 0x187, false, 0},
        {"no V.34, signal 0", "93", 0, 25, 0, 0x100, false, 0},
    };
    signal_starts(true);
    for (const Case& c : cases) {
        // Hangs up what the previous case left off hook and discards the answer.
        type("ATH\r");
        text();
        S[28] = c.s28;
        S[137] = c.country;
        // Set to 1 so that the zeros expected below must have been written by the test itself.
        S[42] = S[43] = 1;
        // Cleared for each case, so a word left by the Japanese case cannot show up in a later
        // one.
        card->set_ram(158, 0);
        card->set_ram(58, 0);
        taken.clear();
        EXPECT_EQ(test(c.n), kOk) << c.name;
        EXPECT_EQ(S[42], 0);
        EXPECT_EQ(S[43], 0);
        EXPECT_EQ(card->ram(61), c.ram61) << c.name;
        ASSERT_FALSE(taken_codes(0x0C).empty()) << c.name;
        EXPECT_EQ(taken_codes(0x0C)[0].p1, c.command_p1) << c.name;
        EXPECT_EQ(!taken_codes(0x11).empty(), c.off_hook) << c.name;
        EXPECT_EQ(card->ram(158), c.taps) << c.name;
        if (c.s28 != 0) {
            EXPECT_EQ(card->ram(0x823), 0x400) << c.name;
            EXPECT_EQ(card->ram(0x821), 0x0D50) << c.name;
            // Looks at two bits only: bit 11 must be set and bit 15 clear.
            EXPECT_EQ(card->ram(0x80D) & 0x8800, 0x0800) << c.name;
        }
    }
}

TEST_F(FactoryTest, DspRamCheckPassFailAndADeadDsp) {
    struct Case {
        const char* name;
        bool fails;
        int dead;  // 0 alive, else the commands it does not take
        const char* text;
    };
    // The run that never happens follows a pass, whose verdict is still in
    // RAM 0.
    for (Case c : {Case{"good RAM", false, 0, "\\nPASS"}, Case{"code never runs", false, 0x1B, "\\nFAIL"},
                   Case{"bad RAM", true, 0, "\\nFAIL"},
                   Case{"dead DSP", false, sim::DspCard::kEveryCommand, "\\nFAIL"}}) {
        // The faults of the previous case must go before the new ones are set, as the cases run on
        // the same card.
        card->fault_clear();
        card->fault_ram_test(c.fails);
        if (c.dead != 0) card->fault_no_acknowledge(c.dead);
        card->clear_commands();
        mark_time();
        EXPECT_EQ(test("94"), std::string(c.text) + kOk) << c.name;
        // The check must end by itself even when the DSP acknowledges nothing.
        EXPECT_LT(elapsed_ms(), 10000u) << c.name;
        // What follows looks at the code run and the RAM it left, which applies only where the DSP
        // took the commands.
        if (c.dead != 0) continue;
        ASSERT_EQ(card->code_runs().empty(), false);
        EXPECT_EQ(card->code_runs().back(), 0x0535);
        EXPECT_EQ(card->ram(0xF20), 0x42F8);
    }
    card->fault_clear();
}

TEST_F(FactoryTest, LineSpeakerGainsChipAndOptionTests) {
    S[54] = 2;
    S[55] = 1;
    taken.clear();
    EXPECT_EQ(test("82"), kOk);
    EXPECT_FALSE(taken_codes(0x11).empty());
    EXPECT_EQ(dp_state, DP_OFF_HOOK);

    // S60 and S62 each begin a 16-bit value over two registers. Test 84 without arguments reads
    // the first; with two arguments it sets both.
    s_set16(60, 0x1234);
    EXPECT_EQ(test("84"), reply("1234"));
    EXPECT_EQ(test("84,ABC,DEF"), kOk);
    EXPECT_EQ(s_get16(60), 0xABC);
    EXPECT_EQ(s_get16(62), 0xDEF);

    x_test_mode_on = 1;
    // Tests 88 and 89 write and read back the same place, 5. Test mode is raised before each one
    // to show that both of them clear it.
    EXPECT_EQ(test("88,5,A5"), kOk);
    EXPECT_EQ(x_test_mode_on, 0);
    x_test_mode_on = 1;
    EXPECT_EQ(test("89,5"), reply("A5"));
    EXPECT_EQ(x_test_mode_on, 0);

    EXPECT_EQ(test("95,1E"), kOk);
    EXPECT_EQ(S[89], 0x1E);
    EXPECT_EQ(test("96,31"), kOk);
    EXPECT_EQ(S[117], 0x31);
    // Test mode was 0 after test 89, so the 3 comes from the two tests just above.
    EXPECT_EQ(x_test_mode_on, 3);
}

}  // namespace
