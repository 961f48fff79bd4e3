// The Win32 and dialog-framework stand-ins the programs run on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/mfc/afxwin.h"
#include "platform/mfc/frontend.h"
#include "platform/nt/registry_store.h"
#include "platform/win32/session.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/version_block.h"
#include "platform/win32/winbase.h"
#include "platform/win32/winreg.h"
#include "platform/win32/winsvc.h"

namespace {

namespace fs = std::filesystem;

class Win32 : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the counter keeps the tests of one process
        // apart: the third test in process 812 works in win32-test-812-3.
        static int n = 0;
        root_ = fs::temp_directory_path() / ("win32-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        // A process id can come round again, so leftovers of an earlier run under the same name go
        // before the folders are made.
        fs::remove_all(root_);
        fs::create_directories(root_ / "c" / "WINNT" / "System32" / "drivers");
        fs::create_directories(root_ / "d");
        // These three are global to the process and may hold what the previous test left. They are
        // cleared before begin, since clearing the session afterwards would drop the drives and
        // users begin sets.
        ntsim::registry().reset();
        win32sim::session_reset();
        mfcsim::reset();
        begin(machine::System::Nt4);
    }
    void TearDown() override {
        win32sim::session_reset();
        mfcsim::reset();
        ntsim::registry().reset();
        fs::remove_all(root_);
    }
    // May be called again in the middle of a test to change the system. It touches neither root_
    // nor the registry directly; the key deletion tests rely on keys made under NT 4 still being
    // there under Windows 98.
    void begin(machine::System system) {
        win32sim::Session s;
        s.system = system;
        s.users = {{"Administrator", true}, {"Fenwick", false}};
        s.user = "Administrator";
        s.drive_c = (root_ / "c").string();
        s.drive_d = (root_ / "d").string();
        s.module_path = "D:\\PROGRAM.EXE";
        win32sim::session_begin(s);
    }
    // Binary mode keeps the \r\n of INI and INF text as given. The temporary stream closes at the
    // end of the statement, so the text is on disk when the next call opens the file. The folder
    // must exist already, because a stream creates none.
    void write(const std::string& relative, const std::string& text) {
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }
    fs::path root_;
};

// ---------------------------------------------------------------- registry

