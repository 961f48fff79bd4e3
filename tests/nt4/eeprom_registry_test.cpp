// The EEPROM image, the country overrides and the hand-over key in the
// registry, and the message and diagnostics events of the NT 4.0 port layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "platform/nt/ke_internal.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/message_log.h"
#include "tests/rig/modem_driver.h"
#include "tests/rig/rig.h"

namespace {

// The same key in two notations: the kernel path, used to check DudadRegistryPath, and below it
// the form that .reg text needs. The path checks compare strings exactly, so the letter case here
// matters.
constexpr char16_t kClass[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";
constexpr char kClassText[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kMirsol[] = u"\\Registry\\Machine\\SOFTWARE\\Mirsol\\Modem";

std::string reg_header() { return "Windows Registry Editor Version 5.00\r\n\r\n"; }

// The extra text must consist of complete lines ending in CR LF. The blank line added at the end
// closes the section, so that further sections can be appended.
std::string instance(const std::string& subkey, const std::string& attached, const std::string& extra = {}) {
    return "[" + std::string(kClassText) + "\\" + subkey + "]\r\n\"DriverDesc\"=\"RU Riv Oduza\"\r\n\"AttachedTo\"=\"" +
           attached + "\"\r\n" + extra + "\r\n";
}

class PortRegistry : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        ntsim::registry().reset();
    }
    // The driver is stopped first, because the pool check counts what is still allocated after it
    // has let go of its memory.
    void TearDown() override {
        driver.stop();
        EXPECT_EQ(ntsim::pool_outstanding(), 0u);
        rig::ControllerTest::TearDown();
    }

    // The file header is added here, so callers pass only sections. Tests that load several cases
    // reset the registry in between, so that no value of one case is left for the next.
    void load(const std::string& text) {
        std::string error;
        ASSERT_TRUE(ntsim::registry().import_text(reg_header() + text, &error)) << error;
    }

    // A missing key and a missing value both give null, so a test that cares which one it is has
    // to look up the key itself.
    const ntsim::RegValue* value(const std::u16string& key, const char16_t* name) {
        ntsim::RegKey* k = ntsim::registry().find(key);
        return k == nullptr ? nullptr : k->find_value(name);
    }

    rig::ModemDriver driver;
};

TEST_F(PortRegistry, ImageIsLoadedFromTheClassKeyAtStart) {
    // Three given bytes and 747 zeros make exactly 750, the size of the image.
    const std::string hex750 = [] {
        std::string s = "hex:19,00,2d";
        for (int i = 3; i < 750; ++i) s += ",00";
        return s;
    }();
    // A value longer than the image: its first 750 bytes are the image.
    const std::string hex_long = [] {
        // Here byte 749 is 5A and everything after it up to 2000 bytes is 77, so an image cut one
        // byte too late or taken from the wrong end shows up.
        std::string s = "hex:19,00,2d";
        for (int i = 3; i < 749; ++i) s += ",00";
        s += ",5a";
        for (int i = 750; i < 2000; ++i) s += ",77";
        return s;
    }();
    // FoundEEProm tells only that the value exists, not that it was usable: the dword counts as
    // found, yet byte 0 becomes 25 and not 2, the low byte of its data. A short value fills the
    // start, and byte 749 reads as zero.
    const struct {
        const char* name;
        std::string value_line;  // of ModemEEPROM, or empty
        std::uint8_t byte0, byte2, byte749;
        bool found;
    } cases[] = {
        {"absent", "", 0, 0, 0, false},
        {"stored", "\"ModemEEPROM\"=" + hex750 + "\r\n", 0x19, 0x2D, 0, true},
        {"longer than the image", "\"ModemEEPROM\"=" + hex_long + "\r\n", 0x19, 0x2D, 0x5A, true},
        {"short", "\"ModemEEPROM\"=hex:07,08,09\r\n", 7, 9, 0, true},
        {"not binary", "\"ModemEEPROM\"=dword:00000102\r\n", 25, 0, 0, true},
    };
    for (const auto& c : cases) {
        ntsim::registry().reset();
        load(instance("0000", "COM3", c.value_line));
        ASSERT_TRUE(rig::find_class_key()) << c.name;
        EXPECT_EQ(FoundEEProm, c.found ? 1 : 0) << c.name;
        // The filler matches none of the expected bytes, so a byte that the load fails to set is
        // noticed, including one that should become zero.
        eeprom_buff.fill(0xEE);
        // Loading must not count as a change of the image, so the written copy and both counters
        // are noted here and compared after the call.
        const nt4::EepromImage written = nt4::eeprom_written();
        const std::uint32_t updates = nt4::eeprom_update_count();
        const std::uint32_t dropped = nt4::country_parms_dropped();
        SetUpEEPROM(driver.device(), nullptr);  // before the controller starts and changes it
        EXPECT_EQ(eeprom_buff[0], c.byte0) << c.name;
        EXPECT_EQ(eeprom_buff[2], c.byte2) << c.name;
        EXPECT_EQ(eeprom_buff[749], c.byte749) << c.name;
        // What lies beyond the image is as it was.
        EXPECT_EQ(eeprom, eeprom_buff.data()) << c.name;
        EXPECT_TRUE(nt4::eeprom_written() == written) << c.name;
        EXPECT_EQ(nt4::eeprom_update_count(), updates) << c.name;
        EXPECT_EQ(nt4::country_parms_dropped(), dropped) << c.name;
        EXPECT_EQ(modem::read_eeprom(749), c.byte749) << c.name;
        // Index 750 is the first one past the image and reads as zero even for the long value,
        // whose byte there is 77.
        EXPECT_EQ(modem::read_eeprom(750), 0) << c.name;
        EXPECT_EQ(std::u16string(DudadRegistryPath), std::u16string(kClass) + u"\\0000") << c.name;
        // Each round gives back what SetUpEEPROM took, so the next case starts afresh and the pool
        // check in TearDown holds.
        ReleaseEEPROMAndThread(&driver.fields());
    }
}

// The last valid index is 749. The write to 750 is dropped without an error, and reads past the
// end give zero.
TEST_F(PortRegistry, ImageBytesOutsideTheImageAreNeitherReadNorWritten) {
    modem::write_eeprom(749, 0xAB);
    modem::write_eeprom(750, 0xCD);
    EXPECT_EQ(modem::read_eeprom(749), 0xAB);
    EXPECT_EQ(modem::read_eeprom(750), 0);
    EXPECT_EQ(modem::read_eeprom(0xFFFF), 0);
}

// Instance 0000 comes first but is attached to "None", so the search passes over it and settles on
// 0001.
TEST_F(PortRegistry, ClassKeyIsTheFirstAttachedInstanceOfTheModem) {
    load(instance("0000", "None") + instance("0001", "COM3"));
    EXPECT_TRUE(rig::find_class_key());
    EXPECT_EQ(std::u16string(DudadRegistryPath), std::u16string(kClass) + u"\\0001");
}

// The long subkey name makes the full path exceed what DudadRegistryPath can take. The search
// still answers true, but the path is left empty and not cut short, and one error log entry is
// made against the driver object.
TEST_F(PortRegistry, ClassKeyPathTooLongIsReportedNotSilentlyDropped) {
    const std::string name(140, 'K');
    load(instance(name, "COM3"));
    DRIVER_OBJECT driver_object{};
    ntsim::error_log().clear();
    DudadDriverObject = &driver_object;
    EXPECT_TRUE(rig::find_class_key());
    EXPECT_EQ(DudadRegistryPath[0], 0);
    ASSERT_EQ(ntsim::error_log().size(), 1u);
    EXPECT_EQ(ntsim::error_log()[0].io_object, &driver_object);
    ntsim::error_log().clear();
}

// The names are hexadecimal: country 25 gives the key Country\19 and parameter 10 the value
// PAR_0A.
TEST_F(PortRegistry, OverrideIsWrittenUnderTheCountrysKeyByTheWriterThread) {
    load(instance("0000", "COM3") + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\Country]\r\n\r\n");
    ASSERT_TRUE(rig::find_class_key());
    driver.start();
    // Register S137 holds the country under which the override is filed.
    modem::S[137] = 25;
    const std::uint8_t v = 0x40;
    // At dispatch level the writer thread cannot run, so the call can only queue the pair. That is
    // why the value is still missing after the level is lowered and appears once run_due lets the
    // thread work.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(modem::WriteParmToRegistry(0, 10, &v));
    KeLowerIrql(old);
    EXPECT_EQ(value(std::u16string(kMirsol) + u"\\Country\\19", u"PAR_0A"), nullptr);
    ntsim::run_due();
    const ntsim::RegValue* par = value(std::u16string(kMirsol) + u"\\Country\\19", u"PAR_0A");
    ASSERT_NE(par, nullptr);
    // Type 3 is REG_BINARY.
    EXPECT_EQ(par->type, 3u);
    EXPECT_EQ(par->data, std::vector<std::uint8_t>{0x40});
    EXPECT_EQ(wIndex, 0u) << "the queue is empty after the job";
}

TEST_F(PortRegistry, OverrideQueueKeepsFiftyPairsAndCountsTheRest) {
    load(instance("0000", "COM3") + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\Country]\r\n\r\n");
    ASSERT_TRUE(rig::find_class_key());
    driver.start();
    modem::S[137] = 1;
    KIRQL old = KeRaiseIrqlToDpcLevel();
    // The raised level keeps the writer from emptying the queue during the loop, so all 52 calls
    // meet the same queue: 50 pairs fit and 2 are counted as dropped.
    for (std::uint8_t i = 0; i < 52; ++i) modem::WriteParmToRegistry(0, i, &i);
    KeLowerIrql(old);
    EXPECT_EQ(wIndex, 50u);
    EXPECT_EQ(nt4::country_parms_dropped(), 2u);
    ntsim::run_due();
    ntsim::RegKey* key = ntsim::registry().find(std::u16string(kMirsol) + u"\\Country\\01");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->values.size(), 50u);
    // The earliest pairs are the ones kept: index 49 is PAR_31, the last to fit, and index 50,
    // PAR_32, was turned away.
    EXPECT_NE(key->find_value(u"PAR_31"), nullptr);
    EXPECT_EQ(key->find_value(u"PAR_32"), nullptr);
}

