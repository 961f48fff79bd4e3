// The real tarnsim program: started with --link and --link2, spoken to
// through both links as a communications program would, ended by a signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine_folder.h"
#include "tests/rig/rig.h"
#include "tests/tarnsim/program.h"

namespace {

using tarnsimtest::Clock;
using tarnsimtest::read_until;

// Runs the whole test once for each signal in the suite's parameter list. A program is started
// afresh for every run and lives as long as the fixture object, so nothing carries over from the
// SIGTERM run to the SIGINT run.
class Tarnsim : public ::testing::TestWithParam<int> {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the body can rely on a started
    // program.
    void SetUp() override { ASSERT_TRUE(program.start()); }

    tarnsimtest::Program program;
};

// The generator turns the signal number into its name, so a failure reads as SIGTERM or SIGINT and
// not as a bare index.
INSTANTIATE_TEST_SUITE_P(Signals, Tarnsim, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_P(Tarnsim, BothModemsAnswerATThroughTheirLinksAndEndCleanly) {
    // One deadline covers the whole conversation, not ten seconds for each step: time lost while
    // the program starts is missing from the later reads and from the wait for its exit.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    ASSERT_TRUE(program.read_paths(deadline)) << "no terminal paths printed";
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(program.path().rfind("/dev/pts/", 0), 0u) << program.path();
    EXPECT_EQ(program.path2().rfind("/dev/pts/", 0), 0u) << program.path2();
    EXPECT_NE(program.path(), program.path2());

    // O_NOCTTY keeps the modem's terminal from becoming the test's controlling terminal.
    // O_NONBLOCK makes a read with nothing waiting return at once instead of hanging past the
    // deadline.
    int fd = ::open(program.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "cannot open " << program.link();
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    // Echo is still on, so the command comes back before its result. ERROR is listed beside OK so
    // that a refused command ends the wait at once and shows up in the comparison.
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("AT\r\r\nOK\r\n"));
    ASSERT_EQ(::write(fd, "ATI3\r", 5), 5);
    EXPECT_EQ(rig::escape(read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline)),
              rig::escape("ATI3\r\r\nBrevon Nimbrel2 CardBus Modem 56 Vantuo (Revision 1.86.2)\r\n\r\nOK\r\n"));
    ::close(fd);

    int fd2 = ::open(program.link2().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd2, 0) << "cannot open " << program.link2();
    ASSERT_EQ(::write(fd2, "ATE0\r", 5), 5);
    // ATE0 is itself still echoed, because its characters arrive before it is carried out. From
    // the next command on, the expected text starts at the result.
    EXPECT_EQ(rig::escape(read_until(fd2, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("ATE0\r\r\nOK\r\n"));
    // The cards have the voice class beside data and fax.
    ASSERT_EQ(::write(fd2, "AT+FCLASS=?\r", 12), 12);
    EXPECT_EQ(rig::escape(read_until(fd2, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("\r\n0,1,8\r\n\r\nOK\r\n"));
    ASSERT_EQ(::write(fd2, "AT+FCLASS=8\r", 12), 12);
    EXPECT_EQ(rig::escape(read_until(fd2, {"OK\r\n", "ERROR\r\n"}, deadline)), rig::escape("\r\nOK\r\n"));
    ::close(fd2);

    program.signal(GetParam());
    // A status of 0 shows that the program handled the signal and returned by itself; one killed
    // by a signal gives 128 plus the signal's number here, as the SIGKILL test below expects.
    EXPECT_EQ(program.wait_exit(deadline), 0) << "both modems ended cleanly";
    EXPECT_NE(::access(program.link().c_str(), F_OK), 0) << "link left behind";
    EXPECT_NE(::access(program.link2().c_str(), F_OK), 0) << "second link left behind";
}

}  // namespace

namespace {

// A command line through a link and its answer.
std::string at(int fd, const std::string& line, Clock::time_point deadline) {
    std::string text = line + "\r";
    // A short write returns a text that no modem answer equals, so the caller's comparison fails
    // and shows the cause.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "(write failed)";
    return read_until(fd, {"OK\r\n", "ERROR\r\n"}, deadline);
}

// Gives each test an empty directory of its own for the machine folders, so that two runs of the
// program within a test can share a machine while separate tests cannot.
class TarnsimMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/tarnsim-machinesXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        machines = dir;
    }
    void TearDown() override {
        // With an error code remove_all does not throw on a filesystem error. The programs are
        // locals of the test bodies, so they are destroyed before the folders are removed.
        std::error_code ec;
        std::filesystem::remove_all(machines, ec);
    }
    std::string machines;
};

TEST_F(TarnsimMachine, StoredProfileSurvivesARestartOfTheSameMachine) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    {
        tarnsimtest::Program program;
        ASSERT_TRUE(program.start(machines));
        ASSERT_TRUE(program.read_paths(deadline));
        EXPECT_NE(program.read_log(machines + "/machine1 (new)", deadline).find(machines + "/machine1 (new)"),
                  std::string::npos)
            << "the machine folder is printed at start";
        int fd = ::open(program.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(rig::escape(at(fd, "ATS7=45&W", deadline)), rig::escape("ATS7=45&W\r\r\nOK\r\n"));
        ::close(fd);
        program.signal(SIGTERM);
        // The first run has to be gone before the file is read and before the second run opens the
        // same folder: a folder someone still holds is refused as in use.
        ASSERT_EQ(program.wait_exit(deadline), 0);
    }
    std::ifstream saved(machines + "/machine1/registry.reg", std::ios::binary);
    // The parentheses round the first iterator keep this line from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"ModemEEPROM\"=hex:"), std::string::npos) << "the image is kept in the class key";

    tarnsimtest::Program again;
    ASSERT_TRUE(again.start(machines));
    ASSERT_TRUE(again.read_paths(deadline));
    int fd = ::open(again.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // S7 is first set to 10 and then Z recalls the stored profile. Reading 045 afterwards
    // therefore proves that the value came from the stored image: without a working recall the
    // view would show 010.
    EXPECT_EQ(rig::escape(at(fd, "ATS7=10Z", deadline)), rig::escape("ATS7=10Z\r\r\nOK\r\n"));
    std::string view = at(fd, "AT&V", deadline);
    EXPECT_NE(view.find("S07:045"), std::string::npos) << rig::escape(view);
    ::close(fd);
    again.signal(SIGTERM);
    ASSERT_EQ(again.wait_exit(deadline), 0);
    const std::string log = again.read_log("line 1001 (COM3): modem message 0: the modem driver is stopping\n", deadline);
    EXPECT_NE(log.find("line 1001 (COM3): modem message 0: the modem driver is stopping\n"), std::string::npos)
        << "the message program hears the unload: " << log;
    EXPECT_EQ(log.find("the driver left"), std::string::npos) << log;
}

// The registry reaches the machine's folder within about a second of a
// change, not only at the end: a setting stored with AT&W survives a kill
// two seconds later (no end, no save at the end).
TEST_F(TarnsimMachine, StoredProfileSurvivesAKillTwoSecondsAfterTheWrite) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    {
        tarnsimtest::Program program;
        ASSERT_TRUE(program.start(machines));
        ASSERT_TRUE(program.read_paths(deadline));
        int fd = ::open(program.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(rig::escape(at(fd, "ATS7=46&W", deadline)), rig::escape("ATS7=46&W\r\r\nOK\r\n"));
        // Real time, not virtual: the wait has to be longer than the delay of about a second
        // before a change is written out.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        program.signal(SIGKILL);
        // SIGKILL cannot be caught, so no code at the program's end can save anything; the status
        // is 128 + 9 = 137.
        ASSERT_EQ(program.wait_exit(deadline), 128 + SIGKILL);
        ::close(fd);
    }
    EXPECT_FALSE(std::filesystem::exists(machines + "/machine1/registry.reg.new")) << "a save left half done";
    // The second modem's process ends with the first; its machine is not
    // this test's, so the next run takes another.
    tarnsimtest::Program again;
    ASSERT_TRUE(again.start(machines, {"--machine2", machines + "/other"}));
    ASSERT_TRUE(again.read_paths(deadline));
    int fd = ::open(again.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string view = at(fd, "AT&V", deadline);
    EXPECT_NE(view.find("S07:046"), std::string::npos) << rig::escape(view);
    ::close(fd);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(deadline), 0);
}

// A first clean run makes a valid registry file, a bad value is added behind it, and the next
// start has to refuse the file and leave it byte for byte as it was.
TEST_F(TarnsimMachine, DamagedRegistryStopsTheMachineWithItsLine) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    {
        tarnsimtest::Program program;
        ASSERT_TRUE(program.start(machines));
        ASSERT_TRUE(program.read_paths(deadline));
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait_exit(deadline), 0);
    }
    const std::string file = machines + "/machine1/registry.reg";
    {
        // Appending keeps the valid part whole, so the added value is the only thing wrong with
        // the file.
        std::ofstream f(file, std::ios::app | std::ios::binary);
        f << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Broken]\r\n\"Value\"=nonsense\r\n";
    }
    std::ifstream before_file(file, std::ios::binary);
    // Taken after the damage and before the start, so the comparison at the end covers the damaged
    // text too.
    std::string before((std::istreambuf_iterator<char>(before_file)), std::istreambuf_iterator<char>());

    tarnsimtest::Program program;
    ASSERT_TRUE(program.start(machines));
    EXPECT_NE(program.wait_exit(deadline), 0) << "the machine does not start";
    const std::string log = program.read_log("line", deadline);
    EXPECT_NE(log.find("registry.reg"), std::string::npos) << log;
    EXPECT_NE(log.find("line"), std::string::npos) << log;
    std::ifstream after_file(file, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(after_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, before) << "nothing is overwritten";
}

}  // namespace

namespace {

// A start that cannot go through sets up nothing: both machines are checked
// before either is made or booted, so a first machine that cannot start
// leaves the second machine's folder as it was (here: absent), and the other
// way round; the program prints one line and ends with 1.
struct FailedStart {
    // Also the suffix of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Makes the machines in dir fail; the folder that must stay absent.
    std::string (*prepare)(const std::string& dir, std::unique_ptr<machine::Folder>* held);
    // Put behind the two machine folders on the command line.
    std::vector<std::string> arguments;
    // A part of the one line printed, enough to tell this refusal from the others.
    const char* reason;
};

// gtest finds this by argument lookup, so it stays in the struct's namespace; without it a failure
// would print the struct's raw bytes.
void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

// Makes a machine folder by running the program itself with --bare. Returns an empty string on
// success and the program's output otherwise, so comparing the result with "" shows the reason
// when it fails.
std::string make_bare(const std::string& dir, const char* os) {
    std::string output;
    if (tarnsimtest::run_to_end({TARNSIM_PATH, "--machine", dir, "--bare", "--os", os}, &output) != 0) return output;
    return {};
}

void damage_registry(const std::string& dir) {
    std::ofstream f(dir + "/registry.reg", std::ios::app | std::ios::binary);
    f << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Broken]\r\n\"Value\"=nonsense\r\n";
}

const FailedStart kFailedStarts[] = {
    {"FirstInUse",
     [](const std::string& dir, std::unique_ptr<machine::Folder>* held) {
         // The folder is made first and then opened by the test process itself, which is what
         // makes it in use when the program starts.
         EXPECT_EQ(make_bare(dir + "/machine1", "nt4"), "");
         std::string error;
         *held = machine::Folder::open(dir + "/machine1", &error);
         EXPECT_TRUE(*held) << error;
         return dir + "/machine2";
     },
     {}, "in use"},
    {"FirstRegistryDamaged",
     [](const std::string& dir, std::unique_ptr<machine::Folder>*) {
         EXPECT_EQ(make_bare(dir + "/machine1", "nt4"), "");
         damage_registry(dir + "/machine1");
         return dir + "/machine2";
     },
     {}, "registry.reg"},
    {"FirstWindows98",
     [](const std::string& dir, std::unique_ptr<machine::Folder>*) {
         // The folder itself is made without trouble; it is the later start that has to refuse it.
         EXPECT_EQ(make_bare(dir + "/machine1", "win98"), "");
         return dir + "/machine2";
     },
     {}, "nothing boots there"},
    {"FirstOfAnotherSystem",
     [](const std::string& dir, std::unique_ptr<machine::Folder>*) {
         // A sound nt4 folder: only the w2k asked for on the command line makes the start fail.
         EXPECT_EQ(make_bare(dir + "/machine1", "nt4"), "");
         return dir + "/machine2";
     },
     {"--os", "w2k"}, "runs nt4, not w2k"},
    {"SecondRegistryDamagedWithTheFirstToMake",
     [](const std::string& dir, std::unique_ptr<machine::Folder>*) {
         // The reverse order: machine1 is absent and could be made, but the damage in machine2 has
         // to be found before that happens.
         EXPECT_EQ(make_bare(dir + "/machine2", "nt4"), "");
         damage_registry(dir + "/machine2");
         return dir + "/machine1";
     },
     {"--os", "nt4cs"}, "registry.reg"},
    {"SecondInUse",
     [](const std::string& dir, std::unique_ptr<machine::Folder>* held) {
         EXPECT_EQ(make_bare(dir + "/machine2", "w2k"), "");
         std::string error;
         *held = machine::Folder::open(dir + "/machine2", &error);
         EXPECT_TRUE(*held) << error;
         return dir + "/machine1";
     },
     {}, "in use"},
};

// Takes the parameter through WithParamInterface because TestWithParam would bring in a second
// ::testing::Test base beside the one from TarnsimMachine.
class TarnsimFailedStart : public TarnsimMachine, public ::testing::WithParamInterface<FailedStart> {};

INSTANTIATE_TEST_SUITE_P(Cases, TarnsimFailedStart, ::testing::ValuesIn(kFailedStarts),
                         [](const ::testing::TestParamInfo<FailedStart>& p) { return std::string(p.param.name); });

TEST_P(TarnsimFailedStart, SetsUpNothingAndSaysWhyOnOneLine) {
    // Lives until the end of the test body, so a folder opened by prepare stays in use for the
    // whole run and is released before TearDown removes the directory.
    std::unique_ptr<machine::Folder> held;
    const std::string untouched = GetParam().prepare(machines, &held);
    std::vector<std::string> args{TARNSIM_PATH, "--machine", machines + "/machine1", "--machine2",
                                  machines + "/machine2"};
    args.insert(args.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    std::string output;
    // Exactly 1, so a crash or a death by signal does not pass for a refusal.
    EXPECT_EQ(tarnsimtest::run_to_end(args, &output), 1) << output;
    // Counting line ends catches a second message as well as a line left without its end.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_EQ(output.rfind("tarnsim: ", 0), 0u) << output;
    EXPECT_NE(output.find(GetParam().reason), std::string::npos) << output;
    // Checked after the program has ended, so a folder made at any point and left behind is seen.
    EXPECT_FALSE(std::filesystem::exists(untouched)) << untouched << " was set up: " << output;
}

}  // namespace
