// Country selection: the board's permission rules, "+GCI", the dialling
// location at port open over registry fixtures, and the country bytes of the
// EEPROM image.
#include <cstring>
#include <string>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/country_select.h"
#include "controller/core/eeprom.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/registry_store.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/message_log.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

const std::string kFixtures = COUNTRY_FIXTURES;
constexpr const char16_t* kMakerKey = u"\\Registry\\Machine\\SOFTWARE\\Brevon\\Modem\\RudeDAZ Iduva-003R";
constexpr const char16_t* kLocations =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations";

// A board profile for one test, put back afterwards.
struct Board {
    std::uint8_t type = 0xE0;
    std::uint16_t sub_id = 0;
    std::uint8_t all_by_default = 1;
    std::uint8_t registry_list = 0;
    std::uint8_t dialing_properties = 0;
    std::uint8_t show_message = 0;
    std::uint8_t every_time = 0;

    void apply() const {
        brevon_BrevonBoardType = type;
        brevon_BrevonSubDeviceID = sub_id;
        brevon_support_all_countries_by_default = all_by_default;
        brevon_read_enabled_countries_from_registry = registry_list;
        brevon_use_dialing_properties = dialing_properties;
        brevon_show_message_for_unsupported_country = show_message;
        brevon_show_unsupported_message_every_time = every_time;
    }
};

class CountrySelect : public rig::ControllerTest {
protected:
    void SetUp() override {
        ntsim::registry().reset();
        nt4::msg_applet_log().clear();
        brevon_ok_to_write_eeprom = 0;  // as at a start: the first ticks ask for no write-back
        rig::ControllerTest::SetUp();
        x_modem_state = MODEM_IDLE;
    }
    void import_fixture(const std::string& name) {
        std::string error;
        ASSERT_TRUE(ntsim::registry().import_file(kFixtures + "/" + name, &error)) << error;
    }
    void import(const std::string& text) {
        std::string error;
        ASSERT_TRUE(ntsim::registry().import_text(text, &error)) << error;
    }
    // A REG_DWORD of the store, or -1 when it is absent.
    static long long dword(const char16_t* key, const char16_t* name) {
        ntsim::RegKey* k = ntsim::registry().find(key);
        ntsim::RegValue* v = k ? k->find_value(name) : nullptr;
        if (v == nullptr || v->data.size() != 4) return -1;
        return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<long long>(v->data[3]) << 24;
    }
    static nt4::EepromImage& image() { return nt4::eeprom_image(); }
    static void set_dword(const char16_t* key, const char16_t* name, std::uint32_t value) {
        ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key, name, REG_DWORD, &value, 4), STATUS_SUCCESS);
    }
};

TEST_F(CountrySelect, PermissionRules) {
    const struct {
        Board board;
        std::uint8_t country;
        bool allowed;
    } cases[] = {
        {{0xE0, 0, 1}, 16, true},   {{0xE0, 0, 1}, 6, false},  {{0xE5, 0, 1}, 68, true},
        {{0xE5, 0, 1}, 25, true},   {{0xE5, 0, 1}, 6, false},  {{0xE5, 0, 1}, 14, false},
        {{0xE1, 0, 1}, 6, true},    {{0xE7, 1, 1}, 6, true},
        // Other types, or the rule switched off: the effective subsystem id.
        {{0xE3, 1, 1}, 28, true},   {{0xE3, 1, 1}, 17, false}, {{0xE0, 23, 0}, 17, true},
        {{0xE0, 23, 0}, 16, false}, {{0xE0, 9, 0}, 6, true},
    };
    for (const auto& c : cases) {
        c.board.apply();
        EXPECT_EQ(x_mirsol_country_is_supported(c.country) != 0, c.allowed)
            << "type " << int(c.board.type) << " id " << c.board.sub_id << " country " << int(c.country);
    }
}