// Three of the eight values qualify: PAR_01, PAR_0A with only its first byte used, and PAR_A2. The
// others are passed over for having no data, digits that are not hexadecimal, a single digit, a
// different name, or an index too high. Index 0xA2 is 162 and stands for register 299, so the
// index counts from register 137.
TEST_F(PortRegistry, OverridesReadBackSkipWhatIsNotAParameterOfTheRegisterFile) {
    load(instance("0000", "COM3") +
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\Country\\19]\r\n"
         "\"PAR_01\"=hex:24\r\n"
         "\"PAR_0A\"=hex:40,41\r\n"
         "\"PAR_0B\"=hex:\r\n"
         "\"PAR_ZZ\"=hex:01\r\n"
         "\"PAR_1\"=hex:01\r\n"
         "\"Other\"=hex:01\r\n"
         "\"PAR_A2\"=hex:07\r\n"
         "\"PAR_A3\"=hex:08\r\n\r\n");
    ASSERT_TRUE(rig::find_class_key());
    driver.start();
    // Country 24 would be key 18, which does not exist; the failed lookup leaves CountryParmsID at
    // 0, so no country appears to be loaded.
    EXPECT_FALSE(NT_RegCountryKeyExist(24));
    EXPECT_EQ(CountryParmsID, 0);
    ASSERT_TRUE(NT_RegCountryKeyExist(25));
    EXPECT_EQ(CountryParmsID, 25);
    ASSERT_EQ(NoCountryParms, 3u) << "index 0xA2 is register 299, the last; 0xA3 would be past the file";
    EXPECT_EQ(CountryParms[0].index, 1);
    EXPECT_EQ(CountryParms[0].value, 0x24);
    EXPECT_EQ(CountryParms[1].index, 10);
    EXPECT_EQ(CountryParms[1].value, 0x40);
    EXPECT_EQ(CountryParms[2].index, 0xA2);
}

