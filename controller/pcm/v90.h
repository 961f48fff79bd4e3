// V.90 connection control and the host side of the V.90 downstream decoder.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace modem {

// 1 once the DSP has chosen V.90.
extern std::uint8_t dp_vpcm_flag;

// ---------------------------------------------------------- connection control

// States of the V.90 connection control (dp_vpcm_state). The numbers are
// fixed, as traces and diagnostics show them; the ones not listed are
// not used.
enum class VpcmState : std::uint32_t {
    IDLE = 0,
    IN_V34 = 1,  // the call was handed to the V.34 path
    START = 3,   // V.90 offered and chosen, or not
    PHASE3 = 5,
    PHASE4 = 6,
    PHASE4_SECOND = 7,
    TRAINING_DESIGN = 8,
    DATA_CONSTELLATIONS = 9,
    RETRAIN_LOAD = 10,
    RETRAIN_PHASE4 = 12,
    RETRAIN_PHASE4_SECOND = 13,
    RETRAIN_TRAINING_DESIGN = 14,
    RETRAIN_DATA_CONSTELLATIONS = 15,
    ON_LINE = 16,
    CONNECTING = 17,
    MEASURING = 18,  // connected: the noise decides between V.90 and V.34
    TO_V34 = 20,
    RETRAIN_PHASE3 = 21,
    RENEGOTIATE = 23,
    RECONNECTING = 26,
    REMOTE_RETRAIN_LOAD = 27,
    DECODER_SETTLE = 29,
    PARAMETERS = 30,
};

// The state's name for traces and test failures ("?" for a number no state has).
const char* vpcm_state_name(VpcmState state);
std::ostream& operator<<(std::ostream& out, VpcmState state);

extern VpcmState dp_vpcm_state;
extern std::uint16_t vpcm_timer;
extern std::uint16_t vpcm_rptr;
extern std::uint16_t prev_vpcm_sptr;
// 0 first start-up, 1 retrain started by the line, 2 started from the AT side.
extern std::uint8_t vpcm_retrain_flag;
extern std::uint16_t VpcmRate;     // downstream rate index 1-22
extern std::uint16_t VpcmMaxRate;  // highest index the design may choose
extern std::uint16_t VpcmMinDist;  // noise threshold against DSP RAM 76
extern std::uint16_t Min_dist;
extern std::uint8_t DSP_ER_flag;
extern std::uint8_t dp_hybrid_downloaded;
extern std::uint32_t fail;  // the constellation design could not go on
extern std::uint16_t good_ff56_count;
extern std::uint8_t Mu_Law;

// 1 when V.90 started (the call then runs in its own state).
std::uint8_t dp_vpcm_init();
void dp_vpcm_background();
std::uint8_t dp_vpcm_retrain_cmd(std::uint8_t type);
void dp_vpcm_idle();
// The V.90 code images (the first row only in the start state); false when
// the DSP did not take one of them whole.
bool dp_download_vpcm();
void dp_vpcm_get_digital_loss_and_rob_bit_status();
void init_ll_para();

// ------------------------------------------------------------------ decoder

extern std::uint16_t Vpcm_M_Level[6];  // points per frame position
// Place values of the six positions. Wider than 32 bits: at the top rates
// the product of five moduli passes 2^32.
extern std::uint64_t vpcmModulus[6];
extern std::uint8_t num_sign_bits;
extern std::uint8_t vpcm_rx_K_size;
extern std::uint16_t old_K_bytes_num;
extern std::uint8_t stored_K_bytes[6];
extern std::uint32_t vpcm_D_low_bits;
extern std::uint32_t vpcm_D_high_bits;
extern std::uint8_t vpcm_prev_sign[6];
extern std::uint8_t ppj1_5;

void dp_init_vpcm_decoder();
// One pass over the symbols in the PDM ring.
void dp_vpcm_decoder();
std::uint16_t dp_demod_cnv(const std::uint8_t* symbols, std::uint16_t n, std::uint8_t* out);
std::uint8_t vpcm_RxSymbolBitProc(const std::uint8_t* frame);
std::uint16_t pack_vpcm_bits(std::uint8_t sign_field, std::uint8_t* out);
std::uint16_t descramword_pcm(std::uint16_t word);
std::uint8_t descrambyte_pcm(std::uint8_t byte);

}  // namespace modem