TEST_F(CountrySelect, SelectWithGci) {
    const struct {
        const char* line;
        const char* reply;
        std::uint8_t country;  // S137 afterwards
        std::uint8_t t35;
        std::uint32_t tapi;
        std::uint8_t codec;  // S209 and image byte 746
    } cases[] = {
        {"AT+GCI=00\r", "\r\nOK\r\n", 16, 0x00, 81, 0},  // Japan is allowed on this board
        {"AT+GCI=04\r", "\r\nERROR\r\n", 25, 0xB5, 0, 0},  // Germany is not
        {"AT+GCI=48\r", "\r\nOK\r\n", 68, 0x48, 671, 0},  // Guam: the first of its rows
        {"AT+GCI=26\r", "\r\nOK\r\n", 17, 0x26, 86, 1},
        {"AT+GCI=1FF\r", "\r\nERROR\r\n", 25, 0xB5, 0, 0},
        {"AT+GCI=100B5\r", "\r\nERROR\r\n", 25, 0xB5, 0, 0},  // no 16-bit wrap to B5
        {"AT+GCI=\r", "\r\nERROR\r\n", 25, 0xB5, 0, 0},
        {"AT+GCI=26,\r", "\r\nERROR\r\n", 25, 0xB5, 0, 0},
        {"AT+GCI=42\r", "\r\nERROR\r\n", 25, 0xB5, 0, 0},  // no such code
    };
    for (const auto& c : cases) {
        SetUp();
        brevon_TapiCountryId = 0;
        type(c.line);
        std::string out = output();
        EXPECT_EQ(escape(out.substr(out.find('\r') + 1)), escape(c.reply)) << c.line;
        EXPECT_EQ(S[137], c.country) << c.line;
        EXPECT_EQ(brevon_T35_Id, c.t35) << c.line;
        EXPECT_EQ(brevon_TapiCountryId, c.tapi) << c.line;
        EXPECT_EQ(dp->count(DP_MSG_SELECT_COUNTRY), c.tapi != 0 ? 1u : 0u) << c.line;
        EXPECT_EQ(image()[0], c.country) << c.line;
        EXPECT_EQ(image()[747], c.t35) << c.line;
        EXPECT_EQ(S[209], c.codec) << c.line;
        EXPECT_EQ(image()[746], c.codec) << c.line;
    }
}

TEST_F(CountrySelect, GciOnlyWhileIdleAndItsReadForm) {
    x_modem_state = MODEM_ON_LINE;
    EXPECT_EQ(transcript("AT+GCI=B5\r"), escape("AT+GCI=B5\r\r\nERROR\r\n"));
    EXPECT_EQ(dp->count(DP_MSG_SELECT_COUNTRY), 0u);
    EXPECT_EQ(transcript("AT+GCI?\r"), escape("AT+GCI?\r\r\n+GCI: B5\r\n\r\nOK\r\n"));
    EXPECT_EQ(transcript("AT+GCI\r"), escape("AT+GCI\r\r\nERROR\r\n"));
}

TEST_F(CountrySelect, GciListsEachAllowedCodeOnce) {
    // A board limited to a few countries; Guam's two rows give one code.
    EXPECT_EQ(transcript("AT+GCI=?\r"),
              escape("AT+GCI=?\r\r\n+GCI: (00,0E,20,26,48,50,61,6C,73,89,9C,B5,BB,FE,BC)\r\n\r\nOK\r\n"));
    // Every country: lines are sent before they pass 94 characters.
    Board all{0xE2};
    all.apply();
    EXPECT_EQ(transcript("AT+GCI=?\r"),
              escape("AT+GCI=?\r"
                     "\r\n+GCI: (00,04,07,09,0A,0E,0F,14,16,1B,20,25,26,27,2B,2D,2E,31,35,3C,3D,46,48,49,50,51,52,53,54"
                     ",57,58,59,61,62,68,69,6C,73,7B,7E,7F,82,84,85,87,88,89,8A,8B,8C,8E,98,9C,9F,A0,A5,A6,A9,AE,B2,B3"
                     ",B4,B5,B7,B8,BB,FA,FB,FC,FE,BC)\r\n"
                     "\r\nOK\r\n"));
}