// A country key with more values than the table holds: the first fifty
// are read back, and nothing past the table is written.
TEST_F(PortRegistry, OverridesReadBackStopAtFiftyPairs) {
    std::string values = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\Country\\19]\r\n";
    char line[32];
    for (int i = 0; i < 60; ++i) {
        // Each value is 0x80 plus its own index, at most 0xBB, so that a pair can be checked by
        // itself below whatever order the values are read in.
        std::snprintf(line, sizeof line, "\"PAR_%02X\"=hex:%02x\r\n", i, 0x80 + i);
        values += line;
    }
    load(instance("0000", "COM3") + values + "\r\n");
    ASSERT_TRUE(rig::find_class_key());
    driver.start();
    ASSERT_TRUE(NT_RegCountryKeyExist(25));
    EXPECT_EQ(NoCountryParms, 50u);
    EXPECT_EQ(CountryParmsID, 25);
    for (int i = 0; i < 50; ++i) {
        EXPECT_LT(CountryParms[i].index, 60) << i;
        EXPECT_EQ(CountryParms[i].value, 0x80 + CountryParms[i].index) << i;
    }
}

// The country is delivered whenever it has data, even if the answer is false; only the answer says
// whether to apply it. An empty CountryID leaves the caller's byte alone, which the preset 0xEE
// makes visible.
TEST_F(PortRegistry, CountryHandOverIsAppliedOnce) {
    const struct {
        const char* name;
        const char* values;
        bool answer;
        std::uint8_t country;
    } cases[] = {
        {"requested", "\"CountryID\"=hex:10\r\n\"UpdateCountry\"=hex:01\r\n", true, 0x10},
        {"not requested", "\"CountryID\"=hex:10\r\n\"UpdateCountry\"=hex:00\r\n", false, 0x10},
        {"no request value", "\"CountryID\"=hex:11\r\n", false, 0x11},
        {"empty country", "\"CountryID\"=hex:\r\n\"UpdateCountry\"=hex:01\r\n", false, 0xEE},
    };
    for (const auto& c : cases) {
        ntsim::registry().reset();
        load(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\CountryID]\r\n") + c.values + "\r\n");
        UCHAR country = 0xEE;
        EXPECT_EQ(ReadCountryIDFromRegistry(&country) != FALSE, c.answer) << c.name;
        EXPECT_EQ(country, c.country) << c.name;
        if (c.answer) {
            const ntsim::RegValue* u = value(std::u16string(kMirsol) + u"\\CountryID", u"UpdateCountry");
            ASSERT_NE(u, nullptr);
            // Accepting the request sets UpdateCountry to 0 in the registry. Without that, each
            // later start would apply the same country again.
            EXPECT_EQ(u->data, std::vector<std::uint8_t>{0});
            EXPECT_FALSE(ReadCountryIDFromRegistry(&country)) << "a second start";
        }
    }
    ntsim::registry().reset();
    UCHAR country = 0;
    EXPECT_FALSE(ReadCountryIDFromRegistry(&country)) << "no hand-over key";
}

