// Firmware download against the DSP card model, and the stand-in images'
// block layout.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "controller/core/board.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;
using Codes = std::vector<std::uint8_t>;

// The expected shape of one image, kept as literals beside a pointer to the real data so that the
// test compares two independent sources. A row whose image is rebuilt with another size or block
// order must be changed by hand.
struct Listed {
    const char* name;
    const std::uint16_t* image;
    // Counted in 16-bit words and including three header words for each block: the 2042 of wDspFax
    // are two headers (6 words) and 2036 words of data.
    std::size_t listed_length;
    // In the order the blocks stand in the image, which need not be ascending: wDspV8bis ends with
    // 0x0D14 after 0x1400. The loader test compares the order of arrival too, so do not sort
    // these.
    std::vector<std::uint16_t> addresses;
};

// Every block image with its listed length and load addresses (0 for the
// header-only images).
const std::vector<Listed>& inventory() {
    // Built on the first call and kept until the program ends, so the references and name pointers
    // handed out from it stay valid in every test.
    static const std::vector<Listed> table = {
    {"wDspFdsp", wDspFdsp.data(), 3257, {0x00B0, 0x00DA, 0x0114, 0x0220, 0x02D0, 0x0840, 0x0900, 0x1000}},
    {"wDspv3Fdsp", wDspv3Fdsp.data(), 3258, {0x00B0, 0x00DA, 0x0114, 0x0220, 0x02D0, 0x0840, 0x0900, 0x1000}},
    {"wDspTad", wDspTad.data(), 2377, {0x01D0, 0x0220, 0x02D0, 0x0900, 0x093D, 0x1000}},
    {"wDspv3Tad", wDspv3Tad.data(), 2392, {0x01D0, 0x0220, 0x02D0, 0x0900, 0x093D, 0x1000}},
    {"wDspFax", wDspFax.data(), 2042, {0x1000, 0x1400}},
    {"wDspFax_ostfax4", wDspFax_ostfax4.data(), 2171, {0x1000}},
    {"wDspFax_ostfax5", wDspFax_ostfax5.data(), 1779, {0x2000}},
    {"wDspFax_V17WK", wDspFax_V17WK.data(), 65, {0x0E9E}},
    {"wDspv3Fax_V17WK", wDspv3Fax_V17WK.data(), 65, {0x0E9E}},
    {"wDspV8bis", wDspV8bis.data(), 2692, {0x0A60, 0x1000, 0x1400, 0x0D14}},
    {"wDsp_V8BIS", wDsp_V8BIS.data(), 360, {0x0D14}},
    {"wDsp_V8BIST", wDsp_V8BIST.data(), 90, {0x0C50}},
    {"RT_FIX", RT_FIX.data(), 262, {0x1800}},
    {"RT_FIX_VORN3", RT_FIX_VORN3.data(), 262, {0x2600}},
    {"RtDelay", RtDelay.data(), 27, {0x1800}},
    {"v3RtDelay", v3RtDelay.data(), 27, {0x1800}},
    {"wDSP_v3V23Cid", wDSP_v3V23Cid.data(), 88, {0x0EC0}},
    {"wDspCore_mcInit", wDspCore_mcInit.data(), 4, {0x18A0}},
    {"wDspCore_mcCore", wDspCore_mcCore.data(), 238, {0x1AA1}},
    {"wDspCore_mmpCore", wDspCore_mmpCore.data(), 457, {0x18A1}},
    {"wDspCore_McVec", wDspCore_McVec.data(), 17, {0x1F60}},
    {"wDspCore_mMClkTb", wDspCore_mMClkTb.data(), 27, {0x1FC8}},
    {"wDspCore_mRAMPOP", wDspCore_mRAMPOP.data(), 6, {0x27FD}},
    {"wDspCore_mdPop", wDspCore_mdPop.data(), 6, {0x1FFD}},
    {"wDspCore_mPdmDP", wDspCore_mPdmDP.data(), 11, {0x1F6E}},
    {"wDspCore_pInit", wDspCore_pInit.data(), 4, {0x18A0}},
    {"wDspCore_pCore", wDspCore_pCore.data(), 527, {0x1AA1}},
    {"wDspCore_pHomo", wDspCore_pHomo.data(), 22, {0x1A80}},
    {"wDspCore_mpCore", wDspCore_mpCore.data(), 467, {0x18A1}},
    {"wDspCore_pTest", wDspCore_pTest.data(), 452, {0x2600}},
    {"wDspCore_pTest1", wDspCore_pTest1.data(), 265, {0x2260}},
    {"wDspCore_PsVec", wDspCore_PsVec.data(), 17, {0x1F60}},
    {"wDspCore_MClkTb", wDspCore_MClkTb.data(), 27, {0x1FC8}},
    {"wDspCore_RAMPOP", wDspCore_RAMPOP.data(), 6, {0x27FD}},
    {"wDspCore_dPop", wDspCore_dPop.data(), 6, {0x1FFD}},
    {"wDspCore_PdmDP", wDspCore_PdmDP.data(), 11, {0x1F6E}},
    {"wDspv3_56k_Core", wDspv3_56k_Core.data(), 140, {0x175F}},
    {"wDspv3_56k_MiWk", wDspv3_56k_MiWk.data(), 159, {0x1000}},
    {"wDspv3_56k_PH31", wDspv3_56k_PH31.data(), 1611, {0x10B2}},
    {"wDspv3_56k_PH34C", wDspv3_56k_PH34C.data(), 69, {0x1701}},
    {"wDspv3_56k_PH3WK", wDspv3_56k_PH3WK.data(), 25, {0x1743}},
    {"wDspv3_56k_PH32", wDspv3_56k_PH32.data(), 1371, {0x212D}},
    {"wDspv3_56k_INIT1", wDspv3_56k_INIT1.data(), 318, {0x26C1}},
    {"wDspv3_56k_RAMPOP", wDspv3_56k_RAMPOP.data(), 6, {0x27FD}},
    {"wDspv3_56k_INIT2", wDspv3_56k_INIT2.data(), 372, {0x1462}},
    {"wDspv3_56k_PH4", wDspv3_56k_PH4.data(), 925, {0x10B2}},
    {"wDspv3_56k_MDATA", wDspv3_56k_MDATA.data(), 265, {0x15DA}},
    {"wDspv3_56k_RCHG", wDspv3_56k_RCHG.data(), 521, {0x2370}},
    {"wDspv3_56k_PH2", wDspv3_56k_PH2.data(), 66, {0x0EE0}},
    {"wDspv3_56k_dPop", wDspv3_56k_dPop.data(), 6, {0x1FFD}},
    {"wDsp56k_Core", wDsp56k_Core.data(), 4099, {0x1000}},
    {"wDsp56k_MiWk", wDsp56k_MiWk.data(), 159, {0x1000}},
    {"wDsp56k_PH31", wDsp56k_PH31.data(), 1590, {0x10B2}},
    {"wDsp56k_PH34C", wDsp56k_PH34C.data(), 69, {0x16EA}},
    {"wDsp56k_PH3WK", wDsp56k_PH3WK.data(), 25, {0x1743}},
    {"wDsp56k_PH32", wDsp56k_PH32.data(), 1371, {0x212D}},
    {"wDsp56k_INIT1", wDsp56k_INIT1.data(), 318, {0x26C1}},
    {"wDsp56k_RAMPOP", wDsp56k_RAMPOP.data(), 6, {0x27FD}},
    {"wDsp56k_INIT2", wDsp56k_INIT2.data(), 372, {0x1462}},
    {"wDsp56k_PH4", wDsp56k_PH4.data(), 925, {0x10B2}},
    {"wDsp56k_MDATA", wDsp56k_MDATA.data(), 265, {0x15DA}},
    {"wDsp56k_RCHG", wDsp56k_RCHG.data(), 521, {0x2370}},
    {"wDsp56k_PH2", wDsp56k_PH2.data(), 66, {0x0EE0}},
    {"wDspv3Vpcm_dPop", wDspv3Vpcm_dPop.data(), 6, {0x1FFD}},
    {"wDspv3Vpcm_Mi2Wk", wDspv3Vpcm_Mi2Wk.data(), 508, {0x1000}},
    {"wDspv3Vpcm_V90Wk1", wDspv3Vpcm_V90Wk1.data(), 574, {0x2490}},
    {"wDspv3Vpcm_Mi2RT", wDspv3Vpcm_Mi2RT.data(), 62, {0x0EC0}},
    {"wDspv3Vpcm_Ph31", wDspv3Vpcm_Ph31.data(), 896, {0x12E0}},
    {"wDspv3Vpcm_ComSec", wDspv3Vpcm_ComSec.data(), 353, {0x16A0}},
    {"wDspv3Vpcm_TrnTb", wDspv3Vpcm_TrnTb.data(), 19, {0x2480}},
    {"wDspv3Vpcm_Diltbl", wDspv3Vpcm_Diltbl.data(), 128, {0x2400}},
    {"wDspv3Vpcm_DLoss", wDspv3Vpcm_DLoss.data(), 3, {0x0000}},
    {"wDspv3Vpcm_Ph32", wDspv3Vpcm_Ph32.data(), 384, {0x1000}},
    {"wDspv3Vpcm_P4Tbl", wDspv3Vpcm_P4Tbl.data(), 63, {0x23C4}},
    {"wDspv3Vpcm_PcmSub", wDspv3Vpcm_PcmSub.data(), 124, {0x0691}},
    {"wDspv3Vpcm_Robb", wDspv3Vpcm_Robb.data(), 713, {0x1200}},
    {"wDspv3Vpcm_Ph41", wDspv3Vpcm_Ph41.data(), 313, {0x1560}},
    {"wDspv3Vpcm_Ph42", wDspv3Vpcm_Ph42.data(), 854, {0x1200}},
    {"wDspv3Vpcm_RCHG", wDspv3Vpcm_RCHG.data(), 277, {0x1000}},
    {"wDspv3Vpcm_Core2", wDspv3Vpcm_Core2.data(), 227, {0x214A}},
    {"wDspVpcm_Core", wDspVpcm_Core.data(), 2051, {0x1800}},
    {"wDspVpcm_Mi2Wk", wDspVpcm_Mi2Wk.data(), 492, {0x1000}},
    {"wDspVpcm_V90Wk1", wDspVpcm_V90Wk1.data(), 574, {0x2490}},
    {"wDspVpcm_Mi2RT", wDspVpcm_Mi2RT.data(), 62, {0x0EC0}},
    {"wDspVpcm_Ph31", wDspVpcm_Ph31.data(), 879, {0x12E0}},
    {"wDspVpcm_ComSec", wDspVpcm_ComSec.data(), 353, {0x16A0}},
    {"wDspVpcm_TrnTb", wDspVpcm_TrnTb.data(), 19, {0x2480}},
    {"wDspVpcm_Diltbl", wDspVpcm_Diltbl.data(), 128, {0x2400}},
    {"wDspVpcm_DLoss", wDspVpcm_DLoss.data(), 3, {0x0000}},
    {"wDspVpcm_Ph32", wDspVpcm_Ph32.data(), 384, {0x1000}},
    {"wDspVpcm_P4Tbl", wDspVpcm_P4Tbl.data(), 63, {0x23C4}},
    {"wDspVpcm_PcmSub", wDspVpcm_PcmSub.data(), 124, {0x0691}},
    {"wDspVpcm_Robb", wDspVpcm_Robb.data(), 713, {0x1200}},
    {"wDspVpcm_Ph41", wDspVpcm_Ph41.data(), 313, {0x1560}},
    {"wDspVpcm_Ph42", wDspVpcm_Ph42.data(), 852, {0x1200}},
    {"wDspVpcm_RCHG", wDspVpcm_RCHG.data(), 277, {0x1000}},
    {"wDsp_V8PAT", wDsp_V8PAT.data(), 43, {0x0ED1}},
    {"wDsp_V8PAT2", wDsp_V8PAT2.data(), 133, {0x0535}},
    {"wDspCore_pme", wDspCore_pme.data(), 157, {0x0E60}},
    };
    return table;
}

