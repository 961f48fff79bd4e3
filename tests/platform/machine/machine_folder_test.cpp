/*
 * Exercises the life of a machine on disk: made from registry text and a user list, opened again,
 * its registry loaded and saved, and the cases that must be refused. The fixture gives each test a
 * path that does not exist yet, and create and open return an owning pointer, or null with a
 * message in error. Registry data goes from the folder's file into an ntsim::RegistryStore through
 * load_registry and back through save_registry, so checks look at the store or at the file.
 * Destroying the Folder ends its hold on the directory, which matters before the same path is
 * opened again.
 */
#include "platform/machine/machine_folder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr const char* kRegistry =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker]\r\n\"Value\"=dword:00000005\r\n";

class MachineFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folders.
        // remove_all clears what an earlier run with the same id left, because create refuses a
        // folder with something in it.
        dir_ = fs::temp_directory_path() / ("machine-test-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir() const { return dir_.string(); }

    fs::path dir_;
    ntsim::RegistryStore store_;
};

TEST_F(MachineFolder, CreatedMachineOpensWithItsSystemUsersAndRegistry) {
    std::string error;
    auto m = machine::Folder::create(dir(), machine::System::Nt4CardServices, kRegistry,
                                     {{"Administrator", true}, {"guest", false}}, &error);
    ASSERT_NE(m, nullptr) << error;
    // Let go of the machine first, so that what follows is read back from disk and not from this
    // object.
    m.reset();

    ASSERT_TRUE(machine::Folder::exists(dir()));
    m = machine::Folder::open(dir(), &error);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_EQ(m->system(), machine::System::Nt4CardServices);
    ASSERT_EQ(m->users().size(), 2u);
    EXPECT_TRUE(m->users()[0].administrator);
    EXPECT_EQ(m->users()[1].name, "guest");
    EXPECT_FALSE(m->users()[1].administrator);
    EXPECT_TRUE(fs::is_directory(m->drive_c()));
    ASSERT_TRUE(m->load_registry(store_, &error)) << error;
    EXPECT_NE(store_.find(u"\\Registry\\Machine\\SOFTWARE\\Maker"), nullptr);
}

TEST_F(MachineFolder, SaveLeavesOutVolatileKeysAndLoadsBack) {
    std::string error;
    auto m = machine::Folder::create(dir(), machine::System::Nt4, kRegistry, {}, &error);
    ASSERT_NE(m, nullptr) << error;
    ASSERT_TRUE(m->load_registry(store_, &error)) << error;
    ntsim::RegKey* maker = store_.find(u"\\Registry\\Machine\\SOFTWARE\\Maker");
    ASSERT_NE(maker, nullptr);
    maker->add_subkey(u"Gone", true);
    // Type 4 is REG_DWORD, and the four bytes are 1 in little-endian order.
    maker->add_subkey(u"Kept", false)->set_value(u"x", 4, {1, 0, 0, 0});
    ASSERT_TRUE(m->save_registry(store_, &error)) << error;
    EXPECT_FALSE(fs::exists(m->registry_file() + ".new"));

    ntsim::RegistryStore again;
    ASSERT_TRUE(m->load_registry(again, &error)) << error;
    EXPECT_EQ(again.find(u"\\Registry\\Machine\\SOFTWARE\\Maker\\Gone"), nullptr);
    EXPECT_NE(again.find(u"\\Registry\\Machine\\SOFTWARE\\Maker\\Kept"), nullptr);
}

TEST_F(MachineFolder, DamagedRegistryIsReportedWithItsLineAndLeftAsItIs) {
    std::string error;
    auto m = machine::Folder::create(dir(), machine::System::Nt4, kRegistry, {}, &error);
    ASSERT_NE(m, nullptr) << error;
    const std::string damaged = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=bogus\r\n";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before load_registry reads it.
    std::ofstream(m->registry_file(), std::ios::binary) << damaged;
    EXPECT_FALSE(m->load_registry(store_, &error));
    EXPECT_NE(error.find("line 4"), std::string::npos) << error;
    std::ifstream f(m->registry_file(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), damaged);
}

TEST_F(MachineFolder, SecondProcessCannotOpenARunningMachineButCanOnceItEnds) {
    std::string error;
    auto m = machine::Folder::create(dir(), machine::System::Nt4, kRegistry, {}, &error);
    ASSERT_NE(m, nullptr) << error;
    auto child_opens = [&] {
        const pid_t pid = ::fork();
        // The child leaves through _exit, so it runs neither the test framework's exit work nor
        // the destructor of the inherited m.
        if (pid == 0) _exit(machine::Folder::open(dir(), nullptr) ? 0 : 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(child_opens());
    m.reset();
    EXPECT_TRUE(child_opens());
}

TEST_F(MachineFolder, RefusesANonEmptyFolderAndAFolderThatIsNoMachine) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "something") << "x";
    std::string error;
    EXPECT_EQ(machine::Folder::create(dir(), machine::System::Nt4, kRegistry, {}, &error), nullptr);
    EXPECT_EQ(machine::Folder::open(dir(), &error), nullptr);
    EXPECT_NE(error.find("not a machine"), std::string::npos);
}

}  // namespace