// ------------------------------------------------------------- messages

TEST_F(PortRegistry, MessageReachesOnlyAnAnnouncedProgramWithItsNumberFirst) {
    // With no event of that name open, the message is not kept for later, and the driver does not
    // create the event itself.
    type("AT!XDLP\r");
    EXPECT_EQ(QvMsgParam, 0u) << "no program announced: the message is lost";
    EXPECT_EQ(ntsim::named_event(u"\\BaseNamedObjects\\MDMMSG_NOTIFICATION_EVENT"), nullptr);

    // The program holds its event open while it runs.
    HANDLE mine = ntsim::program_open_event(u"\\BaseNamedObjects\\MDMMSG_NOTIFICATION_EVENT", NotificationEvent,
                                            FALSE, true, nullptr);
    PKEVENT program = ntsim::program_event(mine);
    ASSERT_NE(program, nullptr);
    // The program's first announcement returns 0: nothing is waiting, since the earlier message
    // was not stored.
    EXPECT_EQ(QvMsgAnnounce(), 0u);
    modem::brevon_show_message_for_digital_line = 1;
    KIRQL old = KeRaiseIrqlToDpcLevel();  // the at task runs in the tick
    type("AT!XDLP\r");
    KeLowerIrql(old);
    modem::brevon_show_message_for_digital_line = 0;
    EXPECT_EQ(KeReadStateEvent(program), 1);
    EXPECT_EQ(QvMsgAnnounce(), 6u) << "the program reads the number";
    // A notification event stays signalled until it is cleared, so without this the next check
    // could not tell whether a new message had arrived.
    KeClearEvent(program);
    type("AT!XDLP\r");  // shown only when the board asks for it
    EXPECT_EQ(KeReadStateEvent(program), 0);
    EXPECT_EQ(ntsim::detail::object_references(program), 2)
        << "the program's handle and one reference of the driver's, not one per message or announcement";

    // Unload.
    modem::LaunchTapiMsgApplet(modem::MSG_DRIVER_STOPPING, 0);
    EXPECT_EQ(KeReadStateEvent(program), 1);
    EXPECT_EQ(QvMsgParam, 0u);
    QvMsgRelease();
    EXPECT_EQ(ntsim::detail::object_references(program), 1) << "the driver's reference went";
    // The program's handle was the last thing holding the event, so closing it must leave no
    // kernel object behind.
    EXPECT_TRUE(ntsim::program_close(mine));
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
}