// Finds a row by its text with a linear search. An unknown name throws, which fails the running
// test at once, so a misspelt image name in a case table cannot pass as an image without blocks.
const Listed& listed(const std::string& name) {
    for (const Listed& l : inventory()) {
        if (name == l.name) return l;
    }
    throw std::runtime_error("not listed: " + name);
}

// One block as it stands in an image: load address, word count, check word, then the data. The
// count is not stored here because words.size() gives it.
struct ParsedBlock {
    std::uint16_t address;
    std::vector<std::uint16_t> words;
    // The XOR of the data words alone, without address or count; an empty block therefore has 0.
    std::uint16_t check;
};

// Walks the image from header to header and returns the complete blocks in order. It reports no
// error: on a cut header or a body that runs past length it stops and returns what it has, so
// callers that care must add up the sizes themselves, as the layout test does.
std::vector<ParsedBlock> parse(const std::uint16_t* image, std::size_t length) {
    std::vector<ParsedBlock> blocks;
    std::size_t pos = 0;
    // A header needs three words. One or two words left over at the end are ignored, and a length
    // of 0 gives an empty list.
    while (pos + 3 <= length) {
        ParsedBlock b{image[pos], {}, image[pos + 2]};
        std::size_t n = image[pos + 1];
        // The count comes from the image, so it is checked before the copy; a count that is too
        // large would read beyond the array.
        if (pos + 3 + n > length) break;
        b.words.assign(image + pos + 3, image + pos + 3 + n);
        blocks.push_back(b);
        // Steps over header and data to the next header. With a count of 0 it still moves on by
        // three, so the loop always ends.
        pos += 3 + n;
    }
    return blocks;
}

