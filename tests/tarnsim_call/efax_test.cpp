// efax, a fax class 1 program from Debian written independently of this
// modem, sends a two-page fax from the first modem of the real tarnsim
// program to the second, which efax receives: both ends finish without
// error and every page arrives as it was sent. The T.30 exchange has
// two-frame bursts (CSI then DIS, TSI then DCS), so the modem must keep the
// frame that follows one the program has just read. Runs on the real clock
// (about half a minute: the call and T.30 at 300 bit/s take most of it);
// skipped where efax is not installed.
// The pages are short strips (30 mm, a few KB each): a page that fills the
// modem's fax path and is held back by the line is carried on the virtual
// clock (FaxCall.TwoPagesArrive, 24 KB pages in V.17, V.29 and V.27ter).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tarnsim/program.h"

namespace {

using tarnsimtest::Clock;
using std::chrono::seconds;

constexpr const char* kEfax = "/usr/bin/efax";
constexpr const char* kEfix = "/usr/bin/efix";

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A PBM image (P4): its rows, each width / 8 octets; empty when unreadable.
std::vector<std::string> pbm_rows(const std::string& image) {
    std::istringstream in(image);
    std::string magic;
    std::size_t width = 0, height = 0;
    if (!(in >> magic >> width >> height) || magic != "P4" || width % 8 != 0) return {};
    in.get();  // the one white-space character before the bits
    std::vector<std::string> rows(height, std::string(width / 8, '\0'));
    for (auto& r : rows)
        if (!in.read(r.data(), static_cast<std::streamsize>(r.size()))) return {};
    return rows;
}

TEST(Efax, TwoPageFaxBetweenTheTwoModemsArrivesIntact) {
    if (::access(kEfax, X_OK) != 0 || ::access(kEfix, X_OK) != 0) GTEST_SKIP() << "efax is not installed";
    tarnsimtest::Program program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10))) << "tarnsim printed no terminal paths";
    const std::filesystem::path dir = std::filesystem::path(program.link()).parent_path();

    // Two pages of text, as fax images 30 mm high.
    std::string out;
    for (int page = 1; page <= 2; ++page) {
        const auto text = dir / ("page" + std::to_string(page) + ".txt");
        std::ofstream(text) << "Page " << page << " of the test fax.\nSent by efax between two tarnsim modems.\n";
        const auto tif = dir / ("page" + std::to_string(page) + ".tif");
        ASSERT_EQ(tarnsimtest::run_to_end({"/bin/sh", "-c",
                                           std::string(kEfix) + " -i text -o tiffg3 -p 215x30mm " + text.string() +
                                               " > " + tif.string()},
                                          &out),
                  0)
            << out;
    }

    // The receiver answers on the second modem (S0=1) and waits for the
    // call; once it says so (at most 20 s), the sender dials it from the
    // first, blind (X1): the dial tone is not what this test is about.
    const std::string rx = dir.string() + "/rx";
    const std::string rx_log = dir.string() + "/rx.log";
    const std::string script =
        "timeout 200 " + std::string(kEfax) + " -v ewi -d " + program.link2() + " -o1 -w -iS0=1 -r " + rx + " > " +
        rx_log + " 2>&1 & r=$!; for i in $(seq 200); do grep -q \"waiting for activity\" " + rx_log +
        " && break; sleep 0.1; done; timeout 200 " + kEfax + " -v ew -d " + program.link() + " -o1 -iX1 -t T1002 " +
        (dir / "page1.tif").string() + " " + (dir / "page2.tif").string() + " > " + dir.string() +
        "/tx.log 2>&1; t=$?; wait $r; echo \"send $t receive $?\"";
    out.clear();
    tarnsimtest::run_to_end({"/bin/sh", "-c", script}, &out);
    EXPECT_NE(out.find("send 0 receive 0"), std::string::npos)
        << out << "\nsender:\n" << read_file(dir / "tx.log") << "\nreceiver:\n" << read_file(dir / "rx.log");

    // Each received page, as an image, is the page sent.
    for (int page = 1; page <= 2; ++page) {
        SCOPED_TRACE(page);
        const std::string got = rx + ".00" + std::to_string(page);
        ASSERT_TRUE(std::filesystem::exists(got));
        const std::string sent_pbm = dir.string() + "/sent" + std::to_string(page) + ".pbm";
        const std::string got_pbm = dir.string() + "/got" + std::to_string(page) + ".pbm";
        out.clear();
        ASSERT_EQ(tarnsimtest::run_to_end({"/bin/sh", "-c",
                                           std::string(kEfix) + " -i tiffg3 -o pbm " +
                                               (dir / ("page" + std::to_string(page) + ".tif")).string() + " > " +
                                               sent_pbm + " 2>/dev/null && " + kEfix + " -i fax -o pbm " + got +
                                               " > " + got_pbm + " 2>/dev/null"},
                                          &out),
                  0)
            << out;
        // The sender puts its header line (date and page number) above the
        // page: the page's rows come below it, all but the top margin's
        // first rows, which the header covers.
        const auto sent = pbm_rows(read_file(sent_pbm));
        const auto received = pbm_rows(read_file(got_pbm));
        ASSERT_GT(sent.size(), 100u);
        ASSERT_GE(received.size(), sent.size());
        const std::size_t below = received.size() - sent.size();
        constexpr std::size_t kCovered = 3;
        std::size_t differ = 0;
        for (std::size_t i = kCovered; i < sent.size(); ++i) differ += received[below + i] != sent[i] ? 1 : 0;
        EXPECT_EQ(differ, 0u) << "rows of page " << page << " differ";
    }
}

}  // namespace
