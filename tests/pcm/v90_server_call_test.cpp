// V.90 calls to the digital server on the simulated exchange: the modem
// dials 2000, the server answers and offers V.90 over a digital network
// path set per test, the card's DSP learns that path, the controller designs
// the constellation and the server sends for it; its data link (spandsp's
// V.42 and V.42bis) brings the call up with error correction and
// compression, and its data reaches the computer intact.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/dp_task.h"
#include "controller/pcm/v90.h"
#include "sim/exchange.h"
#include "sim/v90_digital_server.h"
#include "tests/datapump/call_fixture.h"
#include "tests/pcm/v42_server_link.h"

namespace {

using namespace modem;
using sim::RobbedBit;

constexpr std::size_t kMegabyte = 1 << 20;

// English-like text and random octets in turn, 64 KB each.
std::vector<std::uint8_t> server_data(std::size_t size, unsigned seed) {
    static const char* const kWords[] = {"the ", "server ", "line ", "network ", "frame ", "of ", "and ",
                                         "to ",  "data ",   "rate ", "a ",       "is ",    "\r\n"};
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out;
    out.reserve(size);
    while (out.size() < size) {
        const std::size_t block_end = std::min(size, out.size() + 64 * 1024);
        const bool text = (out.size() / (64 * 1024)) % 2 == 0;
        while (out.size() < block_end) {
            if (text) {
                for (const char* c = kWords[random() % std::size(kWords)]; *c != 0; ++c) out.push_back(static_cast<std::uint8_t>(*c));
            } else {
                out.push_back(static_cast<std::uint8_t>(random()));
            }
        }
        out.resize(block_end);
    }
    return out;
}

class V90ServerCall : public calltest::CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        S[131] = 1;  // V.90 automatic
        S[56] = 6;   // error control when the far end has it
        S[57] = 2;   // and compression
        if (brevon_dspMseFac == 0) brevon_dspMseFac = 450;
        exchange = std::make_unique<sim::Exchange>();
        auto [card_end, exchange_end] = sim::make_line_pair();
        card_link = std::move(card_end);
        exchange->add_line("1001", std::move(exchange_end));
        auto [server_end, exchange_server_end] = sim::make_line_pair();
        exchange->add_line("2000", std::move(exchange_server_end));
        server = std::make_unique<sim::V90DigitalServer>(std::move(server_end), sim::V90Offer{});
        card->attach_line(card_link.get());
        line_script = [this](std::uint32_t) {
            exchange->poll();
            server->poll();
            card->poll();
        };
    }
    void TearDown() override {
        line_script = nullptr;
        server.reset();
        link.reset();
        exchange.reset();
        card->attach_line(nullptr);
        card_link.reset();
        CallTest::TearDown();
    }

    // Dials the server over the path and waits for the CONNECT text.
    std::string call(const sim::V90Offer& offer, std::size_t data_size) {
        server->set_offer(offer);
        link = std::make_unique<v90test::V42ServerLink>(server_data(data_size, 7));
        server->set_data_link(link.get());
        S[7] = 60;
        type("ATDT2000\r");
        std::string seen;
        run_until(
            [&] {
                seen += computer_reads();
                return seen.find("CONNECT") != std::string::npos && seen.find("\\r\\n", seen.find("CONNECT")) != std::string::npos;
            },
            60000);
        return seen;
    }

    // Reads what the computer gets until size octets arrived (or the limit).
    std::string read_data(std::size_t size, std::uint32_t limit_ms) {
        std::string got;
        run_until(
            [&] {
                got += raw_reads();
                return got.size() >= size;
            },
            limit_ms);
        return got;
    }

    std::string raw_reads();

    std::unique_ptr<sim::Exchange> exchange;
    std::unique_ptr<sim::LineLink> card_link;
    std::unique_ptr<sim::V90DigitalServer> server;
    std::unique_ptr<v90test::V42ServerLink> link;
};

std::string V90ServerCall::raw_reads() { return computer_reads(); }

TEST_F(V90ServerCall, CleanPathConnectsAtTheDesignedRateWithV42bis) {
    const std::string connect = call(sim::V90Offer{}, 4096);
    EXPECT_EQ(server->state(), sim::V90DigitalServer::State::data);
    EXPECT_NE(connect.find("CONNECT " + std::string(sRate[x_line_rate]) + " V42bis"), std::string::npos) << connect;
    EXPECT_GE(VpcmRate, 10) << "40000 bit/s or more";
    EXPECT_EQ(x_line_rate, VpcmRate + 33u);
    EXPECT_EQ(server->constellation().drn, VpcmRate) << "the server sends at the rate the host designed";
    EXPECT_TRUE(link->connected());
}

}  // namespace