// Recomputes everything a header claims. Block count, addresses and total length together show
// that the image parses to its last word, since parse() drops an incomplete tail silently.
TEST(DspImages, EveryImageHasItsListedLayoutAndCorrectChecks) {
    std::size_t images = 0;
    for (const Listed& l : inventory()) {
        auto blocks = parse(l.image, l.listed_length);
        std::size_t total = 0;
        // Must stop the test on a mismatch, because the loop below indexes l.addresses with the
        // block number.
        ASSERT_EQ(blocks.size(), l.addresses.size()) << l.name;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].address, l.addresses[i]) << l.name << " block " << i;
            std::uint16_t x = 0;
            for (std::uint16_t w : blocks[i].words) x ^= w;
            EXPECT_EQ(blocks[i].check, x) << l.name << " block " << i;
            // The end address is exclusive, so a block may finish exactly at 0x2800: the RAMPOP
            // images put 6 - 3 = 3 words at 0x27FD, which gives 0x2800.
            EXPECT_LE(blocks[i].address + blocks[i].words.size(), 0x2800u) << l.name;
            total += 3 + blocks[i].words.size();
        }
        // Fails when words are left after the last complete block, for example when a count is too
        // small by one.
        EXPECT_EQ(total, l.listed_length) << l.name;
        ++images;
    }
    // Pins the size of the table, so a row that is lost or added by accident is noticed; change it
    // together with inventory().
    EXPECT_EQ(images, 99u);
    // The header-only image must parse as one block without data, not as no block at all.
    EXPECT_EQ(parse(wDspv3Vpcm_DLoss.data(), 3)[0].words.size(), 0u);
}