TEST_F(PortRegistry, DiagnosticsEventIsSetOnHookChangesWhileRegistered) {
    EXPECT_FALSE(modem::GetAndSignalEvent()) << "none registered";
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\DIAG");
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&name, &handle);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    // Once the handle is closed, the reference just taken is all that keeps the event alive.
    // SetDiagEvent takes it over and ClearDiagEvent drops it, so the event pointer must not be
    // used after that.
    ZwClose(handle);
    SetDiagEvent(static_cast<PKEVENT>(object));
    // The result is the state before the call, not success: the first signal answers false
    // although it sets the event, and the second answers true.
    EXPECT_FALSE(modem::GetAndSignalEvent());
    EXPECT_EQ(KeReadStateEvent(event), 1);
    EXPECT_TRUE(modem::GetAndSignalEvent()) << "it was signalled already";
    ClearDiagEvent();
    EXPECT_TRUE(ntsim::kernel_leftovers().empty()) << "the last reference went with the clear";
    EXPECT_FALSE(modem::GetAndSignalEvent());
}

// Other characters are skipped but still use up one of the four places. "1.86.2" is read as "1.86"
// and gives 0x186, "ab12" loses its lower-case letters and gives 0x12, and "FFFFF" stops after
// four digits.
TEST(StringToHex, TakesUpperCaseHexDigitsOfTheFirstFourCharacters) {
    const struct {
        const char* text;
        ULONG value;
    } cases[] = {{"1.86.2", 0x186}, {"ab12", 0x12}, {"FFFFF", 0xFFFF}, {"", 0}, {"G", 0}};
    for (const auto& c : cases) {
        // The preset shows that the result is written even when no digit is found: an empty string
        // gives 0 and does not leave the old value.
        ULONG v = 0xDEAD;
        StringToHex(c.text, &v);
        EXPECT_EQ(v, c.value) << c.text;
    }
}

}  // namespace
