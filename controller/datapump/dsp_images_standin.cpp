// Stand-in DSP firmware. The real DSP program code and tables are not part
// of this build. Each image here has the real layout: its blocks at their
// load addresses, its block count, its total length and a correct check word
// in every block header; the DSP words themselves are deterministic filler.
// Block sizes within a multi-block image are chosen so that no block runs
// into the next load address or past the end of DSP RAM.
#include <cstddef>
#include <string_view>

#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"

namespace modem {

namespace {

// Builds the firmware tables at compile time, as block images with headers, plain word arrays and
// one list of address and value records. Each table's name seeds a small generator, so its words
// come out the same in every build and do not depend on the other tables. For an image, the load
// addresses fix how much room each block has, the total length is shared out within that room, and
// headers and words are then written back to back in the form dp_download_dsp walks through. A
// layout that cannot fit stops the compilation.
constexpr std::size_t kDspRamEnd = 0x2800;

// This is the 32-bit FNV-1a hash of the name. The cast keeps characters above 0x7F from being
// sign-extended where char is signed. A hash of 0 becomes 1 because next_filler would never leave
// a zero state.
constexpr std::uint32_t seed_of(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (char ch : name) h = (h ^ static_cast<std::uint8_t>(ch)) * 16777619u;
    return h != 0 ? h : 1;
}

// One xorshift step, which advances the caller's state and returns its upper half. From state 1
// the shifts give 0x2001, 0x2001 and 0x42021, so the result is 4.
constexpr std::uint16_t next_filler(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<std::uint16_t>(state >> 16);
}

// L is the whole image length including three header words per block, and B the number of blocks.
// Addresses must be distinct but may come in any order; the blocks keep the order given. The
// sharing runs in two passes: an equal part capped by each block's room, then the rest handed out
// from the first block on.
template <std::size_t L, std::size_t B>
constexpr std::array<std::uint16_t, L> stand_in_image(std::string_view name,
                                                      const std::array<std::uint16_t, B>& addresses) {
    // Keeps the subtraction for total from wrapping below zero. Equality is allowed and gives
    // blocks without words, as in the three-word images.
    static_assert(L >= 3 * B);
    std::array<std::size_t, B> words{};
    std::array<std::size_t, B> room{};
    for (std::size_t i = 0; i < B; ++i) {
        // The room ends at the nearest higher load address or at the exclusive end of RAM. The
        // search covers all addresses because they need not ascend: in wDspV8bis the block at
        // 0x0A60 is bounded by 0x0D14, which is listed last.
        std::size_t next = kDspRamEnd;
        for (std::size_t j = 0; j < B; ++j) {
            if (addresses[j] > addresses[i] && addresses[j] < next) next = addresses[j];
        }
        // Reached for an address above 0x2800. A throw met during constant evaluation is a compile
        // error, so nothing is thrown at run time.
        if (next < addresses[i]) throw "block address beyond DSP RAM";
        room[i] = next - addresses[i];
    }
    std::size_t total = L - 3 * B;
    std::size_t assigned = 0;
    for (std::size_t i = 0; i < B; ++i) {
        // Example wDspFdsp: 3257 - 24 = 3233 words over 8 blocks is 404 each, but the rooms 42,
        // 58, 268, 176 and 192 cap five of them, which leaves 1285 words unassigned.
        words[i] = room[i] < total / B ? room[i] : total / B;
        assigned += words[i];
    }
    for (std::size_t i = 0; i < B; ++i) {
        // Continuing that example, the fifth block grows from 404 to its full room of 1392, taking
        // 988 words, and the seventh takes the last 297 and ends at 701. The division remainder is
        // spread by this same pass.
        std::size_t more = room[i] - words[i];
        if (more > total - assigned) more = total - assigned;
        words[i] += more;
        assigned += more;
    }
    // Total exceeds the combined room when this fires. A block at 0x27FD has room for 3 words, so
    // a one-block image there can be at most 6 long.
    if (assigned != total) throw "blocks do not fit their load addresses";

    std::array<std::uint16_t, L> image{};
    // Seeded once per image, so the sequence runs on from block to block and does not repeat in
    // each.
    std::uint32_t state = seed_of(name);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < B; ++i) {
        image[pos] = addresses[i];
        // The count cannot be cut by the cast, since a block's room is at most 0x2800 words.
        image[pos + 1] = static_cast<std::uint16_t>(words[i]);
        std::uint16_t check = 0;
        for (std::size_t k = 0; k < words[i]; ++k) {
            std::uint16_t w = next_filler(state);
            image[pos + 3 + k] = w;
            check ^= w;
        }
        // The check word stands before the words it covers but is known only after them, so it is
        // filled in last. A block without words gets 0.
        image[pos + 2] = check;
        // Steps over header and words exactly as dp_download_dsp does; after the last block pos
        // equals L.
        pos += 3 + words[i];
    }
    return image;
}

// Gives N words with no header, so neither load address nor count is stored in the array and the
// writer has to supply the address.
template <std::size_t N>
constexpr std::array<std::uint16_t, N> stand_in_words(std::string_view name) {
    std::array<std::uint16_t, N> words{};
    std::uint32_t state = seed_of(name);
    for (auto& w : words) w = next_filler(state);
    return words;
}

// Spells out the block count so that B can be deduced from the argument. The count must match the
// list: too many addresses do not compile, but missing ones are filled with 0 and become extra
// blocks at address 0.
template <std::size_t B>
using Addresses = std::array<std::uint16_t, B>;

}  // namespace