class Download : public dsptest::DspTest {};

// Compares the full command sequence for small images. After 0x29 and 0x01, each block sent opens
// with 0x1A and its data follows in chunks of up to three words. In these codes the low bits hold
// twice the word count and 0x08 marks the last chunk: four words go as 0xC6 (three, more to come)
// and 0xCA (one, last), three words as a single 0xCE, two as 0xCC.
TEST_F(Download, ChunksOfThreeWordsWithTheLastMarked) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> image;
        Codes codes;
    };
    // The last two cases end in an incomplete block. Nothing of it may be sent, not even its 0x1A,
    // while the complete block before it still goes out.
    const Case cases[] = {
        {"N = 4", {0x0100, 4, 1 ^ 2 ^ 3 ^ 4, 1, 2, 3, 4}, {0x29, 0x01, 0x1A, 0xC6, 0xCA}},
        {"N = 3", {0x0200, 3, 5 ^ 6 ^ 7, 5, 6, 7}, {0x29, 0x01, 0x1A, 0xCE}},
        {"N = 0", {0x0300, 0, 0}, {0x29, 0x01, 0x1A}},
        {"L = 0", {}, {0x29, 0x01}},
        {"two blocks", {0x0400, 1, 9, 9, 0x0500, 2, 3, 1, 2}, {0x29, 0x01, 0x1A, 0xCA, 0x1A, 0xCC}},
        {"a header claiming more words than remain", {0x0600, 2, 3, 1, 2, 0x0700, 9, 0, 1}, {0x29, 0x01, 0x1A, 0xCC}},
        {"a partial header", {0x0800, 1, 4, 4, 0x0900}, {0x29, 0x01, 0x1A, 0xCA}},
    };
    for (const Case& c : cases) {
        use_rom(sim::kRomNewerLater);
        // The variable and the register both start at 0xF1, which differs from the 0xF3 seen in
        // the other tests, so a download that put back a fixed value instead of the earlier one
        // would fail here.
        dp_bamil_rd7 = 0xF1;
        dp_regwrite(HPR_INT, 0xF1);
        // The register write just above would otherwise stand first in writes(), where D8=FF is
        // expected.
        clear_trace();
        dp_download_dsp(c.image.data(), static_cast<std::uint16_t>(c.image.size()));
        EXPECT_EQ(card->command_codes(), c.codes) << c.name;
        // The message calls front() on a list that is empty when the check holds. That is fine
        // because gtest evaluates the streamed text only after a failure.
        EXPECT_TRUE(card->protocol_errors().empty()) << c.name << ": " << card->protocol_errors().front();
        for (const auto& b : card->blocks()) EXPECT_TRUE(b.check_ok) << c.name;
        auto w = writes();
        // Two writes are checked at the start and three at the end; without this stop, w.end() - 3
        // could point before the beginning.
        ASSERT_GE(w.size(), 5u);
        EXPECT_EQ(w[0], "D8=FF") << c.name;
        EXPECT_EQ(w[1], "D7=FF") << c.name;
        // The order matters: D7, set to FF at the start, gets its old value back as the very last
        // write, after B7 and D8 are written.
        EXPECT_EQ(std::vector<std::string>(w.end() - 3, w.end()),
                  (std::vector<std::string>{"B7=FF", "D8=FF", "D7=F1"}))
            << c.name;
        EXPECT_EQ(card->mask(), 0xF1) << c.name;
        EXPECT_EQ(dp_bamil_rd7.load(), 0xF1) << c.name;
    }
    EXPECT_EQ(card->ram(0x0900), 0) << "nothing of a partial header is sent";
}

