// The registry store and the kernel's registry calls over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nt/ntreg.h"
#include "platform/nt/registry_store.h"

namespace {

const std::string kFixtures = REGISTRY_FIXTURES;

// Binary mode hands over the bytes as stored, carriage returns included. A file that cannot be
// opened gives an empty text, not an error here.
std::string read_file(const std::string& name) {
    std::ifstream f(kFixtures + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Lets an export, which ends its lines with CR LF, be compared with a fixture whatever line ends
// that was checked out with.
std::string without_cr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// A counted string over a text literal.
struct Name {
    // RtlInitUnicodeString stores a pointer to the text and copies nothing, so the text must
    // outlive the Name. Length counts bytes without the terminator.
    explicit Name(const char16_t* text) { RtlInitUnicodeString(&us, text); }
    UNICODE_STRING us;
};

// Without a root the path must be absolute; with one it is taken relative to that open key. The
// name and attributes live on this stack frame, which is enough because they are needed only for
// the length of the call.
NTSTATUS open(HANDLE* h, const char16_t* path, ACCESS_MASK access = KEY_READ, HANDLE root = nullptr) {
    Name n(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwOpenKey(h, access, &oa);
}

// Asks for full access, so a handle from here can also write and delete. A null disposition means
// the caller does not want to know whether the key was new.
NTSTATUS create(HANDLE* h, const char16_t* path, ULONG options = REG_OPTION_NON_VOLATILE, ULONG* disposition = nullptr) {
    Name n(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwCreateKey(h, KEY_ALL_ACCESS, &oa, 0, nullptr, options, disposition);
}

// The data is taken by value so that tests can pass a braced byte list and still give the call a
// mutable pointer. The size is in bytes, with no terminator added.
NTSTATUS set(HANDLE h, const char16_t* name, ULONG type, std::vector<UCHAR> data) {
    Name n(name);
    return ZwSetValueKey(h, &n.us, 0, type, data.data(), static_cast<ULONG>(data.size()));
}

// Reads the fields with memcpy at their offsets, so the buffer needs no particular alignment.
// NameLength is in bytes and the name has no terminator: 10 bytes for "Alpha" become 5 characters.
std::u16string key_name(const void* info) {
    ULONG len;
    std::memcpy(&len, static_cast<const UCHAR*>(info) + offsetof(KEY_BASIC_INFORMATION, NameLength), 4);
    std::u16string out(len / 2, u' ');
    std::memcpy(out.data(), static_cast<const UCHAR*>(info) + offsetof(KEY_BASIC_INFORMATION, Name), len);
    return out;
}

class Registry : public ::testing::Test {
protected:
    // The kernel calls work on one store shared by the whole process, so without this reset the
    // keys of one test would show up in the next.
    void SetUp() override { ntsim::registry().reset(); }
    // Returns void because ASSERT_TRUE leaves its function with a plain return. That ends this
    // helper, not the test that called it.
    void import(const std::string& text) {
        std::string error;
        ASSERT_TRUE(ntsim::registry().import_text(text, &error)) << error;
    }
};

constexpr const char16_t* kClassKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000";

TEST_F(Registry, RoundTripThroughTheKernelCalls) {
    import(read_file("modem_install.reg"));

    HANDLE h;
    ULONG disposition = 0;
    ASSERT_EQ(create(&h, u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\Country\\19", REG_OPTION_NON_VOLATILE,
                     &disposition),
              STATUS_SUCCESS);
    // The fixture already holds this key under another spelling of the path, so creating it must
    // open it and leave its contents alone.
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(set(h, u"PAR_0A", REG_BINARY, {0x40}), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    ASSERT_EQ(open(&h, u"\\REGISTRY\\MACHINE\\software\\mirsol\\modem\\countryid", KEY_ALL_ACCESS), STATUS_SUCCESS);
    EXPECT_EQ(set(h, u"updatecountry", REG_BINARY, {0x00}), STATUS_SUCCESS);  // keeps its stored case
    ZwClose(h);

    // Bytes at both ends of the image are nonzero, so a copy that is cut short or shifted changes
    // the exported text compared at the end.
    std::vector<UCHAR> image(750, 0);
    image[0] = 0x19;
    image[2] = 0x55;
    image[748] = 1;
    image[749] = 0x77;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kClassKey, u"ModemEEPROM", REG_BINARY, image.data(), 750),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kClassKey, u"Scratch"), STATUS_SUCCESS);
    // sizeof counts the terminator too: 7 characters, 14 bytes. REG_SZ data needs it to be
    // exported as quoted text and not as hex(1).
    const char16_t version[] = u"1.86.2";
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\MIRSOL\\Modem",
                                    u"Version", REG_SZ, const_cast<char16_t*>(version), sizeof version),
              STATUS_SUCCESS);

    std::u16string init = std::u16string(kClassKey) + u"\\Init";
    // DELETE access alone is enough for ZwDeleteKey; the handle needs no right to read or write.
    ASSERT_EQ(open(&h, init.c_str(), DELETE), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    // One comparison of the whole machine tree covers the edits above and also shows that nothing
    // else was changed.
    EXPECT_EQ(without_cr(ntsim::registry().export_text(u"\\Registry\\Machine")),
              without_cr(read_file("modem_install_expected.reg")));
}

TEST_F(Registry, ExportWritesTheStandardText) {
    ntsim::RegKey* soft = ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE");
    ntsim::RegKey* k = soft->add_subkey(u"T", false);
    // Sixty bytes are enough to wrap twice. The first line takes the 12 characters of "Bytes"=hex:
    // and 22 bytes at 3 characters each, 79 with the backslash; the next takes 2 spaces and 25
    // bytes, 78 with the backslash. One more byte would carry either past 80. The last 13 bytes
    // fill the third line.
    std::vector<std::uint8_t> bytes(60);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    k->set_value(u"Bytes", REG_BINARY, bytes);
    k->set_value(u"Odd", REG_SZ, {0x41, 0x00, 0x42});  // not a whole terminated text
    // Two bytes cannot be written as a dword: value, so the export falls back to hex with the type
    // number, 4 for REG_DWORD, which keeps both type and length.
    k->set_value(u"Short", REG_DWORD, {1, 2});
    const std::string text = ntsim::registry().export_text(u"\\Registry\\Machine\\SOFTWARE\\T");
    EXPECT_EQ(text,
              "Windows Registry Editor Version 5.00\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
              "\"Bytes\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
              "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
              "  2f,30,31,32,33,34,35,36,37,38,39,3a,3b\r\n"
              "\"Odd\"=hex(1):41,00,42\r\n"
              "\"Short\"=hex(4):01,02\r\n"
              "\r\n");
    // And it reads back as the same values.
    ntsim::registry().reset();
    import(text);
    EXPECT_EQ(ntsim::registry().export_text(u"\\Registry\\Machine\\SOFTWARE\\T"), text);
}

TEST_F(Registry, ImportRefusesWhatIsNotTheFormat) {
    // Each text breaks one rule, and lines count from 1. Nine digits are one more than a dword
    // holds, though a single digit is accepted elsewhere; "2g" is no hexadecimal byte; a name may
    // not hold the escape \n; the last text ends after a continuation backslash and is reported at
    // the line where the value began.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"REGEDIT4\n", "line 1: not a registry export"},
        {"Windows Registry Editor Version 5.00\n\"a\"=dword:1\n", "line 2: a value before any key"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"a\"=dword:123456789\n",
         "line 3: dword:"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"a\"=hex:1,2g\n", "line 3: hexadecimal"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"a\\n\"=\"x\"\n", "line 3: a value name"},
        {"Windows Registry Editor Version 5.00\n[HKEY_CLASSES\\A]\n", "line 2: cannot create"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"a\"=hex:01,\\\n", "line 3: the data ends"},
    };
    for (const auto& c : cases) {
        ntsim::registry().reset();
        std::string error;
        EXPECT_FALSE(ntsim::registry().import_text(c.text, &error)) << c.text;
        // rfind from position 0 matches only at the start, so this is a prefix test and the rest
        // of the message may be worded freely.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST_F(Registry, ImportRemovesKeysAndValuesAndReadsUtf16Files) {
    import(read_file("modem_install.reg"));
    // A minus before the path removes the key together with its subkeys, and =- removes a single
    // value from a key that stays.
    const std::string removal =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\Country]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirsol\\Modem\\CountryID]\r\n"
        "\"UpdateCountry\"=-\r\n";
    // FF FE is the byte order mark of little-endian UTF-16, by which the import can tell this
    // encoding from 8-bit text.
    std::string utf16 = "\xFF\xFE";
    // The text is plain ASCII, so each character becomes its own byte followed by a zero byte. The
    // braces build a two-character string, which a C string with a zero in it could not.
    for (char c : removal) utf16 += std::string{c, '\0'};
    import(utf16);
    EXPECT_EQ(ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE\\Mirsol\\Modem\\Country"), nullptr);
    ntsim::RegKey* k = ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE\\Mirsol\\Modem\\CountryID");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->find_value(u"UpdateCountry"), nullptr);
    // The neighbouring value must survive, which shows that =- took away one value and not the
    // key's whole contents.
    EXPECT_NE(k->find_value(u"CountryID"), nullptr);
}

// Processor time of the calling thread: a loaded machine does not stretch it.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Many values under one key import in processor time that grows with their
// number, not its square: 60000 values (about 1.8e9 name comparisons when
// each new value is looked for among the earlier ones, some 17 s) well inside
// 8 s even under the sanitizers (0.2 s without), and
// a value set twice in one text keeps its place, its first name and the
// later data.
TEST_F(Registry, ImportOfManyValuesUnderOneKeyIsLinear) {
    constexpr int kValues = 60000;
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many]\r\n";
    for (int i = 0; i < kValues; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\r\n";
    // Three late lines touch early values under other spellings: Value7 gets new data in place,
    // while Value8 is removed and then set again as value8.
    text += "\"VALUE7\"=\"again\"\r\n\"Value8\"=-\r\n\"value8\"=dword:00000001\r\n";
    // The clock starts after the text is built, so only the import is measured.
    const auto start = thread_cpu_time();
    import(text);
    const auto took = thread_cpu_time() - start;
    EXPECT_LT(took, std::chrono::seconds(8));
    ntsim::RegKey* k = ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE\\Many");
    ASSERT_NE(k, nullptr);
    // One value removed and one added leave the count at 60000. Value7 keeps index 7, and with
    // Value8 gone from the middle Value9 moves up to index 8.
    ASSERT_EQ(k->values.size(), static_cast<std::size_t>(kValues));
    EXPECT_EQ(k->values[7].name, u"Value7");
    EXPECT_EQ(k->values[7].type, 1u) << "REG_SZ now";
    EXPECT_EQ(k->values.back().name, u"value8") << "a value removed and set again goes last";
    EXPECT_EQ(k->values[8].name, u"Value9");
}

TEST_F(Registry, OpenAndCreateFollowThePlatformsNaming) {
    HANDLE h;
    // An empty name between two backslashes or after the last one is invalid, a path without a
    // leading backslash and without a root is a syntax error, and a well-formed path that leads
    // nowhere is simply not found.
    const struct {
        const char16_t* path;
        NTSTATUS open;
    } cases[] = {
        {u"\\Registry\\Machine\\SOFTWARE", STATUS_SUCCESS},
        {u"\\registry\\machine\\software", STATUS_SUCCESS},
        {u"\\Registry\\Machine\\SOFTWARE\\Nobody", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\Machine\\\\SOFTWARE", STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\SOFTWARE\\", STATUS_OBJECT_NAME_INVALID},
        {u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\Serial0", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open(&h, c.path), c.open) << ntsim::to_utf8(c.path);
        // A handle exists only after a successful open; after a failure h may hold nothing that
        // can be closed.
        if (NT_SUCCESS(c.open)) ZwClose(h);
    }

    ULONG disposition = 0;
    // Creation makes the last name of the path only. Brevon does not exist yet, so Modem under it
    // fails until Brevon has been created by itself.
    EXPECT_EQ(create(&h, u"\\Registry\\Machine\\SOFTWARE\\Brevon\\Modem"), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(create(&h, u"\\Registry\\Machine\\SOFTWARE\\Brevon", 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The next open writes to h, so the parent handle is kept apart to serve as root and to be
    // closed afterwards.
    HANDLE parent = h;
    // Relative to an open key.
    ASSERT_EQ(open(&h, u"Modem", KEY_READ, parent), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(parent);
    EXPECT_EQ(create(&h, u"\\Registry\\Machine\\SOFTWARE\\BREVON", 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ZwClose(h);
    // The first spelling is kept.
    EXPECT_EQ(ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE\\brevon")->name, u"Brevon");
}

TEST_F(Registry, VolatileKeys) {
    HANDLE h;
    ASSERT_EQ(create(&h, u"\\Registry\\Machine\\SOFTWARE\\Run", REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ZwClose(h);
    // A stored key under a volatile one would lose its parent when volatile keys are discarded, so
    // the create is refused instead of being turned volatile.
    EXPECT_EQ(create(&h, u"\\Registry\\Machine\\SOFTWARE\\Run\\Stable"), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(create(&h, u"\\Registry\\Machine\\SOFTWARE\\Run\\Also", REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ZwClose(h);
    // The hardware hive lives in memory: every key made there is volatile.
    ASSERT_EQ(create(&h, u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM"), STATUS_SUCCESS);
    ZwClose(h);
    // The create above asked for the default, non-volatile option; the place in the tree overrides
    // it.
    EXPECT_TRUE(ntsim::registry().find(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM")->is_volatile);
    ASSERT_EQ(create(&h, u"\\Registry\\Machine\\SOFTWARE\\Kept"), STATUS_SUCCESS);
    ZwClose(h);

    // Removes Run along with its child Also, and SERIALCOMM, while Kept stays.
    ntsim::registry().discard_volatile();
    EXPECT_EQ(ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE\\Run"), nullptr);
    EXPECT_EQ(ntsim::registry().find(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM"), nullptr);
    // DEVICEMAP was not made by this test: it is there after a reset, and discarding volatile keys
    // leaves it in place.
    EXPECT_NE(ntsim::registry().find(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP"), nullptr);
    EXPECT_NE(ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE\\Kept"), nullptr);
}

TEST_F(Registry, ValueInformationAndBufferSizes) {
    import(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
        "\"Supported\"=hex:00,b5,04\n");
    HANDLE h;
    ASSERT_EQ(open(&h, u"\\Registry\\Machine\\SOFTWARE\\A"), STATUS_SUCCESS);
    Name supported(u"supported");
    // The buffer is read through structure pointers further down, so it has to be aligned for
    // them.
    alignas(8) std::array<UCHAR, 64> buf{};
    ULONG result = 0;

    // Partial information: 12 bytes of header, then the data.
    const struct {
        // The value has 3 bytes, so 12 + 3 = 15 fits exactly. With 14 or 12 bytes the header still
        // fits and the call warns of an overflow; with 11 not even the header does, and the call
        // fails.
        ULONG length;
        NTSTATUS status;
    } partial[] = {{15, STATUS_SUCCESS}, {14, STATUS_BUFFER_OVERFLOW}, {12, STATUS_BUFFER_OVERFLOW}, {11, STATUS_BUFFER_TOO_SMALL}};
    for (const auto& c : partial) {
        EXPECT_EQ(ZwQueryValueKey(h, &supported.us, KeyValuePartialInformation, buf.data(), c.length, &result), c.status)
            << c.length;
        // The full size is reported whatever the status, so a caller can allocate 15 bytes and ask
        // again.
        EXPECT_EQ(result, 15u);
    }
    ZwQueryValueKey(h, &supported.us, KeyValuePartialInformation, buf.data(), 64, &result);
    const auto* p = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buf.data());
    EXPECT_EQ(p->Type, REG_BINARY);
    EXPECT_EQ(p->DataLength, 3u);
    // Offset 13 is the second data byte, right after the 12-byte header and the first byte.
    EXPECT_EQ(buf[13], 0xB5);
    // The severity differs: an overflow is a warning and a too small buffer an error, yet
    // NT_SUCCESS is false for both, as it is for the end of an enumeration.
    EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
    EXPECT_TRUE(NT_ERROR(STATUS_BUFFER_TOO_SMALL));
    EXPECT_FALSE(NT_SUCCESS(STATUS_NO_MORE_ENTRIES));

    // Full information: name after the 20-byte header, data at a four-byte boundary.
    buf.fill(0);
    ASSERT_EQ(ZwEnumerateValueKey(h, 0, KeyValueFullInformation, buf.data(), 64, &result), STATUS_SUCCESS);
    const auto* f = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buf.data());
    EXPECT_EQ(f->NameLength, 18u);
    // "Supported" is 9 characters, 18 bytes, so the name ends at 20 + 18 = 38 and the data moves
    // up to 40. Three data bytes make the total 43, and offset 41 is the second of them.
    EXPECT_EQ(f->DataOffset, 40u);
    EXPECT_EQ(result, 43u);
    EXPECT_EQ(buf[41], 0xB5);
    // One byte short of 43 gives the overflow warning. Index 1 on the next line is past the key's
    // single value.
    EXPECT_EQ(ZwEnumerateValueKey(h, 0, KeyValueFullInformation, buf.data(), 42, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ZwEnumerateValueKey(h, 1, KeyValueFullInformation, buf.data(), 64, &result), STATUS_NO_MORE_ENTRIES);

    Name missing(u"LastTapiID");
    EXPECT_EQ(ZwQueryValueKey(h, &missing.us, KeyValuePartialInformation, buf.data(), 64, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A read-only handle does not write.
    EXPECT_EQ(set(h, u"LastTapiID", REG_DWORD, {1, 0, 0, 0}), STATUS_ACCESS_DENIED);
    ZwClose(h);
}

TEST_F(Registry, EnumerationOrder) {
    import(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\E\\beta]\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\E\\Alpha]\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\E\\_under]\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\E]\n"
        "\"z\"=dword:1\n\"a\"=dword:2\n\"m\"=dword:3\n");
    HANDLE h;
    ASSERT_EQ(open(&h, u"\\Registry\\Machine\\SOFTWARE\\E", KEY_ALL_ACCESS), STATUS_SUCCESS);
    alignas(8) std::array<UCHAR, 64> buf{};
    ULONG result = 0;
    std::vector<std::u16string> keys;
    NTSTATUS s;
    // s outlives the loop so that the check below can tell a proper end of the list from a failure
    // that stopped it early.
    for (ULONG i = 0; (s = ZwEnumerateKey(h, i, KeyBasicInformation, buf.data(), 64, &result)) == STATUS_SUCCESS; ++i) {
        keys.push_back(key_name(buf.data()));
    }
    EXPECT_EQ(s, STATUS_NO_MORE_ENTRIES);
    // By upper-cased name: '_' (0x5F) sorts after the letters.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"_under"}));
    // The header takes 16 bytes and "Alpha" 10, together 26. A buffer of 20 holds the header and
    // part of the name; 15 is less than the header.
    EXPECT_EQ(ZwEnumerateKey(h, 0, KeyBasicInformation, buf.data(), 20, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 26u);
    EXPECT_EQ(ZwEnumerateKey(h, 0, KeyBasicInformation, buf.data(), 15, &result), STATUS_BUFFER_TOO_SMALL);

    // Values keep their creation order, also after one goes.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\E", u"A"), STATUS_SUCCESS);
    EXPECT_EQ(set(h, u"b", REG_DWORD, {4, 0, 0, 0}), STATUS_SUCCESS);
    std::vector<std::u16string> values;
    for (const auto& v : ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE\\E")->values) values.push_back(v.name);
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"m", u"b"}));
    ZwClose(h);
}

TEST_F(Registry, DeletingKeys) {
    import(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\D\\Child]\n");
    // child and reader are two handles to the same key with different rights, so deleting through
    // one shows what the other sees afterwards.
    HANDLE parent, child, reader;
    ASSERT_EQ(open(&parent, u"\\Registry\\Machine\\SOFTWARE\\D", KEY_ALL_ACCESS), STATUS_SUCCESS);
    ASSERT_EQ(open(&child, u"Child", KEY_ALL_ACCESS, parent), STATUS_SUCCESS);
    ASSERT_EQ(open(&reader, u"\\Registry\\Machine\\SOFTWARE\\D\\Child", KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);  // it has a subkey
    EXPECT_EQ(ZwDeleteKey(reader), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    // Handles to a deleted key stay open but reach nothing.
    Name v(u"x");
    ULONG result;
    // The buffer is null and empty, yet the answer is that the key is deleted: that is found out
    // before the name or the size matters.
    EXPECT_EQ(ZwQueryValueKey(reader, &v.us, KeyValuePartialInformation, nullptr, 0, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_KEY_DELETED);
    // The parent can go now that its subkey is deleted, even though child and reader are still
    // open.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    // The first close ended this handle, so a second one is reported and not ignored.
    EXPECT_EQ(ZwClose(child), STATUS_INVALID_HANDLE);
    ZwClose(reader);
    ZwClose(parent);

    HANDLE hive;
    ASSERT_EQ(open(&hive, u"\\Registry\\Machine\\SAM", KEY_ALL_ACCESS), STATUS_SUCCESS);
    // The handle has full access, so the refusal comes from the key being the root of a hive and
    // not from missing rights.
    EXPECT_EQ(ZwDeleteKey(hive), STATUS_CANNOT_DELETE);
    ZwClose(hive);
}

// Query-table callbacks record what they were given.
struct Seen {
    std::u16string name;
    ULONG type;
    ULONG length;
};

NTSTATUS record(PWSTR name, ULONG type, PVOID, ULONG length, PVOID context, PVOID) {
    // The context is the vector that the test hands to RtlQueryRegistryValues. The name may be
    // null and is then recorded as empty.
    static_cast<std::vector<Seen>*>(context)->push_back({name ? name : u"", type, length});
    return STATUS_SUCCESS;
}

// Turns the empty data of an absent value without a default into a failure, which the query has to
// pass on to its caller.
NTSTATUS refuse_empty(PWSTR, ULONG, PVOID, ULONG length, PVOID, PVOID) {
    return length == 0 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

TEST_F(Registry, QueryTables) {
    import(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Svc]\n"
        "\"ModemIo\"=dword:00000300\n"
        "\"PortName\"=\"COM5\"\n"
        "\"Blob\"=hex:01,02,03,04,05,06\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Svc\\Sub]\n"
        "\"AttachedTo\"=\"COM3\"\n");
    const char16_t* svc = u"\\Registry\\Machine\\SYSTEM\\Svc";

    // isr starts at 7 so that a default wrongly stored would be noticed.
    ULONG io = 0, isr = 7, defaulted = 0;
    ULONG def = 1234567;
    WCHAR port[16] = {};
    // Direct text goes into a counted string the caller provides: length 0 so far, 32 bytes of
    // room, and the buffer.
    UNICODE_STRING port_name{0, sizeof port, port};
    // For direct binary data longer than 4 bytes, a negative first LONG gives the buffer size,
    // here 8 bytes. The data then overwrites it from offset 0 with no header, so the sixth byte of
    // Blob is found at index 5.
    LONG blob[3] = {-8, 0, 0};
    // Five entries are filled in, and the sixth stays zero to end the table. The same holds for
    // the smaller tables below, which have one spare entry each.
    RTL_QUERY_REGISTRY_TABLE direct[6] = {};
    direct[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ModemIo"), &io, REG_DWORD, &def, 4};
    direct[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ModemIsr"), &isr, REG_DWORD, &def, 0};
    direct[2] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ComIrq"), &defaulted, REG_DWORD, &def, 4};
    direct[3] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"PortName"), &port_name, REG_SZ,
                 const_cast<char16_t*>(u"DUMMY"), 0};
    direct[4] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Blob"), blob, REG_NONE, nullptr, 0};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, svc, direct, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(io, 0x300u);
    EXPECT_EQ(isr, 7u);  // a default of length 0 stores nothing
    EXPECT_EQ(defaulted, 1234567u);
    EXPECT_EQ(std::u16string(port, port_name.Length / 2), u"COM5");
    EXPECT_EQ(reinterpret_cast<UCHAR*>(blob)[5], 6);

    // A text longer than the caller's buffer, a required value that is absent.
    UNICODE_STRING tiny{0, 4, port};
    RTL_QUERY_REGISTRY_TABLE too_small[2] = {};
    too_small[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"PortName"), &tiny, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, svc, too_small, nullptr, nullptr), STATUS_BUFFER_TOO_SMALL);
    RTL_QUERY_REGISTRY_TABLE required[2] = {};
    // The entry has a default, but the required flag wins: an absent value fails the query and def
    // is not used.
    required[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"ComIo"), &io,
                   REG_DWORD, &def, 4};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, svc, required, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Without RTL_REGISTRY_OPTIONAL a missing key is an error, even though the table has defaults
    // to offer.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SYSTEM\\Gone", direct, nullptr,
                                     nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // Callbacks: an absent value reaches the routine as its default, a
    // subkey entry moves the following entries into that subkey, and a
    // routine's failure ends the query with its status.
    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE callbacks[5] = {};
    callbacks[0] = {record, 0, const_cast<PWSTR>(u"VendorID"), nullptr, REG_BINARY, nullptr, 0};
    callbacks[1] = {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub"), nullptr, REG_NONE, nullptr, 0};
    // A default text given with length 0 is measured up to its terminator, so "None" arrives as (4
    // + 1) * 2 = 10 bytes.
    callbacks[2] = {record, 0, const_cast<PWSTR>(u"AttachedTo"), nullptr, REG_SZ, const_cast<char16_t*>(u"None"), 0};
    callbacks[3] = {record, 0, const_cast<PWSTR>(u"ModemIo"), nullptr, REG_SZ, const_cast<char16_t*>(u"None"), 0};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, svc, callbacks, &seen, nullptr), STATUS_SUCCESS);
    // Four entries but three calls: the subkey entry has no routine and only changes where the
    // later ones look.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, REG_BINARY);
    EXPECT_EQ(seen[0].length, 0u);
    EXPECT_EQ(seen[1].name, u"AttachedTo");
    EXPECT_EQ(seen[1].length, 10u);
    // The type shows that the default came through: the value of that name in the parent key is a
    // REG_DWORD of 4 bytes.
    EXPECT_EQ(seen[2].type, REG_SZ);  // ModemIo is not in the subkey: its default
    EXPECT_EQ(seen[2].length, 10u);

    RTL_QUERY_REGISTRY_TABLE failing[2] = {};
    // CountryID is absent and has no default, so the routine is called with length 0 and its
    // status becomes the result of the query.
    failing[0] = {refuse_empty, 0, const_cast<PWSTR>(u"CountryID"), nullptr, REG_BINARY, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, svc, failing, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Registry, DeviceMapRoot) {
    const char16_t com[] = u"COM3";
    // The path is relative to the DEVICEMAP key, and SERIALCOMM does not exist before this write,
    // which creates it.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"tarnnt", REG_SZ,
                                    const_cast<char16_t*>(com), sizeof com),
              STATUS_SUCCESS);
    ntsim::RegKey* k = ntsim::registry().find(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
    ASSERT_NE(k, nullptr);
    ASSERT_NE(k->find_value(u"TARNNT"), nullptr);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"tarnnt"), STATUS_SUCCESS);
    // The first delete took the value away, so repeating it is reported as not found and does not
    // pass silently.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"tarnnt"), STATUS_OBJECT_NAME_NOT_FOUND);
    // The writer creates the key itself but not its parents.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"A\\B", u"x", REG_SZ, const_cast<char16_t*>(com),
                                    sizeof com),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
