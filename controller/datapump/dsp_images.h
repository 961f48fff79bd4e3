// DSP firmware: the block images loaded with dp_download_dsp and the word
// arrays written with dp_write_dsp_array, and the loaders of the overlays.
//
// Image format, 16-bit words: blocks back to back, each a header {DSP word
// address, word count N, XOR of the N words} followed by the N words. An
// image's length is the sum of 3 + N over its blocks. The names marked v3 (or
// VORN3) belong to the third revision of the DSP chip.
#pragma once

#include <array>
#include <cstdint>

#include "controller/datapump/dsp.h"

namespace modem {

// True when the DSP took every command of the image.
bool dp_download_dsp(const std::uint16_t* image, std::uint16_t length);

template <std::size_t L>
bool dp_download_dsp(const std::array<std::uint16_t, L>& image) {
    static_assert(L <= 0xFFFF);
    return dp_download_dsp(image.data(), static_cast<std::uint16_t>(L));
}

void dp_download_fdsp();
void dp_download_tad();
void dp_download_fax();
void dp_download_fax_v17();
void dp_download_V8bis();

// Speakerphone overlay
extern const std::array<std::uint16_t, 3257> wDspFdsp;
extern const std::array<std::uint16_t, 3258> wDspv3Fdsp;

// Answering-machine overlay
extern const std::array<std::uint16_t, 2377> wDspTad;
extern const std::array<std::uint16_t, 2392> wDspv3Tad;

// Fax overlay
extern const std::array<std::uint16_t, 2042> wDspFax;

// Fax overlay (first part)
extern const std::array<std::uint16_t, 2171> wDspFax_ostfax4;

// Fax overlay (second part; also with V.8bis)
extern const std::array<std::uint16_t, 1779> wDspFax_ostfax5;

// V.17 fax patch
extern const std::array<std::uint16_t, 65> wDspFax_V17WK;
extern const std::array<std::uint16_t, 65> wDspv3Fax_V17WK;

// V.8bis overlay
extern const std::array<std::uint16_t, 2692> wDspV8bis;
// Filter words of the handset dual-tone detector.
extern const std::array<std::uint16_t, 96> v8bis_iircoef;

// V.8bis overlay (first part)
extern const std::array<std::uint16_t, 360> wDsp_V8BIS;

// V.8bis overlay (second part)
extern const std::array<std::uint16_t, 90> wDsp_V8BIST;

// Connection patch
extern const std::array<std::uint16_t, 262> RT_FIX;
extern const std::array<std::uint16_t, 262> RT_FIX_VORN3;

// V.34 workaround patch
extern const std::array<std::uint16_t, 27> RtDelay;
extern const std::array<std::uint16_t, 27> v3RtDelay;

// V.23 caller-ID patch
extern const std::array<std::uint16_t, 88> wDSP_v3V23Cid;

// Codec cores loaded by board action 67: the first eight for boards whose
// x_dsp_vorn3 is not 4, the rest for the board whose x_dsp_vorn3 is 4.
extern const std::array<std::uint16_t, 4> wDspCore_mcInit;
extern const std::array<std::uint16_t, 238> wDspCore_mcCore;
extern const std::array<std::uint16_t, 457> wDspCore_mmpCore;
extern const std::array<std::uint16_t, 17> wDspCore_McVec;
extern const std::array<std::uint16_t, 27> wDspCore_mMClkTb;
extern const std::array<std::uint16_t, 6> wDspCore_mRAMPOP;
extern const std::array<std::uint16_t, 6> wDspCore_mdPop;
extern const std::array<std::uint16_t, 11> wDspCore_mPdmDP;
extern const std::array<std::uint16_t, 4> wDspCore_pInit;
extern const std::array<std::uint16_t, 527> wDspCore_pCore;
extern const std::array<std::uint16_t, 22> wDspCore_pHomo;
extern const std::array<std::uint16_t, 467> wDspCore_mpCore;
extern const std::array<std::uint16_t, 452> wDspCore_pTest;
extern const std::array<std::uint16_t, 265> wDspCore_pTest1;
extern const std::array<std::uint16_t, 17> wDspCore_PsVec;
extern const std::array<std::uint16_t, 27> wDspCore_MClkTb;
extern const std::array<std::uint16_t, 6> wDspCore_RAMPOP;
extern const std::array<std::uint16_t, 6> wDspCore_dPop;
extern const std::array<std::uint16_t, 11> wDspCore_PdmDP;

// K56flex phase images
extern const std::array<std::uint16_t, 140> wDspv3_56k_Core;
extern const std::array<std::uint16_t, 159> wDspv3_56k_MiWk;
extern const std::array<std::uint16_t, 1611> wDspv3_56k_PH31;
extern const std::array<std::uint16_t, 69> wDspv3_56k_PH34C;
extern const std::array<std::uint16_t, 25> wDspv3_56k_PH3WK;
extern const std::array<std::uint16_t, 1371> wDspv3_56k_PH32;
extern const std::array<std::uint16_t, 318> wDspv3_56k_INIT1;
extern const std::array<std::uint16_t, 6> wDspv3_56k_RAMPOP;
extern const std::array<std::uint16_t, 372> wDspv3_56k_INIT2;
extern const std::array<std::uint16_t, 925> wDspv3_56k_PH4;
extern const std::array<std::uint16_t, 265> wDspv3_56k_MDATA;
extern const std::array<std::uint16_t, 521> wDspv3_56k_RCHG;
extern const std::array<std::uint16_t, 66> wDspv3_56k_PH2;
extern const std::array<std::uint16_t, 6> wDspv3_56k_dPop;
extern const std::array<std::uint16_t, 4099> wDsp56k_Core;
extern const std::array<std::uint16_t, 159> wDsp56k_MiWk;
extern const std::array<std::uint16_t, 1590> wDsp56k_PH31;
extern const std::array<std::uint16_t, 69> wDsp56k_PH34C;
extern const std::array<std::uint16_t, 25> wDsp56k_PH3WK;
extern const std::array<std::uint16_t, 1371> wDsp56k_PH32;
extern const std::array<std::uint16_t, 318> wDsp56k_INIT1;
extern const std::array<std::uint16_t, 6> wDsp56k_RAMPOP;
extern const std::array<std::uint16_t, 372> wDsp56k_INIT2;
extern const std::array<std::uint16_t, 925> wDsp56k_PH4;
extern const std::array<std::uint16_t, 265> wDsp56k_MDATA;
extern const std::array<std::uint16_t, 521> wDsp56k_RCHG;
extern const std::array<std::uint16_t, 66> wDsp56k_PH2;

// V.90 phase images
extern const std::array<std::uint16_t, 6> wDspv3Vpcm_dPop;
extern const std::array<std::uint16_t, 508> wDspv3Vpcm_Mi2Wk;
extern const std::array<std::uint16_t, 574> wDspv3Vpcm_V90Wk1;
extern const std::array<std::uint16_t, 62> wDspv3Vpcm_Mi2RT;
extern const std::array<std::uint16_t, 896> wDspv3Vpcm_Ph31;
extern const std::array<std::uint16_t, 353> wDspv3Vpcm_ComSec;
extern const std::array<std::uint16_t, 19> wDspv3Vpcm_TrnTb;
extern const std::array<std::uint16_t, 128> wDspv3Vpcm_Diltbl;
extern const std::array<std::uint16_t, 3> wDspv3Vpcm_DLoss;
extern const std::array<std::uint16_t, 384> wDspv3Vpcm_Ph32;
extern const std::array<std::uint16_t, 63> wDspv3Vpcm_P4Tbl;
extern const std::array<std::uint16_t, 124> wDspv3Vpcm_PcmSub;
extern const std::array<std::uint16_t, 713> wDspv3Vpcm_Robb;
extern const std::array<std::uint16_t, 313> wDspv3Vpcm_Ph41;
extern const std::array<std::uint16_t, 854> wDspv3Vpcm_Ph42;
extern const std::array<std::uint16_t, 277> wDspv3Vpcm_RCHG;
extern const std::array<std::uint16_t, 227> wDspv3Vpcm_Core2;
extern const std::array<std::uint16_t, 2051> wDspVpcm_Core;
extern const std::array<std::uint16_t, 492> wDspVpcm_Mi2Wk;
extern const std::array<std::uint16_t, 574> wDspVpcm_V90Wk1;
extern const std::array<std::uint16_t, 62> wDspVpcm_Mi2RT;
extern const std::array<std::uint16_t, 879> wDspVpcm_Ph31;
extern const std::array<std::uint16_t, 353> wDspVpcm_ComSec;
extern const std::array<std::uint16_t, 19> wDspVpcm_TrnTb;
extern const std::array<std::uint16_t, 128> wDspVpcm_Diltbl;
extern const std::array<std::uint16_t, 3> wDspVpcm_DLoss;
extern const std::array<std::uint16_t, 384> wDspVpcm_Ph32;
extern const std::array<std::uint16_t, 63> wDspVpcm_P4Tbl;
extern const std::array<std::uint16_t, 124> wDspVpcm_PcmSub;
extern const std::array<std::uint16_t, 713> wDspVpcm_Robb;
extern const std::array<std::uint16_t, 313> wDspVpcm_Ph41;
extern const std::array<std::uint16_t, 852> wDspVpcm_Ph42;
extern const std::array<std::uint16_t, 277> wDspVpcm_RCHG;

// Block images applied as word arrays (their header gives address and count).
extern const std::array<std::uint16_t, 43> wDsp_V8PAT;
extern const std::array<std::uint16_t, 133> wDsp_V8PAT2;
extern const std::array<std::uint16_t, 157> wDspCore_pme;

// Word arrays.
extern const std::array<std::uint16_t, 40> wV8WkRnd1;
extern const std::array<std::uint16_t, 130> wV8WkRnd2;
extern const std::array<std::uint16_t, 73> wVibCRCdisable;
extern const std::array<std::uint16_t, 126> pcireset;
extern const std::array<std::uint16_t, 70> wRamChk;
// Equaliser taps of the revision-4 board for V.90 phase 3 and for V.34.
extern const std::array<std::uint16_t, 21> phase3taps;
// Voice band filters at 11025 Hz (the 8000 Hz set is dp_voice_f8khz).
extern const std::array<std::uint16_t, 32> dp_voice_f11khz;
// Echo-path taps of the board whose x_dsp_vorn3 is 4 at DSP RAM 0x1AD7: the
// answering machine's set and the data modes' set.
extern const std::array<std::uint16_t, 21> SPKHtaps;
extern const std::array<std::uint16_t, 21> V34taps;

// The V.23 caller-ID patch of the earlier revisions as DSP RAM records: ten
// program words at 0x0ECA-0x0ED3, then the hook word 0x0F20 := 0xCECA.
extern const std::array<DspRamWord, 11> v23_cid_tab;

}  // namespace modem