// With a null image of length 0 no block is sent, so the four port writes seen here come from the
// framing of the download alone. Port 0x3E gets 0 first and 1 at the end.
TEST_F(Download, FirstRevisionHaltsInterruptsThroughItsDirectPorts) {
    x_dsp_vorn = 1;
    dp_download_dsp(nullptr, 0);
    const auto& d = card->direct_writes();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].offset, 0x3C);
    EXPECT_EQ(d[0].value, 0x1FFu);
    EXPECT_EQ(d[1].offset, 0x3E);
    EXPECT_EQ(d[1].value, 0u);
    EXPECT_EQ(d[2].value, 0x1FFu);
    EXPECT_EQ(d[3].offset, 0x3E);
    EXPECT_EQ(d[3].value, 1u);
}

// Runs once with the first data chunk refused and once with every command refused. Either way a
// single acknowledge wait of about 100 ms may pass, so a dead DSP cannot hold the caller for the
// whole image.
TEST_F(Download, StopsAtTheFirstCommandNotTaken) {
    for (int code : {0xC6, sim::DspCard::kEveryCommand}) {
        use_rom(sim::kRomNewerLater);
        unmask_normal();
        card->fault_no_acknowledge(code);
        mark_time();
        dp_download_dsp(wDsp56k_Core);
        // The image is 4099 words, one header and 4096 words of data, and 4096 / 3 rounded up is
        // 1366 chunks. The limit leaves 20 ms above one wait.
        EXPECT_LT(elapsed_ms(), 120u) << "not 1366 chunks of 100 ms each";
        // The mask must come back on the failure path as well, or interrupts would stay masked
        // after a broken download.
        EXPECT_EQ(card->mask(), 0xF3);
        if (code == 0xC6) {
            // A refused command is not in the list, so the sequence ends with the block header
            // 0x1A.
            EXPECT_EQ(card->command_codes(), (Codes{0x29, 0x01, 0x1A}));
        }
    }
}