TEST_F(CountrySelect, DiallingLocationRefusedFallsBackWithTheMessage) {
    import_fixture("locations.reg");
    Board board;
    board.dialing_properties = 1;
    board.show_message = 1;
    board.apply();
    S[137] = 16;
    brevon_T35_Id = 0x00;

    // The walk passes over the over-long name and finds Germany, which this
    // board refuses: North America instead, and the message.
    GetTAPICountryId();
    EXPECT_EQ(S[137], 25);
    EXPECT_EQ(brevon_T35_Id, 0xB5);
    EXPECT_EQ(nt4::msg_applet_log(), std::vector<std::uint32_t>{MSG_UNSUPPORTED_COUNTRY});
    EXPECT_EQ(dword(kMakerKey, u"LastTapiID"), 49);

    // The same location at the next open: no message, unless asked for at
    // every open.
    GetTAPICountryId();
    EXPECT_EQ(nt4::msg_applet_log().size(), 1u);
    board.every_time = 1;
    board.apply();
    GetTAPICountryId();
    EXPECT_EQ(nt4::msg_applet_log().size(), 2u);

    // Another location, in Japan: selected, nothing to report.
    set_dword(kLocations, u"CurrentID", 1);
    ntsim::RegKey* office = ntsim::registry().find(std::u16string(kLocations) + u"\\Location1");
    office->set_value(u"Country", REG_DWORD, {81, 0, 0, 0});
    GetTAPICountryId();
    EXPECT_EQ(S[137], 16);
    EXPECT_EQ(brevon_TapiCountryId, 81u);
    EXPECT_EQ(nt4::msg_applet_log().size(), 2u);
    EXPECT_EQ(dword(kMakerKey, u"LastTapiID"), 81);
}

// The TAPI identifier kept is the dialling location's, also where a country
// has several: the row found is the one that names it.
TEST_F(CountrySelect, TapiIdentifierIsTheDiallingLocations) {
    Board all{0xE2};
    all.apply();
    const struct {
        std::uint32_t tapi;
        std::uint8_t t35, country;
    } cases[] = {{124, 0x48, 68}, {4175, 0x68, 66}, {423, 0x68, 66}, {421, 0xFC, 39}, {1, 0xB5, 25}};
    for (const auto& c : cases) {
        brevon_TapiCountryId = 0;
        ASSERT_EQ(x_set_country_based_on_tapi(c.tapi), 1) << c.tapi;
        EXPECT_EQ(brevon_TapiCountryId, c.tapi);
        EXPECT_EQ(brevon_T35_Id, c.t35) << c.tapi;
        EXPECT_EQ(S[137], c.country) << c.tapi;
    }
    EXPECT_EQ(x_set_country_based_on_tapi(2), 0);

    // Through the open's lookup: a location in Guam by its second identifier.
    import_fixture("locations.reg");
    Board board{0xE0};
    board.dialing_properties = 1;
    board.apply();
    ntsim::RegKey* home = ntsim::registry().find(std::u16string(kLocations) + u"\\Location2");
    home->set_value(u"Country", REG_DWORD, {124, 0, 0, 0});
    GetTAPICountryId();
    EXPECT_EQ(S[137], 68);
    EXPECT_EQ(brevon_T35_Id, 0x48);
    EXPECT_EQ(brevon_TapiCountryId, 124u);
    EXPECT_EQ(dword(kMakerKey, u"LastTapiID"), 124);
}

TEST_F(CountrySelect, DiallingLocationNotFound) {
    import_fixture("locations.reg");
    Board board;
    board.dialing_properties = 1;
    board.apply();
    S[137] = 16;
    // No location has this ID: the walk ends on no-more-entries.
    set_dword(kLocations, u"CurrentID", 7);
    GetTAPICountryId();
    EXPECT_EQ(S[137], 25);
    EXPECT_EQ(dword(kMakerKey, u"LastTapiID"), 0xCCCC);

    // Without the option the registry is not looked at.
    board.dialing_properties = 0;
    board.apply();
    set_dword(kMakerKey, u"LastTapiID", 5);
    GetTAPICountryId();
    EXPECT_EQ(dword(kMakerKey, u"LastTapiID"), 5);
}