TEST_F(Win32, RegistryKeysValuesAndTheirStatusCodes) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // One call makes the missing parent key Maker as well as Product, and disposition tells a new
    // key from an opened one.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\Product", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const char text[] = "hello";
    // sizeof counts the terminating zero, so "hello" is stored as 6 bytes, the size the short read
    // below reports.
    ASSERT_EQ(RegSetValueEx(key, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    DWORD v = 7;
    ASSERT_EQ(RegSetValueEx(key, "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
    char small[3];
    DWORD size = sizeof small, type = 0;
    // A buffer of 3 bytes is too small for the 6 stored. The call fails but still puts the needed
    // size in size, so a caller can retry with enough room.
    EXPECT_EQ(RegQueryValueEx(key, "Text", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    char buffer[16];
    // size is both input and output and holds 6 after the failed read, so it is set again before
    // the next one. That read also asks for "text" to show that value names match without regard
    // to case.
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueEx(key, "text", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    char name[8];
    DWORD cch = sizeof name;
    // Values are numbered in the order they were written: 0 is Text and 1 is Number. Index 2 below
    // is therefore the first past the end.
    EXPECT_EQ(RegEnumValue(key, 1, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Number");
    // The call replaced the buffer size with the length of the name, 6 for "Number", so it has to
    // be restored.
    cch = sizeof name;
    EXPECT_EQ(RegEnumValue(key, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteValue(key, "Number"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key, "Number"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // The kernel view sees the same store.
    EXPECT_NE(ntsim::registry().find(u"\\Registry\\Machine\\SOFTWARE\\MAKER\\product"), nullptr);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// NT refuses to delete a key that still has subkeys, while Windows 95 and 98 delete the whole
// tree. The same call on A, which holds B, is refused first and succeeds once begin has switched
// the system, taking B along.
TEST_F(Win32, DeletingAKeyWithSubkeysDependsOnTheSystem) {
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCloseKey(key);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
    begin(machine::System::Win98);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32, AKeyWhoseSecurityDeniesDeletionStaysWithTheKeysAboveIt) {
    HKEY key = nullptr;
    // Builds A with two branches: Locked, which has a child Inner, and Free, which has none.
    for (const char* path : {"SOFTWARE\\A\\Locked\\Inner", "SOFTWARE\\A\\Free"}) {
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegCloseKey(key);
    }
    // A denial can be set on an existing key only, and the return value tells whether the key was
    // found.
    EXPECT_FALSE(win32sim::registry_deny_deletion("SOFTWARE\\A\\Absent"));
    ASSERT_TRUE(win32sim::registry_deny_deletion("SOFTWARE\\A\\Locked"));
    // The tree deleter takes what it may, deepest first, and fails on the rest.
    EXPECT_EQ(SHDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Free", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // Inner is gone although its parent is locked: the denial holds for the marked key itself and
    // not for the keys below it.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Locked\\Inner", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // Locked has no subkeys left by now, so this refusal comes from the denial and not from the
    // rule about subkeys.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Locked"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\Locked", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // Windows 98 keeps no security on keys.
    begin(machine::System::Win98);
    // The denial is set again in the new session. The deletion below thus succeeds in spite of a
    // denial and not for lack of one.
    ASSERT_TRUE(win32sim::registry_deny_deletion("SOFTWARE\\A\\Locked"));
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), ERROR_SUCCESS);
}

// ---------------------------------------------------------------- INI files

TEST_F(Win32, PrivateProfileRules) {
    // The file mixes the forms the parser must cope with: a section name padded inside its
    // brackets, blanks around key and value, quotes that are not part of the value, a key
    // commented out, a key with nothing after the equals sign and a number followed by letters.
    write("d/TEST.INI",
          "; comment\r\n[Other]\r\nKey=other\r\n[ kelmset ]\r\n  Key  =  spaced value  \r\nQuoted=\"in quotes\"\r\n"
          ";Hidden=x\r\nEmpty=\r\nNumber=42abc\r\n");
    // size is the buffer size handed to the call and includes the terminating zero. With 7,
    // "spaced value" is cut to the six characters "spaced". The default NONE tells an absent key
    // from an empty one: Empty gives "", Hidden gives NONE.
    struct Case {
        const char* section;
        const char* key;
        DWORD size;
        const char* expected;
    } cases[] = {
        {"kelmset", "Key", 64, "spaced value"},
        {"KELMSET", "KEY", 64, "spaced value"},
        {"kelmset", "Quoted", 64, "in quotes"},
        {"kelmset", "Hidden", 64, "NONE"},
        {"kelmset", "Empty", 64, ""},
        {"kelmset", "Missing", 64, "NONE"},
        {"Nowhere", "Key", 64, "NONE"},
        {"kelmset", "Key", 7, "spaced"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        GetPrivateProfileString(c.section, c.key, "NONE", buffer, c.size, "D:\\TEST.INI");
        EXPECT_STREQ(buffer, c.expected) << c.section << "/" << c.key;
    }
    char buffer[16];
    // An absent file behaves like an absent key. The default loses its trailing blanks on the way,
    // so "NONE  " comes back as 4 characters, and the count leaves out the zero.
    EXPECT_EQ(GetPrivateProfileString("kelmset", "Key", "NONE  ", buffer, sizeof buffer, "D:\\ABSENT.INI"), 4u);
    EXPECT_STREQ(buffer, "NONE");
    // Reading a number stops at the first character that is no digit, so 42abc gives 42.
    EXPECT_EQ(GetPrivateProfileInt("kelmset", "Number", 5, "D:\\TEST.INI"), 42u);
    EXPECT_EQ(GetPrivateProfileInt("kelmset", "Missing", 5, "D:\\TEST.INI"), 5u);
    // The two writes cover adding a key to a section and replacing one under a section name that
    // is padded in the file. Both are read back from the same file afterwards.
    ASSERT_TRUE(WritePrivateProfileString("Other", "New", "1", "D:\\TEST.INI"));
    ASSERT_TRUE(WritePrivateProfileString("kelmset", "Key", "changed", "D:\\TEST.INI"));
    GetPrivateProfileString("Other", "New", "", buffer, sizeof buffer, "D:\\TEST.INI");
    EXPECT_STREQ(buffer, "1");
    GetPrivateProfileString("kelmset", "key", "", buffer, sizeof buffer, "D:\\TEST.INI");
    EXPECT_STREQ(buffer, "changed");
}

// ---------------------------------------------------------------- files

TEST_F(Win32, WindowsPathsMapOntoTheDrivesWithoutRegardToCase) {
    // The host file has its own mix of capitals. host_path must return that spelling, because the
    // host's file system may tell capitals from small letters.
    write("c/WINNT/System32/drivers/Serial.SYS", "x");
    EXPECT_EQ(win32sim::host_path("c:\\winnt\\system32\\DRIVERS\\serial.sys"),
              (root_ / "c/WINNT/System32/drivers/Serial.SYS").string());
    // The first .. leaves WINNT and the second would leave the drive. The answer is an empty path,
    // so nothing outside the drive's folder is reached.
    EXPECT_EQ(win32sim::host_path("C:\\WINNT\\..\\..\\etc"), "");
    // A forward slash separates as a backslash does, climbing included.
    EXPECT_EQ(win32sim::host_path("C:\\WINNT/../../etc"), "");
    EXPECT_EQ(win32sim::host_path("C:/winnt/system32/drivers\\serial.sys"),
              (root_ / "c/WINNT/System32/drivers/Serial.SYS").string());
    // The session has folders for drives C and D and none for E, which gives the empty path too.
    EXPECT_EQ(win32sim::host_path("E:\\x"), "");
    EXPECT_NE(GetFileAttributes("C:\\WINNT\\SYSTEM32\\DRIVERS\\SERIAL.SYS"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Win32, AFileInUseIsNotDeletedAndItsReplacementWaitsForTheBoot) {
    write("c/WINNT/a.sys", "old");
    write("c/WINNT/a.new", "new");
    win32sim::file_set_in_use("C:\\WINNT\\a.sys", true);
    EXPECT_FALSE(DeleteFile("C:\\WINNT\\a.sys"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Requests are carried out in the order they were queued. The old file must be deleted first
    // and the new one moved into its place second; the other way round the new file would be
    // deleted.
    EXPECT_TRUE(MoveFileEx("C:\\WINNT\\a.sys", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_TRUE(MoveFileEx("C:\\WINNT\\a.new", "C:\\WINNT\\a.sys", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    // The file is still marked in use here. The boot-time run does its work regardless of the mark
    // and returns how many requests it carried out.
    EXPECT_EQ(win32sim::run_pending_file_renames(), 2);
    std::ifstream in(root_ / "c/WINNT/a.sys");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
    EXPECT_EQ(win32sim::run_pending_file_renames(), 0);  // done once
    // Windows 95 has no delayed moves through MoveFileEx, so the call fails there.
    begin(machine::System::Win95);
    EXPECT_FALSE(MoveFileEx("C:\\WINNT\\a.sys", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
}

// ---------------------------------------------------------------- system

TEST_F(Win32, VersionsFollowTheMachinesSystem) {
    // NT 4 and Windows 95 both report 4.0 and differ in the platform number alone, so a program
    // has to look at both. Windows 98 and its second edition report the same numbers.
    struct Case {
        machine::System system;
        DWORD major, minor, platform;
    } cases[] = {
        {machine::System::Nt4, 4, 0, VER_PLATFORM_WIN32_NT},
        {machine::System::Nt4CardServices, 4, 0, VER_PLATFORM_WIN32_NT},
        {machine::System::Win2000, 5, 0, VER_PLATFORM_WIN32_NT},
        {machine::System::Win95, 4, 0, VER_PLATFORM_WIN32_WINDOWS},
        {machine::System::Win98, 4, 10, VER_PLATFORM_WIN32_WINDOWS},
        {machine::System::Win98SE, 4, 10, VER_PLATFORM_WIN32_WINDOWS},
    };
    for (const Case& c : cases) {
        begin(c.system);
        OSVERSIONINFO v{};
        // The caller must fill in the structure's size before the call, as the Win32 function uses
        // it to tell which form of the structure it was given.
        v.dwOSVersionInfoSize = sizeof v;
        ASSERT_TRUE(GetVersionEx(&v));
        EXPECT_EQ(v.dwMajorVersion, c.major);
        EXPECT_EQ(v.dwMinorVersion, c.minor);
        EXPECT_EQ(v.dwPlatformId, c.platform);
    }
}

TEST_F(Win32, TheModulePathIsTruncatedAndSaidSo) {
    win32sim::session().module_path = "D:\\LONGER.EXE";
    char small[8];
    // The path has 13 characters. The buffer of 8 takes seven and a zero, "D:\LONG", and the call
    // returns the full buffer size where an untruncated path would return its length.
    EXPECT_EQ(GetModuleFileName(nullptr, small, sizeof small), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(small, "D:\\LONG");
}

TEST_F(Win32, VersionResourcesRoundTrip) {
    win32sim::VersionStrings v;
    // The high word is the major and the low word the minor version, so 0x00040000 is 4.0.
    v.file_version_ms = 0x00040000;
    v.strings = {{"FileVersion", "4.00"}, {"ProductName", "Stand-in"}};
    std::vector<std::uint8_t> block = win32sim::build_version_block(v);
    std::ofstream out(root_ / "c/WINNT/v.sys", std::ios::binary);
    // Bytes in front of the block make sure the reader looks for it in the file and does not
    // expect it at the start.
    out << "image header\n";
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    // Closing writes out what the stream still buffers; without it the size query below could see
    // a shorter file.
    out.close();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSize("C:\\WINNT\\v.sys", &handle);
    ASSERT_GT(size, 0u);
    std::vector<std::uint8_t> data(size);
    ASSERT_TRUE(GetFileVersionInfo("C:\\WINNT\\v.sys", handle, size, data.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValue(data.data(), "\\StringFileInfo\\040904B0\\ProductName", &value, &length));
    EXPECT_STREQ(static_cast<const char*>(value), "Stand-in");
    ASSERT_TRUE(VerQueryValue(data.data(), "\\", &value, &length));
    VS_FIXEDFILEINFO fixed;
    // value points into a vector of bytes, with no promise of the alignment the structure needs,
    // so the bytes are copied into a real one.
    std::memcpy(&fixed, value, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00040000u);
    EXPECT_FALSE(VerQueryValue(data.data(), "\\StringFileInfo\\040904B0\\LegalCopyright", &value, &length));
    write("c/WINNT/plain.sys", "no version here");
    EXPECT_EQ(GetFileVersionInfoSize("C:\\WINNT\\plain.sys", &handle), 0u);
}

TEST_F(Win32, DamagedVersionBlocksAndInfFilesAreReadSafely) {
    win32sim::VersionStrings v;
    v.strings = {{"FileVersion", "4.00"}, {"ProductName", "Stand-in"}};
    const std::vector<std::uint8_t> good = win32sim::build_version_block(v);
    // A fixed seed gives the same damage in each run, so a failing round can be repeated. The
    // shift drops the low bits, which repeat after few steps in a generator of this kind.
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 150; ++round) {
        std::vector<std::uint8_t> bytes = good;
        for (int flips = 1 + static_cast<int>(next() % 8); flips > 0; --flips) bytes[next() % bytes.size()] = static_cast<std::uint8_t>(next());
        // Every third round also cuts the block, possibly to nothing. This comes after the byte
        // changes, which need at least one byte to index.
        if (round % 3 == 0) bytes.resize(next() % bytes.size());
        std::ofstream(root_ / "c/WINNT/f.sys", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        DWORD handle = 0;
        DWORD size = GetFileVersionInfoSize("C:\\WINNT\\f.sys", &handle);
        // Damage may leave no version to find, and that is a valid outcome. Once a size is
        // reported, though, fetching the data has to succeed.
        if (size == 0) continue;
        std::vector<std::uint8_t> data(size);
        ASSERT_TRUE(GetFileVersionInfo("C:\\WINNT\\f.sys", handle, size, data.data()));
        void* value = nullptr;
        UINT length = 0;
        // The answers are not checked, since a damaged block may or may not still hold the string.
        // The round passes if the calls return.
        VerQueryValue(data.data(), "\\StringFileInfo\\040904B0\\ProductName", &value, &length);
        VerQueryValue(data.data(), "\\", &value, &length);
    }
    const std::string inf = "[Version]\r\nSignature=\"$CHICAGO$\"\r\n[s]\r\nAddReg=a\r\n[a]\r\nHKR,\"x,y\",\"v\",0x00010001,\"5\"\r\n"
                            "[Strings]\r\nn=\"%m%\"\r\n";
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\F", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    for (int round = 0; round < 150; ++round) {
        std::string text = inf;
        // One to six characters are replaced, mostly by ones that mean something in an INF file.
        // The literal has 13 characters and its terminating zero, so index 13 puts a zero byte
        // into the text.
        for (int flips = 1 + static_cast<int>(next() % 6); flips > 0; --flips)
            text[next() % text.size()] = "[]=,;\"%\\\r\nax0"[next() % 14];
        write("d/f.inf", text);
        HINF h = SetupOpenInfFile("D:\\f.inf", nullptr, INF_STYLE_WIN4, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        SetupInstallFromInfSection(nullptr, h, "s", SPINST_REGISTRY, key, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
        SetupCloseInfFile(h);
    }
    RegCloseKey(key);
}

// ---------------------------------------------------------------- services

TEST_F(Win32, ServicesAreRegistryKeysStartedAtTheNextBoot) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE s = CreateService(manager, "drv", "drv", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                SERVICE_ERROR_NORMAL, "System32\\drivers\\drv.sys", "Extended base", nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    EXPECT_EQ(CreateService(manager, "drv", "drv", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                            SERVICE_ERROR_NORMAL, "x", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(OpenService(manager, "nothing", SERVICE_START), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    s = OpenService(manager, "drv", SERVICE_START);
    // The image path given at creation is relative to the Windows folder. The start fails until
    // the file is written to System32\drivers there, and then the same handle starts it.
    EXPECT_FALSE(StartService(s, 0, nullptr));  // no image file
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    write("c/WINNT/System32/drivers/drv.sys", "image");
    EXPECT_TRUE(StartService(s, 0, nullptr));
    EXPECT_FALSE(StartService(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    CloseServiceHandle(s);
    s = OpenService(manager, "drv", SERVICE_ALL_ACCESS);
    EXPECT_TRUE(DeleteService(s));
    CloseServiceHandle(s);
    CloseServiceHandle(manager);
    EXPECT_EQ(OpenService(manager, "drv", SERVICE_START), nullptr);
    // The list of started services keeps the name after the service was deleted, and the two
    // failed starts add nothing to it.
    EXPECT_EQ(win32sim::services_started(), (std::vector<std::string>{"drv"}));
}

// ---------------------------------------------------------------- SetupAPI

TEST_F(Win32, InfAddRegAndDelRegSections) {
    // The flag in the fourth field selects the value's type. The second Text line carries flag 2,
    // which leaves an existing value alone, so "kept" must not replace the text from the first. A
    // comment after a section name and a comma inside quotes are covered too.
    write("d/t.inf",
          "[Version]\r\nSignature=\"$CHICAGO$\"\r\n[install]\r\nDelReg=del\r\nAddReg=add ; comment\r\n"
          "[add]\r\nHKR,,Text,,%Name%\r\nHKR,,Word,0x00010001,0x10\r\nHKR,,Bytes,1,01,ff\r\n"
          "HKR,Sub,Multi,0x00010000,\"a,b\",c\r\nHKR,,Expand,0x00020000,\"%SystemRoot%\\x\"\r\n"
          "HKR,,Text,2,\"kept\"\r\n"
          "[del]\r\nHKR,,Old\r\nHKR,Gone\r\n[Strings]\r\nName=\"Named, with comma\"\r\n");
    HKEY key = nullptr;
    // Gone gets a subkey because the DelReg line names a key without a value. Such a line has to
    // remove the key with everything below it, even on NT.
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\Gone\\Deep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCloseKey(key);
    // HKR in the INF lines stands for the key passed to the install call, so T itself is opened
    // for that.
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    DWORD one = 1;
    RegSetValueEx(key, "Old", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    HINF inf = SetupOpenInfFile("D:\\t.inf", nullptr, INF_STYLE_WIN4, nullptr);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetupInstallFromInfSection(nullptr, inf, "install", SPINST_REGISTRY, key, nullptr, 0, nullptr, nullptr,
                                           nullptr, nullptr));
    EXPECT_FALSE(SetupInstallFromInfSection(nullptr, inf, "absent", SPINST_REGISTRY, key, nullptr, 0, nullptr, nullptr,
                                            nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
    SetupCloseInfFile(inf);
    std::string text = ntsim::registry().export_text(u"\\Registry\\Machine\\SOFTWARE\\T");
    for (char& c : text)
        if (c == '\r') c = ' ';
    EXPECT_NE(text.find("\"Text\"=\"Named, with comma\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Word\"=dword:00000010"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Bytes\"=hex:01,ff"), std::string::npos) << text;
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Sub]"), std::string::npos) << text;
    EXPECT_EQ(text.find("Old"), std::string::npos) << text;
    EXPECT_EQ(text.find("Gone"), std::string::npos) << text;
    RegCloseKey(key);
    write("d/bad.inf", "no sections here\r\n");
    EXPECT_EQ(SetupOpenInfFile("D:\\bad.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(Win32, AMissingSectionAndAMissingLineAreTwoErrorsWithThePlatformsNumbers) {
    write("d/t.inf", "[Version]\r\nSignature=\"$CHICAGO$\"\r\n[empty]\r\n[install]\r\nAddReg=absent\r\n");
    HINF inf = SetupOpenInfFile("D:\\t.inf", nullptr, INF_STYLE_WIN4, nullptr);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE);
    auto install = [&](const char* section) {
        return SetupInstallFromInfSection(nullptr, inf, section, SPINST_REGISTRY, HKEY_LOCAL_MACHINE, nullptr, 0,
                                          nullptr, nullptr, nullptr, nullptr);
    };
    INFCONTEXT context{};
    // Holding each call as a function lets two different SetupAPI functions share the loop. The
    // codes are written as numbers, so an error constant defined with another value would fail
    // here.
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"section absent", [&] { return install("absent"); }, 0xE0000101},
        {"AddReg names an absent section", [&] { return install("install"); }, 0xE0000101},
        {"no line in the section", [&] { return SetupFindFirstLine(inf, "empty", nullptr, &context); }, 0xE0000102},
    };
    for (const Case& c : cases) {
        // Clears the error of the previous case, which could otherwise pass for the expected one
        // when a call sets none.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what << std::hex << ": 0x" << GetLastError();
    }
    SetupCloseInfFile(inf);
}

TEST_F(Win32, DeviceNodesTakeTheFirstFreeInstanceAndHoldTheirProperties) {
    HKEY key = nullptr;
    // Occupies instance 0000, so the generated instance has to be 0001.
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\Root\\DEV\\0000", 0, nullptr, 0, KEY_ALL_ACCESS,
                   nullptr, &key, nullptr);
    RegCloseKey(key);
    HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    GUID guid{};
    DWORD required = 0;
    ASSERT_TRUE(SetupDiClassGuidsFromName("Modem", &guid, 1, &required));
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiCreateDeviceInfo(set, "DEV", &guid, "desc", nullptr, DICD_GENERATE_ID, &data));
    const char text[] = "Friendly";
    ASSERT_TRUE(SetupDiSetDeviceRegistryProperty(set, &data, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(text),
                                                 sizeof text));
    // The set is destroyed before the node is looked up: creating the device has already written
    // its key and property to the registry.
    SetupDiDestroyDeviceInfoList(set);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\Root\\DEV\\0001", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char buffer[32] = {};
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueEx(key, "FriendlyName", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "Friendly");
    RegCloseKey(key);
}

// ---------------------------------------------------------------- dialog framework

TEST_F(Win32, SortedListsAndSelections) {
    CComboBox box;
    box.sorted_ = true;
    for (const char* t : {"COM3", "COM1", "COM2"}) box.AddString(t);
    EXPECT_EQ(box.items_, (std::vector<std::string>{"COM1", "COM2", "COM3"}));
    // The search from -1 starts at the top. FindString accepts the start of an entry and
    // FindStringExact wants the whole text, both without regard to case.
    EXPECT_EQ(box.FindString(-1, "co"), 0);
    EXPECT_EQ(box.FindStringExact(-1, "com3"), 2);
    EXPECT_EQ(box.SelectString(-1, "COM2"), 1);
    // COM2 was selected at index 1 and moves up to 0. Deleting it as well leaves no selection,
    // which reads as CB_ERR.
    box.DeleteString(0);
    EXPECT_EQ(box.GetCurSel(), 0);  // the selection follows its entry
    box.DeleteString(0);
    EXPECT_EQ(box.GetCurSel(), CB_ERR);
}

TEST_F(Win32, ScriptedMessageBoxesTakeTheirAnswersOrTheDefault) {
    std::ostringstream out;
    // Answers are used up in order. No fits the first box; Maybe names no button of the second, so
    // its default Yes is taken; the third finds the script empty and takes OK.
    mfcsim::set_front_end(mfcsim::make_script_front_end("answer No\nanswer Maybe\n", out));
    mfcsim::set_app_title("prog");
    EXPECT_EQ(AfxMessageBox("Question?", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(AfxMessageBox("Again?", MB_YESNO), IDYES);
    EXPECT_EQ(AfxMessageBox("Done", MB_OK), IDOK);
    EXPECT_EQ(out.str(),
              "== message box \"prog\" [question] Yes No\n  | Question?\n> No\n"
              "== message box \"prog\" [none] Yes No\n  | Again?\n! no button \"Maybe\": default\n> Yes (default)\n"
              "== message box \"prog\" [none] OK\n  | Done\n> OK (default)\n");
}

// A script presses only what a user could: a hidden or disabled button, a
// control that is no button and an id with no control are refused; OK and
// Cancel without a button of their own are the Enter and Esc keys.
TEST_F(Win32, ScriptedClicksOnlyPressButtonsAUserCould) {
    // Records the ids that reach OnButton, so a refused click shows as a missing entry. Clicking 2
    // ends the dialog and does not arrive here.
    struct Pressed : CDialog {
        Pressed() : CDialog(500) {}
        void OnButton(int id) override { buttons.push_back(id); }
        std::vector<int> buttons;
    };
    // The last two flags of a control are visible and disabled. OK is present but disabled, and
    // there is no control 2, so that clicking 1 is refused while clicking 2 counts as the Esc key.
    AfxRegisterDialogTemplate({500,
                               "Buttons",
                               {{1, ControlKind::Button, "OK", false, true, true},
                                {10, ControlKind::Button, "Shown"},
                                {11, ControlKind::Button, "Hidden", false, false},
                                {12, ControlKind::Button, "Disabled", false, true, true},
                                {13, ControlKind::Edit, ""}},
                               1});
    struct Case {
        const char* script;
        std::vector<int> buttons;
        int result;
        int refused;
    } cases[] = {
        {"click 10\nclick 2\n", {10}, IDCANCEL, 0},
        {"click 11\nclick 12\nclick 13\nclick 14\nclick 2\n", {}, IDCANCEL, 4},
        {"click 1\nclick 2\n", {}, IDCANCEL, 1},  // OK is there but disabled
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        mfcsim::set_front_end(mfcsim::make_script_front_end(c.script, out));
        Pressed dialog;
        EXPECT_EQ(dialog.DoModal(), c.result) << c.script;
        EXPECT_EQ(dialog.buttons, c.buttons) << c.script;
        std::string t = out.str();
        int refused = 0;
        // Counts the refusals by searching on from one character past the last hit.
        for (std::size_t at = t.find("! click refused"); at != std::string::npos; at = t.find("! click refused", at + 1))
            ++refused;
        EXPECT_EQ(refused, c.refused) << t;
    }
}

// The terminal front end on a pseudo-terminal: the keys are bytes written
// to the master before the box reads them; what it draws is drained.
class Terminal {
public:
    // If the pseudo-terminal cannot be set up, the constructor returns with slave_ still -1 and no
    // thread running, and ok() reports it. O_NOCTTY keeps it from becoming the controlling
    // terminal of the test process.
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY);
        termios raw{};
        if (slave_ >= 0 && tcgetattr(slave_, &raw) == 0) {
            cfmakeraw(&raw);  // the keys wait as bytes, not as a line
            tcsetattr(slave_, TCSANOW, &raw);
        }
        // Somebody has to read what the box draws. Once the terminal's buffer is full, a write to
        // the slave side would block and the box would hang.
        drain_ = std::thread([this] {
            char buffer[4096];
            while (!done_) {
                ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
                if (n <= 0) break;
            }
        });
    }
    // The order matters. The thread may be blocked in read, where it cannot see done_; closing the
    // slave makes that read return, the join can then finish, and the master is closed last
    // because the thread reads from it until then.
    ~Terminal() {
        done_ = true;
        if (slave_ >= 0) ::close(slave_);
        if (drain_.joinable()) drain_.join();
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    // Bytes written to the master arrive at the slave as if typed. A failed ASSERT leaves this
    // helper only, and the calling test goes on.
    void keys(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    int slave() const { return slave_; }

private:
    int master_ = -1, slave_ = -1;
    std::atomic<bool> done_{false};
    std::string screen_;
    std::thread drain_;
};

TEST_F(Win32, TheTerminalDecodesEscapeSequencesWholeAndEscIsOnlyALoneEscape) {
    // Yes is the button chosen at first, so a bare Enter gives IDYES and one step to the right
    // gives IDNO. An unknown sequence must be swallowed to its last byte: if its first byte were
    // taken for Esc, the answer would be IDNO.
    struct Case {
        const char* what;
        std::string keys;
        int answer;
    } cases[] = {
        {"Enter", "\r", IDYES},
        {"Right then Enter", "\x1b[C\r", IDNO},
        {"Right, Left, Enter (SS3 arrows)", "\x1bOC\x1bOD\r", IDYES},
        {"unknown sequences are no key", "\x1b[24~\x1b[200~\x1b[1;5P\r", IDYES},
        {"Tab then Enter", "\t\r", IDNO},
        {"a lone Esc", "\x1b", IDNO},
    };
    for (const Case& c : cases) {
        // A new terminal for each case keeps bytes left unread by one box from answering the next.
        Terminal terminal;
        ASSERT_TRUE(terminal.ok());
        mfcsim::set_front_end(mfcsim::make_terminal_front_end(terminal.slave(), terminal.slave()));
        terminal.keys(c.keys);
        EXPECT_EQ(AfxMessageBox("Restart now?", MB_YESNO), c.answer) << c.what;
    }
}

}  // namespace
