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
        for (int k = 0; k < EE_PROFILE_SIZE; ++k) S[k] = static_cast<std::uint8_t>(200 - k);
    }
};

TEST_F(Eeprom, ImageBounds) {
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
    S[3] = 10;
    std::uint8_t stored[EE_PROFILE_SIZE];
    std::memcpy(stored, S, sizeof stored);

    EXPECT_EQ(ll_save_modem_options(), 1);
    EXPECT_EQ(nt4::eeprom_update_count(), 1u);
    EXPECT_EQ(nt4::eeprom_written()[EE_PROFILE_MARK], EE_VALID);
    std::uint8_t sum = 0;
    for (int k = 0; k < EE_PROFILE_SIZE; ++k) {
        EXPECT_EQ(image()[EE_PROFILE + k], stored[k]) << "profile byte " << k;
        sum = static_cast<std::uint8_t>(sum + stored[k]);
    }
    EXPECT_EQ(image()[EE_PROFILE_SUM], sum);
    EXPECT_EQ(S[3], 13) << "the reload forces S3-S5 in S as well";

    x_init_modem_options();
    EXPECT_EQ(ll_load_modem_options(), 1);
    for (int k = 0; k < EE_PROFILE_SIZE; ++k) {
        if (k >= 3 && k <= 5) continue;
        EXPECT_EQ(S[k], stored[k]) << "S" << k;
    }
    EXPECT_EQ(S[3], 13);
    EXPECT_EQ(S[4], 10);
    EXPECT_EQ(S[5], 8);
    EXPECT_EQ(nt4::eeprom_update_count(), 1u);
}

TEST_F(Eeprom, FlippedProfileByteInvalidatesTheProfile) {
    fill_profile();
    ll_save_modem_options();
    image()[EE_PROFILE + 50] ^= 0x01;
    x_init_modem_options();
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
        S[137] = c.country;
        S[184] = 1;
        S[213] = 0;
        x_dsp_vorn3 = c.vorn3;
        x_test_mode_on = c.test_mode;
        EXPECT_EQ(ll_load_modem_options(), 1);
        EXPECT_EQ(S[184], c.s184) << "country " << int(c.country) << " S91 " << int(c.s91);
        EXPECT_EQ(S[213], c.s213) << "country " << int(c.country) << " S91 " << int(c.s91);
    }
    x_dsp_vorn3 = 0;
    x_test_mode_on = 0;
}

TEST_F(Eeprom, StoredNumbers) {
    const std::string forty(40, '7');
    char buf[64];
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

    buf[0] = 'x';
    EXPECT_EQ(load_number(0, buf), 0) << "no mark";
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(load_number(4, buf), 0);
    EXPECT_EQ(buf[0], '\0');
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

    image()[EE_DIAG_MARK] = 0;
    x_status.ud_termination = 5;
    ll_load_diagnostics();
    EXPECT_EQ(x_status.ud_termination, 5) << "nothing stored: nothing changes";
}

}  // namespace