TEST_F(CountrySelect, RegistryListOfAllowedCountries) {
    import_fixture("locations.reg");  // "Supported": B5, 00, 20
    Board board{0xE2};
    board.dialing_properties = 1;
    board.registry_list = 1;
    board.show_message = 1;
    board.apply();
    // Germany is allowed by the board but not by the list.
    GetTAPICountryId();
    EXPECT_EQ(S[137], 25);
    EXPECT_EQ(nt4::msg_applet_log().size(), 1u);
    // Japan is on the list.
    set_dword(kLocations, u"CurrentID", 1);
    ntsim::registry().find(std::u16string(kLocations) + u"\\Location1")->set_value(u"Country", REG_DWORD, {81, 0, 0, 0});
    GetTAPICountryId();
    EXPECT_EQ(S[137], 16);
    EXPECT_EQ(nt4::msg_applet_log().size(), 1u);
}

TEST_F(CountrySelect, SupportedValueIsBoundedByItsRecord) {
    const struct {
        int length;             // -1: no value
        std::uint32_t count;
        const char* other = nullptr;  // a value of another type instead
    } cases[] = {{-1, 1},     {0, 1},      {3, 3},  {100, 100}, {103, 100}, {104, 1}, {200, 1},
                 {-1, 1, "dword:000000b5"}, {-1, 1, "\"AB\""}, {-1, 1, "hex(7):41,00,00,00,00,00"}};
    for (const auto& c : cases) {
        ntsim::registry().reset();
        std::string text =
            "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brevon\\Modem\\RudeDAZ Iduva-003R]\n";
        if (c.other != nullptr) text += std::string("\"Supported\"=") + c.other + "\n";
        if (c.length >= 0) {
            text += "\"Supported\"=hex:";
            for (int i = 0; i < c.length; ++i) text += (i ? ",0" : "0") + std::to_string(i % 10);
            text += "\n";
        }
        import(text);
        std::memset(brevon_t35_countries_supported, 0xEE, sizeof brevon_t35_countries_supported);
        Read_Supported_Countries_From_Registry();
        EXPECT_EQ(brevon_num_countries_supported, c.count) << c.length << (c.other ? c.other : "");
        if (c.count == 1) {
            EXPECT_EQ(brevon_t35_countries_supported[0], 0xB5) << c.length << (c.other ? c.other : "");
        }
        if (c.count == 100) {
            EXPECT_EQ(brevon_t35_countries_supported[99], 9) << c.length;
        }
    }
}

TEST_F(CountrySelect, CountryBytesWrittenFromTheHundredAndFirstTick) {
    const struct {
        bool marked;  // the image already carries the country marks
        std::uint8_t profile_mark;
    } cases[] = {{false, 0}, {true, 0x55}};
    for (const auto& c : cases) {
        SetUp();
        image()[2] = 0x55;
        if (c.marked) {
            image()[748] = 1;
            image()[749] = 0x77;
        }
        S[137] = 16;
        brevon_T35_Id = 0x00;
        S[209] = 0;
        image()[0] = image()[747] = image()[746] = 0xAA;
        for (int tick = 1; tick <= 100; ++tick) ll_brevon_check_eeprom_write();
        EXPECT_EQ(brevon_ok_to_write_eeprom, 0);
        EXPECT_EQ(image()[0], 0xAA);
        ll_brevon_check_eeprom_write();
        EXPECT_EQ(brevon_ok_to_write_eeprom, 1);
        EXPECT_EQ(image()[2], c.profile_mark) << "a first run invalidates the stored profile";
        EXPECT_EQ(image()[748], 1);
        EXPECT_EQ(image()[749], 0x77);
        EXPECT_EQ(image()[0], 16);
        EXPECT_EQ(image()[747], 0x00);
        EXPECT_EQ(image()[746], 0);
        EXPECT_EQ(nt4::eeprom_update_count(), 0u) << "the next write-back carries them";
        // Once and for all.
        image()[0] = 0xAA;
        ll_brevon_check_eeprom_write();
        EXPECT_EQ(image()[0], 0xAA);
    }
}