// constexpr alone would give internal linkage; the extern declarations in the header make these
// tables visible to other sources. The length is part of the type, so it must agree with the
// header.
constexpr std::array<std::uint16_t, 3257> wDspFdsp = stand_in_image<3257>("wDspFdsp", Addresses<8>{0x00B0, 0x00DA, 0x0114, 0x0220, 0x02D0, 0x0840, 0x0900, 0x1000});
// Same addresses and one word more than wDspFdsp; the sharing puts that word into the seventh
// block, which becomes 702 long. The different name gives different contents.
constexpr std::array<std::uint16_t, 3258> wDspv3Fdsp = stand_in_image<3258>("wDspv3Fdsp", Addresses<8>{0x00B0, 0x00DA, 0x0114, 0x0220, 0x02D0, 0x0840, 0x0900, 0x1000});
// 2359 words over six blocks: the rooms cap three at 80, 176 and 61, the third block takes the 863
// left over and reaches 1256, and the other two stay at 393.
constexpr std::array<std::uint16_t, 2377> wDspTad = stand_in_image<2377>("wDspTad", Addresses<6>{0x01D0, 0x0220, 0x02D0, 0x0900, 0x093D, 0x1000});
constexpr std::array<std::uint16_t, 2392> wDspv3Tad = stand_in_image<2392>("wDspv3Tad", Addresses<6>{0x01D0, 0x0220, 0x02D0, 0x0900, 0x093D, 0x1000});
constexpr std::array<std::uint16_t, 2042> wDspFax = stand_in_image<2042>("wDspFax", Addresses<2>{0x1000, 0x1400});
// Its 2168 words end before 0x1878, well below 0x2000 where wDspFax_ostfax5 starts, so
// dp_download_fax can load the two in succession without one overwriting the other.
constexpr std::array<std::uint16_t, 2171> wDspFax_ostfax4 = stand_in_image<2171>("wDspFax_ostfax4", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 1779> wDspFax_ostfax5 = stand_in_image<1779>("wDspFax_ostfax5", Addresses<1>{0x2000});
// The 62 words occupy 0x0E9E to 0x0EDB and stop short of the entry word at 0x0F20, which
// dp_download_fax_v17 sets separately after loading.
constexpr std::array<std::uint16_t, 65> wDspFax_V17WK = stand_in_image<65>("wDspFax_V17WK", Addresses<1>{0x0E9E});
constexpr std::array<std::uint16_t, 65> wDspv3Fax_V17WK = stand_in_image<65>("wDspv3Fax_V17WK", Addresses<1>{0x0E9E});
// The last block loads below the two before it. Each block gets 670 of the 2680 words, which fits
// even the smallest room of 692.
constexpr std::array<std::uint16_t, 2692> wDspV8bis = stand_in_image<2692>("wDspV8bis", Addresses<4>{0x0A60, 0x1000, 0x1400, 0x0D14});
constexpr std::array<std::uint16_t, 360> wDsp_V8BIS = stand_in_image<360>("wDsp_V8BIS", Addresses<1>{0x0D14});
constexpr std::array<std::uint16_t, 90> wDsp_V8BIST = stand_in_image<90>("wDsp_V8BIST", Addresses<1>{0x0C50});
constexpr std::array<std::uint16_t, 262> RT_FIX = stand_in_image<262>("RT_FIX", Addresses<1>{0x1800});
constexpr std::array<std::uint16_t, 262> RT_FIX_VORN3 = stand_in_image<262>("RT_FIX_VORN3", Addresses<1>{0x2600});
constexpr std::array<std::uint16_t, 27> RtDelay = stand_in_image<27>("RtDelay", Addresses<1>{0x1800});
constexpr std::array<std::uint16_t, 27> v3RtDelay = stand_in_image<27>("v3RtDelay", Addresses<1>{0x1800});
constexpr std::array<std::uint16_t, 88> wDSP_v3V23Cid = stand_in_image<88>("wDSP_v3V23Cid", Addresses<1>{0x0EC0});
constexpr std::array<std::uint16_t, 4> wDspCore_mcInit = stand_in_image<4>("wDspCore_mcInit", Addresses<1>{0x18A0});
constexpr std::array<std::uint16_t, 238> wDspCore_mcCore = stand_in_image<238>("wDspCore_mcCore", Addresses<1>{0x1AA1});
constexpr std::array<std::uint16_t, 457> wDspCore_mmpCore = stand_in_image<457>("wDspCore_mmpCore", Addresses<1>{0x18A1});
// The 14 words fill 0x1F60 to 0x1F6D and end right where wDspCore_mPdmDP begins; a longer image
// would run into it.
constexpr std::array<std::uint16_t, 17> wDspCore_McVec = stand_in_image<17>("wDspCore_McVec", Addresses<1>{0x1F60});
constexpr std::array<std::uint16_t, 27> wDspCore_mMClkTb = stand_in_image<27>("wDspCore_mMClkTb", Addresses<1>{0x1FC8});
// Fills the last three words of DSP RAM, 0x27FD to 0x27FF, with no room to grow.
constexpr std::array<std::uint16_t, 6> wDspCore_mRAMPOP = stand_in_image<6>("wDspCore_mRAMPOP", Addresses<1>{0x27FD});
constexpr std::array<std::uint16_t, 6> wDspCore_mdPop = stand_in_image<6>("wDspCore_mdPop", Addresses<1>{0x1FFD});
constexpr std::array<std::uint16_t, 11> wDspCore_mPdmDP = stand_in_image<11>("wDspCore_mPdmDP", Addresses<1>{0x1F6E});
constexpr std::array<std::uint16_t, 4> wDspCore_pInit = stand_in_image<4>("wDspCore_pInit", Addresses<1>{0x18A0});
constexpr std::array<std::uint16_t, 527> wDspCore_pCore = stand_in_image<527>("wDspCore_pCore", Addresses<1>{0x1AA1});
constexpr std::array<std::uint16_t, 22> wDspCore_pHomo = stand_in_image<22>("wDspCore_pHomo", Addresses<1>{0x1A80});
constexpr std::array<std::uint16_t, 467> wDspCore_mpCore = stand_in_image<467>("wDspCore_mpCore", Addresses<1>{0x18A1});
constexpr std::array<std::uint16_t, 452> wDspCore_pTest = stand_in_image<452>("wDspCore_pTest", Addresses<1>{0x2600});
constexpr std::array<std::uint16_t, 265> wDspCore_pTest1 = stand_in_image<265>("wDspCore_pTest1", Addresses<1>{0x2260});
constexpr std::array<std::uint16_t, 17> wDspCore_PsVec = stand_in_image<17>("wDspCore_PsVec", Addresses<1>{0x1F60});
constexpr std::array<std::uint16_t, 27> wDspCore_MClkTb = stand_in_image<27>("wDspCore_MClkTb", Addresses<1>{0x1FC8});
constexpr std::array<std::uint16_t, 6> wDspCore_RAMPOP = stand_in_image<6>("wDspCore_RAMPOP", Addresses<1>{0x27FD});
constexpr std::array<std::uint16_t, 6> wDspCore_dPop = stand_in_image<6>("wDspCore_dPop", Addresses<1>{0x1FFD});
constexpr std::array<std::uint16_t, 11> wDspCore_PdmDP = stand_in_image<11>("wDspCore_PdmDP", Addresses<1>{0x1F6E});
constexpr std::array<std::uint16_t, 140> wDspv3_56k_Core = stand_in_image<140>("wDspv3_56k_Core", Addresses<1>{0x175F});
constexpr std::array<std::uint16_t, 159> wDspv3_56k_MiWk = stand_in_image<159>("wDspv3_56k_MiWk", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 1611> wDspv3_56k_PH31 = stand_in_image<1611>("wDspv3_56k_PH31", Addresses<1>{0x10B2});
// Its 66 words run from 0x1701 up to 0x1742, directly below wDspv3_56k_PH3WK at 0x1743.
constexpr std::array<std::uint16_t, 69> wDspv3_56k_PH34C = stand_in_image<69>("wDspv3_56k_PH34C", Addresses<1>{0x1701});
constexpr std::array<std::uint16_t, 25> wDspv3_56k_PH3WK = stand_in_image<25>("wDspv3_56k_PH3WK", Addresses<1>{0x1743});
constexpr std::array<std::uint16_t, 1371> wDspv3_56k_PH32 = stand_in_image<1371>("wDspv3_56k_PH32", Addresses<1>{0x212D});
constexpr std::array<std::uint16_t, 318> wDspv3_56k_INIT1 = stand_in_image<318>("wDspv3_56k_INIT1", Addresses<1>{0x26C1});
constexpr std::array<std::uint16_t, 6> wDspv3_56k_RAMPOP = stand_in_image<6>("wDspv3_56k_RAMPOP", Addresses<1>{0x27FD});
constexpr std::array<std::uint16_t, 372> wDspv3_56k_INIT2 = stand_in_image<372>("wDspv3_56k_INIT2", Addresses<1>{0x1462});
// Loads at the same address as wDspv3_56k_PH31, so whichever of the two is loaded later replaces
// the start of the other.
constexpr std::array<std::uint16_t, 925> wDspv3_56k_PH4 = stand_in_image<925>("wDspv3_56k_PH4", Addresses<1>{0x10B2});
constexpr std::array<std::uint16_t, 265> wDspv3_56k_MDATA = stand_in_image<265>("wDspv3_56k_MDATA", Addresses<1>{0x15DA});
constexpr std::array<std::uint16_t, 521> wDspv3_56k_RCHG = stand_in_image<521>("wDspv3_56k_RCHG", Addresses<1>{0x2370});
constexpr std::array<std::uint16_t, 66> wDspv3_56k_PH2 = stand_in_image<66>("wDspv3_56k_PH2", Addresses<1>{0x0EE0});
constexpr std::array<std::uint16_t, 6> wDspv3_56k_dPop = stand_in_image<6>("wDspv3_56k_dPop", Addresses<1>{0x1FFD});
// Its 4096 words cover 0x1000 to 0x1FFF, which includes the load addresses of several images
// below. Those have to be loaded after it, or it overwrites them.
constexpr std::array<std::uint16_t, 4099> wDsp56k_Core = stand_in_image<4099>("wDsp56k_Core", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 159> wDsp56k_MiWk = stand_in_image<159>("wDsp56k_MiWk", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 1590> wDsp56k_PH31 = stand_in_image<1590>("wDsp56k_PH31", Addresses<1>{0x10B2});
constexpr std::array<std::uint16_t, 69> wDsp56k_PH34C = stand_in_image<69>("wDsp56k_PH34C", Addresses<1>{0x16EA});
constexpr std::array<std::uint16_t, 25> wDsp56k_PH3WK = stand_in_image<25>("wDsp56k_PH3WK", Addresses<1>{0x1743});
constexpr std::array<std::uint16_t, 1371> wDsp56k_PH32 = stand_in_image<1371>("wDsp56k_PH32", Addresses<1>{0x212D});
constexpr std::array<std::uint16_t, 318> wDsp56k_INIT1 = stand_in_image<318>("wDsp56k_INIT1", Addresses<1>{0x26C1});
constexpr std::array<std::uint16_t, 6> wDsp56k_RAMPOP = stand_in_image<6>("wDsp56k_RAMPOP", Addresses<1>{0x27FD});
constexpr std::array<std::uint16_t, 372> wDsp56k_INIT2 = stand_in_image<372>("wDsp56k_INIT2", Addresses<1>{0x1462});
constexpr std::array<std::uint16_t, 925> wDsp56k_PH4 = stand_in_image<925>("wDsp56k_PH4", Addresses<1>{0x10B2});
constexpr std::array<std::uint16_t, 265> wDsp56k_MDATA = stand_in_image<265>("wDsp56k_MDATA", Addresses<1>{0x15DA});
constexpr std::array<std::uint16_t, 521> wDsp56k_RCHG = stand_in_image<521>("wDsp56k_RCHG", Addresses<1>{0x2370});
constexpr std::array<std::uint16_t, 66> wDsp56k_PH2 = stand_in_image<66>("wDsp56k_PH2", Addresses<1>{0x0EE0});
constexpr std::array<std::uint16_t, 6> wDspv3Vpcm_dPop = stand_in_image<6>("wDspv3Vpcm_dPop", Addresses<1>{0x1FFD});
constexpr std::array<std::uint16_t, 508> wDspv3Vpcm_Mi2Wk = stand_in_image<508>("wDspv3Vpcm_Mi2Wk", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 574> wDspv3Vpcm_V90Wk1 = stand_in_image<574>("wDspv3Vpcm_V90Wk1", Addresses<1>{0x2490});
constexpr std::array<std::uint16_t, 62> wDspv3Vpcm_Mi2RT = stand_in_image<62>("wDspv3Vpcm_Mi2RT", Addresses<1>{0x0EC0});
constexpr std::array<std::uint16_t, 896> wDspv3Vpcm_Ph31 = stand_in_image<896>("wDspv3Vpcm_Ph31", Addresses<1>{0x12E0});
constexpr std::array<std::uint16_t, 353> wDspv3Vpcm_ComSec = stand_in_image<353>("wDspv3Vpcm_ComSec", Addresses<1>{0x16A0});
// The 16 words end at 0x248F, directly below wDspv3Vpcm_V90Wk1 at 0x2490.
constexpr std::array<std::uint16_t, 19> wDspv3Vpcm_TrnTb = stand_in_image<19>("wDspv3Vpcm_TrnTb", Addresses<1>{0x2480});
constexpr std::array<std::uint16_t, 128> wDspv3Vpcm_Diltbl = stand_in_image<128>("wDspv3Vpcm_Diltbl", Addresses<1>{0x2400});
// A header alone: count 0 and check 0. dp_download_dsp still accepts it, as three words are left,
// and send_block sends the header command with no data chunk.
constexpr std::array<std::uint16_t, 3> wDspv3Vpcm_DLoss = stand_in_image<3>("wDspv3Vpcm_DLoss", Addresses<1>{0x0000});
constexpr std::array<std::uint16_t, 384> wDspv3Vpcm_Ph32 = stand_in_image<384>("wDspv3Vpcm_Ph32", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 63> wDspv3Vpcm_P4Tbl = stand_in_image<63>("wDspv3Vpcm_P4Tbl", Addresses<1>{0x23C4});
constexpr std::array<std::uint16_t, 124> wDspv3Vpcm_PcmSub = stand_in_image<124>("wDspv3Vpcm_PcmSub", Addresses<1>{0x0691});
constexpr std::array<std::uint16_t, 713> wDspv3Vpcm_Robb = stand_in_image<713>("wDspv3Vpcm_Robb", Addresses<1>{0x1200});
constexpr std::array<std::uint16_t, 313> wDspv3Vpcm_Ph41 = stand_in_image<313>("wDspv3Vpcm_Ph41", Addresses<1>{0x1560});
constexpr std::array<std::uint16_t, 854> wDspv3Vpcm_Ph42 = stand_in_image<854>("wDspv3Vpcm_Ph42", Addresses<1>{0x1200});
constexpr std::array<std::uint16_t, 277> wDspv3Vpcm_RCHG = stand_in_image<277>("wDspv3Vpcm_RCHG", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 227> wDspv3Vpcm_Core2 = stand_in_image<227>("wDspv3Vpcm_Core2", Addresses<1>{0x214A});
// Covers 0x1800 to 0x1FFF with its 2048 words, clear of the phase images at 0x1000 to 0x17FF.
constexpr std::array<std::uint16_t, 2051> wDspVpcm_Core = stand_in_image<2051>("wDspVpcm_Core", Addresses<1>{0x1800});
constexpr std::array<std::uint16_t, 492> wDspVpcm_Mi2Wk = stand_in_image<492>("wDspVpcm_Mi2Wk", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 574> wDspVpcm_V90Wk1 = stand_in_image<574>("wDspVpcm_V90Wk1", Addresses<1>{0x2490});
constexpr std::array<std::uint16_t, 62> wDspVpcm_Mi2RT = stand_in_image<62>("wDspVpcm_Mi2RT", Addresses<1>{0x0EC0});
constexpr std::array<std::uint16_t, 879> wDspVpcm_Ph31 = stand_in_image<879>("wDspVpcm_Ph31", Addresses<1>{0x12E0});
constexpr std::array<std::uint16_t, 353> wDspVpcm_ComSec = stand_in_image<353>("wDspVpcm_ComSec", Addresses<1>{0x16A0});
constexpr std::array<std::uint16_t, 19> wDspVpcm_TrnTb = stand_in_image<19>("wDspVpcm_TrnTb", Addresses<1>{0x2480});
constexpr std::array<std::uint16_t, 128> wDspVpcm_Diltbl = stand_in_image<128>("wDspVpcm_Diltbl", Addresses<1>{0x2400});
constexpr std::array<std::uint16_t, 3> wDspVpcm_DLoss = stand_in_image<3>("wDspVpcm_DLoss", Addresses<1>{0x0000});
constexpr std::array<std::uint16_t, 384> wDspVpcm_Ph32 = stand_in_image<384>("wDspVpcm_Ph32", Addresses<1>{0x1000});
constexpr std::array<std::uint16_t, 63> wDspVpcm_P4Tbl = stand_in_image<63>("wDspVpcm_P4Tbl", Addresses<1>{0x23C4});
constexpr std::array<std::uint16_t, 124> wDspVpcm_PcmSub = stand_in_image<124>("wDspVpcm_PcmSub", Addresses<1>{0x0691});
constexpr std::array<std::uint16_t, 713> wDspVpcm_Robb = stand_in_image<713>("wDspVpcm_Robb", Addresses<1>{0x1200});
constexpr std::array<std::uint16_t, 313> wDspVpcm_Ph41 = stand_in_image<313>("wDspVpcm_Ph41", Addresses<1>{0x1560});
constexpr std::array<std::uint16_t, 852> wDspVpcm_Ph42 = stand_in_image<852>("wDspVpcm_Ph42", Addresses<1>{0x1200});
constexpr std::array<std::uint16_t, 277> wDspVpcm_RCHG = stand_in_image<277>("wDspVpcm_RCHG", Addresses<1>{0x1000});
// The payload starts at index 3, after address, count and check; it holds 40 words, loading from
// 0x0ED1.
constexpr std::array<std::uint16_t, 43> wDsp_V8PAT = stand_in_image<43>("wDsp_V8PAT", Addresses<1>{0x0ED1});
constexpr std::array<std::uint16_t, 133> wDsp_V8PAT2 = stand_in_image<133>("wDsp_V8PAT2", Addresses<1>{0x0535});
constexpr std::array<std::uint16_t, 157> wDspCore_pme = stand_in_image<157>("wDspCore_pme", Addresses<1>{0x0E60});

// From here on the arrays carry no header, so the whole length is payload and index 0 is already
// the first DSP word.
constexpr std::array<std::uint16_t, 40> wV8WkRnd1 = stand_in_words<40>("wV8WkRnd1");
constexpr std::array<std::uint16_t, 130> wV8WkRnd2 = stand_in_words<130>("wV8WkRnd2");
constexpr std::array<std::uint16_t, 73> wVibCRCdisable = stand_in_words<73>("wVibCRCdisable");
constexpr std::array<std::uint16_t, 126> pcireset = stand_in_words<126>("pcireset");
constexpr std::array<std::uint16_t, 70> wRamChk = stand_in_words<70>("wRamChk");
constexpr std::array<std::uint16_t, 21> phase3taps = stand_in_words<21>("phase3taps");
constexpr std::array<std::uint16_t, 32> dp_voice_f11khz = stand_in_words<32>("dp_voice_f11khz");
constexpr std::array<std::uint16_t, 21> SPKHtaps = stand_in_words<21>("SPKHtaps");
constexpr std::array<std::uint16_t, 21> V34taps = stand_in_words<21>("V34taps");

namespace {

// Ten table words at consecutive addresses come first and the entry word last. dp_write_dsp_block
// keeps the list order, so the entry is switched only after the words it leads to have been
// written.
constexpr std::array<DspRamWord, 11> v23_cid_records() {
    std::array<std::uint16_t, 10> words = stand_in_words<10>("v23_cid_tab");
    std::array<DspRamWord, 11> records{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        records[i] = DspRamWord{static_cast<std::uint16_t>(dsp_ram::CID_V23_TABLE + i), words[i]};
    }
    // 0xCECA is 0xC000 plus the table address 0x0ECA, so moving the table means changing this word
    // too. dp_download_fax_v17 pairs 0xCE9E with 0x0E9E in the same way.
    records[10] = DspRamWord{dsp_ram::ENTRY, 0xCECA};
    return records;
}

}  // namespace

constexpr std::array<DspRamWord, 11> v23_cid_tab = v23_cid_records();

}  // namespace modem

namespace modem {

// The handset dual-tone detector's filter words (DSP RAM 3044-3139) come
// with the DSP firmware; they are not part of this build either.
const std::array<std::uint16_t, 96> v8bis_iircoef{};

}  // namespace modem