// A DSP that signals the end of a download late: the host waits up to 10 ms
// for the finished bit before it gives the next command. A bit that comes
// later is not waited for and fails nothing: the DSP takes the next command
// once it has finished, within that command's own acknowledge wait.
TEST_F(Download, WaitsForTheFinishedBitAndDoesNotFailWhenItIsLate) {
    const std::vector<std::uint16_t> image = {0x0400, 1, 9, 9, 0x0500, 2, 3, 1, 2};
    struct Case {
        std::uint32_t finish_ms;
        std::uint32_t ack_ms;
        int held;  // commands the DSP had to hold until it finished
    };
    // A delay of 6 ms lies inside the 10 ms wait, so nothing is held. 30 and 60 ms lie beyond it,
    // and the next command is then held, with or without an acknowledge delay of its own.
    for (const Case& c : {Case{0, 0, 0}, Case{6, 0, 0}, Case{6, 3, 0}, Case{30, 0, 1}, Case{60, 3, 1}}) {
        SCOPED_TRACE(c.finish_ms);
        use_rom(sim::kRomNewerLater);
        unmask_normal();
        card->set_download_finish_delay(c.finish_ms);
        card->set_acknowledge_delay(c.ack_ms);
        // A late finished bit still counts as success; the return value must not turn false for
        // it.
        EXPECT_TRUE(dp_download_dsp(image.data(), static_cast<std::uint16_t>(image.size())));
        mark_time();
        dp_modem_command(0x13, 0, 0);
        EXPECT_EQ(card->command_codes().back(), 0x13);
        EXPECT_EQ(card->held_for_download(), c.held);
        if (c.held != 0) {
            // Of the finish delay, up to 10 ms have passed inside the download, and another 10 ms
            // are slack: 30 ms must leave at least 10, 60 ms at least 40. The unsigned subtraction
            // would wrap for delays under 20, which is why only the held cases get here.
            EXPECT_GE(elapsed_ms(), c.finish_ms - 20) << "taken once the download was finished";
        }
        EXPECT_TRUE(card->protocol_errors().empty()) << card->protocol_errors().front();
        for (const auto& b : card->blocks()) EXPECT_TRUE(b.check_ok);
    }
}

