/*
 * Checks the modem's stored settings from both sides: byte access, the S-register profile, the
 * stored numbers and the diagnostics record. Tests fill S or x_status, call a save or store
 * routine, and then compare the image in memory, the copy written back and what a load returns.
 * The update counter tells whether a call wrote the image back at all. S, the image and the status
 * are globals, so the order of saving, changing and loading inside a test matters.
 */
#include <cstring>
#include <string>

#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/eeprom.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "port/serial/eeprom_image.h"
#include "tests/rig/rig.h"

using namespace modem;

namespace {

class Eeprom : public rig::ControllerTest {
protected:
    nt4::EepromImage& image() { return nt4::eeprom_image(); }

    // A profile unlike the defaults in every byte.
    void fill_profile() {
        // Neighbouring registers get different values, S0 200 and S50 150 for example, so a byte
        // stored at the wrong offset shows up.
        for (int k = 0; k < EE_PROFILE_SIZE; ++k) S[k] = static_cast<std::uint8_t>(200 - k);
    }
};

TEST_F(Eeprom, ImageBounds) {
    // 749 is the last index that holds a byte. Writes from 750 up are dropped and reads there give
    // 0.
    write_eeprom(749, 7);
    write_eeprom(750, 9);
    write_eeprom(0xFFFF, 9);
    EXPECT_EQ(read_eeprom(749), 7);
    EXPECT_EQ(read_eeprom(750), 0);
    EXPECT_EQ(read_eeprom(0xFFFF), 0);
    EXPECT_EQ(nt4::eeprom_update_count(), 0u) << "byte access never writes back";
}

TEST_F(Eeprom, ProfileRoundTripsThroughTheImage) {
    fill_profile();
    // The image must keep this 10 while S3 itself ends as 13, which shows that the bytes are
    // stored before the reload changes them.
    S[3] = 10;
    std::uint8_t stored[EE_PROFILE_SIZE];
    // Copied before the save, because the save's own reload changes S3 to S5.
    std::memcpy(stored, S, sizeof stored);

    EXPECT_EQ(ll_save_modem_options(), 1);
    EXPECT_EQ(nt4::eeprom_update_count(), 1u);
    EXPECT_EQ(nt4::eeprom_written()[EE_PROFILE_MARK], EE_VALID);
    // The running sum is cut to eight bits at each step, so it wraps modulo 256 like the stored
    // sum byte.
    std::uint8_t sum = 0;
    for (int k = 0; k < EE_PROFILE_SIZE; ++k) {
        EXPECT_EQ(image()[EE_PROFILE + k], stored[k]) << "profile byte " << k;
        sum = static_cast<std::uint8_t>(sum + stored[k]);
    }
    EXPECT_EQ(image()[EE_PROFILE_SUM], sum);
    EXPECT_EQ(S[3], 13) << "the reload forces S3-S5 in S as well";

    // The port is set to another format and rate since: the emulated
    // UART's registers keep what it set, the image keeps what was stored.
    x_init_modem_options();
    // Pairs of register and new value. Each differs from what the profile stored (S13 was 187, now
    // 7), so a load that overwrote it would be seen.
    const std::uint8_t uart[4][2] = {{13, 7}, {15, 1}, {16, 12}, {19, 2}};
    for (const auto& r : uart) S[r[0]] = r[1];
    EXPECT_EQ(ll_load_modem_options(), 1);
    for (int k = 0; k < EE_PROFILE_SIZE; ++k) {
        if ((k >= 3 && k <= 5) || k == 13 || k == 15 || k == 16 || k == 19) continue;
        EXPECT_EQ(S[k], stored[k]) << "S" << k;
    }
    EXPECT_EQ(S[3], 13);
    EXPECT_EQ(S[4], 10);
    EXPECT_EQ(S[5], 8);
    for (const auto& r : uart) {
        EXPECT_EQ(S[r[0]], r[1]) << "S" << int(r[0]) << " belongs to the emulated UART";
        EXPECT_EQ(image()[EE_PROFILE + r[0]], stored[r[0]]) << "S" << int(r[0]) << " as stored";
    }
    // Still the one update made by the save: loading a valid profile writes nothing back.
    EXPECT_EQ(nt4::eeprom_update_count(), 1u);
}

TEST_F(Eeprom, FlippedProfileByteInvalidatesTheProfile) {
    fill_profile();
    ll_save_modem_options();
    // Byte 50 goes from 150 to 151, so the sum is off by one while the mark stays valid.
    image()[EE_PROFILE + 50] ^= 0x01;
    x_init_modem_options();
    // Taken after the defaults are set, so the difference shows only what the refused load did to
    // S.
    rig::SSnapshot before;

    EXPECT_EQ(ll_load_modem_options(), 0);
    EXPECT_TRUE(before.diff().empty());
    EXPECT_EQ(image()[EE_PROFILE_MARK], 0);
    EXPECT_EQ(nt4::eeprom_update_count(), 2u);
    EXPECT_EQ(nt4::eeprom_written()[EE_PROFILE_MARK], 0) << "the invalid mark is written back";

    EXPECT_EQ(ll_load_modem_options(), 0);
    EXPECT_EQ(nt4::eeprom_update_count(), 2u) << "not tried again";
}

TEST_F(Eeprom, LoadAdjustsTheTransmitLevelOfJapanAndIndia) {
    struct Case {
        std::uint8_t country, s91, vorn3, test_mode, s184, s213;
    };
    // S91 is the stored level and S184 the result: 5 + 5 = 10 and 9 - 2 = 7 for country 30. Rows
    // expecting 1 and 0 keep the values set before the load.
    const Case cases[] = {
        {16, 12, 0, 0, 12, 0},  // Japan: S184 = S91
        {30, 5, 0, 0, 10, 71},  // India, S91 below 7: +5
        {30, 9, 0, 0, 7, 107},  // India: -2
        {30, 9, 4, 0, 1, 0},    // not on the second codec variant
        {30, 9, 0, 1, 1, 0},    // nor in a factory test
        {25, 9, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        S[91] = c.s91;
        ll_save_modem_options();
        // Set after the save, since the save reloads the profile and could already adjust S184 and
        // S213.
        S[137] = c.country;
        S[184] = 1;
        S[213] = 0;
        x_dsp_vorn3 = c.vorn3;
        x_test_mode_on = c.test_mode;
        EXPECT_EQ(ll_load_modem_options(), 1);
        EXPECT_EQ(S[184], c.s184) << "country " << int(c.country) << " S91 " << int(c.s91);
        EXPECT_EQ(S[213], c.s213) << "country " << int(c.country) << " S91 " << int(c.s91);
    }
    // These globals are put back so that later tests do not run with the last row's values.
    x_dsp_vorn3 = 0;
    x_test_mode_on = 0;
}

TEST_F(Eeprom, StoredNumbers) {
    const std::string forty(40, '7');
    char buf[64];
    // Slot 2 is filled before its neighbour, so a full-length number in slot 1 that ran over would
    // damage it.
    EXPECT_EQ(store_number(2, "5551234"), 1);
    EXPECT_EQ(store_number(1, forty.c_str()), 1);
    EXPECT_EQ(image()[EE_NUMBER + 42 + 41], 0) << "terminator at 157 + 42 n";
    EXPECT_EQ(load_number(1, buf), 1);
    EXPECT_EQ(std::string(buf), forty);
    EXPECT_EQ(load_number(2, buf), 1);
    EXPECT_EQ(std::string(buf), "5551234") << "the next slot is intact";

    EXPECT_EQ(store_number(3, (forty + "99").c_str()), 1);
    EXPECT_EQ(load_number(3, buf), 1);
    EXPECT_EQ(std::string(buf), forty) << "at most 40 characters are stored";
    EXPECT_EQ(image()[EE_DIAG_MARK - 16], 0) << "nothing past the last slot";

    // The x proves that a failed load itself empties the caller's buffer.
    buf[0] = 'x';
    EXPECT_EQ(load_number(0, buf), 0) << "no mark";
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(load_number(4, buf), 0);
    EXPECT_EQ(buf[0], '\0');
}

// A slot whose 41st byte is not a terminator (an image written by something
// else) gives at most 40 characters and touches nothing of the caller's
// buffer past its 41 bytes.
TEST_F(Eeprom, NumberWithoutATerminatorIsReadAsFortyCharacters) {
    image()[EE_NUMBER + 42] = EE_VALID;
    // Character i of the slot is the digit i % 10, so the 40th is 0 and the 41st, where the
    // terminator belongs, is 1.
    for (int i = 1; i < 42; ++i) image()[EE_NUMBER + 42 + i] = static_cast<std::uint8_t>('0' + i % 10);
    image()[EE_NUMBER + 84] = EE_VALID;  // the next slot's mark
    char buf[48];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(load_number(1, buf), 1);
    EXPECT_EQ(std::strlen(buf), 40u);
    EXPECT_EQ(buf[39], '0');
    EXPECT_EQ(buf[41], '#') << "the caller's buffer holds 41 characters";
}

TEST_F(Eeprom, ShorterNumberStoredOverALongerOne) {
    char buf[41];
    ASSERT_EQ(store_number(0, "5551234567"), 1);
    ASSERT_EQ(store_number(0, "99"), 1);
    EXPECT_EQ(load_number(0, buf), 1);
    EXPECT_STREQ(buf, "99");
    // The slot holds its mark, two digits and then the zero. Without that zero the old digits
    // would show through as 9951234567.
    EXPECT_EQ(image()[EE_NUMBER + 3], 0) << "terminated behind the new number";
    // An empty number still counts as stored: the load returns 1, unlike a slot without a mark.
    ASSERT_EQ(store_number(0, ""), 1);
    EXPECT_EQ(load_number(0, buf), 1);
    EXPECT_STREQ(buf, "");
}

TEST_F(Eeprom, StoreNumberRefusesASlotPastTheLast) {
    nt4::EepromImage before = image();
    std::uint32_t updates = nt4::eeprom_update_count();
    EXPECT_EQ(store_number(4, "123"), 0);
    EXPECT_EQ(store_number(0xFFFF, "123"), 0);
    EXPECT_EQ(image(), before) << "the diagnostics area is not touched";
    EXPECT_EQ(nt4::eeprom_update_count(), updates);
}

TEST_F(Eeprom, DiagnosticsKeepTheSavedFlag) {
    x_status.saved = 1;
    x_status.ud_termination = 63;
    ll_save_diagnostics();
    EXPECT_EQ(image()[EE_DIAG_MARK], EE_VALID);
    EXPECT_EQ(image()[EE_DIAG], 1);
    EXPECT_EQ(image()[EE_DIAG + 60], 63);
    EXPECT_EQ(nt4::eeprom_update_count(), 1u);

    x_status.saved = 0;
    x_status.ud_termination = 0;
    ll_load_diagnostics();
    EXPECT_EQ(x_status.ud_termination, 63);
    EXPECT_EQ(x_status.saved, 0) << "the flag byte keeps its value";

    // The image still holds 63 here, so a load that ignored the mark would replace the 5.
    image()[EE_DIAG_MARK] = 0;
    x_status.ud_termination = 5;
    ll_load_diagnostics();
    EXPECT_EQ(x_status.ud_termination, 5) << "nothing stored: nothing changes";
}

}  // namespace