// A fresh image has no country marks. A profile stored within the first
// second is made for the current country: the country check at the 101st
// tick keeps it, and it outlives ATZ and a restart.
TEST_F(CountrySelect, ProfileStoredInTheFirstSecondIsKept) {
    for (int tick = 1; tick <= 75; ++tick) ll_brevon_check_eeprom_write();
    ASSERT_EQ(image()[749], 0);
    type("ATS0=2&W\r");
    EXPECT_EQ(image()[2], 0x55);
    EXPECT_EQ(image()[748], 1);
    EXPECT_EQ(image()[749], 0x77);
    EXPECT_EQ(image()[747], 0xB5);
    EXPECT_EQ(image()[0], 25);
    EXPECT_EQ(nt4::eeprom_written()[749], 0x77) << "the marks go with the profile's write-back";
    for (int tick = 76; tick <= 101; ++tick) ll_brevon_check_eeprom_write();
    EXPECT_EQ(brevon_ok_to_write_eeprom, 1);
    EXPECT_EQ(image()[2], 0x55) << "the profile just stored stays valid";
    S[0] = 0;
    type("ATZ\r");
    EXPECT_EQ(S[0], 2);
    S[0] = 0;
    ll_init_modem_variables();
    EXPECT_EQ(S[0], 2) << "after a restart";
    EXPECT_EQ(S[137], 25);
}

// A country chosen with +GCI within the first second holds: the defaults
// that the data pump applies for it choose it from the image again, and so
// does a restart.
TEST_F(CountrySelect, CountrySelectedInTheFirstSecondHolds) {
    for (int tick = 1; tick <= 50; ++tick) ll_brevon_check_eeprom_write();
    type("AT+GCI=00\r");
    EXPECT_EQ(dp->count(DP_MSG_SELECT_COUNTRY), 1u);
    EXPECT_EQ(image()[748], 1);
    EXPECT_EQ(image()[749], 0x77);
    EXPECT_EQ(image()[747], 0x00);
    // The data pump's answer to the selection: the defaults for the new
    // country, stored as the profile.
    x_init_modem_options();
    ll_save_modem_options();
    EXPECT_EQ(S[137], 16);
    EXPECT_EQ(brevon_T35_Id, 0x00);
    for (int tick = 51; tick <= 101; ++tick) ll_brevon_check_eeprom_write();
    x_init_modem_options();
    EXPECT_EQ(S[137], 16);
    output();
    EXPECT_EQ(transcript("AT+GCI?\r"), escape("AT+GCI?\r\r\n+GCI: 00\r\n\r\nOK\r\n"));
    ll_init_modem_variables();
    EXPECT_EQ(S[137], 16) << "after a restart";
    EXPECT_EQ(image()[2], 0x55);
}

TEST_F(CountrySelect, CountryWritesAskForAWriteBackOnlyOnceAllowed) {
    ASSERT_EQ(x_set_country_based_on_t35(0x26), 1);
    EXPECT_EQ(nt4::eeprom_update_count(), 0u);
    for (int tick = 0; tick <= 100; ++tick) ll_brevon_check_eeprom_write();
    ASSERT_EQ(x_set_country_based_on_t35(0x00), 1);
    EXPECT_NE(nt4::eeprom_update_count(), 0u);
    EXPECT_EQ(nt4::eeprom_written()[0], 16);
    EXPECT_EQ(nt4::eeprom_written()[747], 0x00);
}

}  // namespace