// Runs each loader for the chip and board values that select its images, then compares the card's
// RAM word by word and the blocks in order of arrival. RAM is read after the whole load, so images
// listed in one case must not overlap.
TEST_F(Download, EveryLoaderPlacesEveryBlockAtItsAddress) {
    struct Case {
        const char* name;
        std::function<void()> load;
        std::uint8_t vorn3;
        std::uint8_t board_type;
        std::vector<std::string> images;
    };
    // vorn3 of 3 or 4 selects the v3 images and 0 the others. The codec core is started through
    // x_output and takes its set from the board type, 0xE1 or 0xE4. Names stand in load order.
    const Case cases[] = {
        {"speakerphone", dp_download_fdsp, 0, 0xE1, {"wDspFdsp"}},
        {"speakerphone v3", dp_download_fdsp, 3, 0xE1, {"wDspv3Fdsp"}},
        {"answering machine", dp_download_tad, 0, 0xE1, {"wDspTad"}},
        {"answering machine v3", dp_download_tad, 4, 0xE1, {"wDspv3Tad"}},
        {"fax", dp_download_fax, 0, 0xE1, {"wDspFax"}},
        {"fax v3", dp_download_fax, 3, 0xE1, {"wDspFax_ostfax4", "wDspFax_ostfax5"}},
        {"V.17 patch", dp_download_fax_v17, 0, 0xE1, {"wDspFax_V17WK"}},
        {"V.17 patch v3", dp_download_fax_v17, 3, 0xE1, {"wDspv3Fax_V17WK"}},
        {"V.8bis", dp_download_V8bis, 0, 0xE1, {"wDspV8bis"}},
        {"V.8bis v3", dp_download_V8bis, 3, 0xE1, {"wDsp_V8BIS", "wDsp_V8BIST", "wDspFax_ostfax5"}},
        {"codec core, set 1",
         [] { x_output(OUT_CODEC_CORE); },
         3,
         0xE1,
         {"wDspCore_mcInit", "wDspCore_mcCore", "wDspCore_mmpCore", "wDspCore_McVec", "wDspCore_mMClkTb",
          "wDspCore_mRAMPOP", "wDspCore_mdPop", "wDspCore_mPdmDP"}},
        {"codec core, set 4",
         [] { x_output(OUT_CODEC_CORE); },
         4,
         0xE4,
         {"wDspCore_pInit", "wDspCore_pCore", "wDspCore_pHomo", "wDspCore_mpCore", "wDspCore_pTest", "wDspCore_pTest1",
          "wDspCore_PsVec", "wDspCore_MClkTb", "wDspCore_RAMPOP", "wDspCore_dPop", "wDspCore_PdmDP"}},
    };
    for (const Case& c : cases) {
        use_rom(sim::kRomNewerLater);
        unmask_normal();
        x_dsp_vorn3 = c.vorn3;
        brevon_BrevonBoardType = c.board_type;
        c.load();
        std::vector<std::uint16_t> expected;
        for (const std::string& name : c.images) {
            const Listed& l = listed(name);
            // Header-only blocks would add an address here too, as they arrive as blocks without
            // placing any word in RAM.
            expected.insert(expected.end(), l.addresses.begin(), l.addresses.end());
            for (const ParsedBlock& b : parse(l.image, l.listed_length)) {
                for (std::size_t i = 0; i < b.words.size(); ++i) {
                    ASSERT_EQ(card->ram(static_cast<std::uint16_t>(b.address + i)), b.words[i]) << c.name << " " << name;
                }
            }
        }
        std::vector<std::uint16_t> got;
        for (const auto& b : card->blocks()) {
            got.push_back(b.address);
            EXPECT_TRUE(b.check_ok) << c.name;
        }
        // Comparing the complete lists also catches a block sent twice or one that belongs to
        // another image set, which the RAM comparison would miss.
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_TRUE(card->protocol_errors().empty()) << c.name;
        EXPECT_EQ(card->mask(), 0xF3) << c.name;
    }
}

// Covers what the loaders do besides sending blocks: the command 0x13 before and after the
// overlay, single RAM words written on top, and the start of the loaded code.
TEST_F(Download, LoadersFrameTheOverlayWithIdleAndStartTheCodecCore) {
    dp_download_fax_v17();
    auto codes = card->command_codes();
    EXPECT_EQ(codes.front(), 0x13);
    EXPECT_EQ(codes.back(), 0x13);
    // This word is not part of the image, whose 62 data words from 0x0E9E end before 0x0EDC, so
    // the loader has to write it separately.
    EXPECT_EQ(card->ram(0xF20), 0xCE9E);

    struct Case {
        std::uint8_t board_type;
        std::uint16_t r1fe0;
        std::uint16_t r1fe1;
    };
    // The two words depend on the board type. They lie directly behind the clock table images,
    // whose 24 words from 0x1FC8 end before 0x1FE0, so loading the table does not overwrite them.
    for (Case c : {Case{0xE0, 0x8880, 0x6B1E}, Case{0xE1, 0x8A00, 0xF206}}) {
        use_rom(sim::kRomNewerLater);
        brevon_BrevonBoardType = c.board_type;
        x_output(OUT_CODEC_CORE);
        EXPECT_EQ(card->ram(0x1FE0), c.r1fe0);
        EXPECT_EQ(card->ram(0x1FE1), c.r1fe1);
        // Exactly one start is expected, at 0x18A0, the load address of both mcInit and pInit.
        EXPECT_EQ(card->code_runs(), (std::vector<std::uint16_t>{0x18A0}));
    }
}

}  // namespace
